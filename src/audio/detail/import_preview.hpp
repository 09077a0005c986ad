// Import previews: a decoded audio file kept for the window that asked for it, until the user
// confirms the import, closes the dialog or lets it lie.
//
//   request: pending (its id in `pending`, decoding) → stored (in `previews`)
//            → taken by the import run | discarded | replaced by the window's next request
//            | expired after 900 s
//
// Invariants: both maps are keyed by the window label and sit behind one lock (the caller's);
// a window has at most one stored preview, and a preview is stored only while its id is the
// window's pending id, so a late decode of an older request can never replace a newer one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/detail/decode.hpp"
#include "audio/detail/recording_config.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace orvi::audio {

inline constexpr std::chrono::seconds kImportPreviewLifetime{900};
// Audio this long or longer asks the user to confirm the import.
inline constexpr std::uint64_t kImportConfirmationSeconds = 300;
inline constexpr const char* kImportPreviewExpiredCode = "import_preview_expired";
inline constexpr const char* kImportPreviewExpiredText = "Select the file again to review this import.";

struct ImportPreview {
    std::vector<float> samples;  // mono
    std::uint32_t sample_rate = 0;
    std::string id;    // a recording id
    std::string path;  // as the window gave it
    MonoTime created{};
    std::uint64_t account_epoch = 0;
    bool byok = false;
};

struct ImportPreviewStore {
    // Window label -> id of the window's newest preview request.
    std::map<std::string, std::string, std::less<>> pending;
    std::map<std::string, ImportPreview, std::less<>> previews;
};

// "import_preview_expired": also the answer for a poisoned store or offers lock.
ImportError import_preview_expired_error();

// Stores the preview when its id is the window's pending id (replacing the window's earlier
// preview); otherwise drops it and answers "import_preview_expired". The pending id stays.
Result<void, ImportError> store_import_preview(ImportPreviewStore& store, const std::string& label,
                                               ImportPreview preview);
// Removes the window's pending id and its stored preview, each only when it carries `id`.
void remove_import_preview(ImportPreviewStore& store, std::string_view label, std::string_view id);
// Hands the window's stored preview over, removing it.
std::optional<ImportPreview> take_import_preview(ImportPreviewStore& store, std::string_view label);

// samples × 1000 / rate, truncated (0 for a rate of 0).
std::uint64_t import_duration_ms(std::uint64_t samples, std::uint32_t sample_rate);
bool import_requires_confirmation(std::uint64_t samples, std::uint32_t sample_rate);

// The tempo an import would use: "/recording/speedFactor" of the settings when it is a number,
// else 1.0, normalised like the recording options (snapped to the allowed factors).
double import_speed_factor(const Json& settings);

// {"id", "durationMs", "requiresConfirmation", "speedFactor", "byok"}, in this order.
OrderedJson import_preview_reply(const ImportPreview& preview, double speed_factor);

}  // namespace orvi::audio
