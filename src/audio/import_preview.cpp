// The import preview store; see the header.
#include "audio/detail/import_preview.hpp"

#include "audio/detail/signals.hpp"

namespace orvi::audio {

ImportError import_preview_expired_error() {
    return new_import_error(kImportPreviewExpiredCode, kImportPreviewExpiredText);
}

// A preview is kept only while its id is the one pending for the label. One whose id has been
// replaced or removed there gets the expired error and stores nothing. An earlier preview under
// the label is overwritten, and the pending entry stays in place.
Result<void, ImportError> store_import_preview(ImportPreviewStore& store, const std::string& label,
                                               ImportPreview preview) {
    auto pending = store.pending.find(label);
    if (pending == store.pending.end() || pending->second != preview.id) return fail(import_preview_expired_error());
    store.previews.insert_or_assign(label, std::move(preview));
    return {};
}

// The two entries are checked separately and each is erased only if it carries this id. A late
// call for id A, made after B became pending, therefore leaves B's entry alone.
void remove_import_preview(ImportPreviewStore& store, std::string_view label, std::string_view id) {
    if (auto pending = store.pending.find(label); pending != store.pending.end() && pending->second == id) {
        store.pending.erase(pending);
    }
    if (auto stored = store.previews.find(label); stored != store.previews.end() && stored->second.id == id) {
        store.previews.erase(stored);
    }
}

// The preview is moved out before its entry is erased, so a second call for the same label finds
// nothing.
std::optional<ImportPreview> take_import_preview(ImportPreviewStore& store, std::string_view label) {
    auto stored = store.previews.find(label);
    if (stored == store.previews.end()) return std::nullopt;
    ImportPreview taken = std::move(stored->second);
    store.previews.erase(stored);
    return taken;
}

// Rounds down to whole milliseconds: 66,150 samples at 44,100 Hz give 1500. A rate of 0 answers 0
// instead of dividing by it.
std::uint64_t import_duration_ms(std::uint64_t samples, std::uint32_t sample_rate) {
    if (sample_rate == 0) return 0;
    // The sample count is bounded by the 2,400 s import limit, far from overflowing here.
    return samples * 1000 / sample_rate;
}

bool import_requires_confirmation(std::uint64_t samples, std::uint32_t sample_rate) {
    // The rate is widened first so the product is formed in 64 bits. A length exactly at the limit
    // already needs confirmation.
    return samples >= static_cast<std::uint64_t>(sample_rate) * kImportConfirmationSeconds;
}

// A missing section, a missing key or a value that is not a number leaves the factor at 1.0.
// Normalising comes last, so a number from the settings passes through the recording rules too.
double import_speed_factor(const Json& settings) {
    RecordingConfig options = default_recording_options();
    options.speedFactor = 1.0;
    if (settings.is_object()) {
        auto recording = settings.find("recording");
        if (recording != settings.end() && recording->is_object()) {
            auto factor = recording->find("speedFactor");
            if (factor != recording->end() && factor->is_number()) options.speedFactor = factor->get<double>();
        }
    }
    return normalize_recording_config(std::move(options)).speedFactor;
}

OrderedJson import_preview_reply(const ImportPreview& preview, double speed_factor) {
    const auto samples = static_cast<std::uint64_t>(preview.samples.size());
    OrderedJson reply = OrderedJson::object();
    reply["id"] = preview.id;
    reply["durationMs"] = import_duration_ms(samples, preview.sample_rate);
    reply["requiresConfirmation"] = import_requires_confirmation(samples, preview.sample_rate);
    reply["speedFactor"] = speed_factor;
    reply["byok"] = preview.byok;
    return reply;
}

}  // namespace orvi::audio
