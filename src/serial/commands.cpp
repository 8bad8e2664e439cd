#include "serial/commands.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "serial/serial_io.h"

namespace serial {

namespace {

using common::Args;
using common::CommandKind;
using common::Json;
using common::Reply;

Reply status_reply(const common::Status& s) { return s ? Reply::null() : Reply::fail(s.error()); }

// On arrival: the session id a request names; 0 or none is no session at all.
std::optional<std::uint64_t> session_arg(const Args& args) {
    if (!args.has("sessionId")) return std::nullopt;
    const std::uint64_t id = args.unsigned_integer("sessionId");
    if (id == 0) return std::nullopt;
    return id;
}

// Under the state lock: the request's session must be the current one and a port open.
std::optional<Reply> refuse_stale(const Serial& s, std::uint64_t id) {
    if (id != s.session_counter) return Reply::fail(text::kSessionChanged);
    if (!s.port) return Reply::fail(text::kNotOpen);
    return std::nullopt;
}

// Under the state lock.
bool raise_session(Serial& s) {
    if (s.session_counter == std::numeric_limits<std::uint64_t>::max()) return false;
    s.session_counter = s.session_counter + 1;
    return true;
}

Reply list_reply(PortSystem& ports) {
    auto listed = ports.list();
    if (!listed) return Reply::fail(listed.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& entry : listed.value()) out.push_back(port_entry_json(entry));
    return Reply::of_record(std::move(out));
}

Reply open_port(const CommandDeps& d, const std::string& name, std::uint32_t baud_rate) {
    Serial& s = *d.state;
    const std::uint64_t noted = s.session_counter;
    auto listed = d.ports->list();
    if (!listed) return Reply::fail(listed.error());
    bool found = false;
    for (const auto& entry : listed.value()) found = found || entry.name == name;
    if (!found) return Reply::fail(text::kNoSuchPort);

    // The preset watcher holds this for a whole preset write; wait a little for it.
    std::unique_lock transaction(s.transaction_lock, std::try_to_lock);
    const common::Deadline give_up(*d.clock, kTransactionWait);
    while (!transaction.owns_lock()) {
        if (give_up.expired(*d.clock)) return Reply::fail(text::kTransactionBusy);
        d.clock->sleep_for(kTransactionRetry);
        transaction.try_lock();
    }
    std::lock_guard lock(s.state);
    if (s.session_counter != noted) return Reply::fail(text::kSessionChanged);
    if (s.port) return Reply::fail(text::kAlreadyOpen);
    auto opened = d.ports->open(name, baud_rate);
    if (!opened) return Reply::fail(opened.error());
    // Out of ids: the port just opened closes again here.
    if (!raise_session(s)) return Reply::fail(text::kSessionsExhausted);
    s.port = std::move(opened).value();
    return Reply::of(Json(s.session_counter.load()));
}

Reply read_port(Serial& s, std::uint64_t id) {
    std::lock_guard lock(s.state);
    if (auto refused = refuse_stale(s, id)) return *refused;
    std::vector<std::uint8_t> buffer(kReadBytes);
    auto read = s.port->read(buffer);
    if (!read) return Reply::fail(read.error());
    buffer.resize(read.value());
    return Reply::of(Json(buffer));
}

Reply write_port(const CommandDeps& d, std::uint64_t id, const std::vector<std::uint8_t>& data, bool legacy) {
    Serial& s = *d.state;
    std::lock_guard lock(s.state);
    if (auto refused = refuse_stale(s, id)) return *refused;
    Port& port = *s.port;
    if (legacy) return status_reply(port.write_plain(data));
    auto baud = port.baud_rate();
    if (!baud) return Reply::fail(baud.error());
    const auto budget = write_budget(data.size(), baud.value());
    if (!budget) return Reply::fail(text::kOverBudget);
    const common::Status written = write_all_before(port, data, *budget, *d.clock);
    const common::Status reset = port.set_timeout(kPortTimeout);
    if (!written) return Reply::fail(written.error());
    return status_reply(reset);
}

Reply set_signals(Serial& s, std::uint64_t id, std::optional<bool> dtr, std::optional<bool> rts) {
    std::lock_guard lock(s.state);
    if (auto refused = refuse_stale(s, id)) return *refused;
    if (dtr)
        if (auto set = s.port->set_dtr(*dtr); !set) return Reply::fail(set.error());
    if (rts)
        if (auto set = s.port->set_rts(*rts); !set) return Reply::fail(set.error());
    return Reply::null();
}

Reply close_port(Serial& s, std::uint64_t id) {
    std::lock_guard lock(s.state);
    if (id != s.session_counter) return Reply::fail(text::kSessionChanged);
    if (!s.port) return Reply::null();
    if (!raise_session(s)) return Reply::fail(text::kSessionsExhausted);
    s.port.reset();
    return Reply::null();
}

}  // namespace

nlohmann::ordered_json port_entry_json(const PortEntry& entry) {
    nlohmann::ordered_json j;
    j["name"] = entry.name;
    j["serialNumber"] = entry.serial_number ? nlohmann::ordered_json(*entry.serial_number) : nullptr;
    j["vendorId"] = entry.vendor_id ? nlohmann::ordered_json(*entry.vendor_id) : nullptr;
    j["productId"] = entry.product_id ? nlohmann::ordered_json(*entry.product_id) : nullptr;
    return j;
}

void register_commands(common::CommandTable& table, CommandDeps deps) {
    auto d = std::make_shared<const CommandDeps>(std::move(deps));
    table.add("serial_list", CommandKind::Task,
              [d](const Json&, const common::CallContext&) { return list_reply(*d->ports); });
    table.add("serial_open", CommandKind::Task, [d](const Json& json, const common::CallContext&) {
        Args args("serial_open", json);
        const std::string name = args.text("name");
        const std::uint64_t baud = args.unsigned_integer("baudRate");
        if (baud > std::numeric_limits<std::uint32_t>::max())
            args.invalid("baudRate", "invalid value: integer `" + std::to_string(baud) + "`, expected u32");
        return open_port(*d, name, static_cast<std::uint32_t>(baud));
    });
    table.add("serial_read", CommandKind::Task, [d](const Json& json, const common::CallContext&) {
        auto id = session_arg(Args("serial_read", json));
        if (!id) return Reply::fail(text::kMissingSession);
        return read_port(*d->state, *id);
    });
    table.add("serial_write", CommandKind::Task, [d](const Json& json, const common::CallContext&) {
        Args args("serial_write", json);
        auto id = session_arg(args);
        if (!id) return Reply::fail(text::kMissingSession);
        // Sized before anything is read or locked.
        if (args.array("data").size() > kLargestWrite) return Reply::fail(text::kBlockTooLarge);
        const std::vector<std::uint8_t> data = args.bytes("data");
        return write_port(*d, *id, data, d->legacy_writes);
    });
    table.add("serial_signals", CommandKind::Task, [d](const Json& json, const common::CallContext&) {
        Args args("serial_signals", json);
        auto id = session_arg(args);
        if (!id) return Reply::fail(text::kMissingSession);
        return set_signals(*d->state, *id, args.optional_boolean("dtr"), args.optional_boolean("rts"));
    });
    table.add("serial_close", CommandKind::Task, [d](const Json& json, const common::CallContext&) {
        auto id = session_arg(Args("serial_close", json));
        if (!id) return Reply::fail(text::kMissingSession);
        return close_port(*d->state, *id);
    });
}

}  // namespace serial
