#include "net/http_client.h"

#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace ozmi::net {
namespace {

void initialize_curl_once() {
    // curl_global_init is not thread-safe in older libcurl builds; do it once for the whole process.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What a transfer has received so far, held to the request's bound.
struct Received {
    HttpResponse& response;
    std::size_t limit;
    std::size_t header_bytes = 0;
    bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* received = static_cast<Received*>(user);
    const std::size_t length = size * count;
    if (length > received->limit - received->response.body.size()) {
        received->too_large = true;
        // A count short of the one given stops the transfer.
        return 0;
    }
    received->response.body.append(data, length);
    return length;
}

std::string size_text(std::size_t bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto* received = static_cast<Received*>(user);
    HttpHeaders* headers = &received->response.headers;
    const std::string_view line(data, size * count);
    received->header_bytes += line.size();
    if (received->header_bytes > received->limit) {
        received->too_large = true;
        return 0;
    }
    // A redirect or a 100 Continue starts a new header block: keep only the last response's headers.
    if (line.starts_with("HTTP/")) {
        headers->clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        headers->emplace_back(std::string(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1))));
    }
    return size * count;
}

int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

void set(CURL* handle, CURLoption option, auto value, bool& ok) {
    ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK;
}

} // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equals_ignoring_case(key, name))
            return value;
    return std::nullopt;
}

HttpResponse perform(const HttpRequest& request) {
    initialize_curl_once();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle)
        throw HttpError("HTTP client could not be initialised", false);

    std::unique_ptr<curl_slist, ListDeleter> header_list;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
        if (!extended)
            throw HttpError("HTTP client ran out of memory", false);
        static_cast<void>(header_list.release());
        header_list.reset(extended);
    }
    // curl adds "Expect: 100-continue" to larger bodies, which costs a round trip for no gain here.
    if (curl_slist* extended = curl_slist_append(header_list.get(), "Expect:")) {
        static_cast<void>(header_list.release());
        header_list.reset(extended);
    }

    HttpResponse response;
    Received received{response, request.max_reply_bytes};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    bool ok = true;
    set(h, CURLOPT_URL, request.url.c_str(), ok);
    set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str(), ok);
    if (request.method == "HEAD")
        set(h, CURLOPT_NOBODY, 1L, ok);
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        set(h, CURLOPT_POSTFIELDS, request.body.data(), ok);
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()), ok);
    }
    set(h, CURLOPT_HTTPHEADER, header_list.get(), ok);
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()), ok);
    set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()), ok);
    set(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L, ok);
    // Signals for time-outs would hit whichever thread the process picks.
    set(h, CURLOPT_NOSIGNAL, 1L, ok);
    set(h, CURLOPT_WRITEFUNCTION, &collect_body, ok);
    set(h, CURLOPT_WRITEDATA, &received, ok);
    set(h, CURLOPT_HEADERFUNCTION, &collect_header, ok);
    set(h, CURLOPT_HEADERDATA, &received, ok);
    // A size announced in advance is refused before any of the body is read.
    set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_reply_bytes), ok);
    set(h, CURLOPT_ERRORBUFFER, error_text, ok);
    if (request.cancel) {
        set(h, CURLOPT_XFERINFOFUNCTION, &check_cancel, ok);
        set(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel), ok);
        set(h, CURLOPT_NOPROGRESS, 0L, ok);
    }
    if (!ok)
        throw HttpError("HTTP client rejected the request's options", false);

    const CURLcode result = curl_easy_perform(h);
    if (received.too_large || result == CURLE_FILESIZE_EXCEEDED)
        throw HttpError("HTTP reply larger than " + size_text(request.max_reply_bytes) + "; not read", false);
    if (result != CURLE_OK) {
        // curl's own buffer can name the host and port but never the path, the query or a header.
        std::string message = "HTTP request failed: ";
        message += result == CURLE_ABORTED_BY_CALLBACK ? "canceled" : curl_easy_strerror(result);
        if (error_text[0] != '\0' && result != CURLE_URL_MALFORMAT)
            message += std::string(" (") + error_text + ")";
        throw HttpError(message, result == CURLE_OPERATION_TIMEDOUT);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

} // namespace ozmi::net
