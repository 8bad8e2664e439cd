/*
 * Reads, checks and writes the audio parameters as JSON. Text goes through read_params(), which
 * settles its shape, and parse_params() adds the version and range checks; params_json() is the
 * way back for both writers. The key names stand in the record and again in params_json(), so the
 * two lists have to agree for written text to be readable.
 */
#include "game_audio/params.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/json.h"
#include "common/json_write.h"

namespace game_audio {
namespace {

struct Range {
    float Params::*field;
    float low, high;
    const char* label;
};
// Both bounds are allowed. validate_params() walks the table in order, so the first row out of
// range gives the message.
constexpr Range kRanges[] = {
    {&Params::sensitivity_db, -18.0f, 18.0f, "输入灵敏度"}, {&Params::cutoff_hz, 60.0f, 280.0f, "低频截止"},
    {&Params::impact, 0.0f, 1.0f, "瞬态冲击"},             {&Params::suppression, 0.0f, 1.0f, "人声与背景抑制"},
    {&Params::detail, 0.0f, 1.0f, "质感细节"},             {&Params::ceiling_db, -18.0f, -1.0f, "输出软上限"},
};

constexpr std::size_t kMaxParamsBytes = 64 * 1024;

// Accepts "wave" or the one-member form {"wave": null}, and likewise for impact. The helper has no
// value to return after fail(), so it counts on that call not coming back.
Mode read_mode(const common::json::Value& v) {
    using Kind = common::json::Value::Kind;
    auto by_name = [](const common::json::Value& at, std::string_view name) {
        if (name == "wave") return Mode::Wave;
        if (name == "impact") return Mode::Impact;
        at.fail("unknown variant `" + std::string(name) + "`, expected `wave` or `impact`");
    };
    if (v.kind() == Kind::String) return by_name(v, v.string());
    if (v.kind() == Kind::Object && v.size() == 1) {
        const auto member = v.members().front();
        const Mode mode = by_name(member.key_value, member.key);
        if (!member.value.is_null()) member.value.fail_type("unit variant");
        return mode;
    }
    v.fail_type("enum Mode");
}

}  // namespace

// Built on the first call and shared afterwards; the initialisation of a function-local static is
// thread-safe.
const common::json::Record<Params>& json_record(std::type_identity<Params>) {
    static const auto r = common::json::Record<Params>("Params")
                              .array_form()
                              .field("version", &Params::version)
                              .field("mode", &Params::mode, read_mode)
                              .field("sensitivityDb", &Params::sensitivity_db)
                              .field("cutoffHz", &Params::cutoff_hz)
                              .field("impact", &Params::impact)
                              .field("suppression", &Params::suppression)
                              .field("detail", &Params::detail)
                              .field("ceilingDb", &Params::ceiling_db)
                              .field("mixOrdinary", &Params::mix_ordinary);
    return r;
}

const char* mode_name(Mode mode) { return mode == Mode::Wave ? "wave" : "impact"; }
const char* mode_label(Mode mode) { return mode == Mode::Wave ? "低频波形" : "环境滤震"; }

// Gives the first refusal, or nothing when p is valid. The version is tested before the ranges. A
// cutoff of 60 passes, and 59.9 is refused with that row's label.
std::optional<std::string> validate_params(const Params& p) {
    if (p.version != 2) return std::string(kVersionUnsupported);
    for (const Range& r : kRanges) {
        const float v = p.*r.field;
        if (!(v >= r.low && v <= r.high)) return std::string(r.label) + kOutOfRangeSuffix;  // NaN is outside
    }
    return std::nullopt;
}

// Plain widening of 0.1f would print as 0.10000000149011612. Writing the shortest text "0.1" first
// and reading that as a double prints 0.1 again. Infinity and NaN have no JSON number and become
// null.
nlohmann::ordered_json float_json(float value) {
    if (!std::isfinite(value)) return nullptr;
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    *end = '\0';
    // The double nearest the float's own shortest form prints back as that form.
    return std::strtod(text, nullptr);
}

nlohmann::ordered_json params_json(const Params& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = p.version;
    j["mode"] = mode_name(p.mode);
    j["sensitivityDb"] = float_json(p.sensitivity_db);
    j["cutoffHz"] = float_json(p.cutoff_hz);
    j["impact"] = float_json(p.impact);
    j["suppression"] = float_json(p.suppression);
    j["detail"] = float_json(p.detail);
    j["ceilingDb"] = float_json(p.ceiling_db);
    j["mixOrdinary"] = p.mix_ordinary;
    return j;
}

std::string write_params(const Params& p) { return common::json::write_compact(params_json(p)); }
std::string write_params_pretty(const Params& p) { return common::json::write_pretty(params_json(p)); }

// Settles shape and size only: a cutoff of 1000 gets through here and is stopped in
// parse_params().
common::Expected<Params> read_params(std::string_view text) {
    return common::json::read<Params>(text, {.max_bytes = kMaxParamsBytes});
}

common::Expected<Params> parse_params(std::string_view text) {
    auto read = read_params(text);
    if (!read) return read;
    if (auto refused = validate_params(read.value())) return common::Unexpected(*refused);
    return read;
}

}  // namespace game_audio
