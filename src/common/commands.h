#pragma once
// The command table the pages reach through the dispatcher, and the native-event sink.
// Subsystems register their own commands here; the shell's dispatcher runs them.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace common {

using Json = nlohmann::json;

// A command's answer: a JSON value (null for "no value") or one error text.
struct Reply {
    bool ok = true;
    Json value;
    std::string error;
    // Set for a declared record, whose members reach the page in their declared order; `value`
    // then holds the same content as a generic value.
    std::shared_ptr<const nlohmann::ordered_json> record;

    static Reply of(Json v) { return Reply{true, std::move(v), {}, nullptr}; }
    static Reply of_record(nlohmann::ordered_json v) {
        Reply r{true, Json(v), {}, nullptr};
        r.record = std::make_shared<const nlohmann::ordered_json>(std::move(v));
        return r;
    }
    static Reply null() { return Reply{true, Json(nullptr), {}, nullptr}; }
    static Reply fail(std::string text) { return Reply{false, Json(), std::move(text), nullptr}; }

    // The value as compact JSON text (declared order for a record); invalid UTF-8 is replaced.
    std::string value_text() const;
};

// Thrown by a body (or the argument readers) to fail the call with its text.
class CommandFailure : public std::runtime_error {
public:
    explicit CommandFailure(const std::string& text) : std::runtime_error(text) {}
};

// Who called: the label of the calling window ("main"), empty for native tests.
struct CallContext {
    std::string window_label;
};

enum class CommandKind {
    Sync,  // runs on the event-loop thread and never waits
    Task,  // runs on the async runtime; its body may block (on the blocking pool)
};

using CommandBody = std::function<Reply(const Json& args, const CallContext& ctx)>;

struct Command {
    std::string name;
    CommandKind kind;
    CommandBody body;
};

class CommandTable {
public:
    // A second registration of a name replaces nothing: the first one stays. Returns whether added.
    bool add(std::string name, CommandKind kind, CommandBody body);
    const Command* find(std::string_view name) const;  // exact, case-sensitive
    std::size_t size() const { return commands_.size(); }

private:
    std::map<std::string, Command, std::less<>> commands_;
};

// The dispatcher's words for a JSON value's type ("a string", "an array", ...), for "invalid type" texts.
const char* json_type_words(const Json& value);

// Reads one command's arguments by key with the dispatcher's failure texts:
// "command X missing required key Y" and "invalid args `Y` for command `X`: reason".
class Args {
public:
    Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

    bool has(std::string_view key) const;  // present and not null
    const Json& raw(std::string_view key) const;  // required, any JSON value

    bool boolean(std::string_view key) const;
    double number(std::string_view key) const;
    long long integer(std::string_view key) const;  // a number without fraction
    std::uint64_t unsigned_integer(std::string_view key) const;
    std::string text(std::string_view key) const;
    const Json& array(std::string_view key) const;
    const Json& object(std::string_view key) const;
    std::uint8_t byte(std::string_view key) const;                // a whole number 0..255
    std::vector<std::uint8_t> bytes(std::string_view key) const;  // an array of such numbers

    std::optional<bool> optional_boolean(std::string_view key) const;
    std::optional<double> optional_number(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;

    [[noreturn]] void invalid(std::string_view key, std::string_view reason) const;

private:
    const Json& require(std::string_view key) const;
    std::string command_;
    const Json& args_;
};

// Native events to the pages ("native-hid-status", ...). Implemented by the page host;
// tests record them.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const Json& payload) = 0;
    // A declared record as the payload. Hosts keep its member order; a sink that does not care
    // receives it as a generic value.
    virtual void emit_record(std::string_view event, const nlohmann::ordered_json& payload) {
        emit(event, Json(payload));
    }
};

}  // namespace common
