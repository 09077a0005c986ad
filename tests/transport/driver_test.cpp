// The transcription driver end to end against loopback peers and a real history database: a
// short recording committed, long recordings in parts (order, joining, the rate-limit pass, a
// failed part stopping the rest, resume of an interrupted operation across a restart),
// cancellation mid-upload, the own-key route and its refusals, the too-short rule, the lab mock
// and the artificial failure, superseded runs and account changes.
#include "transport/detail/transcribe_driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "account/detail/account_protocol.hpp"
#include "base/json.hpp"
#include "database/fixture.hpp"
#include "support/eventually.hpp"
#include "support/small_runtime.hpp"
#include "vendor_peer.hpp"

namespace orvi::transport {
namespace {

using namespace std::chrono_literals;
using testing::FormPart;
using testing::http_reply;
using testing::parse_form;
using testing::ServerConnection;
using testing::ServerRequest;
using testing::stream_head;
using testing::VendorPeer;

// Joins three sections with dots in the shape of a JSON Web Token. Header and claims are base64url
// encoded, while the third section is the literal "sig", so the token suits code that reads the
// claims without checking a signature.
std::string token_for(const Json& claims) {
    const std::string header = R"({"alg":"none"})";
    const std::string payload = json::compact(claims);
    auto encode = [](const std::string& text) {
        // The span borrows the characters of `text`, so `text` has to live until the encoder
        // returns, which the reference parameter ensures here.
        return account::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    return encode(header) + "." + encode(payload) + ".sig";
}

// Copies the text once into an immutable shared vector. Copies of a PreparedAudio then share these
// bytes, which is why a test can pass the same audio to two calls cheaply.
audio::SharedBytes bytes_of(const std::string& text) {
    return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

// A recording of `parts` parts, each a real Ogg archive of `samples_per_part` samples.
PreparedAudio prepared_audio(std::size_t parts, std::size_t samples_per_part = 16000) {
    PreparedAudio audio;
    std::string whole;
    for (std::size_t i = 0; i < parts; ++i) {
        // Each part is 320 samples longer than the one before, so no two parts of a recording have
        // the same length. Three parts at the default size hold 16000, 16320 and 16640 samples.
        const std::string ogg = testing::tone_ogg(samples_per_part + i * 320);
        whole += ogg;
        audio.parts.push_back({bytes_of(ogg), samples_per_part + i * 320});
        audio.samples += samples_per_part + i * 320;
    }
    // The archive is the parts' Ogg files laid end to end, in part order.
    audio.archive = bytes_of(whole);
    // Sixteen samples make a millisecond, so two default parts of 16000 + 16320 = 32320 samples
    // last 2020 ms.
    audio.raw_duration_ms = static_cast<std::int64_t>(audio.samples / 16);
    return audio;
}

// The part key of an upload, read from its metadata's request id "{op}.{key}.{sha}".
std::string part_key_of(const ServerRequest& request) {
    const auto parts = parse_form(request.headers.at("content-type"), request.body);
    if (parts.empty()) return "?";
    auto metadata = json::parse(parts[0].body);
    if (!metadata.ok() || !metadata->contains("request_id")) return "?";
    const std::string id = (*metadata)["request_id"].get<std::string>();
    // The key is taken between the first and the last dot because a key can contain dots itself:
    // "op.0.1.sha" gives "0.1". This needs an operation id and a hash without dots. With one dot,
    // or none, both searches return the same position and the result is "?".
    const auto first = id.find('.');
    const auto last = id.rfind('.');
    return first == last ? "?" : id.substr(first + 1, last - first - 1);
}

std::string request_id_of(const ServerRequest& request) {
    const auto parts = parse_form(request.headers.at("content-type"), request.body);
    // A request without form parts is parsed as empty text, which is not valid JSON, so the caller
    // gets an empty id instead of an access past the end of `parts`.
    auto metadata = json::parse(parts.empty() ? "" : parts[0].body);
    return metadata.ok() && metadata->contains("request_id") ? (*metadata)["request_id"].get<std::string>() : "";
}

// Builds one server-sent event; the blank line at the end is what closes it. The credits are fixed
// at 1.0 and there is one stage, so a test can read the number of joined answers from the sums.
// The request id has to be the one of the upload being answered.
std::string result_event(const std::string& request_id, const std::string& text) {
    Json result = {{"text", text},       {"recipe_id", "r1"}, {"slot", "transcription"}, {"credits_used", 1.0},
                   {"total_ms", 100},    {"stages", Json::array({{{"name", "Model"}, {"kind", "asr"}, {"model", "m"},
                                                                   {"provider", "p"}, {"ms", 90}}})},
                   {"request_id", request_id}};
    return "event: result\ndata: " + json::compact(result) + "\n\n";
}

// Reports the failure inside the event stream, after a successful response head, as opposed to the
// HTTP status errors that other tests send. The message is made from the code: "no_speech" becomes
// "no_speech happened".
std::string error_event(const std::string& code, bool retryable = false) {
    return "event: error\ndata: " + json::compact(Json{{"code", code}, {"message", code + " happened"}, {"retryable", retryable}}) +
           "\n\n";
}

// Sends a progress event and then the result, in one write. The request id is read back from the
// upload itself, so the answer matches whichever part or attempt arrived.
void send_result(ServerConnection& c, const ServerRequest& r, const std::string& text) {
    c.send(stream_head() + "event: stage\ndata: {\"kind\":\"asr\",\"ms\":5}\n\n" + result_event(request_id_of(r), text));
}

// The dictation run's side, kept by the test: a superseded set, the events in order and a
// commit that writes the text and the job's committed run into the history.
class RecordingRunSink final : public TranscriptionRunSink {
public:
    // It is separate from `mutex` because run_unless_superseded holds it while the driver's work
    // runs. That work may call sink methods that take `mutex`, and a std::mutex must not be locked
    // twice by one thread.
    std::mutex flow_mutex;  // the flow state's lock
    std::mutex mutex;
    std::set<std::string> superseded;
    std::vector<std::string> events;
    std::vector<TranscribeStage> published;
    std::vector<TranscribeStage> emitted;
    std::vector<std::string> marks;
    // Matches the run id that call_for sets, so mark_retry_load takes effect for an ordinary call
    // and ignores other runs.
    std::optional<std::string> current_run = "run-1";
    bool retry_load = false;
    std::optional<std::uint64_t> timing_value;
    // Lets a test react in the middle of a run, for example by cancelling when a certain stage
    // appears. Set it before the run starts.
    std::function<void(const TranscribeStage&)> on_publish;

    // The check and the work share one lock, so a run cannot be superseded between them by anyone
    // who holds the same lock. A superseded run gets false and its work is not called.
    Result<bool> run_unless_superseded(std::string_view run_id, const std::function<void()>& work) override {
        std::lock_guard lock(flow_mutex);
        if (superseded.count(std::string(run_id))) return false;
        work();
        return true;
    }
    Status commit_transcription_run(database::DatabaseState& database, std::string_view dictation_id,
                                    const TranscribeResponse& response, std::int64_t sent_duration_ms,
                                    std::string_view operation_id) override {
        // Both updates go through the one locked database handle. The "commit" event is added
        // after they have succeeded, so its place in `events` marks the moment the text was
        // stored.
        ORVI_TRY(auto db, database::lock_dictation_db(database));
        ORVI_TRY(auto stmt, db->prepare("UPDATE dictations SET text=?1, duration_ms_sent=?2 WHERE id=?3"));
        stmt.bind(1, response.text).bind(2, sent_duration_ms).bind(3, dictation_id);
        ORVI_CHECK(stmt.run());
        // The fixed marker lets a test count committed jobs without knowing the operation id.
        ORVI_TRY(auto job, db->prepare("UPDATE transcription_jobs SET committed_run_id='committed' WHERE operation_id=?1"));
        job.bind(1, operation_id);
        ORVI_CHECK(job.run());
        std::lock_guard lock(mutex);
        events.push_back("commit");
        return {};
    }
    // Notes the code and leaves the database alone, so checks on a dictation's row after a failure
    // see just what the driver did to it.
    Status save_transcription_run(database::DatabaseState&, std::string_view, std::string_view code,
                                  std::string_view) override {
        std::lock_guard lock(mutex);
        events.push_back("failed-run:" + std::string(code));
        return {};
    }
    void mark_retry_load(std::string_view run_id) override {
        std::lock_guard lock(mutex);
        if (current_run == run_id) retry_load = true;
    }
    void publish_transcription_stage(std::string_view, const std::optional<std::string>&,
                                     const TranscribeStage& stage) override {
        // The hook is copied under the lock and called after its release. Called inside, a hook
        // that read events_copy(), or made the driver call the sink on the same thread, would
        // deadlock.
        std::function<void(const TranscribeStage&)> hook;
        {
            std::lock_guard lock(mutex);
            published.push_back(stage);
            hook = on_publish;
        }
        if (hook) hook(stage);
    }
    // Kept in a list apart from `published`, so a test can tell a stage that was merely emitted
    // from one that also changed the published state.
    void emit_transcribe_stage(std::string_view, const TranscribeStage& stage) override {
        std::lock_guard lock(mutex);
        emitted.push_back(stage);
    }
    void emit_transcribe_done(std::string_view id, const TranscribeResponse& response, std::int64_t,
                              std::int64_t) override {
        std::lock_guard lock(mutex);
        events.push_back("done:" + std::string(id) + ":" + response.text);
    }
    void emit_transcribe_failed(std::string_view id, const TranscribeError& error) override {
        std::lock_guard lock(mutex);
        events.push_back("failed:" + std::string(id) + ":" + error.code);
    }
    void emit_dictations_changed(std::string_view id) override {
        std::lock_guard lock(mutex);
        events.push_back("changed:" + std::string(id));
    }
    // The time is dropped and the name kept, so tests compare the order of the marks and not their
    // distance.
    void record_timing_mark(std::string_view, std::string_view name, std::chrono::steady_clock::time_point) override {
        std::lock_guard lock(mutex);
        marks.emplace_back(name);
    }
    void set_timing_value(std::string_view, std::uint64_t ms) override {
        std::lock_guard lock(mutex);
        timing_value = ms;
    }
    void set_transcription_start(std::string_view, std::chrono::steady_clock::time_point) override {}
    // The stage marks but the job's preparation.
    std::vector<std::string> marks_after_preparation() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& mark : marks) {
            // "jobPrepared" is left out so that the remaining marks can be compared as an exact
            // sequence; the test that cares about it searches for it separately.
            if (mark != "jobPrepared") out.push_back(mark);
        }
        return out;
    }
    std::optional<TimingSnapshot> record_response_completed(std::string_view, std::optional<std::uint64_t>,
                                                            const std::vector<TranscribeStage>&) override {
        return std::nullopt;
    }

    std::vector<std::string> events_copy() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// Gives each test its own runtime, sink, cancel registry, environment and settings, joined in
// `services`. The services point at these members or read them through lambdas at call time, so a
// test may still change settings, keys or the epoch after SetUp. The usual order is use_vendor,
// new_dictation, call_for and run.
class DriverTest : public test::OpenDatabase {
protected:
    runtime::Runtime rt{orvi::testing::small_runtime(3, 2)};
    RecordingRunSink sink;
    runtime::CancelRegistry cancels;
    platform::SimulatedEnvironment environment;
    Json settings = {{"version", 9}, {"modelSource", "orviki"}, {"providers", Json::array()}};
    std::map<std::string, std::string> provider_keys;
    // Atomic because a peer's handler raises it while the driver is reading it during an upload.
    std::atomic<std::uint64_t> epoch{7};
    TranscriptionServices services;

    void SetUp() override {
        // The base class goes first, because `state`, which the services take below, belongs to
        // its open database.
        test::OpenDatabase::SetUp();
        // Verified origins and the preference for WAV are remembered outside the fixture. Without
        // clearing both, an earlier test in the same process could decide whether this one reads a
        // catalogue or uploads WAV.
        forget_transcription_origins();
        forget_prefer_wav_uploads();
        services.runtime = &rt;
        services.database = state;
        services.load_settings = [this]() -> Result<Json> { return settings; };
        services.read_provider_key = [this](std::string id) -> runtime::Task<Result<std::optional<std::string>>> {
            auto it = provider_keys.find(id);
            // A missing key is a successful read with no value, not an error, so the driver can
            // tell "no key stored" from a failed read.
            co_return it == provider_keys.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
        };
        services.account_epoch = [this] { return epoch.load(); };
        services.environment = &environment;
        services.cancel_signals = &cancels;
        services.run = &sink;
        services.client = testing::loopback_client();
        services.unsent_retry_delay_ms = 10ms;
    }

    // The vendor service at the peer, its origin verified so no catalogue is read.
    void use_vendor(const VendorPeer& peer) {
        // Cuts the 11 characters of "/transcribe" off the end to get the service's base URL, so
        // the peer's URL has to end in that path.
        std::string url = peer.url();
        services.service_base_url = url.substr(0, url.size() - std::string("/transcribe").size());
        // The origin is remembered from the full upload URL. A test that wants the catalogue check
        // has to forget the origins again after this call.
        remember_verified_origin(url);
    }

    // The row has to exist before the run, since the sink's commit is an UPDATE that would
    // otherwise change nothing.
    void new_dictation(const std::string& id, const std::string& text = "") { save(test::record(id, text)); }

    TranscribeRecordingCall call_for(const std::string& id, PreparedAudio audio) {
        TranscribeRecordingCall call;
        call.audio = std::move(audio);
        call.request.recording_id = id;
        // The sink's current run and the tests that cancel or supersede use the same id.
        call.request.run_id = "run-1";
        call.request.slot = Slot::Transcription;
        // The subject outranks the e-mail address, so jobs of this call are stored under the
        // account key "sub:user-1".
        call.request.access_token = token_for({{"sub", "user-1"}, {"email", "A@B.de"}});
        // The epoch is taken when the call is built. A later change of `epoch` then looks to the
        // driver like a change of account.
        call.account_epoch = epoch.load();
        return call;
    }

    TranscribeResult<TranscribeOutcome> run(TranscribeRecordingCall call) {
        // Blocks the test thread until the driver has finished. Two results are nested here: the
        // outer one is unwrapped, and its error gets the code "test" so that it cannot pass for
        // one of the driver's own codes.
        auto outcome = rt.block_on(transcribe_recording(services, std::move(call)));
        if (!outcome.ok()) return fail(TranscribeError::of("test", outcome.error(), false));
        return std::move(outcome).value();
    }

    std::optional<std::string> text_of(const std::string& id) {
        return test::text_of(db(), "SELECT text FROM dictations WHERE id='" + id + "'");
    }
};

TEST_F(DriverTest, ShortRecordingIsUploadedCommittedAndAnnounced) {
    // The blanks around the text are deliberate: the text of a single part must come through
    // unchanged, whereas several parts are trimmed when joined.
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) { send_result(c, r, "  hello world "); });
    use_vendor(peer);
    new_dictation("d1");
    auto outcome = run(call_for("d1", prepared_audio(1)));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(outcome->response.text, "  hello world ");
    EXPECT_EQ(text_of("d1"), "  hello world ");
    EXPECT_EQ(test::int_of(db(), "SELECT count(*) FROM transcription_jobs WHERE dictation_id='d1' AND "
                                 "committed_run_id='committed' AND account_key='sub:user-1'"),
              1);
    // The order matters: the text is in the database before anyone is told, so a listener that
    // reloads on "changed" or "done" finds it there.
    EXPECT_EQ(sink.events_copy(), (std::vector<std::string>{"commit", "changed:d1", "done:d1:  hello world "}));
    EXPECT_TRUE(sink.retry_load);
    // At least three stages are expected, two from the client while it uploads and waits and then
    // those of the result. The service's own progress event may add more in between, hence no
    // exact count.
    ASSERT_GE(sink.published.size(), 3u);
    EXPECT_EQ(sink.published[0].name, "Uploading");
    EXPECT_EQ(sink.published[1].name, "Transcribing");
    EXPECT_EQ(sink.published[1].model, "client-wait");
    EXPECT_EQ(sink.published.back().name, "Model");  // the result's stages, published at the end
    // Searched for, not compared by position, because the exact order is checked on the remaining
    // marks.
    EXPECT_NE(std::find(sink.marks.begin(), sink.marks.end(), "jobPrepared"), sink.marks.end());
    EXPECT_EQ(sink.marks_after_preparation(), (std::vector<std::string>{"uploadSent", "headersReceived", "resultSaved"}));
    EXPECT_TRUE(sink.timing_value.has_value());
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(part_key_of(requests[0]), "0");
}

TEST_F(DriverTest, UnverifiedOriginIsCheckedOnceBeforeTheUpload) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) {
        // The peer serves both the catalogue and the upload, so the request list shows which of
        // the two came first.
        if (r.target.ends_with("/catalog")) {
            c.send(http_reply(200, "OK", {}, R"({"transcription":{"idempotency":1}})"));
        } else {
            send_result(c, r, "checked");
        }
    });
    use_vendor(peer);
    // Has to come after use_vendor, which has just marked the origin as verified; in the other
    // order the check would be skipped.
    forget_transcription_origins();
    new_dictation("d1");
    auto outcome = run(call_for("d1", prepared_audio(1)));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    const auto requests = peer.requests();
    // One catalogue read and one upload.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].target.ends_with("/catalog"));
    EXPECT_NE(std::find(sink.marks.begin(), sink.marks.end(), "serviceVerified"), sink.marks.end());
}

TEST_F(DriverTest, LongRecordingPartsAreUploadedInOrderAndJoined) {
    std::mutex mutex;
    std::vector<std::string> order;
    // The handler runs for several connections at once, so `order` is guarded. The peer is
    // declared after the variables its handler captures and is therefore destroyed before them.
    VendorPeer peer([&](ServerConnection& c, const ServerRequest& r, int) {
        const std::string key = part_key_of(r);
        {
            std::lock_guard lock(mutex);
            order.push_back(key);
        }
        // Part 0 starts first but is answered late, so the joined text shows that the part index
        // decides the order and not the time of the answer.
        if (key == "0") std::this_thread::sleep_for(150ms);  // answers last of the first three
        // Part 2 answers with blanks alone and the others with a blank on either side. Joining
        // trims each text, drops the empty one and puts one space between the rest: "part0 part1
        // part3".
        send_result(c, r, key == "2" ? "   " : " part" + key + " ");
    });
    use_vendor(peer);
    new_dictation("d1");
    auto outcome = run(call_for("d1", prepared_audio(4)));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(outcome->response.text, "part0 part1 part3");
    // Four answers of 1.0 credit each: the part without text still counts towards the credits and
    // stages.
    EXPECT_DOUBLE_EQ(outcome->response.credits_used, 4.0);
    EXPECT_EQ(outcome->response.stages.size(), 4u);
    EXPECT_EQ(text_of("d1"), "part0 part1 part3");
    // Read without the lock, because each handler adds its key before it answers and the run has
    // had all four answers.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order.back(), "3");  // the fourth starts only once one of the first three finished
    std::vector<std::string> names;
    for (const auto& stage : sink.published) {
        // Of the published stages, only the client's own waiting stages are compared. Their names
        // count from 1, while the part keys count from 0.
        if (stage.model == "client-wait") names.push_back(stage.name);
    }
    // Three parts start together, so their stages may be published in varying order; sorting makes
    // the comparison stable.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Part 1/4", "Part 2/4", "Part 3/4", "Part 4/4"}));
    // The blank answer is stored too, so a resumed operation would not upload that part again.
    EXPECT_EQ(test::int_of(db(), "SELECT count(*) FROM transcription_chunks WHERE result_json IS NOT NULL"), 4);
}

TEST_F(DriverTest, RateLimitedPartsAreSentAgainAloneInIndexOrder) {
    std::mutex mutex;
    std::vector<std::string> order;
    std::map<std::string, int> seen;
    VendorPeer peer([&](ServerConnection& c, const ServerRequest& r, int) {
        const std::string key = part_key_of(r);
        int attempt;
        {
            std::lock_guard lock(mutex);
            order.push_back(key);
            // A new key starts at 0 in the map, so the first upload of a part is attempt 0 and the
            // repeat is attempt 1.
            attempt = seen[key]++;
        }
        // Parts 0 and 2 are refused once and part 1 passes. The refused parts lie on both sides of
        // an accepted one, which shows that its result is kept while they are sent again.
        if (key != "1" && attempt == 0) {
            c.send(stream_head() + error_event("rate_limited", true));
        } else {
            send_result(c, r, "p" + key);
        }
    });
    use_vendor(peer);
    new_dictation("d1");
    auto outcome = run(call_for("d1", prepared_audio(3)));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(outcome->response.text, "p0 p1 p2");
    ASSERT_EQ(order.size(), 5u);
    // Three first uploads and two repeats make five. The first three may arrive in any order, so
    // just the last two are compared.
    EXPECT_EQ(std::vector<std::string>(order.begin() + 3, order.end()), (std::vector<std::string>{"0", "2"}));
}

// A 429 that names a Retry-After: the part goes up again no sooner than asked; a wait longer
// than a dictation waits keeps the refusal, and a value that is no delay in seconds waits nothing.
TEST_F(DriverTest, ARateLimitedPartWaitsForTheServicesRetryAfter) {
    // `attempts` is the number of uploads the peer should see, and `least_gap` the least time
    // between the refusal and the second one. A gap of 0 ms asks for no wait.
    struct Case {
        const char* name;
        std::string retry_after;
        std::size_t attempts;
        std::chrono::milliseconds least_gap;
    };
    const std::vector<Case> cases = {
        {"asked for 1 s", "Retry-After: 1", 2, 1000ms},
        {"asked for more than the limit", "Retry-After: 3600", 1, 0ms},
        {"an HTTP date is no delay", "Retry-After: Wed, 21 Oct 2026 07:28:00 GMT", 2, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> arrivals;
        std::chrono::steady_clock::time_point refused_at;
        // Each case has its own peer and counters, so the first arrival is the refused one in
        // every case.
        VendorPeer peer([&](ServerConnection& conn, const ServerRequest& r, int) {
            std::size_t attempt;
            {
                std::lock_guard lock(mutex);
                arrivals.push_back(std::chrono::steady_clock::now());
                attempt = arrivals.size();
            }
            if (attempt == 1) {
                conn.send(http_reply(429, "Too Many Requests", {c.retry_after}, R"({"error":{"code":"rate_limited"}})"));
                // The lock is taken again after sending, not held across it, so a repeated upload
                // on another connection can record its arrival meanwhile.
                std::lock_guard lock(mutex);
                refused_at = std::chrono::steady_clock::now();
            } else {
                send_result(conn, r, "spaeter");
            }
        });
        use_vendor(peer);
        // The loop variable refers into the vector, so the pointer difference is the case's index
        // and the ids are "d-0", "d-1" and "d-2". Iterating by value would break this.
        const std::string id = std::string("d-") + std::to_string(&c - cases.data());
        new_dictation(id);
        auto outcome = run(call_for(id, prepared_audio(1)));
        // The handler stores `refused_at` after its answer has left, so it may still be writing
        // when the driver returns; the lock orders that write with the reads below.
        std::lock_guard lock(mutex);
        ASSERT_EQ(arrivals.size(), c.attempts);
        // For 3600 s the driver does not wait: the peer sees a single upload and the caller gets
        // the service's own code.
        if (c.attempts == 1) {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.error().code, "rate_limited");
            continue;
        }
        ASSERT_TRUE(outcome.ok()) << outcome.error().message;
        EXPECT_EQ(outcome->response.text, "spaeter");
        EXPECT_GE(arrivals[1] - refused_at, c.least_gap);
    }
}

TEST_F(DriverTest, FailedPartStopsThePartsNotYetStartedAndIsReportedAndRecorded) {
    // The two atomics fix the sequence across the handlers: all three uploads arrive, then part 0
    // fails, then the other two answer.
    std::atomic<bool> first_failed{false};
    std::atomic<int> arrived{0};
    VendorPeer peer([&](ServerConnection& c, const ServerRequest& r, int) {
        const std::string key = part_key_of(r);
        ++arrived;
        if (key == "0") {
            // Three parts are under way at once: the failure comes once all three have reached us.
            EXPECT_TRUE(orvi::testing::eventually([&] { return arrived.load() >= 3; }));
            c.send(stream_head() + error_event("provider_failed"));
            // Set after the failure has been sent, so the waiting handlers cannot answer before
            // it.
            first_failed = true;
            return;
        }
        EXPECT_TRUE(orvi::testing::eventually([&] { return first_failed.load(); }));
        // The extra delay gives the driver time to notice the failure before an answer frees a
        // place. Without it, part 3 might start in that place and the count of three uploads would
        // not hold.
        std::this_thread::sleep_for(100ms);
        send_result(c, r, "p" + key);
    });
    use_vendor(peer);
    new_dictation("d1");
    auto call = call_for("d1", prepared_audio(4));
    call.report_failures = true;
    auto outcome = run(std::move(call));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, "provider_failed");
    EXPECT_EQ(peer.requests().size(), 3u);  // part 3 never went out
    // With report_failures set, the failed run is saved first, then the change and the failure are
    // announced. There is no "commit" event.
    EXPECT_EQ(sink.events_copy(), (std::vector<std::string>{"failed-run:provider_failed", "changed:d1", "failed:d1:provider_failed"}));
    EXPECT_EQ(text_of("d1"), "");
    // The answered parts are kept for a later attempt of the same operation.
    EXPECT_EQ(test::int_of(db(), "SELECT count(*) FROM transcription_chunks WHERE result_json IS NOT NULL"), 2);
}

TEST_F(DriverTest, InterruptedOperationResumesAfterARestartWithoutResendingAnsweredParts) {
    std::mutex mutex;
    std::vector<std::string> order;
    // Tells the uploads before the restart from those after it: "0:1" is part 1 in the first
    // round, "1:1" the same part in the second.
    std::atomic<int> round{0};
    VendorPeer peer([&](ServerConnection& c, const ServerRequest& r, int) {
        const std::string key = part_key_of(r);
        {
            std::lock_guard lock(mutex);
            order.push_back(std::to_string(round.load()) + ":" + key);
        }
        // Part 1 alone fails, with an error marked retryable, so the operation stops with the
        // results of parts 0 and 2 stored.
        if (round == 0 && key == "1") {
            std::this_thread::sleep_for(100ms);  // the other parts are under way by now
            c.send(http_reply(503, "Service Unavailable", {}, R"({"error":{"code":"overloaded","message":"down","retryable":true}})"));
            return;
        }
        send_result(c, r, "p" + key);
    });
    use_vendor(peer);
    new_dictation("d1");
    // Both calls use the same audio. The stored results belong to these parts, and the request id
    // includes a hash, so other bytes would not continue the same work.
    const PreparedAudio audio = prepared_audio(3);
    auto first = run(call_for("d1", audio));
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(first.error().retryable);
    // Kept so that the end of the test can show that the job was continued under its operation id
    // and not replaced.
    const auto operation = test::text_of(db(), "SELECT operation_id FROM transcription_jobs WHERE dictation_id='d1'");
    ASSERT_TRUE(operation.has_value());

    reopen();  // a restart: only what the database kept survives
    // The services still hold the state from before the restart and have to be given the reopened
    // one.
    services.database = state;
    round = 1;
    auto resumed_call = call_for("d1", audio);
    // A new run id with `resume` set shows that the stored parts belong to the operation and not
    // to the run that uploaded them.
    resumed_call.request.run_id = "run-2";
    resumed_call.request.resume = true;
    auto resumed = run(std::move(resumed_call));
    ASSERT_TRUE(resumed.ok()) << resumed.error().message;
    EXPECT_EQ(resumed->response.text, "p0 p1 p2");
    EXPECT_EQ(text_of("d1"), "p0 p1 p2");
    EXPECT_EQ(test::text_of(db(), "SELECT operation_id FROM transcription_jobs WHERE dictation_id='d1'"), operation);
    std::vector<std::string> second_round;
    for (const auto& entry : order) {
        if (entry.starts_with("1:")) second_round.push_back(entry);
    }
    // Part 1 is the sole upload of the second round; the texts "p0" and "p2" come from the
    // database.
    EXPECT_EQ(second_round, std::vector<std::string>{"1:1"});
}

TEST_F(DriverTest, NoSpeechInOnePartOfSeveralIsSkippedButEndsASinglePartRecording) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) {
        if (part_key_of(r) == "0") {
            c.send(stream_head() + error_event("no_speech"));
        } else {
            send_result(c, r, "spoken");
        }
    });
    use_vendor(peer);
    new_dictation("two");
    auto two = run(call_for("two", prepared_audio(2)));
    // The silent part adds nothing, not even a separating space, and the recording still succeeds
    // with the other part's text.
    ASSERT_TRUE(two.ok()) << two.error().message;
    EXPECT_EQ(two->response.text, "spoken");

    new_dictation("one");
    auto one = run(call_for("one", prepared_audio(1)));
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().code, "no_speech");
    EXPECT_EQ(test::int_of(db(), "SELECT count(*) FROM dictations WHERE id='one'"), 1);  // kept, unlike too short
}

TEST_F(DriverTest, ChunkThatSwitchedToWavGoesUpAsWavAgainAfterARestart) {
    std::mutex mutex;
    std::vector<std::string> uploads;  // "{round}:{content type of the audio}"
    std::atomic<int> round{0};
    VendorPeer peer([&](ServerConnection& c, const ServerRequest& r, int) {
        const auto parts = parse_form(r.headers.at("content-type"), r.body);
        // The form has the metadata first and the audio second, so the second part's content type
        // tells which format was uploaded.
        const std::string type = parts.size() == 2 ? parts[1].headers.at("content-type") : "?";
        {
            std::lock_guard lock(mutex);
            uploads.push_back(std::to_string(round.load()) + ":" + type);
        }
        // The first round refuses Ogg, which makes the driver switch to WAV, and then fails the
        // WAV upload too. That leaves an unfinished operation whose chunk has already switched.
        if (round == 0 && type == "audio/ogg") {
            c.send(http_reply(415, "Unsupported Media Type", {}, R"({"error":{"code":"unsupported_format","message":"wav please"}})"));
        } else if (round == 0) {
            c.send(stream_head() + error_event("provider_failed", true));
        } else {
            send_result(c, r, "wav");
        }
    });
    use_vendor(peer);
    new_dictation("d1");
    const PreparedAudio audio = prepared_audio(1);
    auto first = run(call_for("d1", audio));
    ASSERT_FALSE(first.ok());
    // The switch is stored with the chunk even though the WAV upload failed.
    EXPECT_EQ(test::int_of(db(), "SELECT upload_wav FROM transcription_chunks WHERE chunk_id='0'"), 1);

    reopen();
    services.database = state;
    // If the preference were still remembered, the second round would send WAV for that reason and
    // would prove nothing about the stored flag.
    forget_prefer_wav_uploads();  // a new process has not seen the service ask for WAV
    round = 1;
    auto again = call_for("d1", audio);
    again.request.resume = true;
    auto resumed = run(std::move(again));
    ASSERT_TRUE(resumed.ok()) << resumed.error().message;
    // Ogg is refused, WAV is tried in the same run, and the resumed run starts with WAV straight
    // away.
    EXPECT_EQ(uploads, (std::vector<std::string>{"0:audio/ogg", "0:audio/wav", "1:audio/wav"}));
}

TEST_F(DriverTest, TooLongChunkIsHalvedAndAStoredRefusalIsSplitAgainWithoutAnUpload) {
    std::mutex mutex;
    std::vector<std::string> keys;
    VendorPeer peer([&](ServerConnection& c, const ServerRequest& r, int) {
        const std::string key = part_key_of(r);
        {
            std::lock_guard lock(mutex);
            keys.push_back(key);
        }
        if (key == "0") {
            c.send(stream_head() + error_event("audio_too_long"));
        } else {
            // The halves of chunk "0" have the keys "0.0" and "0.1". Dropping the first two
            // characters leaves "0" or "1", so the texts are "half0" and "half1".
            send_result(c, r, "half" + key.substr(2));
        }
    });
    use_vendor(peer);
    new_dictation("d1");
    const PreparedAudio audio = prepared_audio(1, 384'000);  // 24 s: a split point exists
    auto first = run(call_for("d1", audio));
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->response.text, "half0 half1");
    // The halves go up one after the other, first half first, so the exact order can be compared.
    EXPECT_EQ(keys, (std::vector<std::string>{"0", "0.0", "0.1"}));
    // The refusal is stored as the chunk's result. This is how the resumed run knows that it has
    // to split chunk "0" without asking the service again.
    EXPECT_EQ(test::text_of(db(), "SELECT json_extract(result_json,'$.Err.code') FROM transcription_chunks WHERE chunk_id='0'"),
              "audio_too_long");

    auto again = call_for("d1", audio);
    again.request.resume = true;
    auto resumed = run(std::move(again));
    ASSERT_TRUE(resumed.ok()) << resumed.error().message;
    EXPECT_EQ(resumed->response.text, "half0 half1");
    EXPECT_EQ(keys.size(), 3u);  // every chunk answered from the checkpoints
}

TEST_F(DriverTest, CancelMidUploadEndsWithoutCommitDeletionOrRecord) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    VendorPeer peer([&](ServerConnection& c, const ServerRequest&, int) {
        // Sends progress but no result and then keeps the connection open, so the upload is surely
        // unfinished when the cancellation comes. The limit of 5 s keeps the handler from waiting
        // forever if the test fails early.
        c.send(stream_head() + "event: stage\ndata: {\"kind\":\"asr\",\"ms\":1}\n\n");
        std::unique_lock lock(mutex);
        released.wait_for(lock, 5s, [&] { return release; });
    });
    use_vendor(peer);
    new_dictation("d1");
    sink.on_publish = [&](const TranscribeStage& stage) {
        // Cancels from inside the driver's own publish call. This works because the sink calls the
        // hook without holding its lock.
        if (stage.model == "server") cancels.cancel("run-1");  // the service has started working
    };
    auto call = call_for("d1", prepared_audio(2));
    // Reporting is switched on to show that a cancellation is not recorded or announced even then.
    call.report_failures = true;
    auto outcome = run(std::move(call));
    {
        std::lock_guard lock(mutex);
        // Set under the mutex that the handlers wait with, so a handler cannot miss it between
        // testing the flag and going to sleep.
        release = true;
    }
    released.notify_all();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, "cancelled");
    EXPECT_EQ(outcome.error().message, "The transcription was cancelled.");
    // No commit, no saved failure and no announcement; the dictation stays as it was and no part
    // has a stored result.
    EXPECT_TRUE(sink.events_copy().empty());
    EXPECT_EQ(test::int_of(db(), "SELECT count(*) FROM dictations WHERE id='d1'"), 1);
    EXPECT_EQ(test::int_of(db(), "SELECT count(*) FROM transcription_chunks WHERE result_json IS NOT NULL"), 0);
}

TEST_F(DriverTest, CancelBeforeRegistrationIsSeenAtOnce) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) { send_result(c, r, "x"); });
    use_vendor(peer);
    new_dictation("d1");
    // The cancellation arrives before the driver has started the run. The registry has to remember
    // it for that id, or the recording would be uploaded after all.
    cancels.cancel("run-1");
    auto outcome = run(call_for("d1", prepared_audio(1)));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, "cancelled");
    EXPECT_TRUE(peer.requests().empty());
}

// Adds the own-key route, which takes its provider from two places: the snapshot frozen into the
// request and the entry in the current settings. Both have to agree on the provider id, "p1" here.
class OwnKeyDriverTest : public DriverTest {
protected:
    // Describes a complete provider whose endpoint is the loopback peer. The tests start from this
    // valid state and change what they are about.
    ByokSnapshot snapshot_for(const VendorPeer& peer) {
        ByokSnapshot s;
        s.provider_id = "p1";
        s.preset = "openai";
        s.provider_name = "OpenAI";
        s.endpoint = peer.url();
        s.model = "whisper-1";
        s.wire = provider_presets::ProviderWire::OpenAiAudio;
        s.fields.audio_field = "file";
        s.fields.model_field = "model";
        s.fields.encodings = {"ogg", "wav"};
        s.limits.max_request_bytes = 25'000'000;
        s.limits.max_response_bytes = 1'000'000;
        s.limits.timeout_ms = 20'000;
        return s;
    }
    void configure_provider(Json entry) {
        // Replaces the whole settings value, so the given entry is the one provider. The driver
        // sees it because load_settings reads the member at call time.
        settings = {{"version", 9}, {"modelSource", "byok"}, {"providers", Json::array({std::move(entry)})}};
    }
};

TEST_F(OwnKeyDriverTest, FrozenProviderIsCalledWithItsKeyAndTheResultCommitted) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest&, int) {
        c.send(http_reply(200, "OK", {"Content-Type: application/json"}, R"({"text":"mine"})"));
    });
    configure_provider({{"id", "p1"}, {"preset", "openai"}});
    provider_keys["p1"] = "sk-test";
    new_dictation("d1");
    auto call = call_for("d1", prepared_audio(1));
    call.request.access_token.reset();  // the own-key route needs no account
    call.request.byok_snapshot = snapshot_for(peer);
    auto outcome = run(std::move(call));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(outcome->response.text, "mine");
    EXPECT_EQ(text_of("d1"), "mine");
    // On this route the account key comes from the provider id and not from a user.
    EXPECT_EQ(test::text_of(db(), "SELECT account_key FROM transcription_jobs WHERE dictation_id='d1'"), "byok:p1");
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);  // no catalogue check on this route
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[0].target, "/transcribe");
    // The provider's upload is traced as the vendor's is.
    EXPECT_EQ(sink.marks_after_preparation(), (std::vector<std::string>{"uploadSent", "headersReceived", "resultSaved"}));
}

TEST_F(OwnKeyDriverTest, RefusalsBeforeAnythingIsSent) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest&, int) { c.send(http_reply(200, "OK", {}, R"({"text":"x"})")); });
    struct Case {
        const char* name;
        // Each case may alter the frozen snapshot, the current settings entry and the stored keys,
        // all freshly reset to valid values before the change.
        std::function<void(ByokSnapshot&, Json& entry, std::map<std::string, std::string>& keys)> change;
        const char* code;
        const char* message;
    };
    // Apart from the first, each case breaks one thing. The first has a bad endpoint as well as
    // another version, and its expected code shows that the version is checked before the
    // endpoint.
    const std::vector<Case> cases = {
        {"version 2 before the endpoint is looked at", [](ByokSnapshot& s, Json&, auto&) { s.version = 2; s.endpoint = "ftp://x"; },
         "request_conflict", "The saved transcription was frozen by another app version. Start a new transcription."},
        {"wire", [](ByokSnapshot& s, Json&, auto&) { s.wire = provider_presets::ProviderWire::Deepgram; }, "request_conflict",
         "This app version can no longer send the saved provider wire. Start a new transcription."},
        {"endpoint with a query", [](ByokSnapshot& s, Json&, auto&) { s.endpoint += "?x=1"; }, "byok_endpoint_invalid",
         "The provider endpoint must not carry a query."},
        {"provider gone", [](ByokSnapshot&, Json& e, auto&) { e["id"] = "other"; }, "request_conflict",
         "The saved provider is no longer configured."},
        {"provider disabled", [](ByokSnapshot&, Json& e, auto&) { e["enabled"] = false; }, "request_conflict",
         "The saved provider is disabled."},
        {"key missing", [](ByokSnapshot&, Json&, auto& keys) { keys.clear(); }, "byok_incomplete",
         "No key is stored for the selected provider."},
        {"blank key", [](ByokSnapshot&, Json&, auto& keys) { keys["p1"] = "  "; }, "byok_incomplete",
         "No key is stored for the selected provider."},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "d" + std::to_string(index++);
        ByokSnapshot snapshot = snapshot_for(peer);
        Json entry = {{"id", "p1"}, {"preset", "openai"}, {"enabled", "no"}};  // a text never disables
        provider_keys = {{"p1", "sk"}};
        // The change has to come before configure_provider, which copies the entry into the
        // settings.
        c.change(snapshot, entry, provider_keys);
        configure_provider(entry);
        new_dictation(id);
        auto call = call_for(id, prepared_audio(1));
        call.request.byok_snapshot = snapshot;
        // Reporting is asked for, so the empty event list at the end is down to the kind of
        // failure and not to a quiet call.
        call.report_failures = true;
        auto outcome = run(std::move(call));
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().code, c.code);
        EXPECT_EQ(outcome.error().message, c.message);
    }
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(sink.events_copy().empty());  // preparation failures are returned, not recorded
}

TEST_F(OwnKeyDriverTest, LoopbackOptionalKeyOnALoopbackHostNeedsNoKey) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest&, int) { c.send(http_reply(200, "OK", {}, R"({"text":"local"})")); });
    std::string preset_id;
    // Finds the preset by its key policy instead of by a fixed name, so the test goes on working
    // when presets are renamed. With several matches the last one is used.
    for (const auto& preset : provider_presets::provider_presets().presets) {
        if (preset.auth.key_policy == provider_presets::ProviderKeyPolicy::LoopbackOptional) preset_id = preset.id;
    }
    // Without a matching preset the run below would test an empty preset id, so the test stops
    // here with a clear reason.
    ASSERT_FALSE(preset_id.empty()) << "the presets name no loopback-optional provider";
    configure_provider({{"id", "p1"}, {"preset", preset_id}});
    new_dictation("d1");
    auto call = call_for("d1", prepared_audio(1));
    ByokSnapshot snapshot = snapshot_for(peer);
    snapshot.preset = preset_id;
    call.request.byok_snapshot = snapshot;
    auto outcome = run(std::move(call));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    // No key was stored, so the request has to go out without the header altogether, not with an
    // empty one.
    EXPECT_EQ(peer.requests()[0].headers.count("authorization"), 0u);
}

TEST_F(DriverTest, TooShortFirstAttemptDeletesTheDictationEvenWithoutReporting) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) { send_result(c, r, "x"); });
    use_vendor(peer);
    new_dictation("d1");
    // One sample below the limit: 8000 samples pass in EightThousandSamplesAreEnough.
    PreparedAudio audio = prepared_audio(1, 7999);
    auto outcome = run(call_for("d1", audio));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, "audio_too_short");
    EXPECT_EQ(outcome.error().message, "The recording is too short to transcribe.");
    EXPECT_EQ(test::int_of(db(), "SELECT count(*) FROM dictations WHERE id='d1'"), 0);
    // The row is deleted, which is why "changed" comes before the failure. No failed run is saved,
    // since there is no dictation left to hold it.
    EXPECT_EQ(sink.events_copy(), (std::vector<std::string>{"changed:d1", "failed:d1:audio_too_short"}));
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(DriverTest, TooShortRetranscriptionKeepsADictationThatHasText) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) { send_result(c, r, "x"); });
    use_vendor(peer);
    new_dictation("d1", "text from the local model");
    auto call = call_for("d1", prepared_audio(1, 7999));
    call.report_failures = true;
    auto outcome = run(std::move(call));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, "audio_too_short");
    EXPECT_EQ(text_of("d1"), "text from the local model");
    // The row already has text and stays untouched, so there is no "changed" event, in contrast to
    // the first attempt above.
    EXPECT_EQ(sink.events_copy(), (std::vector<std::string>{"failed:d1:audio_too_short"}));
}

TEST_F(DriverTest, EightThousandSamplesAreEnough) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) { send_result(c, r, "short"); });
    use_vendor(peer);
    new_dictation("d1");
    // Exactly the smallest accepted length, which is 500 ms at 16 samples per millisecond.
    auto outcome = run(call_for("d1", prepared_audio(1, 8000)));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(text_of("d1"), "short");
}

TEST_F(DriverTest, LabMockAnswersWithoutNetworkAndCommits) {
    services.service_base_url = "http://127.0.0.1:9";  // nothing listens: the mock must not call out
    new_dictation("d1");
    auto call = call_for("d1", prepared_audio(1));
    call.request.mock_transcription = true;
    call.request.mock_delay_ms = 100;
    // The mock route needs no account either, so it has to be chosen before the token is looked
    // at.
    call.request.access_token.reset();
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run(std::move(call));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    // A fifth of 100 ms is 20 ms, and two stages make 40 ms. This is less than the reported total
    // of 100 ms, which is simulated.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);  // a fifth of the delay before each stage
    EXPECT_EQ(outcome->response.text, "This is a mock transcription.");
    EXPECT_EQ(outcome->response.recipe_id, "offline-transcription");
    EXPECT_DOUBLE_EQ(outcome->response.credits_used, 0.8);
    EXPECT_EQ(outcome->response.total_ms, 100u);
    ASSERT_EQ(sink.emitted.size(), 2u);
    // The stages report 20 ms and 80 ms, which add up to the requested delay of 100 ms.
    EXPECT_EQ(sink.emitted[0].ms, 20u);
    EXPECT_EQ(sink.emitted[1].ms, 80u);
    EXPECT_EQ(sink.emitted[1].text, "This is a mock transcription.");
    EXPECT_TRUE(sink.published.empty());  // no state change for mock stages
    EXPECT_EQ(test::text_of(db(), "SELECT account_key FROM transcription_jobs WHERE dictation_id='d1'"), "mock");
    EXPECT_EQ(text_of("d1"), "This is a mock transcription.");
}

TEST_F(DriverTest, ArtificialErrorFailsFirstAndIsRecordedWhenReported) {
    new_dictation("d1");
    cancels.cancel("run-1");
    auto call = call_for("d1", prepared_audio(1, 100));  // too short and cancelled: the lab error still wins
    call.request.artificial_error = true;
    call.report_failures = true;
    auto outcome = run(std::move(call));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, "provider_failed");
    EXPECT_EQ(outcome.error().message, "Artificial Lab error.");
    EXPECT_TRUE(outcome.error().retryable);
    // Unlike a cancellation or a recording that is too short, this error is saved as a failed run
    // and announced.
    EXPECT_EQ(sink.events_copy(), (std::vector<std::string>{"failed-run:provider_failed", "changed:d1", "failed:d1:provider_failed"}));
    // The 100 samples would count as too short and delete the row; it survives because the
    // artificial error ends the run before that rule applies.
    EXPECT_EQ(test::int_of(db(), "SELECT count(*) FROM dictations WHERE id='d1'"), 1);
}

TEST_F(DriverTest, SupersededRunWritesNoJob) {
    new_dictation("d1");
    // The sink now refuses the work for this run. The job would be written inside that work, so
    // the table stays empty.
    sink.superseded.insert("run-1");
    auto outcome = run(call_for("d1", prepared_audio(1)));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, "cancelled");
    EXPECT_EQ(outcome.error().message, "Run superseded");
    EXPECT_EQ(test::int_of(db(), "SELECT count(*) FROM transcription_jobs"), 0);
}

TEST_F(DriverTest, AccountChangeDuringTheUploadPreventsTheCommit) {
    VendorPeer peer([&](ServerConnection& c, const ServerRequest& r, int) {
        // The epoch goes from 7 to 8 before the answer is sent, so the driver already sees the new
        // value when the result arrives, while the call still carries 7.
        epoch += 1;  // signed out and in again while the service works
        send_result(c, r, "late");
    });
    use_vendor(peer);
    new_dictation("d1");
    auto outcome = run(call_for("d1", prepared_audio(1)));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, "cancelled");
    EXPECT_EQ(outcome.error().message, "Account changed before transcription commit");
    // The service did answer, yet its text must not reach the history after the account has
    // changed.
    EXPECT_EQ(text_of("d1"), "");
    EXPECT_TRUE(sink.events_copy().empty());
}

TEST_F(DriverTest, MissingTokenAndUnreadableTokenAreUnauthorized) {
    new_dictation("d1");
    auto without = call_for("d1", prepared_audio(1));
    without.request.access_token.reset();
    auto missing = run(std::move(without));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, "unauthorized");
    EXPECT_EQ(missing.error().message, "No access token is available.");
    auto garbled = call_for("d1", prepared_audio(1));
    // Has no dots and so no claims section to read. It gets the same code as a missing token.
    garbled.request.access_token = "not-a-jwt";
    auto unreadable = run(std::move(garbled));
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().code, "unauthorized");
}

TEST(TranscriptionDriverValues, AccountKeyFormatAndSentDuration) {
    TranscribeRecordingRequest request;
    request.access_token = token_for({{"sub", "abc"}, {"email", "X@Y.de"}});
    // With both claims present the subject wins and the e-mail address is ignored.
    EXPECT_EQ(*transcription_account_key(request, false), "sub:abc");
    // Without a subject the address is the key, in lower case, so different spellings of one
    // address lead to the same account.
    request.access_token = token_for({{"email", "Mixed@Case.DE"}});
    EXPECT_EQ(*transcription_account_key(request, false), "email:mixed@case.de");
    request.access_token = token_for({{"email", "\xC3\x84rger@\xC3\x9C.de"}});  // "Ärger@Ü.de"
    // Lower case covers more than ASCII: the two UTF-8 bytes C3 84 become C3 A4, and C3 9C become
    // C3 BC.
    EXPECT_EQ(*transcription_account_key(request, false), "email:\xC3\xA4rger@\xC3\xBC.de");
    // With the flag set and no snapshot the provider id is simply left out after the prefix.
    EXPECT_EQ(*transcription_account_key(request, true), "byok:");
    request.byok_snapshot = ByokSnapshot{};
    request.byok_snapshot->provider_id = "p9";
    // A snapshot is enough to choose the own-key form, even with the flag false and a readable
    // token in the request.
    EXPECT_EQ(*transcription_account_key(request, false), "byok:p9");
    request.mock_transcription = true;
    // The mock outranks both the snapshot and the token, which are still set.
    EXPECT_EQ(*transcription_account_key(request, false), "mock");

    struct FormatCase {
        std::optional<std::string> value;
        std::optional<UploadFormatMode> mode;  // none: refused
    };
    // The value has to match exactly: capitals or a leading blank are refused. A variable that is
    // set but empty is refused as well, while an unset one means Auto.
    for (const auto& c : std::vector<FormatCase>{{std::nullopt, UploadFormatMode::Auto},
                                                 {"auto", UploadFormatMode::Auto},
                                                 {"opus", UploadFormatMode::Opus},
                                                 {"wav", UploadFormatMode::Wav},
                                                 {"WAV", std::nullopt},
                                                 {" wav", std::nullopt},
                                                 {"", std::nullopt}}) {
        platform::SimulatedEnvironment env;
        // Set only when the case has a value, so the first case really runs without the variable.
        if (c.value) env.set("ORVI_TYPING_AUDIO_FORMAT", *c.value);
        auto mode = internal_audio_format(env);
        if (c.mode) {
            ASSERT_TRUE(mode.ok()) << c.value.value_or("<unset>");
            EXPECT_EQ(*mode, *c.mode);
        } else {
            ASSERT_FALSE(mode.ok()) << *c.value;
            EXPECT_EQ(mode.error().message, "Invalid internal audio format setting.");
        }
    }
    // Samples divided by 16, rounded to the nearest millisecond: 8000 gives 500, and 7 gives
    // 0.4375 and so 0.
    EXPECT_EQ(sent_duration_ms(8000), 500);
    EXPECT_EQ(sent_duration_ms(8), 1);  // 0.5 rounds away from zero
    EXPECT_EQ(sent_duration_ms(7), 0);
}

TEST(TranscriptionParts, JoiningSeveralResponses) {
    std::vector<TranscribeResponse> responses(3);
    responses[0].text = " a ";
    responses[0].recipe_id = "r0";
    responses[0].slot = Slot::Transcription;
    responses[0].credits_used = 0.5;
    responses[0].total_ms = 10;
    // A lone tab counts as blank, so this text is dropped and leaves no double space between "a"
    // and "b".
    responses[1].text = "\t";
    responses[1].raw_response_json = "second";
    responses[1].total_ms = 5;
    responses[2].text = "b";
    responses[2].raw_response_json = "third";
    responses[2].credits_used = 0.25;
    responses[2].stages.resize(2);
    const TranscribeResponse joined = join_part_results(responses);
    EXPECT_EQ(joined.text, "a b");
    EXPECT_EQ(joined.recipe_id, "r0");
    // 0.5 from the first and 0.25 from the third; the second has no credits set and adds nothing.
    EXPECT_DOUBLE_EQ(joined.credits_used, 0.75);
    EXPECT_EQ(joined.total_ms, 15u);
    // The first response that has a raw text supplies it. The first response has none, so the
    // second one's is taken and the third one's is ignored.
    EXPECT_EQ(joined.raw_response_json, "second");
    EXPECT_EQ(joined.stages.size(), 2u);
    // With a single response nothing is trimmed, which is what keeps the blanks in the text of a
    // short recording.
    EXPECT_EQ(join_part_results({responses[0]}).text, " a ");  // one response: unchanged
}

}  // namespace
}  // namespace orvi::transport
