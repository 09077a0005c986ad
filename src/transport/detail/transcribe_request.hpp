// The request of one transcription call and the own-key provider frozen into it. The JSON form
// (camelCase keys) is what a transcription job stores for a resume; the access token, the run id
// and the resume flag are never written into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "base/run_names.hpp"
#include "provider_presets/provider_presets.hpp"

namespace orvi::transport {

struct ByokSnapshot {
    std::uint32_t version = 1;
    std::string provider_id;
    std::string preset;
    std::string provider_name;
    std::string endpoint;
    std::string model;
    provider_presets::ProviderWire wire = provider_presets::ProviderWire::None;
    provider_presets::ProviderAuthKind auth_kind = provider_presets::ProviderAuthKind::Bearer;
    provider_presets::ProviderKeyPolicy key_policy = provider_presets::ProviderKeyPolicy::Required;
    provider_presets::AsrAudioRules fields;
    provider_presets::TransportLimits limits;
};

// The snapshot with the provider key read for it; filled by the driver, never stored.
struct ResolvedByokRoute {
    ByokSnapshot snapshot;
    std::optional<std::string> key;
};

struct TranscribeRecordingRequest {
    std::string recording_id;
    std::optional<std::string> run_id;
    bool resume = false;
    std::optional<std::string> access_token;
    SlotName slot = SlotName::parse("");
    std::optional<std::string> recipe_id;
    std::optional<std::string> language;
    std::optional<std::vector<std::string>> languages;
    std::optional<std::string> recipe_name;
    std::optional<std::vector<std::string>> vocabulary;
    std::optional<std::string> style_note;
    bool mock_transcription = false;
    std::uint32_t mock_delay_ms = 0;
    bool artificial_error = false;
    bool keep_trimmed_audio = false;
    std::optional<ByokSnapshot> byok_snapshot;
    // Set by the program, never read from or written to JSON.
    std::optional<std::string> operation_id;
    bool run_has_local_model = false;  // forbids the unsent retry: the run falls back locally
    std::optional<ResolvedByokRoute> byok_route;
};

// Succeeds for the slot "transcription" only; otherwise fails with "Transcription slot must be
// transcription, got \"{slot}\"." (quotes, backslashes and control characters escaped).
Status ensure_transcription_slot(const SlotName& slot);

// The frozen form: fixed key order, no spaces, no token, run or resume flag.
std::string write_frozen_request_json(const TranscribeRecordingRequest& request);
OrderedJson byok_snapshot_json(const ByokSnapshot& snapshot);

}  // namespace orvi::transport

namespace orvi {
template <>
struct JsonReader<transport::ByokSnapshot> {
    static Result<transport::ByokSnapshot> read(const Json& value);
};
template <>
struct JsonReader<transport::TranscribeRecordingRequest> {
    static Result<transport::TranscribeRecordingRequest> read(const Json& value);
};
}  // namespace orvi
