#pragma once
// A local HTTPS server and a CONNECT proxy for the download tests, both on 127.0.0.1 with a port
// the system picks. The server's certificate (for IP 127.0.0.1) comes from a certificate authority
// made fresh by the test; clients trust it through its PEM text, never through the environment.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// Unsets every proxy variable a client could pick up, so tests choose their routes themselves.
void clear_proxy_environment();

// A throw-away authority and the server certificate it signed.
struct TestAuthority {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;

    static TestAuthority make();
};

// How the server answers one path.
struct Route {
    enum class Mode {
        Normal,  // the status, headers and body
        Silent,  // reads the request and never answers
        Stall,   // announces the whole body, sends `stall_after` bytes of it and stops
        Cut,     // announces the whole body, sends `stall_after` bytes of it and closes
    };
    int status = 200;
    std::string body;
    bool content_length = true;  // false: the body ends when the connection closes
    bool chunked = false;        // chunked transfer coding with a trailer (no Content-Length)
    std::vector<std::pair<std::string, std::string>> headers;
    Mode mode = Mode::Normal;
    std::size_t stall_after = 0;

    static Route ok(std::string body) {
        Route r;
        r.body = std::move(body);
        return r;
    }
    static Route status_only(int status) {
        Route r;
        r.status = status;
        r.body = "status " + std::to_string(status);
        return r;
    }
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
};

class HttpsTestServer {
public:
    explicit HttpsTestServer(const TestAuthority& authority);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>/"
    std::string base_url() const;

    // Paths without a route answer 404.
    void route(const std::string& path, Route route);
    // Requests seen so far for one path ("/a/b"), and all requests in arrival order.
    int requests_for(const std::string& path) const;
    std::vector<RecordedRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A plain-HTTP proxy that tunnels CONNECT requests to 127.0.0.1, or refuses them with a status.
class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    // 0 tunnels; any other status is answered to every CONNECT.
    void refuse_with(int status);
    // CONNECT requests seen so far ("127.0.0.1:<port>" each).
    std::vector<std::string> connects() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
