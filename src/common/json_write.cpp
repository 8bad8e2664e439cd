#include "common/json_write.h"

namespace common::json {

namespace {

constexpr int kCompact = -1;
constexpr int kPrettyIndent = 2;

template <class J>
std::string dump(const J& value, int indent) {
    return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::string write_compact(const nlohmann::json& value) { return dump(value, kCompact); }
std::string write_pretty(const nlohmann::json& value) { return dump(value, kPrettyIndent); }
std::string write_compact(const nlohmann::ordered_json& value) { return dump(value, kCompact); }
std::string write_pretty(const nlohmann::ordered_json& value) { return dump(value, kPrettyIndent); }

}  // namespace common::json
