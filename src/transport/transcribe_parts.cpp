/*
 * Uploads a recording's parts, at most three at a time, and joins their texts in part order into
 * one response. The coordinating task spawns a detached task for each part, which hands its
 * outcome back through a shared mailbox and so wakes the coordinator to start the next. Each part
 * becomes a chunk that is looked up in the database, uploaded if not found there and, when refused
 * as too long, halved and put through the same steps again. A shared flag stops parts not yet
 * begun once one has failed for good, while rate-limited parts can get a second try at the end.
 */
#include "transport/detail/transcribe_parts.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "audio/audio.hpp"
#include "base/error_codes.hpp"
#include "base/unicode.hpp"
#include "database/database.hpp"
#include "runtime/resume.hpp"
#include "runtime/timer.hpp"
#include "transport/detail/chunk_store.hpp"

namespace orvi::transport {

namespace {

// Shared by the whole process: a chunk upload that ends with its own WAV flag set turns it on, and
// it stays on until forget_prefer_wav_uploads.
std::atomic<bool> g_prefer_wav_uploads{false};

// One chunk: a part, or a half of a split chunk.
struct Chunk {
    // Identifies the chunk in the database and in its request: "2" is the third part, "2.1" its
    // second half, "2.1.0" the first half of that.
    std::string part_key;
    audio::SharedBytes bytes;
    std::uint64_t samples = 0;
    double raw_seconds = 0;
};

bool failed_with(const ChunkOutcome& outcome, std::string_view code) {
    return !outcome.ok() && outcome.error().code == code;
}

// Stored for good: responses, empty audio and "audio_too_long" (which is split again on reuse).
bool is_final_outcome(const ChunkOutcome& outcome) {
    return outcome.ok() || is_empty_audio_error(outcome.error().code) ||
           is_code(outcome.error().code, TranscribeErrorCode::AudioTooLong);
}

std::shared_ptr<std::atomic<bool>> chunk_prefer_wav(bool pinned_wav) {
    return std::make_shared<std::atomic<bool>>(pinned_wav);
}

runtime::Task<ChunkOutcome> transcribe_chunk(std::shared_ptr<PartsContext> context, Chunk chunk);

// The halves of a chunk the service refused as too long, each a chunk of its own.
runtime::Task<ChunkOutcome> split_chunk(std::shared_ptr<PartsContext> context, const Chunk& chunk,
                                        ChunkOutcome too_long) {
    auto decoded = audio_error_to_transcribe_error(
        audio::decode_opus_archive(bytes_span(chunk.bytes)));
    if (!decoded.ok()) co_return fail(std::move(decoded).error());
    const std::vector<float>& samples = *decoded;
    const auto split = audio::find_split_point(samples);
    // With no place to cut, the refusal itself is the answer and the halving ends here.
    if (!split) co_return too_long;

    std::vector<TranscribeResponse> collected;
    // With 1000 samples and a split at 400 the bounds are 0, 400 and 1000, and a chunk of 10 raw
    // seconds gives its halves 4 and 6. Halves are cut anew on each run while their results are
    // stored by key, so the split must fall at the same sample each time.
    const std::size_t bounds[3] = {0, static_cast<std::size_t>(*split), samples.size()};
    for (std::size_t half = 0; half < 2; ++half) {
        if (context->cancel.cancelled()) co_return fail(cancelled_error());
        const std::span<const float> piece(samples.data() + bounds[half], bounds[half + 1] - bounds[half]);
        auto encoded = audio::encode_opus_archive(piece);
        if (!encoded.ok()) co_return fail(internal_error(encoded.error()));
        Chunk next;
        next.part_key = fmt::format("{}.{}", chunk.part_key, half);
        next.bytes = encoded->bytes;
        next.samples = piece.size();
        next.raw_seconds = samples.empty() ? 0.0
                                           : chunk.raw_seconds * static_cast<double>(piece.size()) /
                                                 static_cast<double>(samples.size());
        ChunkOutcome outcome = co_await transcribe_chunk(context, std::move(next));
        if (outcome.ok()) {
            collected.push_back(std::move(outcome).value());
        } else if (!is_empty_audio_error(outcome.error().code)) {
            // If the first half fails, the second is never sent; if the second fails, the first
            // half's stored result is picked up on the next run.
            co_return outcome;
        }
    }
    if (collected.empty()) co_return fail(transcribe_error("no_speech", "No speech was detected."));
    co_return join_part_results(std::move(collected));
}

// The chunk and operation id are references, so the caller must keep both alive until this task
// ends, as transcribe_chunk does by awaiting it.
runtime::Task<ChunkOutcome> upload_chunk(std::shared_ptr<PartsContext> context, const Chunk& chunk,
                                         const std::string& operation_id) {
    CloudTranscriptionCall call;
    call.client = context->client;
    call.endpoint_url = context->endpoint_url;
    call.ogg_bytes = chunk.bytes;  // the part's own buffer, shared by every attempt
    call.sample_count = chunk.samples;
    call.raw_audio_seconds = chunk.raw_seconds;
    call.request = context->request;
    call.request.operation_id = operation_id + "." + chunk.part_key;
    call.tail_complete_at = context->audio->tail_complete_at;
    call.cancel = context->cancel;
    call.unsent_retry_delay_ms = context->unsent_retry_delay_ms;
    call.clock = context->clock;
    call.stage_sink = context->stage_sink;
    call.timing_mark = context->timing_mark;
    call.timing_value = context->timing_value;
    // This route uses the configured format as it is, with no pin and no effect on the
    // process-wide preference.
    if (context->request.byok_route) {
        call.mode = context->format;
        co_return co_await request_transcription(std::move(call));
    }

    const bool want_wav = context->format == UploadFormatMode::Wav ||
                          (context->format == UploadFormatMode::Auto && prefer_wav_uploads());
    auto pinned = pin_chunk_upload_format(*context->database, operation_id, chunk.part_key,
                                          want_wav ? UploadFormat::Wav : UploadFormat::Ogg);
    if (!pinned.ok()) co_return fail(internal_error(pinned.error()));
    const bool pinned_wav = *pinned == UploadFormat::Wav;
    // Shared with the request, which may change it; the local handle is kept because call is moved
    // away before the flag is read again.
    auto prefer_wav = chunk_prefer_wav(pinned_wav);
    call.prefer_wav = prefer_wav;
    call.wav_fallback_check = chunk_wav_fallback_check(context->database, operation_id, chunk.part_key);
    // Auto stays Auto and learns of the pin only through the flag. A fixed format gives way to the
    // pin: Opus configured with a WAV pin uploads WAV.
    call.mode = context->format == UploadFormatMode::Auto ? UploadFormatMode::Auto
                : pinned_wav                              ? UploadFormatMode::Wav
                                                          : UploadFormatMode::Opus;
    ChunkOutcome outcome = co_await request_transcription(std::move(call));
    if (prefer_wav->load()) g_prefer_wav_uploads.store(true);
    co_return outcome;
}

// Looks for a stored outcome before uploading, so a repeated run resumes where the last one
// stopped. A stored "audio_too_long" skips the upload and leads straight to the split.
runtime::Task<ChunkOutcome> transcribe_chunk(std::shared_ptr<PartsContext> context, Chunk chunk) {
    if (context->cancel.cancelled()) co_return fail(cancelled_error());
    if (!context->request.operation_id) co_return fail(internal_error("Missing operation identity."));
    const std::string operation_id = *context->request.operation_id;

    auto stored = load_chunk_result(*context->database, operation_id, chunk.part_key);
    if (!stored.ok()) co_return fail(internal_error(stored.error()));
    ChunkOutcome outcome = fail(TranscribeError{});
    if (stored->has_value()) {
        outcome = std::move(**stored);
    } else {
        outcome = co_await upload_chunk(context, chunk, operation_id);
        // Other failures, such as a rate limit, are not stored, because a stored outcome would be
        // returned on every later try without an upload.
        if (is_final_outcome(outcome)) {
            if (auto kept = store_chunk_result(*context->database, operation_id, chunk.part_key, outcome); !kept.ok()) {
                co_return fail(internal_error(kept.error()));
            }
        }
    }
    if (!failed_with(outcome, "audio_too_long") || context->request.byok_route) co_return outcome;
    co_return co_await split_chunk(context, chunk, std::move(outcome));
}

// Checks cancellation and the failure flag before any work, so a part that starts late uploads
// nothing. The coordinator calls this again for a rate-limited part, which then publishes its
// stage a second time.
runtime::Task<ChunkOutcome> transcribe_part(std::shared_ptr<PartsContext> context, std::size_t index) {
    if (context->cancel.cancelled()) co_return fail(cancelled_error());
    if (context->previous_part_failed.load()) co_return fail(transcribe_error("cancelled", "A previous part failed."));
    const PreparedAudio& audio = *context->audio;
    const std::size_t count = audio.parts.size();
    if (context->publish_stage) {
        TranscribeStage stage;
        stage.name = count == 1 ? std::string("Transcribing") : fmt::format("Part {}/{}", index + 1, count);
        stage.kind = "asr";
        stage.model = "client-wait";
        stage.provider = "client";
        context->publish_stage(stage);
    }
    const audio::OpusArchivePart& part = audio.parts[index];
    Chunk chunk;
    chunk.part_key = std::to_string(index);
    chunk.bytes = part.bytes;
    chunk.samples = part.samples;
    // Shares out the raw duration by sample count: 480000 of 960000 samples in a 90000 ms
    // recording count as 45 seconds. The zero check guards the division.
    chunk.raw_seconds = audio.samples == 0 ? 0.0
                                           : static_cast<double>(part.samples) *
                                                 (static_cast<double>(audio.raw_duration_ms) / 1000.0) /
                                                 static_cast<double>(audio.samples);
    ChunkOutcome outcome = co_await transcribe_chunk(context, std::move(chunk));
    // A silent part does not spoil the others, and a rate limit must leave the flag alone because
    // the flag would block the second try.
    if (!outcome.ok() && !is_empty_audio_error(outcome.error().code) &&
        !is_code(outcome.error().code, TranscribeErrorCode::RateLimited)) {
        context->previous_part_failed.store(true);
    }
    co_return outcome;
}

// Finished parts, handed from their tasks to the coordinating task.
struct PartMailbox {
    std::mutex mutex;
    std::deque<std::pair<std::size_t, ChunkOutcome>> finished;
    runtime::detail::Resume waiter;

    // Queues the outcome and takes the waiter under one lock, then wakes it after unlocking, since
    // the woken task locks the same mutex to drain the queue.
    void deliver(std::size_t index, ChunkOutcome outcome) {
        runtime::detail::Resume wake;
        {
            std::lock_guard lock(mutex);
            finished.emplace_back(index, std::move(outcome));
            wake = std::move(waiter);
        }
        if (wake) wake();
    }
    // Covers parts that finished before the coordinator began to wait: it resumes at once, as no
    // further delivery may come to wake it.
    void arm(runtime::detail::Resume resume) {
        std::unique_lock lock(mutex);
        if (!finished.empty()) {
            lock.unlock();
            resume();
            return;
        }
        waiter = std::move(resume);
    }
};

// Runs detached, so it shares ownership of the context and mailbox. It delivers after an exception
// too; otherwise the coordinator's done count would never reach the total.
runtime::Task<void> run_part_into(std::shared_ptr<PartsContext> context, std::size_t index,
                                  std::shared_ptr<PartMailbox> mailbox) {
    ChunkOutcome outcome = fail(internal_error("The part upload ended unexpectedly."));
    std::exception_ptr escaped;
    try {
        outcome = co_await transcribe_part(context, index);
    } catch (...) {
        escaped = std::current_exception();  // the coordinator must hear of every part
    }
    if (escaped) outcome = fail(internal_error(runtime::exception_text(escaped)));
    mailbox->deliver(index, std::move(outcome));
}

constexpr std::size_t kPartsInFlight = 3;

}  // namespace

bool is_empty_audio_error(std::string_view code) {
    return is_code(code, TranscribeErrorCode::NoSpeech) || is_code(code, TranscribeErrorCode::AudioTooShort);
}

bool prefer_wav_uploads() { return g_prefer_wav_uploads.load(); }
void forget_prefer_wav_uploads() { g_prefer_wav_uploads.store(false); }

// Needs at least one response, as it reads the first. A single response passes through untouched;
// several have their texts trimmed and blank ones skipped, so "Hello. ", " " and "Bye" become
// "Hello. Bye".
TranscribeResponse join_part_results(std::vector<TranscribeResponse> responses) {
    if (responses.size() == 1) return std::move(responses.front());
    TranscribeResponse joined;
    joined.recipe_id = responses.front().recipe_id;
    joined.slot = responses.front().slot;
    for (auto& response : responses) {
        const std::string text = unicode::trim_white_space(response.text);
        if (!text.empty()) {
            if (!joined.text.empty()) joined.text += ' ';
            joined.text += text;
        }
        joined.credits_used += response.credits_used;
        joined.total_ms += response.total_ms;
        if (!joined.raw_response_json) joined.raw_response_json = std::move(response.raw_response_json);
        for (auto& stage : response.stages) joined.stages.push_back(std::move(stage));
    }
    return joined;
}

runtime::Task<TranscribeResult<TranscribeResponse>> transcribe_parts(std::shared_ptr<PartsContext> context) {
    const std::size_t count = context->audio->parts.size();
    std::vector<std::optional<ChunkOutcome>> outcomes(count);
    auto executor = co_await boost::asio::this_coro::executor;
    auto mailbox = std::make_shared<PartMailbox>();
    std::size_t started = 0;
    std::size_t done = 0;
    while (done < count) {
        // With five parts, 0, 1 and 2 start together, and part 3 follows once the first of them is
        // delivered.
        while (started < count && started - done < kPartsInFlight) {
            boost::asio::co_spawn(executor, run_part_into(context, started, mailbox), boost::asio::detached);
            ++started;
        }
        auto wait = [mailbox](runtime::detail::Resume resume) { mailbox->arm(std::move(resume)); };
        co_await runtime::detail::suspend(std::move(wait));
        std::deque<std::pair<std::size_t, ChunkOutcome>> finished;
        {
            std::lock_guard lock(mailbox->mutex);
            finished.swap(mailbox->finished);
        }
        for (auto& [index, outcome] : finished) {
            outcomes[index] = std::move(outcome);
            ++done;
        }
    }

    // Rate-limited parts once more, alone, in index order, each not before the service's
    // Retry-After; a part asked to wait longer than a dictation waits keeps its failure.
    for (std::size_t index = 0; index < count; ++index) {
        if (context->previous_part_failed.load()) break;
        if (!failed_with(*outcomes[index], "rate_limited")) continue;
        const auto asked = outcomes[index]->error().retry_after_ms;
        if (asked && *asked > kRetryAfterLimitMs) continue;
        if (asked && asked->count() > 0) {
            if (co_await runtime::sleep_for(*asked, context->cancel) == runtime::SleepEnd::Cancelled) {
                co_return fail(cancelled_error());
            }
        }
        // Stored results are consulted again, so a part that had been split reuses its finished
        // halves and uploads only the rest.
        outcomes[index] = co_await transcribe_part(context, index);
    }

    std::optional<TranscribeError> retained;
    std::vector<TranscribeResponse> responses;
    for (auto& outcome : outcomes) {
        if (outcome->ok()) {
            responses.push_back(std::move(*outcome).value());
            continue;
        }
        TranscribeError& error = outcome->error();
        // Among several parts a silent one is skipped, while a sole part keeps its own error.
        if (is_empty_audio_error(error.code) && count >= 2) continue;
        // The first real failure in index order wins. A cancellation gives way to any later error,
        // since it may only echo another part's failure.
        if (!retained || is_code(retained->code, TranscribeErrorCode::Cancelled)) retained = std::move(error);
    }
    if (retained) co_return fail(std::move(*retained));
    if (responses.empty()) co_return fail(transcribe_error("no_speech", "No speech was detected in the recording."));
    co_return join_part_results(std::move(responses));
}

}  // namespace orvi::transport
