/*
 * Wraps libcurl's URL handle so that parsing and part lookup report failure as a null handle or an
 * empty optional.
 */
#include "http/url.hpp"

namespace orvi::http {

UrlHandle parse_absolute_url(std::string_view text) {
    const std::string owned(text);
    if (owned.find('\0') != std::string::npos) return nullptr;
    UrlHandle url(curl_url());
    if (!url) return nullptr;
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
    return url;
}

std::optional<std::string> url_part(const UrlHandle& url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url.get(), part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    // libcurl allocated this text, so curl_free must release it, after the copy.
    curl_free(text);
    return out;
}

}  // namespace orvi::http
