/*
 * Parses JSON text in one pass into a flat, pre-order list of events and hands out Value views
 * that navigate it by index. Document::parse checks size and UTF-8, then lets the nlohmann parser
 * call TapeBuilder, which appends the events and enforces the depth and repeated-key rules.
 * TrackingIterator and the builder share one pointer to the last byte read, from which the events
 * get their end offsets. Those offsets later let Value::fail name a line and column in the same
 * form as parse errors. Views need the Document to stay alive and in place.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <unordered_set>

#include "common/utf8.h"

namespace common::json {

namespace {

using Kind = Value::Kind;

// Shortest round-trip digits, written plainly while the decimal point lies within 16 digits of
// the start and as "1e300" / "1.5e-7" beyond: "1.0", "100.0", "0.001", "1.8446744073709552e19".
std::string float_text(double d) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);  // "-d.ddde+XX"
    const auto e = sci.find('e');
    if (e == std::string::npos) return sci;  // inf or nan: never from parsed input
    const bool neg = sci[0] == '-';
    std::string digits;
    for (std::size_t i = neg ? 1 : 0; i < e; ++i) {
        if (sci[i] != '.') digits += sci[i];
    }
    // 12.5 arrives as 1.25e+01, so digits is 125 and kk is 1 + 1 = 2, giving 12.5. For 0.001 kk is
    // -2, which puts two zeros after the point; for 1.5e-7 it is -6, which falls through to the
    // exponent form.
    const int kk = std::stoi(sci.substr(e + 1)) + 1;  // position of the decimal point
    const int len = static_cast<int>(digits.size());
    std::string out = neg ? "-" : "";
    // The ".0" keeps a whole number recognisable as a float: 1e+02 has one digit and kk 3, so two
    // zeros are added and the text is 100.0.
    if (len <= kk && kk <= 16) {
        out += digits + std::string(static_cast<std::size_t>(kk - len), '0') + ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else {
        out += digits.substr(0, 1);
        if (len > 1) out += "." + digits.substr(1);
        out += "e" + std::to_string(kk - 1);
    }
    return out;
}

// Quoted and escaped for messages; the input is valid UTF-8, so only control characters need care.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xF];
                    out += "}";
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// Turns the parser's own error into this reader's fixed wording (never echoing raw input bytes).
std::string syntax_text(const std::string& what) {
    // The first match wins, so the order of the tests counts. "unexpected end of input" contains
    // "expected end of input" and has to be tested before it, and the object key and separator
    // tests have to precede the plain "while parsing object".
    auto has = [&](const char* s) { return what.find(s) != std::string::npos; };
    if (has("number overflow")) return "number out of range";
    if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("surrogate") || has("ill-formed UTF-8")) return "invalid unicode code point";
    if (has("'\\u' must be followed")) return "invalid escape";
    if (has("forbidden character after backslash")) return "invalid escape";
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("unexpected end of input")) return "EOF while parsing a value";
    if (has("expected end of input")) return "trailing characters";
    if (has("invalid number") || has("invalid literal")) return "expected value";
    if (has("while parsing object key")) return "key must be a string";
    if (has("while parsing object separator")) return "expected `:`";
    if (has("while parsing object")) return "expected `,` or `}`";
    if (has("while parsing array")) return "expected `,` or `]`";
    return "expected value";
}

// Iterator over the input that remembers the last byte the lexer took, so callbacks know where
// the current token ends.
struct TrackingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // Points at the builder's own last field, so copies the parser makes of the iterator report to
    // the same place. Only a dereference writes it; incrementing or comparing with the end leaves
    // it alone.
    const char** last = nullptr;

    reference operator*() const {
        *last = p;
        return *p;
    }
    TrackingIterator& operator++() {
        ++p;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator t = *this;
        ++p;
        return t;
    }
    bool operator==(const TrackingIterator& o) const { return p == o.p; }
};

bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Object keys seen so far at one level: a short list, a set once the object grows.
class KeySet {
public:
    // Returns false for a repeated key. The ninth distinct key moves the list into the set; as
    // keys are never removed, a non-empty set_ marks that mode from then on.
    bool insert(const std::string& key) {
        if (set_.empty()) {
            for (const std::string& k : small_) {
                if (k == key) return false;
            }
            small_.push_back(key);
            if (small_.size() > 8) {
                set_.insert(small_.begin(), small_.end());
                small_.clear();
            }
            return true;
        }
        return set_.insert(key).second;
    }

private:
    std::vector<std::string> small_;
    std::unordered_set<std::string> set_;
};

}  // namespace

// Receives the parser's callbacks and appends to doc.events_. A container's event is written when
// it opens, gains its count as children arrive, and gets end and next when it closes; {"a":[1,2]}
// yields object, key, array, 1, 2. A callback that returns false stops the parse.
struct TapeBuilder {
    using number_integer_t = std::int64_t;
    using number_unsigned_t = std::uint64_t;
    using number_float_t = double;
    using string_t = std::string;
    using binary_t = std::vector<std::uint8_t>;

    struct Frame {
        // An index rather than a pointer, since events_ may reallocate while the container is
        // open.
        std::size_t event;
        bool object;
        KeySet keys;
        bool later_wins = false;  // a repeated key is taken (LaterKeyWins)
    };

    Document& doc;
    const char* begin;
    const char* last = nullptr;  // last byte the lexer read
    std::size_t max_depth;
    const LaterKeyWins* later_key_wins = nullptr;
    std::string top_key;  // the last key of the top-level object
    std::vector<Frame> frames;
    std::optional<std::uint64_t> error_offset;
    std::string error;

    std::uint64_t token_end() const { return last ? static_cast<std::uint64_t>(last - begin) + 1 : 0; }
    // In [12] the lexer has read the bracket at offset 3 when the number is reported, so
    // token_end() is 4 and the number ends at 3. When the text is just 12, last is still on the
    // digit 2 and token_end() is already right.
    std::uint64_t number_end() const {
        // The lexer reads one byte past a number unless the number ends the input.
        return (last && !is_number_byte(*last)) ? token_end() - 1 : token_end();
    }

    bool fail(std::uint64_t offset, std::string text) {
        error_offset = offset;
        error = std::move(text);
        return false;
    }

    // Counts an element of the enclosing array. Object members are counted in key(), so a member's
    // value must not count again.
    void counted() {
        if (!frames.empty() && !frames.back().object) ++doc.events_[frames.back().event].count;
    }

    bool scalar(Document::Event e) {
        doc.events_.push_back(e);
        counted();
        return true;
    }

    static Document::Event make(Kind kind, std::uint64_t end) {
        Document::Event e{};
        e.kind = kind;
        e.end = end;
        return e;
    }

    bool null() { return scalar(make(Kind::Null, token_end())); }
    bool boolean(bool b) {
        Document::Event e = make(Kind::Bool, token_end());
        e.b = b;
        return scalar(e);
    }
    bool number_integer(std::int64_t i) {
        Document::Event e = make(Kind::Signed, number_end());
        e.i = i;
        return scalar(e);
    }
    bool number_unsigned(std::uint64_t u) {
        Document::Event e = make(Kind::Unsigned, number_end());
        e.u = u;
        return scalar(e);
    }
    // Numbers with a fraction or exponent land here, even 1.0 and 1e2, as do integers too large
    // for 64 bits.
    bool number_float(double f, const std::string&) {
        Document::Event e = make(Kind::Float, number_end());
        e.f = f;
        return scalar(e);
    }
    Document::Event string_event(const std::string& s) {
        Document::Event e = make(Kind::String, token_end());
        e.str = doc.strings_.size();
        // The cast loses nothing: parse() refuses text beyond 32-bit sizes, and a decoded string
        // is never longer than its source.
        e.count = static_cast<std::uint32_t>(s.size());
        doc.strings_ += s;
        return e;
    }
    bool string(std::string& s) { return scalar(string_event(s)); }
    bool binary(std::vector<std::uint8_t>&) { return fail(token_end(), "expected value"); }

    bool open(Kind kind) {
        // frames holds the containers already open, so with max_depth 2 the text [[ passes and a
        // third bracket is refused. This also bounds the recursion in to_json().
        if (frames.size() >= max_depth) return fail(token_end(), "recursion limit exceeded");
        const Document::Event e = make(kind, 0);
        // Runs before the new frame is pushed, so that the parent gets the count, and before
        // repeats_allowed_here(), which derives the position from it.
        counted();
        const bool later_wins = kind == Kind::Object && frames.size() == 1 && repeats_allowed_here();
        frames.push_back(Frame{doc.events_.size(), kind == Kind::Object, {}, later_wins});
        doc.events_.push_back(e);
        return true;
    }
    bool close() {
        Document::Event& e = doc.events_[frames.back().event];
        e.end = token_end();
        // Lets readers step over the whole container without visiting its contents.
        e.next = doc.events_.size();
        frames.pop_back();
        return true;
    }
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_array() { return close(); }

    // Whether the value about to open directly inside the top level is one of LaterKeyWins.
    bool repeats_allowed_here() const {
        // Expects just the top-level frame to be open. When that is an object, key() has already
        // stored this value's name in top_key.
        if (!later_key_wins) return false;
        const Frame& top = frames.front();
        if (top.object) {
            return std::find(later_key_wins->keys.begin(), later_key_wins->keys.end(), top_key) !=
                   later_key_wins->keys.end();
        }
        const std::size_t position = doc.events_[top.event].count - 1;  // counted() has run
        return std::find(later_key_wins->positions.begin(), later_key_wins->positions.end(), position) !=
               later_key_wins->positions.end();
    }

    bool key(std::string& k) {
        Frame& f = frames.back();
        // A tolerated repeat still gets its own events and count, so both members stay on the tape
        // in document order and the code that builds the map settles which one holds.
        if (!f.keys.insert(k) && !f.later_wins) return fail(token_end(), "duplicate field `" + k + "`");
        if (frames.size() == 1) top_key = k;
        ++doc.events_[f.event].count;
        doc.events_.push_back(string_event(k));
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        return fail(position, syntax_text(ex.what()));
    }
};

std::string Document::position_text(std::uint64_t offset) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    const std::size_t line = static_cast<std::size_t>(it - line_starts_.begin());
    const std::uint64_t column = offset - *(it - 1);
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Expected<Document> Document::parse(std::string_view text, const Limits& limits) {
    // Event::count has 32 bits, hence the second limit whatever the caller allows. Limits left at
    // max_bytes 0 refuse any non-empty text.
    if (text.size() > limits.max_bytes || text.size() > std::numeric_limits<std::uint32_t>::max()) {
        return Unexpected(kTooLargeText);
    }
    Document doc;
    // The table has to be complete before the checks below, which call position_text().
    doc.line_starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') doc.line_starts_.push_back(i + 1);
    }
    if (const std::size_t bad = utf8::first_invalid(text); bad != std::string_view::npos) {
        return Unexpected("invalid UTF-8" + doc.position_text(bad));
    }
    // The parser below would skip a byte-order mark; a strict reader does not.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        return Unexpected("expected value" + doc.position_text(1));
    }

    TapeBuilder sax{doc, text.data(), nullptr, limits.max_depth, limits.later_key_wins, {}, {}, std::nullopt, {}};
    TrackingIterator first{text.data(), &sax.last};
    TrackingIterator last{text.data() + text.size(), &sax.last};
    const bool ok = nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || sax.error_offset) {
        // The clamp below keeps a position reported beyond the last byte inside the text.
        const std::uint64_t at = sax.error_offset.value_or(text.size());
        return Unexpected((sax.error.empty() ? std::string("expected value") : sax.error) +
                                         doc.position_text(std::min<std::uint64_t>(at, text.size())));
    }
    // The parser takes a NUL byte for the end of the input. A NUL is never part of a value, so a
    // text that parsed up to one has trailing characters there.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return Unexpected("trailing characters" + doc.position_text(nul + 1));
    }
    // Views store the Document's address, so none is created before this move.
    return Expected<Document>(std::move(doc));
}

// ---- Value ----

Value::Kind Value::kind() const { return doc_->events_[index_].kind; }
// Reads the union without checking the kind, as the two accessors below do, so the caller tests
// kind() first.
bool Value::boolean() const { return doc_->events_[index_].b; }
std::uint64_t Value::unsigned_value() const { return doc_->events_[index_].u; }
std::int64_t Value::signed_value() const { return doc_->events_[index_].i; }

// Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
double Value::float_value() const {
    const Document::Event& e = doc_->events_[index_];
    switch (e.kind) {
        case Kind::Unsigned: return static_cast<double>(e.u);
        case Kind::Signed: return static_cast<double>(e.i);
        default: return e.f;
    }
}

// Points into strings_ without copying. Needs Kind::String, as str shares its storage with the
// other payloads.
std::string_view Value::string() const {
    const Document::Event& e = doc_->events_[index_];
    return std::string_view(doc_->strings_).substr(e.str, e.count);
}

std::size_t Value::size() const {
    const Document::Event& e = doc_->events_[index_];
    // For a string, count is its byte length and not a number of children, so the result is 0.
    return (e.kind == Kind::Array || e.kind == Kind::Object) ? e.count : 0;
}

std::size_t Value::next() const {
    const Document::Event& e = doc_->events_[index_];
    return (e.kind == Kind::Array || e.kind == Kind::Object) ? e.next : index_ + 1;
}

std::vector<Value> Value::items() const {
    std::vector<Value> out;
    if (kind() != Kind::Array) return out;
    out.reserve(size());
    // For [[1,2],3] the events are 0 the outer array, 1 the inner array, 2 and 3 its numbers, and
    // 4 the number 3. The inner array's next is 4, so the items start at 1 and 4.
    for (std::size_t i = index_ + 1, n = size(); n > 0; --n) {
        out.push_back(Value(doc_, i));
        i = out.back().next();
    }
    return out;
}

std::vector<Member> Value::members() const {
    std::vector<Member> out;
    if (kind() != Kind::Object) return out;
    out.reserve(size());
    for (std::size_t i = index_ + 1, n = size(); n > 0; --n) {
        const Value key(doc_, i);
        // A key is a single string event, so its value starts right after it; value.next() then
        // skips anything nested to reach the following key.
        const Value value(doc_, i + 1);
        out.push_back(Member{key.string(), key, value});
        i = value.next();
    }
    return out;
}

// Builds the whole member list on each call and scans it, so a caller after many keys does better
// with one members() call. A value that is not an object gives nullopt.
std::optional<Value> Value::find(std::string_view key) const {
    for (const Member& m : members()) {
        if (m.key == key) return m.value;
    }
    return std::nullopt;
}

nlohmann::json Value::to_json() const {
    switch (kind()) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return boolean();
        case Kind::Unsigned: return unsigned_value();
        case Kind::Signed: return signed_value();
        case Kind::Float: return float_value();
        case Kind::String: return std::string(string());
        case Kind::Array: {
            // An explicit array() keeps an empty array an array; a default-constructed json would
            // be null.
            nlohmann::json out = nlohmann::json::array();
            for (const Value& v : items()) out.push_back(v.to_json());
            return out;
        }
        case Kind::Object: {
            nlohmann::json out = nlohmann::json::object();
            // Assignment overwrites, so where LaterKeyWins let a repeated key through, the later
            // value stays.
            for (const Member& m : members()) out[std::string(m.key)] = m.value.to_json();
            return out;
        }
    }
    return nullptr;
}

std::string Value::describe() const {
    switch (kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return boolean() ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value()) + "`";
        case Kind::Signed: return "integer `" + std::to_string(signed_value()) + "`";
        case Kind::Float: return "floating point `" + float_text(float_value()) + "`";
        case Kind::String: return "string " + quoted(string());
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

// The position is the end of the value, so for an array or object it names the closing bracket.
// read_with catches the Error and returns its text.
void Value::fail(std::string_view text) const {
    throw Error(std::string(text) + doc_->position_text(doc_->events_[index_].end));
}

void Value::fail_type(std::string_view expected) const {
    fail("invalid type: " + describe() + ", expected " + std::string(expected));
}

void Value::fail_value(std::string_view expected) const {
    fail("invalid value: " + describe() + ", expected " + std::string(expected));
}

// The length comes from the caller and the position from this value, so a wrong element count is
// reported at the array's closing bracket.
void Value::fail_length(std::size_t len, std::string_view expected) const {
    fail("invalid length " + std::to_string(len) + ", expected " + std::string(expected));
}

Expected<nlohmann::json> read_value(std::string_view text, const Limits& limits) {
    // The result is a full copy, which matters because the Document is gone once read_with
    // returns.
    return read_with<nlohmann::json>(text, limits, [](const Value& v) { return v.to_json(); });
}

}  // namespace common::json
