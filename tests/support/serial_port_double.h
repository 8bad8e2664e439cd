#pragma once
// A serial port and port list for tests: scripted reads, write calls that take part of a piece,
// stall (the fake clock moves by the call's time-out) or fail, control lines that ptys lack.
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial/port.h"
#include "support/fake_clock.h"

namespace test_support {

struct SerialPortScript {
    // What the port saw.
    std::vector<std::uint8_t> written;
    std::vector<std::size_t> offered;       // piece size of each write call
    std::vector<common::Millis> timeouts;   // every set_timeout
    std::vector<std::string> lines;         // "dtr=1", "rts=0", in order
    std::size_t plain_writes = 0;
    std::size_t baud_reads = 0;
    bool closed = false;

    // What it does.
    std::deque<std::vector<std::uint8_t>> incoming;  // one chunk per read
    common::Expected<std::uint32_t> baud = std::uint32_t{115200};
    std::size_t take_per_call = std::numeric_limits<std::size_t>::max();
    // Call number (from 0) → how that write call ends instead of taking bytes; none: it takes them.
    std::function<std::optional<serial::WriteError>(std::size_t call)> write_outcome;
    std::optional<std::string> read_error, timeout_error, plain_error, dtr_error, rts_error;
    // Moved by the time-out of a read with nothing to read and of a stalled write call.
    FakeClock* clock = nullptr;
    common::Millis timeout{60};
};

class SerialPortDouble final : public serial::Port {
public:
    explicit SerialPortDouble(std::shared_ptr<SerialPortScript> script = std::make_shared<SerialPortScript>())
        : s_(std::move(script)) {}
    ~SerialPortDouble() override { s_->closed = true; }

    common::Expected<std::size_t> read(std::span<std::uint8_t> into) override {
        if (s_->read_error) return common::Unexpected(*s_->read_error);
        if (s_->incoming.empty()) {
            if (s_->clock) s_->clock->advance(s_->timeout);
            return std::size_t{0};
        }
        auto& chunk = s_->incoming.front();
        const std::size_t n = std::min(chunk.size(), into.size());
        std::copy_n(chunk.begin(), n, into.begin());
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (chunk.empty()) s_->incoming.pop_front();
        return n;
    }

    common::Expected<std::size_t, serial::WriteError> write(std::span<const std::uint8_t> data) override {
        const std::size_t call = s_->offered.size();
        s_->offered.push_back(data.size());
        if (s_->write_outcome)
            if (auto outcome = s_->write_outcome(call)) {
                if (outcome->kind == serial::WriteError::Kind::TimedOut && s_->clock) s_->clock->advance(s_->timeout);
                return common::Unexpected(*outcome);
            }
        const std::size_t n = std::min(data.size(), s_->take_per_call);
        s_->written.insert(s_->written.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    common::Status write_plain(std::span<const std::uint8_t> data) override {
        ++s_->plain_writes;
        if (s_->plain_error) return common::Unexpected(*s_->plain_error);
        s_->written.insert(s_->written.end(), data.begin(), data.end());
        return {};
    }

    common::Expected<std::uint32_t> baud_rate() override {
        ++s_->baud_reads;
        return s_->baud;
    }

    common::Status set_timeout(common::Millis timeout) override {
        s_->timeouts.push_back(timeout);
        if (s_->timeout_error) return common::Unexpected(*s_->timeout_error);
        s_->timeout = timeout;
        return {};
    }

    common::Status set_dtr(bool on) override { return line("dtr", on, s_->dtr_error); }
    common::Status set_rts(bool on) override { return line("rts", on, s_->rts_error); }

private:
    common::Status line(const char* name, bool on, const std::optional<std::string>& error) {
        if (error) return common::Unexpected(*error);
        s_->lines.push_back(std::string(name) + (on ? "=1" : "=0"));
        return {};
    }
    std::shared_ptr<SerialPortScript> s_;
};

// A port list whose opens hand out doubles over one script, or go where `open_with` says.
class SerialPortsDouble final : public serial::PortSystem {
public:
    std::vector<serial::PortEntry> entries;
    std::optional<std::string> list_error, open_error;
    std::shared_ptr<SerialPortScript> script = std::make_shared<SerialPortScript>();
    std::function<common::Expected<std::unique_ptr<serial::Port>>(const std::string&, std::uint32_t)> open_with;
    std::vector<std::pair<std::string, std::uint32_t>> opened;
    std::function<void()> on_list;  // runs inside every list

    common::Expected<std::vector<serial::PortEntry>> list() override {
        if (on_list) on_list();
        if (list_error) return common::Unexpected(*list_error);
        return entries;
    }
    common::Expected<std::unique_ptr<serial::Port>> open(const std::string& name, std::uint32_t baud) override {
        opened.emplace_back(name, baud);
        if (open_error) return common::Unexpected(*open_error);
        if (open_with) return open_with(name, baud);
        script->closed = false;
        return std::unique_ptr<serial::Port>(std::make_unique<SerialPortDouble>(script));
    }
};

}  // namespace test_support
