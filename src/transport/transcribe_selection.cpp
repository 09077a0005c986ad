/*
 * Works out the language, style note and speech provider for a transcription from the request and
 * the settings JSON. Settings are read tolerantly: a missing or wrongly typed member counts as
 * unset and does not raise an error by itself. For the provider,
 * resolve_byok_transcription_provider first asks whether the settings use this source at all, then
 * select_byok_provider checks the chosen entry step by step and condenses it into a snapshot. A
 * failed selection is an error for a new transcription, but only a logged warning for other
 * purposes.
 */
#include "transport/detail/transcribe_selection.hpp"

#include "base/unicode.hpp"
#include "diagnostics/diagnostics.hpp"
#include "provider_presets/provider_presets.hpp"

namespace orvi::transport {

using namespace orvi::unicode;
using provider_presets::ProviderKeyPolicy;

// Returns the fallback when the pointer leads nowhere or to something other than a string. An
// empty string that is present is returned as it is, so callers that need text must test for empty
// themselves.
std::string json_str_member_or(const Json& document, std::string_view json_pointer, std::string_view fallback) {
    const Json* found = json::pointer(document, json_pointer);
    return found != nullptr && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

// A concrete language in the request wins; "auto" or no language defers to the settings. With
// "auto" in the request and "de" in the settings the result is "de", and with neither set it is
// "auto".
std::string resolve_dictation_language(const std::optional<std::string>& language, const Json& settings) {
    const std::string fallback = json_str_member_or(settings, "/models/language", "auto");
    if (!language || *language == "auto") return fallback;
    return *language;
}

// A language that is not a string, such as null or a number, is treated as absent and so falls
// back to the settings.
std::string resolve_dictation_language(const Json& request, const Json& settings) {
    const Json* language = json::pointer(request, "/language");
    return resolve_dictation_language(
        language && language->is_string() ? std::optional<std::string>(language->get<std::string>()) : std::nullopt,
        settings);
}

// Collects codes in the order they appear in the text, after lowering its case. When none is found
// the list stays empty and the first code keeps its default.
LanguageSelection parse_language_list(std::string_view language) {
    // Kept in a named local so that the text stays alive for as long as the pieces are being read
    // from it.
    const std::string lower = to_lower(language);
    LanguagePieces pieces(lower);
    LanguageSelection selection;
    while (auto code = next_language_code(pieces)) selection.codes.push_back(std::move(*code));
    if (!selection.codes.empty()) selection.first = selection.codes.front();
    return selection;
}

namespace {
// Turns both "\r\n" and a lone "\r" into "\n", so "a\r\nb\rc" becomes "a\nb\nc". The output is
// never longer than the input, which makes one reservation enough.
std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skips the "\n" of a pair, which would otherwise produce a second line break.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Every refused character is ASCII, so a byte scan cannot hit the inside of a longer sequence.
bool is_refused_control(unsigned char c) { return (c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F; }
}  // namespace

// Has three outcomes: a cleaned note, a refusal, or neither when the text is blank. Line ends are
// unified first, because a carriage return is not among the refused characters and would otherwise
// pass into the note. Tabs and newlines inside the note are kept.
StyleNoteOutcome validate_style_note(std::string_view text) {
    std::string note = trim_white_space(normalise_line_ends(text));
    StyleNoteOutcome outcome;
    if (note.empty()) return outcome;
    // Counts Unicode scalars and not bytes, so "é" as a single code point counts as one although
    // it takes two bytes. Taken after trimming, so surrounding white space does not use up the
    // limit.
    const std::size_t length = scalar_count(note);
    for (const char c : note) {
        // Checked before the length, so a note that is both too long and holds a control character
        // is refused for the character. The refusal carries the length either way.
        if (is_refused_control(static_cast<unsigned char>(c))) {
            outcome.refusal = StyleNoteRefusal{"style_note_control_characters", length};
            return outcome;
        }
    }
    // A note of exactly the maximum length is accepted.
    if (length > kStyleNoteMaxChars) {
        outcome.refusal = StyleNoteRefusal{"style_note_too_long", length};
        return outcome;
    }
    outcome.note = std::move(note);
    return outcome;
}

// True only for settings of version 8 or later whose source is "byok". In older settings the
// member is ignored even if it is present.
bool uses_byok_model_source(const Json& settings) {
    if (!settings.is_object()) return false;
    const auto version = settings.find("version");
    // Admits unsigned integers only, so a version of -1 or 8.5 is turned away before the
    // conversion to uint64 could change its value.
    if (version == settings.end() || json::number_kind(*version) != json::NumberKind::Unsigned) return false;
    if (version->get<std::uint64_t>() < 8) return false;
    const auto source = settings.find("modelSource");
    return source != settings.end() && source->is_string() && source->get<std::string>() == "byok";
}

// Returns the first entry whose id matches exactly, skipping malformed entries. The pointer leads
// into the settings document, so it is valid only while that document lives and is not changed.
const Json* find_settings_provider(const Json& settings, std::string_view provider_id) {
    if (!settings.is_object()) return nullptr;
    const auto providers = settings.find("providers");
    if (providers == settings.end() || !providers->is_array()) return nullptr;
    for (const Json& entry : *providers) {
        if (!entry.is_object()) continue;
        const auto id = entry.find("id");
        if (id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == provider_id) return &entry;
    }
    return nullptr;
}

// Gives every gap in the selection the same code; the message alone tells which step failed.
TranscribeError byok_incomplete_error(std::string message) {
    return TranscribeError::of("byok_incomplete", std::move(message), false);
}

// The Invalid case keeps the general text set before the switch; the other cases replace it with
// the specific rule that was broken.
TranscribeError endpoint_invalid_error(http::EndpointRefusal refusal) {
    const char* message = "The provider endpoint is not a valid URL.";
    switch (refusal) {
        case http::EndpointRefusal::Invalid: break;
        case http::EndpointRefusal::Scheme: message = "The provider endpoint must use HTTPS or a local loopback address."; break;
        case http::EndpointRefusal::Credentials: message = "The provider endpoint must not carry credentials."; break;
        case http::EndpointRefusal::Query: message = "The provider endpoint must not carry a query."; break;
        case http::EndpointRefusal::Fragment: message = "The provider endpoint must not carry a fragment."; break;
    }
    return TranscribeError::of("byok_endpoint_invalid", message, false);
}

namespace {

// Folds a missing member, a non-string and a blank string into one empty result, so callers need a
// single test.
std::string trimmed_member(const Json& entry, const char* key) {
    if (!entry.is_object()) return {};
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? trim_white_space(it->get_ref<const std::string&>()) : std::string();
}

// Removes all trailing slashes, not just one: "host/v1//" becomes "host/v1", and a text of slashes
// alone becomes empty.
std::string trim_trailing_slash(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Checks run from the user's choice to the provider's entry, its preset and finally the endpoint,
// and the first failure decides the message. The snapshot is filled only after all of them pass,
// so a partly filled one is never returned.
TranscribeResult<ByokSnapshot> select_byok_provider(const Json& settings) {
    const std::string provider = trim_white_space(json_str_member_or(settings, "/byokSlots/transcription/provider", ""));
    if (provider.empty()) return fail(byok_incomplete_error("No provider is selected for transcription."));
    const std::string model = trim_white_space(json_str_member_or(settings, "/byokSlots/transcription/model", ""));
    if (model.empty()) return fail(byok_incomplete_error("No model is selected for transcription."));

    const Json* entry = find_settings_provider(settings, provider);
    if (entry == nullptr) return fail(byok_incomplete_error("The selected provider is not configured."));
    // Only an explicit false disables the entry; a missing or non-boolean "enabled" leaves it
    // usable.
    if (const auto enabled = entry->find("enabled"); enabled != entry->end() && enabled->is_boolean() && !enabled->get<bool>()) {
        return fail(byok_incomplete_error("The selected provider is disabled."));
    }
    const std::string preset_id = trimmed_member(*entry, "preset");
    if (preset_id.empty()) return fail(byok_incomplete_error("The selected provider has no preset."));
    const auto base_member = entry->find("baseUrl");
    std::string base = base_member != entry->end() && base_member->is_string() ? base_member->get<std::string>() : std::string();

    const provider_presets::PresetEntry* preset = provider_presets::find_provider_preset(preset_id);
    const provider_presets::TranscriptionSupport support = provider_presets::transcription_support(preset);
    // Must precede every use of the preset and of the support details below, since those are
    // dereferenced without further checks. A negative answer has to come with a reason, which is
    // dereferenced here.
    if (!support.supported) {
        switch (*support.reason) {
            case provider_presets::TranscriptionRefusal::NoWire:
                return fail(byok_incomplete_error("This provider has no verified audio transcription endpoint."));
            case provider_presets::TranscriptionRefusal::Unverified:
                return fail(byok_incomplete_error("This provider's audio path is researched but not verified."));
            case provider_presets::TranscriptionRefusal::Unsupported:
                return fail(byok_incomplete_error("This app version cannot send this provider's audio wire."));
        }
    }

    const std::optional<std::string> path = preset->endpoints ? preset->endpoints->transcription : std::nullopt;
    // Trimming before the join avoids a doubled slash: "host/v1/" with "/audio" or with "audio"
    // gives "host/v1/audio" both times.
    base = trim_trailing_slash(std::move(base));
    if (!path || is_blank(*path) || base.empty()) {
        return fail(byok_incomplete_error("The selected provider has no transcription endpoint."));
    }
    const std::string endpoint = path->starts_with('/') ? base + *path : base + "/" + *path;
    // Parses the joined text, so the endpoint stored in the snapshot is exactly the one that was
    // checked. The parsed form also supplies the loopback flag for the key policy.
    const auto parsed = http::parse_provider_endpoint(endpoint);
    if (!parsed.ok()) return fail(endpoint_invalid_error(parsed.error()));

    ByokSnapshot snapshot;
    snapshot.version = 1;
    snapshot.provider_id = provider;
    const std::string entry_name = trimmed_member(*entry, "name");
    snapshot.provider_name = provider_display_name(entry_name.empty() ? std::nullopt : std::optional(entry_name), preset_id);
    snapshot.preset = preset_id;
    snapshot.model = model;
    snapshot.endpoint = endpoint;
    snapshot.wire = support.wire;
    snapshot.fields = *support.audio;
    snapshot.limits = *support.limits;
    snapshot.auth_kind = preset->auth.kind;
    snapshot.key_policy = preset->auth.key_policy;
    // Settles the conditional policy now that the host is known: a key is optional for a loopback
    // endpoint and required for any other. The snapshot therefore never carries LoopbackOptional.
    if (snapshot.key_policy == ProviderKeyPolicy::LoopbackOptional) {
        snapshot.key_policy = parsed->loopback ? ProviderKeyPolicy::Optional : ProviderKeyPolicy::Required;
    }
    return snapshot;
}

}  // namespace

// An empty optional is a success that means no such provider applies, so callers must tell it
// apart from an error. It is returned when the settings use another source, and also when
// selection fails for a purpose other than a new transcription.
TranscribeResult<std::optional<ByokSnapshot>> resolve_byok_transcription_provider(const Json& settings, SelectionFor purpose) {
    if (!uses_byok_model_source(settings)) return std::optional<ByokSnapshot>();
    auto selected = select_byok_provider(settings);
    if (selected.ok()) return std::optional<ByokSnapshot>(std::move(selected).value());
    if (purpose == SelectionFor::NewTranscription) return fail(std::move(selected).error());
    diagnostics::CommandFields fields;
    // The failure is not returned on this path, so its message goes into the log event as the only
    // trace of why the provider was passed over.
    fields.name = "byok_selection:" + selected.error().message;
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Warn, "audio.byok",
                           "byok resume falls back to the stored order", fields);
    return std::optional<ByokSnapshot>();
}

// Mock and practice runs ignore the setting. For the others only a boolean true switches it on; a
// missing member or a string such as "true" does not.
bool lab_force_local_first(const Json& settings, const RunOrigin& origin, bool mock_transcription) {
    if (mock_transcription || origin == Origin::Practice) return false;
    const Json* forced = json::pointer(settings, "/lab/forceLocalFirst");
    return forced != nullptr && forced->is_boolean() && forced->get<bool>();
}

}  // namespace orvi::transport
