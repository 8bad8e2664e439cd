#pragma once
// Strict JSON reading: a byte cap before parsing, UTF-8 checked, a depth cap, duplicate keys refused
// at any depth, and declared records read with exactly their keys (or as an array in key order).
//
// Error texts have one fixed form, followed by " at line L column C" (1-based line, bytes into it):
//   invalid type: string "x", expected struct Envelope      invalid value: integer `256`, expected u8
//   invalid length 2, expected struct Envelope with 3 elements
//   unknown field `x`, expected one of `a`, `b`, `c`         missing field `a`      duplicate field `a`
//   recursion limit exceeded      trailing characters      EOF while parsing a value      ...
//
// Declaring a record (the key order of the declaration is also the order of the array form):
//
//   struct Blob { std::string path; std::uint64_t bytes = 0; std::string sha256; };
//   // In Blob's namespace, so lookup finds it (mark it inline when it sits in a header):
//   const common::json::Record<Blob>& json_record(std::type_identity<Blob>) {
//       static const auto r = common::json::Record<Blob>("Blob").array_form()
//           .field("path", &Blob::path).field("bytes", &Blob::bytes).field("sha256", &Blob::sha256);
//       return r;
//   }
//   auto blob = common::json::read<Blob>(text, {.max_bytes = 262144});
//   if (!blob) return blob.error();
//
// Member types read by themselves: bool, integers (must fit their width; u64 refuses -1, 1.0, 1e2),
// float/double, std::string, nlohmann::json (any value), std::optional<X> (the key may be absent or
// null), std::vector<X>, std::array<X, N>, std::map<std::string, X>, and every type with a
// json_record. Anything else takes a reader: .field("data", &Entry::data, [](const Value& v) {...}).
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"

namespace common::json {

// Deep enough for every record of the program, shallow enough that no input exhausts the stack.
inline constexpr std::size_t kDefaultMaxDepth = 128;

// Members of the top-level value whose own object may repeat a key, the later value winning: named
// by key when the top level is an object and by position when it is an array (a record's array
// form). Every other object still refuses a repeated key. Only the release-notes maps need it.
struct LaterKeyWins {
    std::vector<std::string> keys;
    std::vector<std::size_t> positions;
};

struct Limits {
    std::size_t max_bytes = 0;  // inputs longer than this are refused before parsing
    std::size_t max_depth = kDefaultMaxDepth;  // nested arrays/objects allowed; the top level counts 1
    const LaterKeyWins* later_key_wins = nullptr;
};

inline constexpr const char* kTooLargeText = "JSON input too large";

// Thrown by the reading functions below; what() is the whole text, position included.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Document;
struct Member;

// A read-only view of one value inside a Document (valid while the Document lives and stays put).
class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

    Kind kind() const;
    bool is_null() const { return kind() == Kind::Null; }
    bool boolean() const;                 // Kind::Bool
    std::uint64_t unsigned_value() const;  // Kind::Unsigned (non-negative integer)
    std::int64_t signed_value() const;     // Kind::Signed (negative integer, or -0)
    double float_value() const;            // Kind::Float; also Unsigned and Signed converted
    std::string_view string() const;       // Kind::String
    std::size_t size() const;              // elements of an array, members of an object
    std::vector<Value> items() const;      // Kind::Array
    std::vector<Member> members() const;   // Kind::Object, in document order
    std::optional<Value> find(std::string_view key) const;  // Kind::Object

    nlohmann::json to_json() const;  // objects come out with their keys in byte order

    // "integer `5`", "string \"x\"", "floating point `1.0`", "boolean `true`", "null", "sequence", "map"
    std::string describe() const;

    // Throw Error at this value's position.
    [[noreturn]] void fail(std::string_view text) const;
    [[noreturn]] void fail_type(std::string_view expected) const;   // invalid type: <this>, expected X
    [[noreturn]] void fail_value(std::string_view expected) const;  // invalid value: <this>, expected X
    [[noreturn]] void fail_length(std::size_t len, std::string_view expected) const;

private:
    friend class Document;
    Value(const Document* doc, std::size_t index) : doc_(doc), index_(index) {}
    std::size_t next() const;  // index just past this value's events
    const Document* doc_;
    std::size_t index_;
};

// One member of an object.
struct Member {
    std::string_view key;
    Value key_value;  // the key as a string value: errors about the key point here
    Value value;
};

// One parsed JSON text that passed every strict rule.
class Document {
public:
    static Expected<Document> parse(std::string_view text, const Limits& limits);
    Value root() const { return Value(this, 0); }

    // Internal tape; public only so the parser in json.cpp can build it.
    struct Event {
        Value::Kind kind;
        std::uint32_t count = 0;  // strings: byte length; arrays and objects: elements or members
        std::uint64_t end = 0;    // byte offset just after the value (or key) in the input
        union {
            bool b;
            std::uint64_t u;
            std::int64_t i;
            double f;
            std::uint64_t str;   // strings: offset into strings_
            std::uint64_t next;  // arrays and objects: index past their last event
        };
    };

private:
    friend class Value;
    friend struct TapeBuilder;
    std::string position_text(std::uint64_t offset) const;

    std::vector<Event> events_;  // pre-order; object members are a key event then the value's events
    std::string strings_;
    std::vector<std::uint64_t> line_starts_;
};

// Text for wrong-type messages of a member type, and how to read it.
template <class T, class = void>
struct Decode;

template <class T>
concept HasRecord = requires { json_record(std::type_identity<T>{}); };

// Whether the record's values may also come as an array in key order.
enum class ArrayForm : std::uint8_t {
    Exact,         // exactly one value per declared key
    OptionalTail,  // trailing optional keys may be left out
};

template <class M>
inline constexpr bool is_optional = false;
template <class X>
inline constexpr bool is_optional<std::optional<X>> = true;

template <class T>
class Record {
public:
    explicit Record(std::string name) : expecting_("struct " + std::move(name)) {}

    Record& array_form(ArrayForm form = ArrayForm::Exact) {
        array_form_ = form;
        return *this;
    }
    Record& ignore_unknown_keys() {
        ignore_unknown_ = true;
        return *this;
    }

    // Required, unless the member is a std::optional (then absent or null gives nullopt).
    template <class M>
    Record& field(std::string key, M T::*member) {
        return add(std::move(key), is_optional<M>, [member](T& t, const Value& v) {
            t.*member = Decode<M>::read(v);
        });
    }
    template <class M, class F>
    Record& field(std::string key, M T::*member, F reader) {
        return add(std::move(key), is_optional<M>, [member, reader](T& t, const Value& v) {
            t.*member = reader(v);
        });
    }
    // May be absent or null: the member keeps its default.
    template <class M>
    Record& optional(std::string key, M T::*member) {
        return add(std::move(key), true, [member](T& t, const Value& v) {
            t.*member = Decode<M>::read(v);
        });
    }
    template <class M, class F>
    Record& optional(std::string key, M T::*member, F reader) {
        return add(std::move(key), true, [member, reader](T& t, const Value& v) {
            t.*member = reader(v);
        });
    }

    const std::string& expecting() const { return expecting_; }

    T read(const Value& v) const {
        T out{};
        if (v.kind() == Value::Kind::Object) {
            read_object(out, v);
        } else if (v.kind() == Value::Kind::Array && array_form_) {
            read_array(out, v);
        } else {
            v.fail_type(expecting_);
        }
        return out;
    }

private:
    struct FieldSpec {
        std::string key;
        bool optional;
        std::function<void(T&, const Value&)> read;
    };

    Record& add(std::string key, bool optional, std::function<void(T&, const Value&)> read) {
        fields_.push_back(FieldSpec{std::move(key), optional, std::move(read)});
        return *this;
    }

    void read_object(T& out, const Value& v) const {
        std::vector<bool> seen(fields_.size(), false);
        for (const Member& m : v.members()) {
            std::size_t i = 0;
            while (i < fields_.size() && fields_[i].key != m.key) ++i;
            if (i == fields_.size()) {
                if (ignore_unknown_) continue;
                m.key_value.fail(unknown_field_text(m.key));
            }
            seen[i] = true;
            if (m.value.is_null() && fields_[i].optional) continue;
            fields_[i].read(out, m.value);
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (!seen[i] && !fields_[i].optional) v.fail("missing field `" + fields_[i].key + "`");
        }
    }

    void read_array(T& out, const Value& v) const {
        const std::vector<Value> items = v.items();
        const std::string with = expecting_ + " with " + std::to_string(fields_.size()) + " elements";
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i >= items.size()) {
                bool rest_optional = *array_form_ == ArrayForm::OptionalTail;
                for (std::size_t j = i; j < fields_.size() && rest_optional; ++j) {
                    rest_optional = fields_[j].optional;
                }
                if (rest_optional) return;
                v.fail_length(items.size(), with);
            }
            if (items[i].is_null() && fields_[i].optional) continue;
            fields_[i].read(out, items[i]);
        }
        if (items.size() > fields_.size()) v.fail_length(items.size(), with);
    }

    std::string unknown_field_text(std::string_view key) const {
        std::string text = "unknown field `" + std::string(key) + "`, ";
        if (fields_.empty()) return text + "there are no fields";
        if (fields_.size() == 1) return text + "expected `" + fields_[0].key + "`";
        if (fields_.size() == 2) return text + "expected `" + fields_[0].key + "` or `" + fields_[1].key + "`";
        text += "expected one of ";
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i) text += ", ";
            text += "`" + fields_[i].key + "`";
        }
        return text;
    }

    std::string expecting_;
    std::optional<ArrayForm> array_form_;
    bool ignore_unknown_ = false;
    std::vector<FieldSpec> fields_;
};

// ---- member types read by themselves ----

template <>
struct Decode<bool> {
    static bool read(const Value& v) {
        if (v.kind() != Value::Kind::Bool) v.fail_type("a boolean");
        return v.boolean();
    }
};

template <class T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string name() {
        return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    }
    static T read(const Value& v) {
        if (v.kind() == Value::Kind::Unsigned) {
            const std::uint64_t u = v.unsigned_value();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) v.fail_value(name());
            return static_cast<T>(u);
        }
        if (v.kind() == Value::Kind::Signed) {
            const std::int64_t i = v.signed_value();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0) v.fail_value(name());
            } else {
                if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) v.fail_value(name());
            }
            return static_cast<T>(i);
        }
        v.fail_type(name());
    }
};

template <class T>
struct Decode<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static T read(const Value& v) {
        const Value::Kind k = v.kind();
        if (k != Value::Kind::Float && k != Value::Kind::Unsigned && k != Value::Kind::Signed) {
            v.fail_type(sizeof(T) == 4 ? "f32" : "f64");
        }
        return static_cast<T>(v.float_value());
    }
};

template <>
struct Decode<std::string> {
    static std::string read(const Value& v) {
        if (v.kind() != Value::Kind::String) v.fail_type("a string");
        return std::string(v.string());
    }
};

template <>
struct Decode<nlohmann::json> {
    static nlohmann::json read(const Value& v) { return v.to_json(); }
};

template <class X>
struct Decode<std::optional<X>> {
    static std::optional<X> read(const Value& v) {
        if (v.is_null()) return std::nullopt;
        return Decode<X>::read(v);
    }
};

template <class X>
struct Decode<std::vector<X>> {
    static std::vector<X> read(const Value& v) {
        if (v.kind() != Value::Kind::Array) v.fail_type("a sequence");
        std::vector<X> out;
        out.reserve(v.size());
        for (const Value& item : v.items()) out.push_back(Decode<X>::read(item));
        return out;
    }
};

template <class X, std::size_t N>
struct Decode<std::array<X, N>> {
    static std::array<X, N> read(const Value& v) {
        const std::string expected = "an array of length " + std::to_string(N);
        if (v.kind() != Value::Kind::Array) v.fail_type(expected);
        const std::vector<Value> items = v.items();
        std::array<X, N> out{};
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= items.size()) v.fail_length(items.size(), expected);
            out[i] = Decode<X>::read(items[i]);
        }
        if (items.size() > N) v.fail_length(items.size(), expected);
        return out;
    }
};

template <class X>
struct Decode<std::map<std::string, X>> {
    static std::map<std::string, X> read(const Value& v) {
        if (v.kind() != Value::Kind::Object) v.fail_type("a map");
        std::map<std::string, X> out;
        // A repeated key reaches here only where the parse allowed it (LaterKeyWins).
        for (const Member& m : v.members()) out.insert_or_assign(std::string(m.key), Decode<X>::read(m.value));
        return out;
    }
};

template <class T>
struct Decode<T, std::enable_if_t<HasRecord<T>>> {
    static T read(const Value& v) { return json_record(std::type_identity<T>{}).read(v); }
};

// ---- entry points: parse with every strict rule, then read; never throw ----

// Any JSON value (duplicate keys, depth, cap and UTF-8 still checked).
Expected<nlohmann::json> read_value(std::string_view text, const Limits& limits);

template <class T, class Reader>
Expected<T> read_with(std::string_view text, const Limits& limits, Reader&& reader) {
    Expected<Document> doc = Document::parse(text, limits);
    if (!doc) return Unexpected(doc.error());
    try {
        return Expected<T>(reader(doc->root()));
    } catch (const Error& e) {
        return Unexpected(e.what());
    }
}

template <class T>
Expected<T> read(std::string_view text, const Record<T>& record, const Limits& limits) {
    return read_with<T>(text, limits, [&record](const Value& v) { return record.read(v); });
}

template <class T>
Expected<T> read(std::string_view text, const Limits& limits) {
    return read_with<T>(text, limits, [](const Value& v) { return Decode<T>::read(v); });
}

}  // namespace common::json
