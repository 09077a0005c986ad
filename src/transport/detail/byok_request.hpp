// The own-key route: one "openai-audio" multipart POST straight to the user's provider, its
// fields named by the frozen provider snapshot, answered by a JSON object whose `text` is the
// transcript. Also the cleaned copy of the provider's reply kept with the run.
//
// One call:  plan fields -> choose Ogg or WAV -> build and size-check -> send -> classify.
// A format refusal of an Ogg upload (with WAV allowed) marks "{endpoint}\n{model}" as
// rejecting Ogg for the life of the process and resends once as WAV. A connection that failed
// before sending is resent once after 400 ms unless the run forbids it.
// The user's key is sent as a sensitive header and redacted from every stored reply.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "runtime/cancel.hpp"
#include "runtime/task.hpp"
#include "transport/detail/transcribe_records.hpp"
#include "transport/detail/transcribe_request.hpp"

namespace orvi::transport {

// Which fields one upload uses, decided from the snapshot and the model.
struct ByokFieldPlan {
    std::optional<std::string> prompt_field;
    bool follows_instructions = false;
    std::optional<std::string> terms_field;
    std::optional<std::string> language_field;  // only when no languages field is in use
    std::optional<std::string> languages_field;
    std::string audio_field = "file";
};
ByokFieldPlan plan_byok_fields(const ByokSnapshot& snapshot);

// The text parts of one upload, in order, and what they carry.
struct ByokTextParts {
    std::vector<std::pair<std::string, std::string>> parts;  // (field name, value)
    std::optional<std::string> prompt;
    std::size_t terms_sent = 0;
    bool language_sent = false;
};
ByokTextParts byok_text_parts(const ByokSnapshot& snapshot, const ByokFieldPlan& plan,
                              const TranscribeRecordingRequest& request);

// The prompt for the plan (none when nothing is to be said).
std::optional<std::string> asr_prompt(const ByokFieldPlan& plan, const TranscribeRecordingRequest& request,
                                      const std::vector<std::string>& cleaned_terms);

// "--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{value}\r\n"
void write_multipart_text_part(std::string& body, std::string_view boundary, std::string_view name,
                               std::string_view value);

// The reply record kept as the run's raw response: the cleaned reply (secrets and the user's
// key redacted, long replies cut) and which instructions the upload could carry.
std::string build_byok_raw_response(const ByokSnapshot& snapshot, std::string_view reply_text,
                                    const TranscribeRecordingRequest& request, bool prompt_sent, bool instructions_sent,
                                    std::size_t terms_sent, std::string_view key);
void clean_provider_json(Json& value, std::string_view key);
bool is_sensitive_key(std::string_view key);

// Entered from `request_transcription` for a request with a resolved own-key route.
struct ByokTranscriptionCall {
    ByokSnapshot snapshot;
    std::optional<std::string> key;
    audio::SharedBytes ogg_bytes;  // shared with the caller, never copied
    std::uint64_t sample_count = 0;
    TranscribeRecordingRequest request;
    runtime::CancelToken cancel;
    std::chrono::milliseconds unsent_retry_delay_ms{400};
    // The run's stage trace: the marks "uploadSent" and "headersReceived"; may be empty.
    std::function<void(std::string_view mark, MonoTime at)> timing_mark;
    // Durations and stage marks of the call are read on this clock.
    const MonotonicClock* clock = &system_monotonic_clock();
};

runtime::Task<TranscribeResult<TranscribeResponse>> request_byok_transcription(ByokTranscriptionCall call);

// Process-wide: forgets which endpoints rejected Ogg (tests).
void forget_rejected_ogg_targets();

}  // namespace orvi::transport
