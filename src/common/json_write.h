#pragma once
// The two JSON writers: compact (logs, records, messages) and pretty with two-space indentation
// (settings files, reports). No trailing newline; output is byte-for-byte stable.
//
// Key order comes from the value's type: a nlohmann::json object writes its keys in ascending byte
// order (generic values); a nlohmann::ordered_json object keeps insertion order (declared records,
// built key by key in their declared order). A generic value placed inside an ordered_json keeps
// its byte order.
//
// Strings are written as UTF-8: only '"', '\\' and control characters are escaped (\b \f \n \r \t,
// the rest as \u00XX in lower-case hex); '/' and non-ASCII characters are written as they are. A
// string that is not valid UTF-8 has each bad sequence replaced by U+FFFD instead of failing the write.
#include <string>

#include <nlohmann/json.hpp>

namespace common::json {

std::string write_compact(const nlohmann::json& value);
std::string write_pretty(const nlohmann::json& value);
std::string write_compact(const nlohmann::ordered_json& value);
std::string write_pretty(const nlohmann::ordered_json& value);

}  // namespace common::json
