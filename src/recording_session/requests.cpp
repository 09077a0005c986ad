/*
 * Turns the JSON of a start or import command into the typed request the session works with. A
 * reader first fills a wire struct through read_record, and a failure there ends the read before
 * anything is copied. The fields are then moved over, and the nested recording configuration is
 * parsed by the audio code if one was sent. Absent optional fields mostly stay absent, so a later
 * step can tell a missing value from a chosen one.
 */
#include "recording_session/detail/requests.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/json_read.hpp"

namespace orvi::recording_session {

// The start request as the front end writes it (an object, or the fields in order as an array).
struct WireStartRequest {
    std::string slot;
    std::optional<std::string> recipeId;
    std::optional<std::string> language;
    std::optional<std::vector<std::string>> languages;
    std::optional<std::string> targetApp;
    std::optional<Json> recording;
    std::optional<std::uint64_t> triggeredAtMs;
    std::optional<bool> saveAudio;
};

// The order of the field calls is also the order of the array form, so putting a new field in the
// middle would shift the meaning of the array entries after it.
Result<StartRecordingRequest> read_start_request(const Json& value) {
    ORVI_TRY(WireStartRequest wire,
             read_record<WireStartRequest>(
                 value, "StartRecordingRequest", field("slot", &WireStartRequest::slot),
                 field("recipeId", &WireStartRequest::recipeId), field("language", &WireStartRequest::language),
                 field("languages", &WireStartRequest::languages), field("targetApp", &WireStartRequest::targetApp),
                 field("recording", &WireStartRequest::recording),
                 field("triggeredAtMs", &WireStartRequest::triggeredAtMs),
                 field("saveAudio", &WireStartRequest::saveAudio)));
    StartRecordingRequest out;
    out.recipe_id = std::move(wire.recipeId);
    out.language = std::move(wire.language);
    out.languages = std::move(wire.languages);
    out.target_app = std::move(wire.targetApp);
    // The configuration is held as raw Json until here. One that cannot be read fails the whole
    // request; an absent one leaves out.recording empty, and open_microphone then takes the
    // manager's own configuration.
    if (wire.recording) {
        ORVI_TRY(out.recording, audio::read_recording_config(*wire.recording));
    }
    if (wire.triggeredAtMs) {
        // The wire value is unsigned and the request's is signed, so it is capped before the cast:
        // 9223372036854775808 becomes 9223372036854775807 instead of a negative time.
        out.triggered_at_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(
            *wire.triggeredAtMs, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    }
    out.save_audio = wire.saveAudio;
    return out;
}

// The import request as the front end writes it (an object, or the fields in order as an array).
struct WireImportRequest {
    std::optional<std::string> previewId;
    std::optional<bool> confirmed;
    std::string path;
    SlotName slot;
    std::optional<std::string> recipeId;
    std::optional<std::string> language;
    std::optional<Json> recording;
    std::optional<bool> saveAudio;
};

Result<ImportAudioFileRequest> read_import_audio_file_request(const Json& value) {
    ORVI_TRY(WireImportRequest wire,
             read_record<WireImportRequest>(
                 value, "ImportAudioFileRequest", field("previewId", &WireImportRequest::previewId),
                 field("confirmed", &WireImportRequest::confirmed), field("path", &WireImportRequest::path),
                 field("slot", &WireImportRequest::slot), field("recipeId", &WireImportRequest::recipeId),
                 field("language", &WireImportRequest::language), field("recording", &WireImportRequest::recording),
                 field("saveAudio", &WireImportRequest::saveAudio)));
    ImportAudioFileRequest out;
    out.preview_id = std::move(wire.previewId);
    // A request that leaves this out counts as not confirmed.
    out.confirmed = wire.confirmed.value_or(false);
    out.path = std::move(wire.path);
    out.slot = std::move(wire.slot);
    out.recipe_id = std::move(wire.recipeId);
    out.language = std::move(wire.language);
    if (wire.recording) {
        ORVI_TRY(out.recording, audio::read_recording_config(*wire.recording));
    }
    out.save_audio = wire.saveAudio;
    return out;
}

}  // namespace orvi::recording_session
