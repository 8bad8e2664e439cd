#include "signed_updates/https_client.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "signed_updates/update_service.h"
#include "signed_updates/url.h"

namespace signed_updates {

namespace {

struct FetchMessage {
    enum class Kind { Head, Chunk, End, Failed };
    Kind kind = Kind::End;
    std::optional<std::uint64_t> total;  // Head
    std::string bytes;                   // Chunk
    std::string text;                    // Failed
    bool early = false;                  // Failed
};

// Worker to caller, at most four messages queued. Either side may leave: a send to a caller that
// has gone fails at once, a receive after the worker has gone reports the channel closed.
class FetchChannel {
public:
    static constexpr std::size_t kCapacity = 4;
    enum class Received { Message, Closed, TimedOut };

    bool send(FetchMessage message) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return receiver_gone_ || queue_.size() < kCapacity; });
        if (receiver_gone_) return false;
        queue_.push_back(std::move(message));
        changed_.notify_all();
        return true;
    }

    Received receive(FetchMessage& out, std::chrono::steady_clock::duration wait) {
        std::unique_lock lock(mutex_);
        const bool ready =
            changed_.wait_for(lock, wait, [this] { return !queue_.empty() || sender_gone_; });
        if (!ready) return Received::TimedOut;
        if (queue_.empty()) return Received::Closed;
        out = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        return Received::Message;
    }

    void close_sender() {
        std::lock_guard lock(mutex_);
        sender_gone_ = true;
        changed_.notify_all();
    }

    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        queue_.clear();
        changed_.notify_all();
    }

    bool receiver_gone() {
        std::lock_guard lock(mutex_);
        return receiver_gone_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<FetchMessage> queue_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Everything the worker owns: the client and what its options point at.
struct Worker {
    CurlHandle curl;
    Slist headers;
    Slist proxy_headers;
    std::string url;
    std::string ca_pem;
    std::string proxy_url;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::uint64_t max_bytes = 0;
    bool via_system_proxy = false;
    std::shared_ptr<FetchChannel> channel;

    bool head_sent = false;
    bool finished = false;  // Failed was sent from a callback
};

bool is_early_proxy_status(long status) { return status == 407 || status == 502 || status == 503 || status == 504; }

std::string status_text(long status) {
    if (status >= 300 && status <= 399) return kRedirectRefused;
    return "HTTP " + std::to_string(status);
}

std::string cause_text(CURLcode code, const char* buffer) {
    return buffer && *buffer ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

HttpClientError client_error(CURLcode code, const char* buffer) {
    HttpClientError e;
    e.cause = cause_text(code, buffer);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        e.kind = HttpClientError::Kind::Timeout;
        break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_PROXY:
        e.kind = HttpClientError::Kind::Connect;
        break;
    default:
        e.kind = HttpClientError::Kind::Other;
        break;
    }
    return e;
}

// The end of a final response's header: its status and announced length decide whether the body
// is read at all. False stops the transfer.
bool on_response_head(Worker& w) {
    long status = 0;
    curl_easy_getinfo(w.curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        w.finished = true;
        (void)w.channel->send({FetchMessage::Kind::Failed, {}, {}, status_text(status),
                               w.via_system_proxy && is_early_proxy_status(status)});
        return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(w.curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    if (total && *total > w.max_bytes) {
        w.finished = true;
        (void)w.channel->send({FetchMessage::Kind::Failed, {}, {}, kFileTooLarge, false});
        return false;
    }
    w.head_sent = true;
    return w.channel->send({FetchMessage::Kind::Head, total, {}, {}, false});
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& w = *static_cast<Worker*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    // Trailers after a chunked body may end with a blank line too; the head was handled already.
    if (w.head_sent || (line != "\r\n" && line != "\n")) return n;
    long status = 0;
    curl_easy_getinfo(w.curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status <= 199) return n;  // an interim response; the real one follows
    return on_response_head(w) ? n : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& w = *static_cast<Worker*>(user);
    const std::size_t n = size * count;
    if (!w.head_sent && !on_response_head(w)) return 0;
    for (std::size_t at = 0; at < n; at += kMaxPieceBytes) {
        const std::size_t len = std::min(kMaxPieceBytes, n - at);
        if (!w.channel->send({FetchMessage::Kind::Chunk, {}, std::string(data + at, len), {}, false})) return 0;
    }
    return n;
}

// Called by the client during the transfer: a caller that has gone ends the request now rather
// than at the next piece.
int on_transfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Worker*>(user)->channel->receiver_gone() ? 1 : 0;
}

void run_worker(Worker& w) {
    const CURLcode rc = curl_easy_perform(w.curl.get());
    if (w.finished || w.channel->receiver_gone()) return;
    if (rc == CURLE_OK) {
        if (!w.head_sent && !on_response_head(w)) return;
        (void)w.channel->send({FetchMessage::Kind::End, {}, {}, {}, false});
        return;
    }
    // A proxy that refused the tunnel answered with a status of its own.
    long connect_status = 0;
    curl_easy_getinfo(w.curl.get(), CURLINFO_HTTP_CONNECTCODE, &connect_status);
    if (!w.head_sent && connect_status != 0 && (connect_status < 200 || connect_status > 299)) {
        (void)w.channel->send({FetchMessage::Kind::Failed, {}, {}, status_text(connect_status),
                               w.via_system_proxy && is_early_proxy_status(connect_status)});
        return;
    }
    if (!w.head_sent) {
        (void)w.channel->send(
            {FetchMessage::Kind::Failed, {}, {}, describe_http_error(client_error(rc, w.error_buffer)), true});
        return;
    }
    (void)w.channel->send(
        {FetchMessage::Kind::Failed, {}, {}, std::string(kReadFailed) + cause_text(rc, w.error_buffer), false});
}

void fetch_worker(std::unique_ptr<Worker> w) {
    // The client raises no signals of its own, but a TLS write to a peer that has closed would
    // raise SIGPIPE; blocked on this thread, the write just fails.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    try {
        run_worker(*w);
    } catch (...) {
    }
    w->channel->close_sender();
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sets every option of the one request; false when the client refuses one.
bool configure(Worker& w, long timeout_ms, const ProxyMode& proxy) {
    CURL* h = w.curl.get();
    bool ok = true;
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_URL, w.url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, w.error_buffer));
    // Our only header; an empty "Accept:" removes the client's default one.
    w.headers.reset(curl_slist_append(nullptr, "Cache-Control: no-cache"));
    if (w.headers) curl_slist_append(w.headers.get(), "Accept:");
    w.proxy_headers.reset(curl_slist_append(nullptr, "Proxy-Connection:"));
    if (!w.headers || !w.proxy_headers) return false;
    set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, w.headers.get()));
    set(curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE));
    set(curl_easy_setopt(h, CURLOPT_PROXYHEADER, w.proxy_headers.get()));
    set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    // The time-out bounds the connection and every wait for data, never the whole transfer.
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000)));
    set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kMaxPieceBytes)));
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &w));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &w));
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_transfer));
    set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &w));
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    switch (proxy.kind) {
    case ProxyMode::Kind::Environment:
        break;
    case ProxyMode::Kind::Direct:
        set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
        break;
    case ProxyMode::Kind::Proxy:
        set(curl_easy_setopt(h, CURLOPT_PROXY, w.proxy_url.c_str()));
        set(curl_easy_setopt(h, CURLOPT_NOPROXY, ""));
        set(curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L));
        break;
    }
    if (!w.ca_pem.empty()) {
        curl_blob blob{w.ca_pem.data(), w.ca_pem.size(), CURL_BLOB_NOCOPY};
        set(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob));
        set(curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob));
        set(curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
        set(curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr)));
    }
    return ok;
}

// Why a proxy text cannot be used, if it cannot.
std::optional<std::string> proxy_refusal(const std::string& text) {
    const auto parsed = parse_url(text);
    if (!parsed) return "invalid proxy URL: " + text;
    if (parsed->scheme != "http" && parsed->scheme != "https") return "unsupported proxy scheme: " + parsed->scheme;
    if (parsed->host.empty()) return "proxy URL has no host";
    return std::nullopt;
}

}  // namespace

std::string describe_http_error(const HttpClientError& error) {
    switch (error.kind) {
    case HttpClientError::Kind::Timeout:
        return kClientTimedOut;
    case HttpClientError::Kind::Status:
        return "HTTP " + std::to_string(error.status);
    case HttpClientError::Kind::Connect:
        return kConnectFailed + error.cause;
    case HttpClientError::Kind::Other:
        break;
    }
    return kRequestFailed + error.cause;
}

GetOutcome https_get(const std::string& url, std::uint64_t max_bytes, std::uint16_t response_timeout_secs,
                     const ProxyMode& proxy, const DownloadProgress& progress, const TlsTrust& trust) {
    using std::chrono::milliseconds;
    const auto timeout = clamp_to_task_deadline(response_timeout_secs);
    if (!timeout) return GetOutcome::failure(timeout.error());
    const long timeout_ms = std::max<long>(
        1, static_cast<long>(std::chrono::ceil<milliseconds>(*timeout).count()));

    if (proxy.kind == ProxyMode::Kind::Proxy)
        if (auto refused = proxy_refusal(proxy.url)) return GetOutcome::failure(kProxyConfigInvalid + *refused);

    init_curl_once();
    auto w = std::make_unique<Worker>();
    w->curl.reset(curl_easy_init());
    if (!w->curl) return GetOutcome::failure(describe_http_error({HttpClientError::Kind::Other, 0, "cannot create client"}));
    w->url = url;
    w->ca_pem = trust.ca_pem;
    w->proxy_url = proxy.url;
    w->max_bytes = max_bytes;
    w->via_system_proxy = proxy.kind == ProxyMode::Kind::Proxy;
    w->channel = std::make_shared<FetchChannel>();
    if (!configure(*w, timeout_ms, proxy))
        return GetOutcome::failure(describe_http_error({HttpClientError::Kind::Other, 0, "client setup refused"}));

    const auto channel = w->channel;
    // Leaving the caller's side, on every way out, lets the worker stop at its next send.
    struct Leave {
        FetchChannel& c;
        ~Leave() { c.close_receiver(); }
    } leave{*channel};
    try {
        std::thread(fetch_worker, std::move(w)).detach();
    } catch (const std::exception& e) {
        return GetOutcome::failure(describe_http_error({HttpClientError::Kind::Other, 0, e.what()}));
    }

    std::string body;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    auto report = [&] {
        if (progress) progress(received, total);
    };
    for (;;) {
        const auto wait = clamp_to_task_deadline(kStallLimitSecs);
        if (!wait) return GetOutcome::failure(wait.error());
        FetchMessage m;
        switch (channel->receive(m, *wait)) {
        case FetchChannel::Received::TimedOut:
            return received > 0 ? GetOutcome::failure(kStalled) : GetOutcome::early(kNoResponse);
        case FetchChannel::Received::Closed:
            return GetOutcome::failure(kConnectionDropped);
        case FetchChannel::Received::Message:
            break;
        }
        switch (m.kind) {
        case FetchMessage::Kind::Head:
            total = m.total;
            if (total) body.reserve(static_cast<std::size_t>(std::min(*total, max_bytes)));
            report();
            break;
        case FetchMessage::Kind::Chunk:
            if (m.bytes.size() > max_bytes - received) return GetOutcome::failure(kFileTooLarge);
            body += m.bytes;
            received += m.bytes.size();
            report();
            break;
        case FetchMessage::Kind::End:
            return GetOutcome::done(std::move(body));
        case FetchMessage::Kind::Failed:
            if (received == 0 && m.early) return GetOutcome::early(std::move(m.text));
            return GetOutcome::failure(std::move(m.text));
        }
    }
}

}  // namespace signed_updates
