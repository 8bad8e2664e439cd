#pragma once
// The loopback page server of the test host: serves the embedded pages and the command bridge
// over HTTP on 127.0.0.1, so a real browser can drive the real pages against the native side.
// Every request needs the random token as its first path segment and the right Host; a request
// that carries an Origin must come from this server's own origin, and a bridge call must carry it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "app/host/page_host.h"
#include "common/commands.h"

namespace test_support {

class TestHostServer final : public common::EventSink {
public:
    TestHostServer(app::InvokeCallback invoke, app::PageGlobals globals);
    ~TestHostServer() override;

    // Binds 127.0.0.1 on a free port and starts serving; throws on failure.
    void start();
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    std::string origin() const;
    std::string page_url() const;  // the main page, token included

    // Queued for the pages' event poll; any thread.
    void emit(std::string_view event, const common::Json& payload) override;
    void emit_record(std::string_view event, const nlohmann::ordered_json& payload) override;

    struct Request;
    struct Response;

private:
    void accept_loop();
    void serve(int fd);
    Response route(const Request& request);
    Response serve_asset(std::string_view path);
    Response invoke(const std::string& body);
    Response events(std::string_view query);

    app::InvokeCallback invoke_;
    app::PageGlobals globals_;
    std::string token_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    std::thread acceptor_;

    struct Event {
        std::uint64_t seq;
        std::string event;
        nlohmann::ordered_json payload;
    };
    std::mutex events_mutex_;
    std::condition_variable events_changed_;
    std::deque<Event> events_;
    std::uint64_t next_seq_ = 1;
};

// Test-only commands of the test host and the console test build (names begin with "test_host_"):
// `test_host_echo` (sync) answers its args; `test_host_echo_task` answers them from a runtime
// thread; `test_host_fail` fails with its `text`; `test_host_emit` sends `event` with `payload`
// through the sink from another thread.
void add_test_host_commands(common::CommandTable& table, common::EventSink& sink);

}  // namespace test_support
