// Provider endpoint check, request group id and the shared client's one-time build.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "http/detail/provider_endpoint.hpp"
#include "http/detail/shared_client.hpp"

namespace orvi::http {
namespace {

TEST(ParseProviderEndpoint, AcceptsHttpsAnywhereAndHttpOnlyOnLoopback) {
    struct Case {
        const char* text;
        std::optional<EndpointRefusal> refusal;  // none: accepted
        bool loopback = false;
    };
    const std::vector<Case> cases{
        {"http://LOCALHOST:8080/v1", std::nullopt, true},
        {"http://127.0.0.1:11434/v1/audio", std::nullopt, true},
        {"  https://api.example.com/v1 \t", std::nullopt, false},
        {"https://localhost/v1", std::nullopt, true},
        {"https://[::1]:8443/", std::nullopt, false},
        {"http://192.168.1.20/v1", EndpointRefusal::Scheme},
        {"http://127.0.0.2/v1", EndpointRefusal::Scheme},  // only 127.0.0.1 counts
        {"http://[::1]:8080/", EndpointRefusal::Scheme},
        {"ftp://api.example.com/", EndpointRefusal::Scheme},
        {"https://user:secret@api.example.com/v1", EndpointRefusal::Credentials},
        {"https://user@api.example.com/v1", EndpointRefusal::Credentials},
        {"https://user:secret@api.example.com/v1?x=1", EndpointRefusal::Credentials},  // before the query
        {"https://api.example.com/v1?", EndpointRefusal::Query},
        {"https://api.example.com/v1?x=1#top", EndpointRefusal::Query},  // before the fragment
        {"https://api.example.com/v1#", EndpointRefusal::Fragment},
        {"https://api.example.com/v1#top", EndpointRefusal::Fragment},
        {"http://192.168.1.20/v1?x=1", EndpointRefusal::Query},  // the scheme comes last
        {"", EndpointRefusal::Invalid},
        {"   ", EndpointRefusal::Invalid},
        {"api.example.com/v1", EndpointRefusal::Invalid},
        {"https://", EndpointRefusal::Invalid},
        {"not a url", EndpointRefusal::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = parse_provider_endpoint(c.text);
        if (c.refusal) {
            ASSERT_FALSE(result.ok()) << result->url;
            EXPECT_EQ(endpoint_refusal_name(result.error()), endpoint_refusal_name(*c.refusal));
        } else {
            ASSERT_TRUE(result.ok()) << endpoint_refusal_name(result.error());
            EXPECT_EQ(result->loopback, c.loopback);
        }
    }
}

TEST(ParseProviderEndpoint, AcceptedAddressCarriesItsParts) {
    auto endpoint = parse_provider_endpoint(" http://LOCALHOST:8080/v1/audio/transcriptions ");
    ASSERT_TRUE(endpoint.ok());
    EXPECT_EQ(endpoint->scheme, "http");
    EXPECT_EQ(endpoint->port, 8080);
    EXPECT_TRUE(endpoint->loopback);
    EXPECT_EQ(endpoint->host, "LOCALHOST");
    EXPECT_EQ(endpoint->url, "http://LOCALHOST:8080/v1/audio/transcriptions");
}

TEST(DictationRequestGroupId, OnlyShortIdsOfSafeCharacters) {
    const std::string eighty(80, 'a');
    const std::string eighty_one(81, 'a');
    struct Case {
        std::string id;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {eighty, "dictation." + eighty},
        {"rec-2024_05.01", "dictation.rec-2024_05.01"},
        {"a", "dictation.a"},
        {eighty_one, std::nullopt},
        {"", std::nullopt},
        {"rec 1", std::nullopt},
        {"rec/1", std::nullopt},
        {"r\xC3\xA9""c", std::nullopt},  // non-ASCII letter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(dictation_request_group_id(c.id), c.expected);
    }
}

TEST(SharedHttpClient, ConcurrentFirstCallersGetTheOneClientWithTheFifteenSecondLimit) {
    std::vector<const HttpClient*> seen(8);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        callers.emplace_back([&seen, i] { seen[i] = &shared_http_client(); });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(std::set<const HttpClient*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(&shared_http_client(), seen.front());
    EXPECT_EQ(shared_http_client().options().total_time_limit_ms, std::chrono::milliseconds(15'000));
}

}  // namespace
}  // namespace orvi::http
