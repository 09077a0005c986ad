// The provider endpoint check over curl's URL parser.
#include "http/detail/provider_endpoint.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/unicode.hpp"
#include "http/url.hpp"

namespace orvi::http {

namespace {

}  // namespace

std::string_view endpoint_refusal_name(EndpointRefusal refusal) {
    switch (refusal) {
        case EndpointRefusal::Invalid: return "invalid";
        case EndpointRefusal::Scheme: return "scheme";
        case EndpointRefusal::Credentials: return "credentials";
        case EndpointRefusal::Query: return "query";
        case EndpointRefusal::Fragment: return "fragment";
    }
    return "invalid";
}

Result<ProviderEndpoint, EndpointRefusal> parse_provider_endpoint(std::string_view text) {
    const std::string trimmed = unicode::trim_white_space(text);
    if (trimmed.empty()) return fail(EndpointRefusal::Invalid);
    // Any scheme parses, so that a foreign scheme is refused for its scheme, not as unparsable.
    UrlHandle url = parse_absolute_url(trimmed);
    if (!url) return fail(EndpointRefusal::Invalid);
    const std::optional<std::string> host = url_part(url, CURLUPART_HOST);
    const std::optional<std::string> scheme = url_part(url, CURLUPART_SCHEME);
    if (!host || host->empty() || !scheme) return fail(EndpointRefusal::Invalid);

    const std::optional<std::string> user = url_part(url, CURLUPART_USER);
    if ((user && !user->empty()) || url_part(url, CURLUPART_PASSWORD)) return fail(EndpointRefusal::Credentials);
    // curl drops an empty query or fragment, so their markers are looked for in the text: the
    // fragment starts at the first "#", and a "?" before it starts the query.
    const std::size_t hash = trimmed.find('#');
    if (std::string_view(trimmed).substr(0, hash).find('?') != std::string_view::npos) {
        return fail(EndpointRefusal::Query);
    }
    if (hash != std::string::npos) return fail(EndpointRefusal::Fragment);

    ProviderEndpoint endpoint;
    endpoint.scheme = unicode::ascii_lower(*scheme);
    endpoint.host = *host;
    const std::string lowered_host = unicode::ascii_lower(*host);
    endpoint.loopback = lowered_host == "localhost" || lowered_host == "127.0.0.1";
    if (endpoint.scheme != "https" && !(endpoint.scheme == "http" && endpoint.loopback)) {
        return fail(EndpointRefusal::Scheme);
    }
    if (auto port = url_part(url, CURLUPART_PORT)) endpoint.port = std::stol(*port);
    endpoint.url = url_part(url, CURLUPART_URL).value_or(trimmed);
    return endpoint;
}

}  // namespace orvi::http
