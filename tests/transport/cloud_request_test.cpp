// The vendor transcription request against a loopback peer: the upload's form and headers,
// streamed stages and results, the identity check, the switch to WAV on 415, error replies,
// truncated and slow streams, cancellation and connection failures.
#include "transport/detail/cloud_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <mutex>
#include <thread>

#include "audio/detail/pipeline/encode.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"
#include "support/small_runtime.hpp"
#include "support/temp_dir.hpp"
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


// Runs whole transcription uploads against a local server and checks both sides of the exchange.
// Each test scripts the server's replies in a handler, builds a call through the fixture, runs it
// to its end on a small runtime, and then compares the outcome, the stage reports and the requests
// the server recorded. The fixture's audio, operation id and the request id derived from them are
// shared by the tests, so a scripted result can carry the id the client expects. Calls are moved
// into the run, so a test that wants to look at shared state afterwards keeps its own pointer to
// it.
std::shared_ptr<http::HttpClient> loopback_http() { return testing::loopback_client(); }

// The slot and the raw response are given values that the client must replace: the first streaming
// test expects slot "transcription" and, as raw response, the exact text received. An empty id
// leaves the member out, which is how the tests build a result without identity.
std::string result_json(const std::string& request_id, const std::string& text = "hello world") {
    Json result = {{"text", text},       {"recipe_id", "r1"}, {"slot", "other"},   {"credits_used", 1.5},
                   {"total_ms", 420},    {"stages", Json::array()}, {"raw_response_json", "server's own"}};
    if (!request_id.empty()) result["request_id"] = request_id;
    return json::compact(result);
}

// Runs Python's email parser over a request body written to a file of its own.
bool python_reads_form(const std::string& content_type, const std::string& body, std::string* log) {
    const orvi::testing::TempDir dir;
    // The parser wants a whole message, so the request's Content-Type, which carries the boundary,
    // is put in front of the body. The temporary stream closes at the end of the statement, so the
    // file is complete before Python opens it.
    std::ofstream(dir / "body.bin", std::ios::binary) << "Content-Type: " << content_type << "\r\nMIME-Version: 1.0\r\n\r\n"
                                                       << body;
    std::ofstream(dir / "check.py") << R"(import email, email.policy, sys, json
msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.HTTP)
parts = list(msg.iter_parts())
assert msg.is_multipart() and len(parts) == 2, len(parts)
assert parts[0].get_param('name', header='content-disposition') == 'metadata'
assert json.loads(parts[0].get_content())['slot'] == 'transcription'
assert parts[1].get_filename() == 'dictation.ogg' and parts[1].get_content_type() == 'audio/ogg'
assert parts[1].get_payload(decode=True)[:4] == b'OggS', parts[1].get_payload(decode=True)[:8]
)";
    // A failed assert ends the script with an error status, which arrives here as false; the log
    // then holds the traceback for the test's message.
    const bool ok = orvi::testing::run_python(dir / "check.py", {(dir / "body.bin").string()}, dir / "log");
    *log = orvi::testing::read_file(dir / "log");
    return ok;
}

// What one call produced: its final result and the stage reports in the order they arrived.
struct Outcome {
    TranscribeResult<TranscribeResponse> result = fail(TranscribeError{});
    std::vector<StageReport> stages;
};

class CloudRequestTest : public ::testing::Test {
protected:
    CloudTranscriptionCall call_for(const VendorPeer& peer) { return call_at(peer.url()); }
    CloudTranscriptionCall call_at(std::string endpoint_url) {
        CloudTranscriptionCall call;
        call.client = client_;
        call.endpoint_url = std::move(endpoint_url);
        // The call gets a buffer of its own made from ogg_, so the fixture's string stays
        // available for comparing bytes and computing the id.
        call.ogg_bytes = testing::shared_bytes(ogg_);
        // 16,000 samples at 16 kHz are the 1.0 s sent as audio_seconds. The raw length of 1.25 s
        // is sent separately.
        call.sample_count = 16000;
        call.raw_audio_seconds = 1.25;
        call.request.recording_id = "dict-1";
        call.request.operation_id = "op-7";
        // The spaces are there to be trimmed: the header must read "Bearer secret-token".
        call.request.access_token = "  secret-token ";
        // The flag is shared, not copied, so a test can keep the pointer and see whether the call
        // switched it.
        call.prefer_wav = std::make_shared<std::atomic<bool>>(false);
        // A short delay keeps the tests that go through a retry quick.
        call.unsent_retry_delay_ms = 10ms;
        return call;
    }

    // Blocks until the call is over. It installs its own stage sink and replaces one set by the
    // caller, so a test that needs a special sink has to start the request itself.
    Outcome run(CloudTranscriptionCall call) {
        // The sink shares ownership of the list, so the list stays valid for as long as the call
        // keeps the sink.
        auto stages = std::make_shared<std::vector<StageReport>>();
        call.stage_sink = [stages](const StageReport& report) { stages->push_back(report); };
        auto done = runtime_->block_on(request_transcription(std::move(call)));
        // The outer result belongs to the runtime and the inner one to the transcription. Only an
        // outer failure throws, which GoogleTest reports as a failed test; a failed transcription
        // is returned for the test to examine.
        if (!done.ok()) throw std::runtime_error(done.error());
        return Outcome{std::move(done).value(), *stages};
    }

    // The id joins the operation id and the SHA-256 of the Ogg bytes. It stays the same when the
    // audio is resent as WAV, because the hash is still that of the Ogg archive.
    std::string expected_id() const { return "op-7." + digest::sha256_hex(ogg_); }

    std::string ogg_ = testing::tone_ogg(16000);
    std::shared_ptr<http::HttpClient> client_ = loopback_http();
    // Declared last and therefore destroyed first, while the client is still alive.
    std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>(orvi::testing::small_runtime());
};

TEST_F(CloudRequestTest, StreamedStagesThenResultWithTheFormAndHeadersOfTheUpload) {
    // The verified origin is remembered outside the call. Clearing it first makes sure that the
    // origin checked below comes from this upload.
    forget_transcription_origins();
    const std::string id = expected_id();
    VendorPeer peer([&](ServerConnection& c, const ServerRequest&, int) {
        c.send(stream_head());
        // A comment, an id line, a stage split over two chunks, an unnamed event, the result.
        c.send(": keep-alive\nid: 3\nevent: stage\r\ndata: {\"kind\":\"asr\",");
        // The pause makes it likely that the client reads the first half of the JSON line by
        // itself and has to keep it until the rest arrives.
        std::this_thread::sleep_for(20ms);
        // Line ends are mixed on purpose, CRLF and LF, and the second data field has no space
        // after its colon. Both spellings are valid in an event stream.
        c.send("\"ms\":12}\r\n\r\nevent: stage\ndata:{\"kind\":\"polish\",\"ms\":-3}\n\n");
        // An event without a name is neither a stage nor a result, so just two stages are expected
        // below.
        c.send("data: {\"ignored\":true}\n\n");
        c.send("event: result\ndata: " + result_json(id) + "\n\n");
        c.send("event: error\ndata: {\"code\":\"late\"}\n\n");  // after the result: never read
    });
    CloudTranscriptionCall call = call_for(peer);
    // The blank language counts as not given. The first usable entry of the list, "de" after
    // trimming, fills both `language` and `languages` in the metadata.
    call.request.language = " ";
    call.request.languages = std::vector<std::string>{"", "  de  "};
    // This recipe id does not appear in the metadata expected below, although a different value is
    // sent on in a later test.
    call.request.recipe_id = "offline-small";
    call.request.style_note = "  brief  ";
    // Entries are trimmed and blank ones dropped, with the order kept: " Orvi ", "", "Daruza"
    // becomes ["Orvi","Daruza"].
    call.request.vocabulary = std::vector<std::string>{" Orvi ", "", "Daruza"};
    Outcome out = run(std::move(call));

    ASSERT_TRUE(out.result.ok()) << out.result.error().message;
    EXPECT_EQ(out.result->text, "hello world");
    EXPECT_EQ(out.result->slot.text(), "transcription");
    // The raw response is the event's data as received, including the server's own
    // raw_response_json member.
    EXPECT_EQ(out.result->raw_response_json, result_json(id));
    ASSERT_EQ(out.stages.size(), 2u);
    EXPECT_EQ(out.stages[0].label, "Transcribing");
    EXPECT_EQ(out.stages[0].ms, 12);
    // "asr" has a display label, while "polish" is shown under its own kind. The negative time is
    // passed on unchanged.
    EXPECT_EQ(out.stages[1].label, "polish");
    EXPECT_EQ(out.stages[1].ms, -3);
    // The origin is the peer's URL up to the path: scheme, host and port.
    EXPECT_EQ(verified_origin(), peer.url().substr(0, peer.url().find("/transcribe")));

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const ServerRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/transcribe");
    EXPECT_EQ(r.header("authorization"), "Bearer secret-token");
    EXPECT_EQ(r.header("x-orvi-app"), "typing");
    EXPECT_EQ(r.header("x-orvi-transcription-idempotency"), "1");
    // The length is announced up front and must match the body exactly.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    const std::vector<FormPart> parts = parse_form(r.header("content-type"), r.body);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].headers.at("content-disposition"), "form-data; name=\"metadata\"");
    // The whole text is compared, so key order, number format and left-out members are all fixed
    // here. A new metadata field has to be added at its alphabetical place.
    EXPECT_EQ(parts[0].body,
              "{\"app_id\":\"orvi-typing\",\"audio_seconds\":1.0,\"audio_seconds_raw\":1.25,\"language\":\"de\","
              "\"languages\":[\"de\"],\"progress\":true,\"request_group_id\":\"dictation.dict-1\",\"request_id\":\"" +
                  id +
                  "\",\"return_stages\":true,\"slot\":\"transcription\",\"style_note\":\"brief\","
                  "\"vocabulary\":[\"Orvi\",\"Daruza\"]}");
    EXPECT_EQ(parts[1].headers.at("content-disposition"), "form-data; name=\"audio\"; filename=\"dictation.ogg\"");
    EXPECT_EQ(parts[1].headers.at("content-type"), "audio/ogg");
    EXPECT_EQ(parts[1].body, ogg_);

    // Outside check: Python's email parser reads the same two parts from the body.
    std::string log;
    EXPECT_TRUE(python_reads_form(r.header("content-type"), r.body, &log)) << log;
}

TEST_F(CloudRequestTest, UnsupportedOggInAutoModeIsResentAsWavUnderTheSameRequestId) {
    const std::string id = expected_id();
    // The handler tells the attempts apart by their index: the Ogg upload is refused, the next one
    // accepted.
    VendorPeer peer([&](ServerConnection& c, const ServerRequest&, int index) {
        if (index == 0) {
            c.send(http_reply(415, "Unsupported", {"Content-Type: application/json"},
                              "{\"error\":{\"code\":\"unsupported_format\",\"message\":\"send wav\"}}"));
        } else {
            c.send(http_reply(200, "OK", {"Content-Type: application/json"}, result_json(id, "from wav")));
        }
    });
    CloudTranscriptionCall call = call_for(peer);
    auto prefer = call.prefer_wav;
    int checks = 0;
    // Returning nullopt permits the switch. The counter is captured by reference, which is valid
    // because run() returns only after the call has ended.
    call.wav_fallback_check = [&checks]() -> std::optional<std::string> { ++checks; return std::nullopt; };
    Outcome out = run(std::move(call));

    ASSERT_TRUE(out.result.ok()) << out.result.error().message;
    EXPECT_EQ(out.result->text, "from wav");
    // The switch is also recorded in the shared flag, where other holders of it can see it.
    EXPECT_TRUE(prefer->load());
    EXPECT_EQ(checks, 1);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto first = parse_form(requests[0].header("content-type"), requests[0].body);
    const auto second = parse_form(requests[1].header("content-type"), requests[1].body);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0].body, second[0].body);  // same metadata, request id included
    EXPECT_EQ(json::parse(second[0].body)->at("request_id"), id);
    EXPECT_EQ(second[1].headers.at("content-type"), "audio/wav");
    EXPECT_EQ(second[1].body.substr(0, 4), "RIFF");
    // A 44-byte WAV header and 16,000 samples of 2 bytes each, 32,044 bytes in all.
    EXPECT_EQ(second[1].body.size(), 44u + 2u * 16000u);
}

TEST_F(CloudRequestTest, TheFormViewsThePartsOwnBytesAndReadsTheSameInAnyPieces) {
    const audio::SharedBytes part = testing::shared_bytes(ogg_);
    const MultipartBody form = transcription_form("{\"a\":1}", false, share_bytes(part), "orvi-b");
    EXPECT_EQ(form.content_type, "multipart/form-data; boundary=orvi-b");
    // Equal addresses show that the form reads from the part's buffer and has no copy of it.
    EXPECT_EQ(form.source->audio().data(), reinterpret_cast<const char*>(part->data()));  // no copy
    // One reference is held here and one by the form.
    EXPECT_EQ(part.use_count(), 2);
    const std::string whole = form.source->joined();
    ASSERT_EQ(form.source->size_bytes(), whole.size());
    const auto parts = parse_form(form.content_type, whole);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].body, "{\"a\":1}");
    EXPECT_EQ(parts[1].body, ogg_);

    // curl reads in pieces of its own size and rewinds for a resend.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, whole.size() + 10}) {
        SCOPED_TRACE(piece);
        // The previous round left the source at its end, so without the rewind the next one would
        // read nothing.
        ASSERT_TRUE(form.source->rewind());
        std::string read;
        // The piece sizes cover single bytes, reads that end at odd places across the part
        // borders, and a buffer larger than the form, which can never be filled.
        std::vector<char> buffer(piece);
        for (;;) {
            auto got = form.source->read(buffer);
            ASSERT_TRUE(got.ok());
            // Zero bytes mark the end of the body. Any other read may be short, so only the
            // returned count is appended.
            if (*got == 0) break;
            read.append(buffer.data(), *got);
        }
        EXPECT_EQ(read, whole);
    }
}

TEST_F(CloudRequestTest, EveryAttemptSendsThePartsOwnBufferAndTheWavResendIsConvertedFromIt) {
    const std::string id = expected_id();
    std::vector<long> holders;  // references to the part's buffer while each upload is in flight
    audio::SharedBytes part = testing::shared_bytes(ogg_);
    // A weak pointer watches the buffer without adding to the count that the test measures.
    const std::weak_ptr<const std::vector<std::uint8_t>> watched = part;
    VendorPeer peer([&](ServerConnection& c, const ServerRequest&, int index) {
        // The server has the request but has not answered yet, so the client is still in the
        // middle of this attempt.
        holders.push_back(watched.use_count());
        if (index == 0) {
            c.send(http_reply(415, "Unsupported", {"Content-Type: application/json"},
                              "{\"error\":{\"code\":\"unsupported_format\"}}"));
        } else {
            c.send(http_reply(200, "OK", {"Content-Type: application/json"}, result_json(id, "from wav")));
        }
    });
    CloudTranscriptionCall call = call_for(peer);
    call.ogg_bytes = std::move(part);  // the call holds the only reference outside the body
    Outcome out = run(std::move(call));

    ASSERT_TRUE(out.result.ok()) << out.result.error().message;
    EXPECT_EQ(out.result->text, "from wav");
    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(holders[0], 2);  // the call and the Ogg upload's body: the bytes were not copied
    EXPECT_EQ(holders[1], 1);  // the WAV resend no longer holds the Ogg bytes
    // With the call finished nothing holds the buffer any more.
    EXPECT_EQ(watched.use_count(), 0);
    const auto requests = peer.requests();
    // The weak pointer has expired by now, so the upload is compared with the fixture's own
    // string.
    EXPECT_EQ(parse_form(requests.at(0).header("content-type"), requests.at(0).body).at(1).body, ogg_);
}

TEST_F(CloudRequestTest, WavSwitchIsRefusedByTheCheckAndNotTakenOutsideAutoMode) {
    // Here the code stands at the top level of the reply, while the resend test puts it under
    // `error`; the client reads both forms.
    auto reply_415 = [](ServerConnection& c, const ServerRequest&, int) {
        c.send(http_reply(415, "Unsupported", {"Content-Type: application/json"},
                          "{\"code\":\"unsupported_format\",\"message\":\"no ogg\"}"));
    };
    {
        VendorPeer peer(reply_415);
        CloudTranscriptionCall call = call_for(peer);
        // The returned text is the reason for the refusal. It becomes the message of the error and
        // replaces the server's "no ogg", and no second upload is made.
        call.wav_fallback_check = [] { return std::optional<std::string>("The chunk is pinned to Ogg."); };
        Outcome out = run(std::move(call));
        ASSERT_FALSE(out.result.ok());
        EXPECT_EQ(out.result.error().code, "internal");
        EXPECT_EQ(out.result.error().message, "The chunk is pinned to Ogg.");
        EXPECT_EQ(peer.requests().size(), 1u);
    }
    {
        VendorPeer peer(reply_415);
        CloudTranscriptionCall call = call_for(peer);
        // With the format fixed to Opus the 415 is final: the server's message is kept, the code
        // becomes "internal" and the shared flag stays false.
        call.mode = UploadFormatMode::Opus;
        auto prefer = call.prefer_wav;
        Outcome out = run(std::move(call));
        ASSERT_FALSE(out.result.ok());
        EXPECT_EQ(out.result.error().code, "internal");
        EXPECT_EQ(out.result.error().message, "no ogg");
        EXPECT_FALSE(prefer->load());
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

TEST_F(CloudRequestTest, StreamEndingsThatAreNotAResult) {
    struct Case {
        const char* name;
        std::string body;  // written after the stream head, then the connection closes
        std::string code;
        std::string message;
        bool retryable;
    };
    const std::string id = expected_id();
    // In the first case the data line is complete, but the blank line that would deliver the event
    // is missing, so the result does not count. A blank message is replaced by the default text,
    // and an error event without `retryable` counts as not retryable. The bytes FF and FE never
    // occur in UTF-8.
    const std::vector<Case> cases = {
        {"result data without its blank line", "event: result\ndata: " + result_json(id) + "\n", "internal",
         "The transcription stream ended before a result.", true},
        {"error event at top level", "event: error\ndata: {\"code\":\"rate_limited\",\"message\":\"  \",\"retryable\":true}\n\n",
         "rate_limited", "The transcription service returned an error.", true},
        {"error event under `error`", "event: error\ndata: {\"error\":{\"code\":\"request_in_progress\",\"message\":\"busy\"}}\n\n",
         "request_in_progress", "busy", false},
        {"result without the request id", "event: result\ndata: " + result_json("") + "\n\n", "result_uncertain",
         "The service did not confirm the operation identity.", false},
        {"result that is not JSON", "event: result\ndata: {oops\n\n", "internal", "Invalid transcription response.", false},
        {"line that is not UTF-8", "event: stage\ndata: \xff\xfe\n\n", "internal", "Invalid transcription stream encoding.", false},
        {"result missing a field", "event: result\ndata: {\"request_id\":\"" + id + "\",\"text\":\"x\"}\n\n", "internal",
         "The transcription response was invalid: missing field `recipe_id`", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a peer of its own, so its reply is the only thing the client can read.
        VendorPeer peer([&](ServerConnection& conn, const ServerRequest&, int) { conn.send(stream_head() + c.body); });
        Outcome out = run(call_for(peer));
        ASSERT_FALSE(out.result.ok());
        EXPECT_EQ(out.result.error().code, c.code);
        EXPECT_EQ(out.result.error().message, c.message);
        EXPECT_EQ(out.result.error().retryable, c.retryable);
    }
}

TEST_F(CloudRequestTest, WholeBodyRepliesAndTheirFailures) {
    // `ok` decides how code_or_text is read: as the transcribed text on success, as the error code
    // otherwise. On success the remaining fields are not compared.
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        std::string code_or_text;
        std::string message;
        bool retryable;
    };
    const std::string id = expected_id();
    // Without a known code the status decides: 503 gives provider_failed, 429 rate_limited, 402
    // no_credits. An explicit `retryable` in the body overrides the default, as in the 401 case.
    // C3 opens a two-byte UTF-8 sequence that 28 cannot continue. 4 MiB is 4,194,304 bytes, so the
    // last body is one byte too long, and its size is reported instead of the status 500.
    const std::vector<Case> cases = {
        {"2xx JSON without the idempotency header", http_reply(200, "OK", {}, result_json(id, "plain")), true, "plain",
         "", false},
        {"503 that is not JSON", http_reply(503, "Busy", {}, "<html>down</html>"), false, "provider_failed",
         "The transcription service returned an error.", true},
        {"400 no_speech with a blank message", http_reply(400, "Bad", {}, "{\"code\":\"no_speech\",\"message\":\"   \"}"),
         false, "no_speech", "The transcription service returned an error.", false},
        {"429 with an unknown code", http_reply(429, "Slow", {}, "{\"error\":{\"code\":\"weird\"}}"), false,
         "rate_limited", "The transcription service returned an error.", true},
        {"402 without a code is a lack of credits", http_reply(402, "Payment Required", {}, "{}"), false, "no_credits",
         "The transcription service returned an error.", false},
        {"401 that says it is retryable", http_reply(401, "No", {}, "{\"message\":\"expired\",\"retryable\":true}"),
         false, "unauthorized", "expired", true},
        {"302 is never followed", http_reply(302, "Found", {"Location: http://127.0.0.1:1/x"}, ""), false, "internal",
         "The transcription service returned an error.", false},
        {"body that is not UTF-8", http_reply(200, "OK", {}, "{\"text\":\"\xc3\x28\"}"), false, "internal",
         "Invalid transcription response encoding.", false},
        {"body over 4 MiB", http_reply(500, "Big", {}, std::string(4'194'305, 'x')), false, "internal",
         "The transcription response is too large.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorPeer peer([&](ServerConnection& conn, const ServerRequest&, int) { conn.send(c.reply); });
        Outcome out = run(call_for(peer));
        ASSERT_EQ(out.result.ok(), c.ok) << (out.result.ok() ? out.result->text : out.result.error().message);
        if (c.ok) {
            EXPECT_EQ(out.result->text, c.code_or_text);
            continue;
        }
        EXPECT_EQ(out.result.error().code, c.code_or_text);
        EXPECT_EQ(out.result.error().message, c.message);
        EXPECT_EQ(out.result.error().retryable, c.retryable);
        // Even the errors marked retryable were sent once: the mark is for the caller, and the
        // call itself does not repeat an upload that got an answer.
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

TEST_F(CloudRequestTest, RequestWithoutOperationIdentitySendsNoIdAndSkipsTheCheck) {
    VendorPeer peer([&](ServerConnection& conn, const ServerRequest&, int) {
        // The result carries no request id. With an operation id in the call, such a result would
        // be reported as result_uncertain.
        conn.send(stream_head(false) + "event: result\ndata: " + result_json("") + "\n\n");
    });
    CloudTranscriptionCall call = call_for(peer);
    // Without the operation id no request id can be formed, so the metadata must not contain one.
    call.request.operation_id.reset();
    call.request.recipe_id = "  ";
    Outcome out = run(std::move(call));
    ASSERT_TRUE(out.result.ok()) << out.result.error().message;
    const auto requests = peer.requests();
    const auto parts = parse_form(requests.at(0).header("content-type"), requests.at(0).body);
    const Json metadata = *json::parse(parts.at(0).body);
    EXPECT_FALSE(metadata.contains("request_id"));
    EXPECT_EQ(metadata.at("recipe_id"), "  ");  // sent as given
    // No language was set, so the member is left out and not sent as null or empty.
    EXPECT_FALSE(metadata.contains("language"));
}

TEST_F(CloudRequestTest, SlowStreamRunsIntoItsDeadlineAndCancellationEndsAWait) {
    // Declared before the peer, whose handler refers to it, so it is destroyed after the peer.
    http::testing::Gate release;
    VendorPeer peer([&](ServerConnection& conn, const ServerRequest&, int) {
        // One complete stage is sent and then the connection stays open and silent, so the client
        // can only leave through its deadline or a cancellation.
        conn.send(stream_head() + "event: stage\ndata: {\"kind\":\"asr\",\"ms\":1}\n\n");
        release.wait();
    });
    {
        CloudTranscriptionCall call = call_for(peer);
        call.stream_deadline_ms = 300ms;
        Outcome out = run(std::move(call));
        ASSERT_FALSE(out.result.ok());
        EXPECT_EQ(out.result.error().message, "The transcription did not finish in time.");
        EXPECT_TRUE(out.result.error().retryable);
        // The stage that arrived before the deadline was still reported.
        EXPECT_EQ(out.stages.size(), 1u);
    }
    {
        runtime::CancelSource cancel;
        CloudTranscriptionCall call = call_for(peer);
        call.cancel = cancel.token();
        // The first stage report triggers the cancellation, so it comes while the stream is being
        // read and needs no timing. The captured copy acts on the same source as the token, and
        // the lambda is mutable because it calls cancel() on that copy.
        call.stage_sink = [cancel](const StageReport&) mutable { cancel.cancel(); };
        // Started directly because run() would replace the cancelling sink.
        auto done = runtime_->block_on(request_transcription(std::move(call)));
        // Cancellation is an ordinary transcription error: the runtime's own result is still a
        // success and the inner one carries the code.
        ASSERT_TRUE(done.ok());
        ASSERT_FALSE(done->ok());
        EXPECT_EQ(done->error().code, "cancelled");
        EXPECT_EQ(done->error().message, "The transcription was cancelled.");
    }
    // Lets the handlers that still wait on the gate finish.
    release.open();
}

TEST_F(CloudRequestTest, LocalFailuresBeforeAnythingIsRead) {
    // The reply is only a stand-by. Both calls have to fail before they connect, and a request
    // that got through would show in the final check.
    VendorPeer peer([](ServerConnection& conn, const ServerRequest&, int) { conn.send(http_reply(500, "x", {}, "")); });
    {
        CloudTranscriptionCall call = call_for(peer);
        // A token of spaces is empty after trimming and counts as no session.
        call.request.access_token = "   ";
        Outcome out = run(std::move(call));
        ASSERT_FALSE(out.result.ok());
        EXPECT_EQ(out.result.error().code, "unauthorized");
        EXPECT_EQ(out.result.error().message, "No active account session is available.");
        EXPECT_FALSE(out.result.error().retryable);
    }
    {
        CloudTranscriptionCall call = call_for(peer);
        // In WAV mode the archive has to be decoded before the upload, so bytes that are no
        // archive fail on the client and no request is made.
        call.mode = UploadFormatMode::Wav;
        call.ogg_bytes = testing::shared_bytes("not an archive");
        Outcome out = run(std::move(call));
        ASSERT_FALSE(out.result.ok());
        EXPECT_EQ(out.result.error().code, "internal");
        EXPECT_FALSE(out.result.error().retryable);
    }
    EXPECT_TRUE(peer.requests().empty());
}

// The service answers the first upload on a kept-alive connection, reads the second and resets
// the connection without an answer. The upload that carries its request id is sent again (the
// service deduplicates by it); one without an id is not, and fails as sent.
TEST_F(CloudRequestTest, AnUploadCutByAResetIsSentAgainOnlyWithItsRequestId) {
    for (const bool with_id : {true, false}) {
        SCOPED_TRACE(with_id ? "with request id" : "without request id");
        // The handler runs on the server's threads, so the list of bodies is shared and needs the
        // lock.
        std::mutex mutex;
        std::vector<std::string> bodies;
        std::atomic<int> connections{0};
        // The handler reads several requests from one connection, which the reset of a reused
        // connection depends on.
        http::testing::LoopbackServer server([&](ServerConnection& conn) {
            const int connection = connections++;
            for (int n = 0; auto request = conn.read_request(); ++n) {
                {
                    std::lock_guard lock(mutex);
                    bodies.push_back(request->body);
                }
                // Only the second request on the first connection is cut. Its body has already
                // been recorded, so the count below includes it.
                if (connection == 0 && n == 1) {
                    conn.reset();
                    return;
                }
                const auto parts = parse_form(request->header("content-type"), request->body);
                const Json metadata = parts.empty() ? Json() : json::parse(parts[0].body).value_or(Json());
                // The id is taken from the upload and returned in the result, which satisfies the
                // client's identity check. For an upload without an id it is empty and the result
                // has none either.
                const std::string id = metadata.is_object() ? metadata.value("request_id", "") : "";
                const std::string body = result_json(id);
                // The explicit length tells the client where the reply ends, so the connection can
                // stay open for the next upload.
                conn.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Orvi-Transcription-Idempotency: 1\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            }
        });
        auto fresh = loopback_http();  // its own pool: the first upload opens the connection
        auto upload = [&] {
            CloudTranscriptionCall call = call_at(server.url("/transcribe"));
            call.client = fresh;
            // Dropping the operation id is the only difference between the two rounds.
            if (!with_id) call.request.operation_id.reset();
            return run(std::move(call));
        };
        Outcome first = upload();
        ASSERT_TRUE(first.result.ok()) << first.result.error().message;
        // Uses the connection left open by the first upload and therefore meets the reset.
        Outcome second = upload();
        std::lock_guard lock(mutex);
        if (with_id) {
            ASSERT_TRUE(second.result.ok()) << second.result.error().message;
            EXPECT_EQ(second.result->text, "hello world");
            // The first upload, the second one that was cut, and its resend on a new connection.
            // The last two must be byte for byte the same.
            ASSERT_EQ(bodies.size(), 3u);
            EXPECT_EQ(bodies[2], bodies[1]);
        } else {
            ASSERT_FALSE(second.result.ok());
            EXPECT_EQ(second.result.error().code, "service_unreachable");
            // The server had read the upload, so it must not be reported as unsent; a caller could
            // otherwise repeat work that may already have been done.
            EXPECT_FALSE(second.result.error().not_sent);
            EXPECT_EQ(bodies.size(), 2u);
        }
    }
}

TEST_F(CloudRequestTest, RefusedConnectionIsReportedAsUnreachableAndUnsent) {
    // Filled in by the listener. Opening and closing it yields a port number that was free a
    // moment ago, without fixing one in the test.
    std::uint16_t port = 0;
    const int fd = http::testing::loopback_listener(1, &port);
    ::close(fd);  // nothing listens there now
    CloudTranscriptionCall call;
    call.client = client_;
    call.endpoint_url = "http://127.0.0.1:" + std::to_string(port) + "/transcribe";
    call.ogg_bytes = testing::shared_bytes(ogg_);
    call.request.recording_id = "dict-1";
    call.request.access_token = "t";
    call.unsent_retry_delay_ms = 10ms;
    Outcome out = run(std::move(call));
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error().code, "service_unreachable");
    EXPECT_TRUE(out.result.error().message.starts_with("The transcription connection failed: "));
    EXPECT_TRUE(out.result.error().retryable);
    // Nothing could reach a server, which separates this failure from the reset above: the code is
    // the same, but here the upload is known to be unsent and the failure class names the connect
    // step.
    EXPECT_TRUE(out.result.error().not_sent);
    EXPECT_EQ(out.result.error().failure_class, NetworkFailureClass::Connect);
}

}  // namespace
}  // namespace orvi::transport
