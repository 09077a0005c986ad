// The HTTP client, the shared client and provider endpoints.
#pragma once

#include "http/detail/http_client.hpp"
#include "http/detail/provider_endpoint.hpp"
#include "http/detail/shared_client.hpp"
