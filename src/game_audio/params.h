#pragma once
// The conversion's parameters: their checks, their JSON forms (compact for answers, pretty for
// "game-audio-v2.json") and the strict reader.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "game_audio/service.h"

namespace game_audio {

inline constexpr char kVersionUnsupported[] = "触觉声场参数版本不受支持";
inline constexpr char kOutOfRangeSuffix[] = "超出范围";

// Nothing, or the first refusal: version, then each number in key order ("低频截止超出范围").
std::optional<std::string> validate_params(const Params& params);

// The record in key order; numbers in their shortest round-trip form, a non-finite one as null.
nlohmann::ordered_json params_json(const Params& params);
std::string write_params(const Params& params);         // compact
std::string write_params_pretty(const Params& params);  // the settings file
// A float as JSON: null when not finite, else the number its shortest decimal form names.
nlohmann::ordered_json float_json(float value);

// The strict reader: all nine keys, no others, no repeats; the mode as its name or as the
// single-key object {"impact": null}; the whole record also as the array of its nine values.
common::Expected<Params> read_params(std::string_view text);
// read_params, then validate_params.
common::Expected<Params> parse_params(std::string_view text);

const char* mode_name(Mode mode);
const char* mode_label(Mode mode);  // "环境滤震" / "低频波形"

}  // namespace game_audio
