#include "client/http_client.hpp"

#include <curl/curl.h>

#include "client/build_values.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"

#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace tsr {

namespace {

bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t skip_token(std::string_view s, std::size_t pos) {
    while (pos < s.size() && is_tchar(s[pos])) ++pos;
    return pos;
}

std::size_t skip_ows(std::string_view s, std::size_t pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    return pos;
}

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_mime* mime = nullptr;
    HttpRequest request;
    HttpClient::Completion done;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint16_t status = 0;
    bool headers_done = false;
    bool too_large = false;
    char error[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
        if (mime) curl_mime_free(mime);
    }

    HttpFailure failure(CURLcode code) const {
        if (too_large) return HttpFailure{false, "the reply body is larger than allowed", true};
        std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
        HttpFailure f{code == CURLE_OPERATION_TIMEDOUT, std::move(text)};
        f.too_large = too_large || code == CURLE_FILESIZE_EXCEEDED;
        return f;
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->request.max_body_bytes && t->body.size() + n > *t->request.max_body_bytes) {
        // Not a byte further than needed to know it is too long.
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new header block: an interim reply's headers are forgotten.
        t->headers.clear();
        t->headers_done = false;
        std::size_t sp = line.find(' ');
        t->status = 0;
        if (sp != std::string_view::npos) {
            for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                t->status = static_cast<std::uint16_t>(t->status * 10 + (line[i] - '0'));
        }
    } else if (line.empty()) {
        if (t->status >= 200) t->headers_done = true;
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

// The transfer is freed before its completion runs.
void complete(std::unique_ptr<Transfer> t, HttpResult result) {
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

bool is_valid_mime_type(std::string_view s) {
    std::size_t pos = skip_token(s, 0);
    if (pos == 0 || pos >= s.size() || s[pos] != '/') return false;
    std::size_t sub = skip_token(s, pos + 1);
    if (sub == pos + 1) return false;
    pos = sub;
    while (true) {
        pos = skip_ows(s, pos);
        if (pos == s.size()) return true;
        if (s[pos] != ';') return false;
        pos = skip_ows(s, pos + 1);
        std::size_t name_end = skip_token(s, pos);
        if (name_end == pos || name_end >= s.size() || s[name_end] != '=') return false;
        pos = name_end + 1;
        if (pos < s.size() && s[pos] == '"') {
            ++pos;
            while (pos < s.size() && s[pos] != '"') {
                if (s[pos] == '\\') ++pos;
                if (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x20 && s[pos] != '\t') return false;
                ++pos;
            }
            if (pos >= s.size()) return false;
            ++pos;
        } else {
            std::size_t value_end = skip_token(s, pos);
            if (value_end == pos) return false;
            pos = value_end;
        }
    }
}

std::vector<std::string> test_connect_to_entries() {
    std::vector<std::string> out;
#if TSR_TEST_HOOKS
    if (const char* v = std::getenv("TESSARIN_TEST_CONNECT_TO"); v && *v) {
        std::string_view all(v);
        while (!all.empty()) {
            std::size_t comma = all.find(',');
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

struct HttpClient::Impl {
    HttpClientOptions options;
    curl_slist* connect_to = nullptr;
    CURLM* multi = nullptr;
    std::mutex mu;
    std::uint64_t next_id = 1;
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::vector<std::uint64_t> to_cancel;
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    bool stopping = false;
    std::thread worker;

    tsr::Result<void, HttpFailure> prepare(Transfer& t) {
        t.easy = curl_easy_init();
        if (!t.easy) return std::unexpected(HttpFailure{false, "cannot create a transfer"});
        CURL* e = t.easy;
        const HttpRequest& r = t.request;
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(r.timeout.value_or(options.total_timeout).count()));
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
        if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
        if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
        if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
        if (r.max_body_bytes)
            curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*r.max_body_bytes));
        // TLS 1.3, or 1.2 with ECDHE key exchange and AEAD ciphers only.
        curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, "ECDHE+AESGCM:ECDHE+CHACHA20");
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

        for (const auto& [name, value] : r.headers)
            t.header_list = curl_slist_append(t.header_list, (name + ": " + value).c_str());
        // Large bodies would otherwise wait for an interim reply first.
        t.header_list = curl_slist_append(t.header_list, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

        if (!r.form.empty()) {
            t.mime = curl_mime_init(e);
            for (const auto& part : r.form) {
                curl_mimepart* p = curl_mime_addpart(t.mime);
                curl_mime_name(p, part.name.c_str());
                curl_mime_data(p, part.data.data(), part.data.size());
                if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
                if (part.mime_type) {
                    if (!is_valid_mime_type(*part.mime_type))
                        return std::unexpected(HttpFailure{false, "invalid MIME type \"" + *part.mime_type + "\""});
                    curl_mime_type(p, part.mime_type->c_str());
                }
            }
            curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
        } else if (r.body) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
        }
        if (r.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (r.method == "POST") {
            if (r.form.empty() && !r.body) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
            }
        } else if (r.method != "GET") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        return {};
    }

    static void finish(std::unique_ptr<Transfer> t, CURLcode code) {
        HttpResult result;
        std::string redirect;
        if (char* where = nullptr; curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &where) == CURLE_OK && where)
            redirect = where;
        if (code == CURLE_OK) {
            result = HttpResponse{t->status, std::move(t->headers), std::move(t->body), std::move(redirect)};
        } else if (t->headers_done || (code == CURLE_FILESIZE_EXCEEDED && t->status >= 200)) {
            // A declared length over the limit stops the transfer while the
            // head is still being read: the status stands.
            result = HttpResponse{t->status, std::move(t->headers), std::unexpected(t->failure(code)),
                                  std::move(redirect)};
        } else {
            result = std::unexpected(t->failure(code));
        }
        complete(std::move(t), std::move(result));
    }

    void run() {
        std::vector<std::uint64_t> cancelling;
        while (true) {
            {
                std::lock_guard lock(mu);
                if (stopping) break;
                while (!incoming.empty()) {
                    auto t = std::move(incoming.front());
                    incoming.pop_front();
                    CURL* e = t->easy;
                    curl_multi_add_handle(multi, e);
                    active.emplace(e, std::move(t));
                }
                cancelling.swap(to_cancel);
            }
            for (std::uint64_t id : cancelling) {
                for (auto it = active.begin(); it != active.end(); ++it) {
                    if (it->second->id != id) continue;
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
                CURL* e = msg->easy_handle;
                CURLcode code = msg->data.result;
                curl_multi_remove_handle(multi, e);
                auto it = active.find(e);
                if (it == active.end()) continue;
                auto t = std::move(it->second);
                active.erase(it);
                finish(std::move(t), code);
            }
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
    global_init_once();
    impl_->options = std::move(options);
    for (const auto& entry : impl_->options.connect_to)
        impl_->connect_to = curl_slist_append(impl_->connect_to, entry.c_str());
    impl_->multi = curl_multi_init();
    if (!impl_->multi) panic("the HTTP client cannot make its transfer set");
    impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

HttpClient::~HttpClient() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    curl_multi_wakeup(impl_->multi);
    impl_->worker.join();
    for (auto& t : impl_->incoming) complete(std::move(t), std::unexpected(shut_down()));
    curl_multi_cleanup(impl_->multi);
    curl_slist_free_all(impl_->connect_to);
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

std::uint64_t HttpClient::submit(HttpRequest request, Completion done) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->done = std::move(done);
    {
        std::lock_guard lock(impl_->mu);
        t->id = impl_->next_id++;
    }
    const std::uint64_t id = t->id;
    if (auto ready = impl_->prepare(*t); !ready) {
        complete(std::move(t), std::unexpected(ready.error()));
        return id;
    }
    {
        std::lock_guard lock(impl_->mu);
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
    submit(std::move(request), [&promise](HttpResult r) { promise.set_value(std::move(r)); });
    return future.get();
}

std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options) {
    return std::make_shared<HttpClient>(std::move(options));
}

}  // namespace tsr
