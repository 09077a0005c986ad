// Readers of the window settings records; see the header.
#include "settings_state/detail/window_records.hpp"

#include <string>

namespace orvi::settings_state {

Result<TranscriptionRuntimeSettings> read_transcription_runtime_settings(const Json& value) {
    using R = TranscriptionRuntimeSettings;
    return read_record<R>(value, "TranscriptionRuntimeSettings", field("mockTranscription", &R::mockTranscription),
                          field("mockDelayMs", &R::mockDelayMs), field("artificialError", &R::artificialError),
                          field("keepTrimmedAudio", &R::keepTrimmedAudio));
}

Result<RegisterHotkeysArgs> read_register_hotkeys_args(const Json& value) {
    using R = RegisterHotkeysArgs;
    constexpr std::size_t kFields = 4;
    // Optional fields may be missing from the object form, but the list form has all four.
    if (value.is_array() && value.size() != kFields)
        return fail("invalid length " + std::to_string(value.size()) + ", expected struct RegisterHotkeysArgs with " +
                    std::to_string(kFields) + " elements");
    return read_record<R>(value, "RegisterHotkeysArgs", field("showWindowAccelerator", &R::showWindowAccelerator),
                          field("recording", &R::recording), field("transcription", &R::transcription),
                          field("saveAudio", &R::saveAudio));
}

}  // namespace orvi::settings_state
