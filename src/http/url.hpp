// Absolute URLs through libcurl's URL API: one parse with any scheme accepted, then the parts.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::http {

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlFree>;

// The parsed address, or nothing when it is no absolute URL (or holds a NUL, which curl
// would cut short). Any scheme parses, so callers decide on schemes themselves.
UrlHandle parse_absolute_url(std::string_view text);

// The part's text, or nothing when the address lacks it.
std::optional<std::string> url_part(const UrlHandle& url, CURLUPart part);

}  // namespace orvi::http
