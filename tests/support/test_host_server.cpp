/*
 * Answers loopback HTTP requests for embedded pages and for a command bridge, one request per
 * connection. start() binds a port and launches an accept thread; each connection then gets its
 * own thread, which parses, routes, writes one response and closes. A bridge command is posted to
 * the event-loop thread while the connection thread waits for its reply, so that loop must be
 * running. Native events travel the other way: emitters append numbered entries to a bounded queue
 * under a mutex, and pages fetch them by long poll, naming the last number they saw. Each HTML
 * page is served with the current number as its starting cursor, which ties page loads to the
 * queue.
 */
#include "test_host_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>

#include "app/host/assets.h"
#include "app/host/bridge_call.h"
#include "app/host/main_loop.h"

namespace test_support {

// Filled by read_request(). The path and query are the raw text of the request line, split at the
// first '?', with no percent-decoding. A header sent twice keeps its last value.
struct TestHostServer::Request {
    std::string method;
    std::string path;
    std::string query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// The handlers build this as {status, content_type, body}, so the member order matters.
struct TestHostServer::Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

namespace {

// Tested before each read, so the buffer can pass it by up to one 16 KiB read, and a head that
// ends within that read is still accepted.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
constexpr auto kEventPollWait = std::chrono::seconds(15);
constexpr auto kCommandWait = std::chrono::seconds(90);
// The 257th queued event pushes out the oldest. A page that falls further behind sees a gap in the
// sequence numbers, not an error.
constexpr std::size_t kEventsKept = 256;

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold. The length never changes, so offsets found in the result also fit the original
// text; inject_prelude() relies on that.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

// The size test keeps the comparison within both buffers. CRYPTO_memcmp then takes the same time
// wherever the first difference lies.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A handler that starts to use another status needs a case here, or its status line reads "Error".
// serve() also sends this text as the error message when parsing fails.
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 421: return "Misdirected Request";
        case 504: return "Gateway Timeout";
        default: return "Error";
    }
}

TestHostServer::Response json_response(int status, const common::Json& body) {
    return {status, "application/json", body.dump()};
}

// The ordered type sends keys in insertion order. The replace handler turns invalid UTF-8 into
// U+FFFD, where the default handler would throw.
TestHostServer::Response json_response(int status, const nlohmann::ordered_json& body) {
    return {status, "application/json", body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

// Has the same body shape as a failed command in invoke(), so a reader can treat both alike; only
// the HTTP status differs.
TestHostServer::Response refused(int status, std::string_view why) {
    return json_response(status, common::Json{{"ok", false}, {"error", std::string(why)}});
}

// send() may take only part of the data, so the loop advances by what was accepted. MSG_NOSIGNAL
// makes a closed peer an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one request; false when the peer sent nothing usable.
bool read_request(int fd, TestHostServer::Request& request, int& error_status) {
    std::string data;
    char buffer[16 * 1024];
    std::size_t header_end;
    // The search covers all the data each time, so a blank line split across two reads is still
    // found.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeaderBytes) return error_status = 413, false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A close, an error and the receive timeout all end here with error_status still 0, which
        // makes serve() close without a response.
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    std::string_view head(data.data(), header_end);
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    // In "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from
    // offset 4. A line with no space or just one is refused with 400.
    const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return error_status = 400, false;
    request.method = std::string(line.substr(0, sp1));
    std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (const auto q = target.find('?'); q != std::string::npos) {
        request.query = target.substr(q + 1);
        target.resize(q);
    }
    request.path = target;
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view field = rest.substr(0, end);
        const auto colon = field.find(':');
        if (colon == std::string_view::npos) return error_status = 400, false;
        request.headers[lower(std::string(field.substr(0, colon)))] = trim(field.substr(colon + 1));
        // The head was cut before the blank line, so the last field has no line end after it.
        // Without this break, npos + 2 would wrap around.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        try {
            length = std::stoul(it->second);
        } catch (const std::exception&) {
            return error_status = 400, false;
        }
        // Refused on the announced length, before the rest of the body is read into memory.
        if (length > kMaxBodyBytes) return error_status = 413, false;
    }
    // The read that completed the head may have brought part of the body, so only the remainder is
    // received.
    request.body = data.substr(header_end + 4);
    while (request.body.size() < length) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }
    // Drops bytes past content-length. Without that header the length is 0 and the body ends up
    // empty.
    request.body.resize(length);
    return true;
}

// Test-only: keeps the handles the dashboard hands out once its features are installed, so a browser
// test can reach a feature the page itself publishes no global for.
constexpr const char* kTestHandlesScript =
    "addEventListener('tovren-dashboard-installed', (e) => { window.__tovrenTest = e.detail; });";

// The init scripts and the host API, inlined at the top of a page as the window injects them.
std::string inject_prelude(std::string html, const std::string& prelude) {
    // Searching a lowered copy finds the tag in any case. In "<html><head>" it is at 6, so the
    // insert goes to 12, ahead of the page's own scripts; without a plain <head> it goes to the
    // start. The prelude is inserted as is, so it must not contain a closing script tag.
    const std::string lowered = lower(html);
    const auto head = lowered.find("<head>");
    const std::size_t at = head == std::string::npos ? 0 : head + 6;
    html.insert(at, "<script>" + prelude + "</script>");
    return html;
}

}  // namespace

// The token exists from here on, but origin() and page_url() are usable only once start() has set
// the port.
TestHostServer::TestHostServer(app::InvokeCallback invoke, app::PageGlobals globals)
    : invoke_(std::move(invoke)), globals_(std::move(globals)), token_(app::random_token()) {}

// Shutting the socket down makes the blocked accept fail, which ends the accept thread. The
// descriptor is closed only after the join, so its number cannot be reused while that thread still
// holds it.
TestHostServer::~TestHostServer() {
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

// route() compares the Origin header with this exact text, so a page opened through "localhost"
// does not match.
std::string TestHostServer::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string TestHostServer::page_url() const {
    return origin() + "/" + token_ + "/index.html";
}

void TestHostServer::start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname() below reads back which one.
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t size = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last because connection threads read port_ without a lock.
    acceptor_ = std::thread([this] { accept_loop(); });
}

void TestHostServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These two concern a single call or connection, not the listening socket, so the loop
            // goes on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
        }
        // One thread per connection: event polls wait, commands may block.
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

void TestHostServer::serve(int fd) {
    // Limits each receive, not the whole request: ten seconds of silence end the connection and
    // its thread.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    Request request;
    int error_status = 0;
    Response response;
    if (read_request(fd, request, error_status)) response = route(request);
    else if (error_status) response = refused(error_status, reason(error_status));
    else {
        ::close(fd);
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    head += "content-type: " + response.content_type + "\r\n";
    head += "content-length: " + std::to_string(response.body.size()) + "\r\n";
    head += "cache-control: " + std::string(app::kCacheControl) + "\r\n";
    head += "content-security-policy: " + std::string(app::kContentSecurityPolicy) + "\r\n";
    head += "x-content-type-options: nosniff\r\nconnection: close\r\n\r\n";
    if (send_all(fd, head)) send_all(fd, response.body);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

TestHostServer::Response TestHostServer::route(const Request& request) {
    const auto header = [&](const char* name) -> const std::string* {
        auto it = request.headers.find(name);
        return it == request.headers.end() ? nullptr : &it->second;
    };
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    if (const auto* h = header("host"); !h || *h != host) return refused(421, "wrong host");
    // Browsers leave Origin out of plain navigations and same-origin GETs, so its absence passes
    // here; bridge calls require it below.
    const auto* origin_header = header("origin");
    if (origin_header && *origin_header != origin()) return refused(403, "foreign origin");

    const std::string prefix = "/" + token_ + "/";
    if (request.path.size() < prefix.size() ||
        !same_secret(std::string_view(request.path).substr(0, prefix.size()), prefix))
        return refused(403, "missing token");
    // Puts the slash back: with token T, "/T/index.html" becomes "/index.html" and "/T/" becomes
    // "/".
    const std::string path = "/" + request.path.substr(prefix.size());

    if (path == "/__bridge/invoke") {
        if (request.method != "POST") return refused(405, "POST only");
        if (!origin_header) return refused(403, "bridge calls need an origin");
        return invoke(request.body);
    }
    if (path == "/__bridge/events") {
        if (request.method != "GET") return refused(405, "GET only");
        return events(request.query);
    }
    if (request.method != "GET") return refused(405, "GET only");
    return serve_asset(path);
}

TestHostServer::Response TestHostServer::serve_asset(std::string_view path) {
    auto asset = app::load_embedded_asset(path);
    if (!asset) return {404, "text/plain; charset=utf-8", "not found"};
    if (asset->content_type.rfind("text/html", 0) == 0) {
        // The last number handed out, or 0 before the first event. Events emitted after this point
        // stay queued until the page's first poll, even if its scripts have not run yet.
        std::uint64_t cursor;
        {
            std::lock_guard lock(events_mutex_);
            cursor = next_seq_ - 1;
        }
        std::string prelude;
        for (const std::string& script : app::page_init_scripts(globals_)) prelude += script;
        prelude += app::host_api_script({{"transport", "http"},
                                         {"base", "/" + token_ + "/__bridge/"},
                                         {"origin", origin()},
                                         {"eventCursor", cursor}});
        prelude += kTestHandlesScript;
        asset->body = inject_prelude(std::move(asset->body), prelude);
    }
    return {200, asset->content_type, std::move(asset->body)};
}

TestHostServer::Response TestHostServer::invoke(const std::string& body) {
    auto call = app::parse_bridge_call(body);
    if (!call) return refused(400, call.error());
    std::string name = std::move(call->name);
    common::Json args = std::move(call->args);

    // Shared with the reply function, so an answer that comes after the 504 below still finds a
    // live promise.
    auto answer = std::make_shared<std::promise<common::Reply>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto reply = [answer, answered](common::Reply result) {
        // Only the first answer counts. A second set_value() would throw, for instance when a
        // command replies and then throws.
        if (!answered->exchange(true)) answer->set_value(std::move(result));
    };
    auto future = answer->get_future();
    // Sync commands run on the event-loop thread, as in the window.
    app::post_to_main_loop([this, name, args = std::move(args), reply]() mutable {
        // An exception becomes a failed reply, so it does not escape into the event loop and the
        // waiting thread gets its answer.
        try {
            invoke_(name, std::move(args), common::CallContext{std::string(app::kMainWindowLabel)}, reply);
        } catch (const std::exception& e) {
            reply(common::Reply::fail(e.what()));
        }
    });
    if (future.wait_for(kCommandWait) != std::future_status::ready)
        return refused(504, "test host: the command did not answer");
    const common::Reply result = future.get();
    // A command that fails is still HTTP 200; the page reads the outcome from "ok".
    if (result.ok) {
        nlohmann::ordered_json body;
        body["ok"] = true;
        // A record takes precedence over the plain value and keeps its key order.
        body["value"] = result.record ? *result.record : nlohmann::ordered_json(result.value);
        return json_response(200, body);
    }
    return json_response(200, common::Json{{"ok", false}, {"error", result.error}});
}

TestHostServer::Response TestHostServer::events(std::string_view query) {
    std::uint64_t after = 0;
    if (query.rfind("after=", 0) == 0) {
        try {
            after = std::stoull(std::string(query.substr(6)));
        } catch (const std::exception&) {
            return refused(400, "after= needs a number");
        }
    }
    std::unique_lock lock(events_mutex_);
    // The condition is tested before waiting, so events queued between two polls return at once.
    // With after=3 and events 4 and 5 queued, next_seq_ is 6, the batch holds 4 and 5, and "next"
    // is 5. An idle poll ends with an empty batch.
    events_changed_.wait_for(lock, kEventPollWait, [&] { return next_seq_ - 1 > after; });
    nlohmann::ordered_json batch = nlohmann::ordered_json::array();
    for (const Event& e : events_)
        if (e.seq > after) batch.push_back({{"seq", e.seq}, {"event", e.event}, {"payload", e.payload}});
    nlohmann::ordered_json body;
    body["events"] = std::move(batch);
    body["next"] = next_seq_ - 1;
    return json_response(200, body);
}

void TestHostServer::emit(std::string_view event, const common::Json& payload) {
    emit_record(event, nlohmann::ordered_json(payload));
}

void TestHostServer::emit_record(std::string_view event, const nlohmann::ordered_json& payload) {
    {
        // Numbering and appending under one lock keeps the queue sorted by seq, and keeps a poll's
        // batch consistent with its "next".
        std::lock_guard lock(events_mutex_);
        events_.push_back({next_seq_++, std::string(event), payload});
        if (events_.size() > kEventsKept) events_.pop_front();
    }
    events_changed_.notify_all();
}

// The emit command holds the sink by reference, so the sink must outlive the use of the table.
void add_test_host_commands(common::CommandTable& table, common::EventSink& sink) {
    using common::CommandKind;
    using common::Json;
    table.add("test_host_echo", CommandKind::Sync, [](const Json& args, const common::CallContext& ctx) {
        return common::Reply::of({{"args", args}, {"window", ctx.window_label}});
    });
    table.add("test_host_echo_task", CommandKind::Task, [](const Json& args, const common::CallContext& ctx) {
        return common::Reply::of({{"args", args}, {"window", ctx.window_label}});
    });
    // A record whose keys are in no sorted order: the pages must see them as sent.
    table.add("test_host_record", CommandKind::Sync, [](const Json&, const common::CallContext&) {
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        for (const char* key : {"zeta", "alpha", "mid", "beta", "omega", "gamma", "delta", "kappa"}) record[key] = key;
        return common::Reply::of_record(std::move(record));
    });
    table.add("test_host_fail", CommandKind::Sync, [](const Json& args, const common::CallContext&) {
        // The return after the throw gives the lambda its Reply return type; without it the type
        // would be deduced as void.
        throw common::CommandFailure(common::Args("test_host_fail", args).text("text"));
        return common::Reply::null();
    });
    table.add("test_host_emit", CommandKind::Task, [&sink](const Json& args, const common::CallContext&) {
        common::Args a("test_host_emit", args);
        sink.emit(a.text("event"), args.contains("payload") ? args["payload"] : Json(nullptr));
        return common::Reply::null();
    });
}

}  // namespace test_support
