/*
 * Runs HTTP transfers on one worker thread, which drives a curl multi handle and alone touches the
 * map of running transfers. Callers put new transfers and cancellations into two queues under a
 * mutex and wake the worker, which takes them over, lets curl make progress and hands each outcome
 * to the transfer's completion. A transfer that cannot be made, is cancelled while still queued,
 * or arrives once shutdown has begun completes on the calling thread instead. At destruction the
 * worker ends the running transfers first, then the destructor ends those still queued.
 */
#include "client/http_client.hpp"

#include <curl/curl.h>

#include "client/build_values.hpp"
#include "common/panic.hpp"

#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace tsr {

namespace {

struct Transfer {
    std::uint64_t id = 0;
    std::unique_ptr<HttpTransfer> transfer;
    HttpClient::Completion done;
};

// The transfer is freed before its completion runs.
void complete(std::unique_ptr<Transfer> t, HttpResult result) {
    // Taken out first because the completion is stored inside the transfer that is about to be
    // destroyed.
    auto done = std::move(t->done);
    t.reset();
    done(std::move(result));
}

HttpFailure shut_down() { return HttpFailure{false, "the HTTP client was shut down"}; }

HttpFailure cancelled() {
    HttpFailure f{false, "the transfer was cancelled"};
    f.cancelled = true;
    return f;
}

}  // namespace

// Keeps ASCII letters, digits and * - . _ as they are, turns a space into '+' and writes other
// bytes as two upper-case hex digits: "a b&" becomes "a+b%26". Works byte by byte, so a UTF-8
// character gives one escape per byte. The unsigned loop variable keeps bytes from 0x80 up from
// becoming negative table indexes.
std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string url_with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& query) {
    // A URL that already has a query is extended with '&': "/a?x=1" with the pair y, 2 gives
    // "/a?x=1&y=2", while "/a" gives "/a?y=2".
    bool first = url.find('?') == std::string::npos;
    for (const auto& [name, value] : query) {
        url += first ? '?' : '&';
        first = false;
        url += form_urlencode(name);
        url += '=';
        url += form_urlencode(value);
    }
    return url;
}

std::vector<std::string> test_connect_to_entries() {
    std::vector<std::string> out;
#if TSR_TEST_HOOKS
    if (const char* v = std::getenv("TESSARIN_TEST_CONNECT_TO"); v && *v) {
        std::string_view all(v);
        while (!all.empty()) {
            std::size_t comma = all.find(',');
            // Without a further comma the position is npos, so substr takes the rest as the last
            // entry. Empty entries are dropped: "a,,b" gives "a" and "b".
            std::string_view entry = all.substr(0, comma);
            if (!entry.empty()) out.emplace_back(entry);
            if (comma == std::string_view::npos) break;
            all.remove_prefix(comma + 1);
        }
    }
#endif
    return out;
}

HttpClientOptions http_client_options_for(const ClientRuntimeConfig& config) {
    HttpClientOptions o;
    o.https_only = config.backend_base_url.starts_with("https://");
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) o.ca_file = ca;
    return o;
}

// The mutex guards next_id, incoming, to_cancel and stopping. The active map needs no lock because
// only the worker uses it, and options is set before the worker starts and not changed afterwards.
struct HttpClient::Impl {
    HttpClientOptions options;
    CURLM* multi = nullptr;
    std::mutex mu;
    std::uint64_t next_id = 1;
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::vector<std::uint64_t> to_cancel;
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    bool stopping = false;
    std::thread worker;

    HttpTransferOptions transfer_options() const {
        HttpTransferOptions o;
        o.connect_timeout = options.connect_timeout;
        o.total_timeout = options.total_timeout;
        o.no_proxy = true;
        o.protocols = options.https_only ? "https" : "http,https";
        o.ca_file = options.ca_file;
        o.user_agent = options.user_agent;
        o.connect_to = options.connect_to;
        o.modern_tls_only = true;
        return o;
    }

    static void finish(std::unique_ptr<Transfer> t, CURLcode code) {
        // The result must be read while the transfer still exists, since completing frees it.
        HttpResult result = t->transfer->result(code);
        complete(std::move(t), std::move(result));
    }

    void run() {
        std::vector<std::uint64_t> cancelling;
        while (true) {
            {
                std::lock_guard lock(mu);
                // Leaves queued transfers where they are; the destructor completes them after the
                // join.
                if (stopping) break;
                while (!incoming.empty()) {
                    auto t = std::move(incoming.front());
                    incoming.pop_front();
                    CURL* e = t->transfer->handle();
                    curl_multi_add_handle(multi, e);
                    active.emplace(e, std::move(t));
                }
                // Queued transfers are taken over under the same lock as the cancellations, so an
                // id cancelled just after its transfer left the queue is already in the active map
                // when it is looked up below. An id with no match belongs to a transfer that has
                // ended and is ignored.
                cancelling.swap(to_cancel);
            }
            for (std::uint64_t id : cancelling) {
                for (auto it = active.begin(); it != active.end(); ++it) {
                    if (it->second->id != id) continue;
                    // The easy handle leaves the multi handle before the transfer that owns it is
                    // freed. Completions run without the mutex held, so they may call submit or
                    // cancel.
                    curl_multi_remove_handle(multi, it->first);
                    auto t = std::move(it->second);
                    active.erase(it);
                    complete(std::move(t), std::unexpected(cancelled()));
                    break;
                }
            }
            cancelling.clear();
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                // Both values are copied out before the handle is removed, because removal
                // invalidates the message curl returned.
                CURL* e = msg->easy_handle;
                CURLcode code = msg->data.result;
                curl_multi_remove_handle(multi, e);
                auto it = active.find(e);
                if (it == active.end()) continue;
                auto t = std::move(it->second);
                active.erase(it);
                finish(std::move(t), code);
            }
            // Sleeps until a socket is ready, a curl timeout is due, a wakeup arrives or a second
            // has passed. A wakeup sent before the poll begins still ends it at once, so work
            // queued during this pass is not held up.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        for (auto& [e, t] : active) {
            curl_multi_remove_handle(multi, e);
            complete(std::move(t), std::unexpected(shut_down()));
        }
        active.clear();
    }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
    init_http_transfers();
    impl_->options = std::move(options);
    impl_->multi = curl_multi_init();
    if (!impl_->multi) panic("the HTTP client cannot make its transfer set");
    // Started last, since the worker reads the multi handle and the options straight away.
    impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

HttpClient::~HttpClient() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    curl_multi_wakeup(impl_->multi);
    // After the join nothing else takes from the queue, so it is emptied without the lock. The
    // multi handle is cleaned up last, once the worker has removed its easy handles.
    impl_->worker.join();
    for (auto& t : impl_->incoming) complete(std::move(t), std::unexpected(shut_down()));
    curl_multi_cleanup(impl_->multi);
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

std::uint64_t HttpClient::submit(HttpRequest request, Completion done) {
    auto t = std::make_unique<Transfer>();
    t->done = std::move(done);
    {
        std::lock_guard lock(impl_->mu);
        t->id = impl_->next_id++;
    }
    const std::uint64_t id = t->id;
    // Made outside the lock so that preparing one request does not hold up the worker or other
    // callers. On failure the completion runs before submit returns, so a caller may see its
    // result before it knows the id.
    auto ready = HttpTransfer::make(std::move(request), impl_->transfer_options());
    if (!ready) {
        complete(std::move(t), std::unexpected(std::move(ready.error())));
        return id;
    }
    t->transfer = std::move(*ready);
    {
        std::lock_guard lock(impl_->mu);
        // Checked under the lock that sets the flag: a transfer is either queued in time for
        // shutdown to complete it, or stays in t and is completed here.
        if (!impl_->stopping) {
            impl_->incoming.push_back(std::move(t));
            t = nullptr;
        }
    }
    if (t) {
        complete(std::move(t), std::unexpected(shut_down()));
        return id;
    }
    curl_multi_wakeup(impl_->multi);
    return id;
}

void HttpClient::cancel(std::uint64_t transfer) {
    std::unique_ptr<Transfer> waiting;
    {
        std::lock_guard lock(impl_->mu);
        for (auto it = impl_->incoming.begin(); it != impl_->incoming.end(); ++it) {
            if ((*it)->id != transfer) continue;
            waiting = std::move(*it);
            impl_->incoming.erase(it);
            break;
        }
        // Transfers in the set belong to the worker, which takes them off.
        if (!waiting) impl_->to_cancel.push_back(transfer);
    }
    if (waiting) return complete(std::move(waiting), std::unexpected(cancelled()));
    curl_multi_wakeup(impl_->multi);
}

HttpResult HttpClient::send_blocking(HttpRequest request) {
    std::promise<HttpResult> promise;
    auto future = promise.get_future();
    // The completion may hold the local promise by reference because this function waits for the
    // result. It must not be called from a completion on the worker, which would then wait for
    // itself.
    submit(std::move(request), [&promise](HttpResult r) { promise.set_value(std::move(r)); });
    return future.get();
}

std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options) {
    return std::make_shared<HttpClient>(std::move(options));
}

}  // namespace tsr
