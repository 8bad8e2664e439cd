#include "common/commands.h"

#include <cmath>
#include <limits>

namespace common {

std::string Reply::value_text() const {
    return record ? record->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                  : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool CommandTable::add(std::string name, CommandKind kind, CommandBody body) {
    auto [it, inserted] = commands_.try_emplace(name, Command{name, kind, std::move(body)});
    (void)it;
    return inserted;
}

const Command* CommandTable::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

const char* json_type_words(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "a boolean";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a string";
    if (v.is_array()) return "an array";
    return "an object";
}

void Args::invalid(std::string_view key, std::string_view reason) const {
    throw CommandFailure("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " +
                         std::string(reason));
}

bool Args::has(std::string_view key) const {
    if (!args_.is_object()) return false;
    auto it = args_.find(key);
    return it != args_.end() && !it->is_null();
}

const Json& Args::require(std::string_view key) const {
    if (args_.is_object()) {
        auto it = args_.find(key);
        if (it != args_.end()) return *it;
    }
    throw CommandFailure("command " + command_ + " missing required key " + std::string(key));
}

const Json& Args::raw(std::string_view key) const { return require(key); }

bool Args::boolean(std::string_view key) const {
    const Json& v = require(key);
    if (!v.is_boolean()) invalid(key, std::string("invalid type: ") + json_type_words(v) + ", expected a boolean");
    return v.get<bool>();
}

double Args::number(std::string_view key) const {
    const Json& v = require(key);
    if (!v.is_number()) invalid(key, std::string("invalid type: ") + json_type_words(v) + ", expected a number");
    return v.get<double>();
}

long long Args::integer(std::string_view key) const {
    const Json& v = require(key);
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
        invalid(key, "invalid type: floating point, expected an integer");
    }
    invalid(key, std::string("invalid type: ") + json_type_words(v) + ", expected an integer");
}

std::uint64_t Args::unsigned_integer(std::string_view key) const {
    const Json& v = require(key);
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    long long n = integer(key);
    if (n < 0) invalid(key, "invalid value: negative integer, expected an unsigned integer");
    return static_cast<std::uint64_t>(n);
}

std::string Args::text(std::string_view key) const {
    const Json& v = require(key);
    if (!v.is_string()) invalid(key, std::string("invalid type: ") + json_type_words(v) + ", expected a string");
    return v.get<std::string>();
}

const Json& Args::array(std::string_view key) const {
    const Json& v = require(key);
    if (!v.is_array()) invalid(key, std::string("invalid type: ") + json_type_words(v) + ", expected a sequence");
    return v;
}

const Json& Args::object(std::string_view key) const {
    const Json& v = require(key);
    if (!v.is_object()) invalid(key, std::string("invalid type: ") + json_type_words(v) + ", expected a map");
    return v;
}

namespace {

std::optional<std::uint8_t> as_byte(const Json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= 0xFF) return static_cast<std::uint8_t>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto n = v.get<long long>();
        if (n >= 0 && n <= 0xFF) return static_cast<std::uint8_t>(n);
        return std::nullopt;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && std::floor(d) == d && d >= 0 && d <= 0xFF) return static_cast<std::uint8_t>(d);
    }
    return std::nullopt;
}

}  // namespace

std::uint8_t Args::byte(std::string_view key) const {
    auto v = as_byte(raw(key));
    if (!v) invalid(key, "invalid value: " + raw(key).dump() + ", expected u8");
    return *v;
}

std::vector<std::uint8_t> Args::bytes(std::string_view key) const {
    const Json& list = array(key);
    std::vector<std::uint8_t> out;
    out.reserve(list.size());
    for (const auto& item : list) {
        auto v = as_byte(item);
        if (!v) invalid(key, "invalid value: " + item.dump() + ", expected u8");
        out.push_back(*v);
    }
    return out;
}

std::optional<bool> Args::optional_boolean(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return boolean(key);
}

std::optional<double> Args::optional_number(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return number(key);
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return text(key);
}

}  // namespace common
