// Stop-to-inserted time of a shortcut dictation on the cloud route, through the assembled program
// into the simulated desktop's field, against a loopback vendor peer that holds each upload for
// 200 ms before it streams the result. Counters (p50 and p99 over 200 dictations): the whole
// time from the stop, the recording's stop tail, the time the peer held the request, and "own",
// the whole time less the tail and less the peer's hold: what the program itself spends between
// the stop and the text in the field. The reference in the same run is the plain insertion of the
// same text into the same kind of desktop.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "account/detail/account.hpp"
#include "app/detail/app_state.hpp"
#include "credentials/credential_store.hpp"
#include "route_bench.hpp"
#include "transport/detail/transcribe_records.hpp"
#include "transport/vendor_peer.hpp"

namespace {

using namespace orvi;
using namespace std::chrono_literals;
using route_bench::Clock;
using route_bench::Program;
using route_bench::report;
using transport::testing::ServerConnection;
using transport::testing::ServerRequest;

constexpr const char* kCloudText = "Hallo aus der Wolke";
constexpr auto kPeerHold = 200ms;
// {"sub":"u1"} as the token's payload: the account key of the transcription job.
const std::string kToken = "e30.eyJzdWIiOiJ1MSJ9.sig";

std::string request_id_of(const ServerRequest& request) {
    const auto type = request.headers.find("content-type");
    if (type == request.headers.end()) return "";
    const auto parts = transport::testing::parse_form(type->second, request.body);
    auto metadata = json::parse(parts.empty() ? "" : parts[0].body);
    return metadata.ok() && metadata->contains("request_id") ? (*metadata)["request_id"].get<std::string>() : "";
}

// The vendor's service: the connection prewarm is answered at once, an upload after 200 ms.
struct Vendor {
    std::atomic<std::int64_t> last_hold_ns{0};
    std::atomic<int> uploads{0};
    transport::testing::VendorPeer peer{[this](ServerConnection& c, const ServerRequest& r, int) {
        if (r.method == "GET") {
            c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
            return;
        }
        const auto held_from = Clock::now();
        const Json result = {{"text", kCloudText},   {"recipe_id", "r1"},     {"slot", "transcription"},
                             {"credits_used", 1.0},  {"total_ms", 200},       {"stages", Json::array()},
                             {"request_id", request_id_of(r)}};
        std::this_thread::sleep_for(kPeerHold);
        c.send(transport::testing::stream_head() + "event: stage\ndata: {\"kind\":\"asr\",\"ms\":200}\n\n" +
               "event: result\ndata: " + json::compact(result) + "\n\n");
        last_hold_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - held_from).count();
        ++uploads;
    }};
};

// A signed-in account whose access token is cached, online, with no local model.
void signed_in(Program& program) {
    auto& app = *program.app;
    auto credentials = app.try_state<credentials::CredentialStore>();
    credentials->set_session_presence(credentials::SessionPresence::Present);
    auto account = app.try_state<app::AppState>()->account;
    auto slot = account->token_cache.lock_blocking();
    if (slot.ok()) {
        **slot = account::CachedToken{account->mono_now() + 1h, credentials->account_epoch(),
                                      account::RefreshOutcome{true, false, kToken, 3600}};
    }
    auto recordings = app.try_state<recording_session::RecordingSession>();
    recordings->flow_services().account = std::make_shared<route_bench::FixedAccount>(
        recordings->flow_services().account, true, credentials::SessionPresence::Present);
    recordings->flow_services().selected_local_model = [] { return Result<std::optional<std::uint8_t>>(std::nullopt); };
}

void BM_CloudRoute(benchmark::State& state) {
    Vendor vendor;
    const std::string endpoint = vendor.peer.url();
    const std::string base = endpoint.substr(0, endpoint.size() - std::string("/transcribe").size());
    ::setenv("ORVI_SERVICE_BASE_URL", base.c_str(), 1);
    // As after a prewarm moments ago: the recording start asks the service nothing of its own.
    transport::remember_verified_origin(endpoint);
    transport::remember_warm_origin(endpoint);
    {
        Program program;
        if (auto up = program.start(); !up) {
        state.SkipWithError(up.error().c_str());
        return;
    }
        signed_in(program);
        std::vector<double> total, tail, held, own;
        for (auto _ : state) {
            const int before = vendor.uploads.load();
            auto took = program.dictate();
            if (!took) {
                state.SkipWithError(took.error().c_str());
                break;
            }
            if (vendor.uploads.load() != before + 1) {
                state.SkipWithError("the text did not come from the vendor");
                break;
            }
            state.SetIterationTime(took->inserted / 1000.0);
            const double hold = static_cast<double>(vendor.last_hold_ns.load()) / 1e6;
            total.push_back(took->inserted);
            tail.push_back(took->tail);
            held.push_back(hold);
            own.push_back(took->inserted - took->tail - hold);
        }
        report(state, total, "stop_to_inserted");
        report(state, tail, "stop_tail");
        report(state, held, "peer_hold");
        report(state, own, "own");
        program.stop();
    }
    ::unsetenv("ORVI_SERVICE_BASE_URL");
}
BENCHMARK(BM_CloudRoute)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: the same text pasted into the same kind of desktop and confirmed, alone.
void BM_InsertAloneReference(benchmark::State& state) { route_bench::insert_alone(state, kCloudText); }
BENCHMARK(BM_InsertAloneReference)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
