// The check of an own-key provider's endpoint address, made before any request goes to it.
// Checks, in this order: blank or unparsable -> Invalid; user name or password -> Credentials;
// a query (even a bare "?") -> Query; a fragment (even a bare "#") -> Fragment; then the scheme:
// https is accepted for any host, http only for a loopback host, anything else -> Scheme.
// A loopback host is exactly "localhost" or "127.0.0.1" after ASCII lower-casing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvi::http {

struct ProviderEndpoint {
    std::string url;     // the address as curl's URL parser writes it
    std::string scheme;  // "https" or "http"
    std::string host;    // as written in the address
    std::optional<long> port;
    bool loopback = false;
};

enum class EndpointRefusal { Invalid, Scheme, Credentials, Query, Fragment };
std::string_view endpoint_refusal_name(EndpointRefusal refusal);  // "invalid", "scheme", ...

Result<ProviderEndpoint, EndpointRefusal> parse_provider_endpoint(std::string_view text);

}  // namespace orvi::http
