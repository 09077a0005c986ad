// Records in which the controller window hands recording and test options to the core with
// `register_hotkeys`: read from a JSON object (by key, other keys ignored) or from a list of
// the values in field order, with the reader errors of base/json_read.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"

namespace orvi::settings_state {

struct TranscriptionRuntimeSettings {
    bool mockTranscription = false;
    std::uint32_t mockDelayMs = 0;
    bool artificialError = false;
    bool keepTrimmedAudio = false;
};

struct RegisterHotkeysArgs {
    std::optional<std::string> showWindowAccelerator;
    // The recording options record, read by the recording module's own reader.
    std::optional<Json> recording;
    std::optional<TranscriptionRuntimeSettings> transcription;
    std::optional<bool> saveAudio;
};

Result<TranscriptionRuntimeSettings> read_transcription_runtime_settings(const Json& value);
Result<RegisterHotkeysArgs> read_register_hotkeys_args(const Json& value);

}  // namespace orvi::settings_state

namespace orvi {

template <>
struct JsonReader<settings_state::TranscriptionRuntimeSettings> {
    static Result<settings_state::TranscriptionRuntimeSettings> read(const Json& value) {
        return settings_state::read_transcription_runtime_settings(value);
    }
};

template <>
struct JsonReader<settings_state::RegisterHotkeysArgs> {
    static Result<settings_state::RegisterHotkeysArgs> read(const Json& value) {
        return settings_state::read_register_hotkeys_args(value);
    }
};

}  // namespace orvi
