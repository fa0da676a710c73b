/*
 * Carries out single HTTP requests with libcurl and turns each outcome into a response or a
 * failure. HttpTransfer::make sets up a State that holds the request, the curl handle and what the
 * reply brings; curl then calls back into that State while the transfer runs, and result reads it
 * once at the end. A caller can use run, or drive the handle itself and pass the final code to
 * result. Since curl keeps pointers into the State, it must stay at one address and outlive the
 * transfer.
 */
#include "runtime/http_transfer.hpp"

#include <mutex>

namespace tsr {

namespace {

// The characters HTTP allows in a token. The ranges are written out so that the locale has no say,
// as it would with isalnum.
bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns the position after the token, or pos itself if there is none; callers compare the two to
// detect an empty token.
std::size_t skip_token(std::string_view s, std::size_t pos) {
    while (pos < s.size() && is_tchar(s[pos])) ++pos;
    return pos;
}

std::size_t skip_ows(std::string_view s, std::size_t pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    return pos;
}

}  // namespace

void init_http_transfers() {
    // libcurl's global setup should run once, before the handles are used. make calls this each
    // time, and the flag turns later calls into no-ops, also when threads arrive together.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Accepts type/subtype followed by any number of ;name=value parameters, and the whole string must
// match. In "text/plain; charset=utf-8" the slash is at 4, the subtype ends at 10, the name runs
// from 12 to 19, and the value ends at 25, the length. A lone trailing ";" fails for want of a
// name.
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
                // A backslash takes the next character with it, so an escaped quote does not end
                // the value. If it is the last character, pos runs past the end and the check
                // after the loop rejects the string.
                if (s[pos] == '\\') ++pos;
                // Line breaks fall under this test, which matters because the value goes into a
                // header line of a form part.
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

// The buffers and lists curl works on during a transfer. The request's body is among them: it is
// sent from here without a copy, so it must not change once set_request has run.
struct HttpTransfer::State {
    HttpRequest request;
    HttpTransferOptions options;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* connect_to = nullptr;
    curl_mime* mime = nullptr;
    std::string body;
    // What arrived of the body, whether kept here or handed to the sink.
    std::uint64_t received = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint16_t status = 0;
    // Set at the blank line that ends a final reply's head; result uses it to tell a broken body
    // from no reply at all.
    bool headers_done = false;
    bool too_large = false;
    // curl writes its detailed message here. It stays empty when there is none, and failure then
    // uses the general text for the code.
    char error[CURL_ERROR_SIZE] = {};

    ~State() {
        // The handle goes first, because it still refers to the lists and the form freed after it.
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
        if (connect_to) curl_slist_free_all(connect_to);
        if (mime) curl_mime_free(mime);
    }

    HttpFailure failure(CURLcode code) const {
        // Stopping in on_body reaches us as a plain write error, so the flag is tested before the
        // code to name the real cause.
        if (too_large) {
            HttpFailure f{false, "the reply body is larger than allowed", true};
            f.sentence = "服务器的回复过大。";
            return f;
        }
        std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
        HttpFailure f{code == CURLE_OPERATION_TIMEDOUT, std::move(text)};
        f.too_large = code == CURLE_FILESIZE_EXCEEDED;
        f.sentence = network_sentence(code);
        return f;
    }

    // The network's failures in the player's words; the library's own words
    // stay in the description.
    static std::string network_sentence(CURLcode code) {
        switch (code) {
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY: return "找不到服务器，请检查网络后重试。";
            case CURLE_COULDNT_CONNECT: return "连不上服务器，请检查网络后重试。";
            case CURLE_OPERATION_TIMEDOUT: return "连接超时，请检查网络后重试。";
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CACERT_BADFILE: return "安全连接失败（服务器的证书无法验证），请检查网络和系统时间后重试。";
            case CURLE_FILESIZE_EXCEEDED: return "服务器的回复过大。";
            default: return "网络连接中断，请重试。";
        }
    }

    std::optional<std::uint64_t> declared_length() const {
        // curl reports -1 when the server gave no length, which becomes an empty optional and not
        // a huge unsigned number.
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(length);
    }

    // Returning anything but the number of bytes offered makes curl end the transfer. With a limit
    // of 1000 and 900 received, a block of 200 is refused whole, while one of 100 still fits. A
    // body sink can stop the transfer too, by returning false; when there is one, body stays
    // empty.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* s = static_cast<State*>(user);
        const std::size_t n = size * count;
        if (s->request.max_body_bytes && s->received + n > *s->request.max_body_bytes) {
            // Not a byte further than needed to know it is too long.
            s->too_large = true;
            return 0;
        }
        s->received += n;
        if (s->options.body_sink) return s->options.body_sink(std::string_view(data, n), s->declared_length()) ? n : 0;
        s->body.append(data, n);
        return n;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* s = static_cast<State*>(user);
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // curl passes one header line per call. The status is built digit by digit after the first
        // space: "HTTP/1.1 404 Not Found" goes 4, 40, 404. A line without a space leaves it at 0.
        // A followed redirect also starts a new block here, so the last reply's headers are the
        // ones kept.
        if (line.starts_with("HTTP/")) {
            // A new header block: an interim reply's headers are forgotten.
            s->headers.clear();
            s->headers_done = false;
            std::size_t sp = line.find(' ');
            s->status = 0;
            if (sp != std::string_view::npos) {
                for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                    s->status = static_cast<std::uint16_t>(s->status * 10 + (line[i] - '0'));
            }
        } else if (line.empty()) {
            // The blank line after an interim 1xx head does not count, since the real reply is
            // still to come.
            if (s->status >= 200) s->headers_done = true;
        } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            // Repeated headers stay separate entries in order of arrival, with names spelled as
            // the server sent them.
            s->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        return size * count;
    }

    // Expects request and options to be filled in already. Empty or zero options are skipped,
    // which leaves libcurl's default in force.
    void set_connection_options() {
        CURL* e = easy;
        const HttpTransferOptions& o = options;
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
        // Keeps libcurl from using signals for its timeouts, which would not go well with several
        // threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Said here, not left to the library's default: an upload's blocks
        // must not wait on each other's acknowledgements.
        curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
        // An empty proxy string switches proxies off, including those named in environment
        // variables; leaving the option unset would not.
        if (o.no_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
        if (o.follow_redirects) curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        if (o.connect_timeout.count() > 0)
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
        // The request's own timeout wins over the general one, even when it is 0: a request with 0
        // runs without a limit although total_timeout may be 30 seconds.
        if (auto total = request.timeout.value_or(o.total_timeout); total.count() > 0)
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
        if (o.low_speed_bytes > 0) {
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
        }
        if (!o.protocols.empty()) curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, o.protocols.c_str());
        if (!o.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
        if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
        for (const auto& entry : o.connect_to) connect_to = curl_slist_append(connect_to, entry.c_str());
        // curl does not copy the list, so State holds it until the handle is gone.
        if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
        if (o.modern_tls_only) {
            // This sets the lowest version, so TLS 1.3 can still be agreed on. The cipher list
            // applies to 1.2; the 1.3 suites have an option of their own.
            curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
            curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, "ECDHE+AESGCM:ECDHE+CHACHA20");
        }
        if (o.receive_buffer_bytes > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, o.receive_buffer_bytes);
        // Stops a reply early when its declared length is over the limit. on_body counts as well,
        // for replies that declare none.
        if (request.max_body_bytes)
            curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body_bytes));
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    }

    // Adds the address, headers, body and method. It can fail halfway through a form; what was
    // built by then is freed with the State.
    Result<void, HttpFailure> set_request() {
        CURL* e = easy;
        const HttpRequest& r = request;
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        for (const auto& [name, value] : r.headers)
            header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
        // Large bodies would otherwise wait for an interim reply first.
        header_list = curl_slist_append(header_list, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list);

        // A form takes precedence: if there is one, the plain body is not sent.
        if (!r.form.empty()) {
            mime = curl_mime_init(e);
            for (const auto& part : r.form) {
                curl_mimepart* p = curl_mime_addpart(mime);
                curl_mime_name(p, part.name.c_str());
                curl_mime_data(p, part.data.data(), part.data.size());
                if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
                if (part.mime_type) {
                    if (!is_valid_mime_type(*part.mime_type))
                        return std::unexpected(HttpFailure{false, "invalid MIME type \"" + *part.mime_type + "\""});
                    curl_mime_type(p, part.mime_type->c_str());
                }
            }
            curl_easy_setopt(e, CURLOPT_MIMEPOST, mime);
        } else if (r.body) {
            // The explicit size lets the body contain zero bytes. curl keeps the pointer and does
            // not copy the data.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
        }
        if (r.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (r.method == "POST") {
            // Without these two options a POST with nothing to send would go out as curl's
            // default, a GET. They give it a body of length zero.
            if (r.form.empty() && !r.body) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
            }
        } else if (r.method != "GET") {
            // Replaces just the method's name on the request line; a body or form set above is
            // still sent with it.
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        return {};
    }
};

HttpTransfer::HttpTransfer(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here because the unique_ptr needs the full State type to delete it.
HttpTransfer::~HttpTransfer() = default;

// State is created on the heap and receives the request before options are set, because curl is
// given addresses inside it. Handing over the unique_ptr leaves those addresses as they are.
Result<std::unique_ptr<HttpTransfer>, HttpFailure> HttpTransfer::make(HttpRequest request,
                                                                      HttpTransferOptions options) {
    init_http_transfers();
    auto s = std::make_unique<State>();
    s->request = std::move(request);
    s->options = std::move(options);
    s->easy = curl_easy_init();
    if (!s->easy) return std::unexpected(HttpFailure{false, "cannot create a transfer"});
    s->set_connection_options();
    TSR_TRY(s->set_request());
    return std::unique_ptr<HttpTransfer>(new HttpTransfer(std::move(s)));
}

// The handle stays owned by this object; a caller that adds it to a multi handle must remove it
// before the transfer is destroyed.
CURL* HttpTransfer::handle() const { return s_->easy; }

// Moves the headers and body out, so it gives a full answer just once per transfer.
HttpResult HttpTransfer::result(CURLcode code) {
    State& s = *s_;
    std::string redirect;
    if (char* where = nullptr; curl_easy_getinfo(s.easy, CURLINFO_REDIRECT_URL, &where) == CURLE_OK && where)
        redirect = where;
    if (code == CURLE_OK) return HttpResponse{s.status, std::move(s.headers), std::move(s.body), std::move(redirect)};
    // A declared length over the limit stops the transfer while the head is
    // still being read: the status stands.
    if (s.headers_done || (code == CURLE_FILESIZE_EXCEEDED && s.status >= 200))
        return HttpResponse{s.status, std::move(s.headers), std::unexpected(s.failure(code)), std::move(redirect)};
    return std::unexpected(s.failure(code));
}

HttpResult HttpTransfer::run() { return result(curl_easy_perform(s_->easy)); }

// Blocks the calling thread until the transfer ends. A failure in make is passed on before
// anything is sent.
HttpResult run_http_transfer(HttpRequest request, HttpTransferOptions options) {
    auto transfer = TSR_TRY(HttpTransfer::make(std::move(request), std::move(options)));
    return transfer->run();
}

}  // namespace tsr
