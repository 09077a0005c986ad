// Provider presets: the built-in description of every own-key provider, read from the JSON
// document compiled into the program (provider_presets.json), and the lookups over it.
//
// State: one process-wide table, not loaded -> loaded. The first call of `provider_presets`
// (or any lookup) reads the document once under a one-time guard; the table never changes
// afterwards, so entries can be handed out as references valid for the life of the process.
// An invalid built-in document ends the process ("embedded provider presets are not valid").
//
// The record readers (`JsonReader<AsrAudioRules>`, `JsonReader<TransportLimits>`, the enum
// readers) are public: the frozen own-key provider snapshot is read with the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"

namespace orvi::provider_presets {

enum class ProviderWire { OpenAiAudio, ChatAudio, Deepgram, ElevenLabs, None };
enum class ProviderAuthKind { Bearer, Token, XiApiKey };
enum class ProviderKeyPolicy { Required, Optional, LoopbackOptional };
// `verification.status`, `languageSupport` and `promptSupport`.
enum class VerificationStatus { Verified, Unverified };

// The document's spellings ("openai-audio", "xi-api-key", "loopback-optional", "verified" ...).
std::string_view wire_name(ProviderWire wire);
std::string_view auth_kind_name(ProviderAuthKind kind);
std::string_view key_policy_name(ProviderKeyPolicy policy);
std::string_view verification_name(VerificationStatus status);

struct Endpoints {
    std::optional<std::string> chat;
    std::optional<std::string> transcription;
};

struct AuthDecl {
    ProviderAuthKind kind = ProviderAuthKind::Bearer;
    ProviderKeyPolicy key_policy = ProviderKeyPolicy::Required;
};

struct AsrModelRule {
    std::string match;  // ECMAScript pattern, searched anywhere in the model id, ignoring case
    std::optional<bool> follows_instructions;
    std::optional<bool> prompt;
    std::optional<std::string> terms_field;
    std::optional<std::string> languages_field;
};

struct AsrAudioRules {
    std::optional<std::string> audio_field;
    std::string model_field;
    std::optional<std::string> language_field;
    std::optional<std::string> prompt_field;
    std::optional<std::string> terms_field;
    std::vector<std::string> encodings;
    VerificationStatus language_support = VerificationStatus::Unverified;
    VerificationStatus prompt_support = VerificationStatus::Unverified;
    std::vector<AsrModelRule> model_rules;
    std::optional<std::string> terms_pattern;
};

struct TransportLimits {
    std::uint64_t max_request_bytes = 0;
    std::uint64_t max_response_bytes = 0;
    std::uint64_t timeout_ms = 0;
};

struct TranscriptionDecl {
    ProviderWire wire = ProviderWire::None;
    std::optional<AsrAudioRules> audio;
    std::optional<TransportLimits> limits;
};

struct Verification {
    VerificationStatus status = VerificationStatus::Unverified;
};

struct PresetEntry {
    std::string id;
    std::string name;
    bool chat = false;
    std::optional<Endpoints> endpoints;
    AuthDecl auth;
    std::optional<TranscriptionDecl> transcription;
    std::vector<std::string> reasoning_levels;
    Json reasoning_parameters = Json::object();  // level -> object of chat-request members
    Verification verification;
};

struct FailureSignalGroup {
    std::vector<std::string> codes;
    std::vector<std::vector<std::string>> messages;  // word groups: every part must occur
};

struct FailureSignals {
    FailureSignalGroup quota;
    FailureSignalGroup model;
    FailureSignalGroup format;
    FailureSignalGroup key;
};

struct PresetsFile {
    std::uint32_t version = 0;
    std::vector<PresetEntry> presets;  // document order; ids are unique
    FailureSignals failure_signals;
};

// The built-in document's text, exactly as compiled in.
std::string_view embedded_presets_text();

// Reads a presets document strictly: duplicate members anywhere refused, unknown members
// skipped, required members present, enumerations spelled exactly, ids unique.
Result<PresetsFile> read_presets_document(std::string_view text);

// The process-wide table, loaded on the first call.
const PresetsFile& provider_presets();

// The entry whose id has exactly these bytes (no trimming, no case folding), or nullptr.
const PresetEntry* find_provider_preset(std::string_view id);

// The document as the front end holds it: `presets` and `failureSignals` in document order,
// without the top-level `$comment`, `version` and `updatedAt`.
OrderedJson presets_front_end_copy();

// Own-key transcription support of a preset (nullptr: unknown preset). The conditions are
// checked in this order: a wire other than "none" with audio rules and limits ("no_wire"),
// verification ("unverified"), a wire the own-key sender implements ("unsupported").
enum class TranscriptionRefusal { NoWire, Unverified, Unsupported };
std::string_view refusal_name(TranscriptionRefusal reason);

struct TranscriptionSupport {
    bool supported = false;
    std::optional<TranscriptionRefusal> reason;  // set exactly when not supported
    ProviderWire wire = ProviderWire::None;
    std::optional<AsrAudioRules> audio;
    std::optional<TransportLimits> limits;
};

// The wires the own-key transcription sender implements.
bool is_supported_transcription_wire(ProviderWire wire);
TranscriptionSupport transcription_support(const PresetEntry* preset);

// Reasoning levels offered for text actions: the preset's non-empty list, else ["low"].
std::vector<std::string> preset_reasoning_levels(const PresetEntry* preset);
// Chat-request members for a level: none for "low" and for levels without parameters.
Json preset_reasoning_parameters(const PresetEntry* preset, std::string_view level);

// The first rule whose pattern occurs in the model id (ignoring case); a pattern that does
// not compile never matches.
const AsrModelRule* match_model_rule(const std::vector<AsrModelRule>& rules, std::string_view model);

// The key header of an own-key request: none for an absent or blank key; otherwise
// "authorization" with "Bearer "/"Token " and the trimmed key, or "xi-api-key" with the
// trimmed key alone. Header names are lower case.
struct HeaderField {
    std::string name;
    std::string value;
};
std::optional<HeaderField> own_key_auth_header(ProviderAuthKind kind, std::string_view key);

}  // namespace orvi::provider_presets

namespace orvi {

template <>
struct JsonReader<provider_presets::ProviderWire> {
    static Result<provider_presets::ProviderWire> read(const Json& value);
};
template <>
struct JsonReader<provider_presets::ProviderAuthKind> {
    static Result<provider_presets::ProviderAuthKind> read(const Json& value);
};
template <>
struct JsonReader<provider_presets::ProviderKeyPolicy> {
    static Result<provider_presets::ProviderKeyPolicy> read(const Json& value);
};
template <>
struct JsonReader<provider_presets::VerificationStatus> {
    static Result<provider_presets::VerificationStatus> read(const Json& value);
};
template <>
struct JsonReader<provider_presets::AsrModelRule> {
    static Result<provider_presets::AsrModelRule> read(const Json& value);
};
template <>
struct JsonReader<provider_presets::AsrAudioRules> {
    static Result<provider_presets::AsrAudioRules> read(const Json& value);
};
template <>
struct JsonReader<provider_presets::TransportLimits> {
    static Result<provider_presets::TransportLimits> read(const Json& value);
};

}  // namespace orvi
