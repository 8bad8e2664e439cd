// Feeds arbitrary bytes to the strict reader: a generic read, a declared record with every kind
// of member and the page-call envelope. Whatever is accepted must have been read to its last
// byte, and must write out and read back to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/host/bridge_call.h"
#include "common/json.h"
#include "common/json_write.h"

namespace fuzz {

struct Inner {
    std::string s;
    std::optional<std::uint8_t> small;
};

const common::json::Record<Inner>& json_record(std::type_identity<Inner>) {
    static const auto r = common::json::Record<Inner>("Inner")
                              .array_form(common::json::ArrayForm::OptionalTail)
                              .field("s", &Inner::s)
                              .field("small", &Inner::small);
    return r;
}

struct Outer {
    std::uint64_t u = 0;
    std::int32_t i = 0;
    double f = 0;
    bool b = false;
    std::vector<Inner> inners;
    std::array<std::optional<std::string>, 2> pair;
    std::map<std::string, nlohmann::json> data;
};

const common::json::Record<Outer>& json_record(std::type_identity<Outer>) {
    static const auto r = common::json::Record<Outer>("Outer")
                              .array_form()
                              .field("u", &Outer::u)
                              .field("i", &Outer::i)
                              .field("f", &Outer::f)
                              .field("b", &Outer::b)
                              .field("inners", &Outer::inners)
                              .field("pair", &Outer::pair)
                              .optional("data", &Outer::data);
    return r;
}

}  // namespace fuzz

namespace fuzz {

// Where the accepted document's root value ends in the input, from the position its own error
// text names (" at line L column C": C bytes into line L).
std::size_t root_end(std::string_view text, const common::json::Document& doc) {
    std::string what;
    try {
        doc.root().fail("");
    } catch (const common::json::Error& e) {
        what = e.what();
    }
    std::size_t line = 0, column = 0;
    if (std::sscanf(what.c_str(), " at line %zu column %zu", &line, &column) != 2 || line == 0) std::abort();
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        start = text.find('\n', start);
        if (start == std::string_view::npos) std::abort();
        ++start;
    }
    return start + column;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const common::json::Limits limits{.max_bytes = 1 << 16, .max_depth = 64};
    // An accepted text is one value and JSON whitespace after it, nothing else: a reader that
    // stops early (at a NUL, say) and ignores the rest cannot pass.
    if (auto doc = common::json::Document::parse(text, limits)) {
        const std::size_t end = fuzz::root_end(text, *doc);
        if (end > text.size() || text.find_first_not_of(" \t\n\r", end) != std::string_view::npos) std::abort();
    }
    // The page-call envelope of the window and the test host.
    if (auto call = app::parse_bridge_call(text)) {
        if (!common::json::read_value(text, {.max_bytes = app::kBridgeCallMaxBytes})) std::abort();
    } else if (call.error().rfind(app::kBridgeCallInvalid, 0) != 0) {
        std::abort();
    }
    auto value = common::json::read_value(text, limits);
    if (value) {
        const std::string once = common::json::write_compact(*value);
        auto again = common::json::read_value(once, {.max_bytes = 1 << 24, .max_depth = 64});
        if (!again || common::json::write_compact(*again) != once) std::abort();
    } else if (value.error().empty()) {
        std::abort();
    }
    (void)common::json::read<fuzz::Outer>(text, limits);
    return 0;
}
