#include "support/signed_updates/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test authority: ") + what); }

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* cn, long serial) {
    Cert cert(X509_new());
    if (!cert) fail("certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// A listening socket on 127.0.0.1 with a system-chosen port.
int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

std::vector<std::pair<std::string, std::string>> parse_headers(const std::string& head, std::string& first_line) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = head.find("\r\n");
    first_line = head.substr(0, at);
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            out.emplace_back(line.substr(0, colon), line.substr(v));
        }
        at = next;
    }
    return out;
}

const char* reason_of(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// A peer that closed early must not end the test program.
void block_sigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Accepted connections served on threads of their own; stop() ends them all.
class ConnectionPool {
public:
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable stopped;
    std::set<int> open;
    std::vector<std::thread> threads;

    void track(int fd) {
        std::lock_guard lock(mutex);
        open.insert(fd);
    }
    void untrack(int fd) {
        std::lock_guard lock(mutex);
        open.erase(fd);
    }
    // Blocks until stop(); the connection is left open and silent meanwhile.
    void hold() {
        std::unique_lock lock(mutex);
        stopped.wait(lock, [this] { return stopping.load(); });
    }
    // The accepting thread: each connection is served on a thread of its own.
    std::thread accept_on(int listen_fd, std::function<void(int)> serve) {
        return std::thread([this, listen_fd, serve = std::move(serve)] {
            for (;;) {
                const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    if (stopping) return;
                    continue;
                }
                std::lock_guard lock(mutex);
                if (stopping) {
                    ::close(fd);
                    return;
                }
                open.insert(fd);
                threads.emplace_back([serve, fd] {
                    block_sigpipe();
                    serve(fd);
                });
            }
        });
    }
    void stop(int listen_fd, std::thread& acceptor) {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            for (int fd : open) ::shutdown(fd, SHUT_RDWR);
        }
        stopped.notify_all();
        ::shutdown(listen_fd, SHUT_RDWR);
        if (acceptor.joinable()) acceptor.join();
        ::close(listen_fd);
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mutex);
            all.swap(threads);
        }
        for (auto& t : all) t.join();
    }
};

}  // namespace

void clear_proxy_environment() {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy",
                             "NO_PROXY", "no_proxy"})
        ::unsetenv(name);
}

TestAuthority TestAuthority::make() {
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    if (!ca_key || !server_key) fail("key");
    Cert ca = make_cert(ca_key.get(), "Tovren Test Authority", 1);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    if (!X509_sign(ca.get(), ca_key.get(), EVP_sha256())) fail("sign authority");

    Cert server = make_cert(server_key.get(), "127.0.0.1", 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_ext(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1");
    add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    if (!X509_sign(server.get(), ca_key.get(), EVP_sha256())) fail("sign server");

    return TestAuthority{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

// ---- HTTPS server ----

struct HttpsTestServer::Impl {
    SSL_CTX* ctx = nullptr;
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::thread acceptor;
    ConnectionPool pool;
    mutable std::mutex routes_mutex;
    std::map<std::string, Route> routes;
    std::vector<RecordedRequest> seen;

    void serve(int fd) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) handle(ssl);
        SSL_free(ssl);
        pool.untrack(fd);
        ::close(fd);
    }

    bool write_all(SSL* ssl, std::string_view bytes) {
        while (!bytes.empty()) {
            const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void handle(SSL* ssl) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        RecordedRequest req;
        std::string first;
        req.headers = parse_headers(head, first);
        const std::size_t sp1 = first.find(' ');
        const std::size_t sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        Route r = Route::status_only(404);
        {
            std::lock_guard lock(routes_mutex);
            seen.push_back(req);
            if (auto it = routes.find(req.target); it != routes.end()) r = it->second;
        }
        if (r.mode == Route::Mode::Silent) {
            pool.hold();
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_of(r.status) + "\r\n";
        for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
        const bool partial = r.mode == Route::Mode::Stall || r.mode == Route::Mode::Cut;
        if (r.chunked && !partial)
            out += "Transfer-Encoding: chunked\r\n";
        else if (r.content_length || partial)
            out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (!write_all(ssl, out)) return;
        if (partial) {
            if (!write_all(ssl, std::string_view(r.body).substr(0, r.stall_after))) return;
            if (r.mode == Route::Mode::Stall) pool.hold();
            SSL_shutdown(ssl);
            return;
        }
        if (r.chunked) {
            char size[32];
            for (std::size_t at = 0; at < r.body.size(); at += 10000) {
                const std::size_t len = std::min<std::size_t>(10000, r.body.size() - at);
                std::snprintf(size, sizeof size, "%zx\r\n", len);
                if (!write_all(ssl, size) || !write_all(ssl, std::string_view(r.body).substr(at, len)) ||
                    !write_all(ssl, "\r\n"))
                    return;
            }
            if (!write_all(ssl, "0\r\nX-Trailer: done\r\n\r\n")) return;
        } else if (!write_all(ssl, r.body)) {
            return;
        }
        SSL_shutdown(ssl);
    }
};

HttpsTestServer::HttpsTestServer(const TestAuthority& authority) : impl_(std::make_unique<Impl>()) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(authority.server_cert_pem.data(), static_cast<int>(authority.server_cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(authority.server_key_pem.data(), static_cast<int>(authority.server_key_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO_free(kb);
    if (!cert || !key || SSL_CTX_use_certificate(impl_->ctx, cert) != 1 || SSL_CTX_use_PrivateKey(impl_->ctx, key) != 1)
        throw std::runtime_error("test server certificate");
    X509_free(cert);
    EVP_PKEY_free(key);
    impl_->listen_fd = listen_loopback(impl_->port);
    impl_->acceptor = impl_->pool.accept_on(impl_->listen_fd, [impl = impl_.get()](int fd) { impl->serve(fd); });
}

HttpsTestServer::~HttpsTestServer() {
    impl_->pool.stop(impl_->listen_fd, impl_->acceptor);
    SSL_CTX_free(impl_->ctx);
}

std::uint16_t HttpsTestServer::port() const { return impl_->port; }
std::string HttpsTestServer::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

void HttpsTestServer::route(const std::string& path, Route route) {
    std::lock_guard lock(impl_->routes_mutex);
    impl_->routes[path] = std::move(route);
}

int HttpsTestServer::requests_for(const std::string& path) const {
    std::lock_guard lock(impl_->routes_mutex);
    int n = 0;
    for (const auto& r : impl_->seen) n += r.target == path ? 1 : 0;
    return n;
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(impl_->routes_mutex);
    return impl_->seen;
}

// ---- CONNECT proxy ----

struct ConnectProxy::Impl {
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::thread acceptor;
    ConnectionPool pool;
    std::atomic<int> refuse{0};
    mutable std::mutex seen_mutex;
    std::vector<std::string> seen;

    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void serve(int fd) {
        std::string head;
        char buf[16384];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) tunnel(fd, head, end + 4);
        pool.untrack(fd);
        ::close(fd);
    }

    void tunnel(int fd, const std::string& head, std::size_t body_at) {
        std::string first;
        (void)parse_headers(head, first);
        const std::size_t sp1 = first.find(' ');
        const std::size_t sp2 = first.find(' ', sp1 + 1);
        const std::string method = first.substr(0, sp1);
        const std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard lock(seen_mutex);
            seen.push_back(target);
        }
        const int status = refuse.load();
        const std::string prefix = "127.0.0.1:";
        if (method != "CONNECT" || status != 0 || target.rfind(prefix, 0) != 0) {
            const int answer = status != 0 ? status : 400;
            (void)send_all(fd, "HTTP/1.1 " + std::to_string(answer) + " " + reason_of(answer) +
                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(prefix.size()))));
        if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (up >= 0) ::close(up);
            (void)send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        pool.track(up);
        if (send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n") &&
            send_all(up, std::string_view(head).substr(body_at)))
            relay(fd, up);
        pool.untrack(up);
        ::close(up);
    }

    void relay(int a, int b) {
        char buf[65536];
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        while (!pool.stopping) {
            if (::poll(fds, 2, 100) < 0) return;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
            }
        }
    }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
    impl_->listen_fd = listen_loopback(impl_->port);
    impl_->acceptor = impl_->pool.accept_on(impl_->listen_fd, [impl = impl_.get()](int fd) { impl->serve(fd); });
}

ConnectProxy::~ConnectProxy() { impl_->pool.stop(impl_->listen_fd, impl_->acceptor); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
void ConnectProxy::refuse_with(int status) { impl_->refuse = status; }
std::vector<std::string> ConnectProxy::connects() const {
    std::lock_guard lock(impl_->seen_mutex);
    return impl_->seen;
}

}  // namespace test_support
