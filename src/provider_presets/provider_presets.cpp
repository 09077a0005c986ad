// Reading the built-in provider presets document into the process-wide table, and the
// lookups over its entries. The table is built once (function-local static: concurrent first
// callers wait for the one load) and is immutable afterwards.
#include <re2/re2.h>
#include "provider_presets/detail/provider_presets.hpp"

#include <array>
#include <set>
#include <utility>

#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "diagnostics/diagnostics.hpp"

namespace orvi::provider_presets {
namespace {

constexpr std::string_view kEmbeddedText =
#include "provider_presets/presets_document.inc"
    ;

template <class E>
struct Spelling {
    E value;
    std::string_view name;
};

constexpr std::array<Spelling<ProviderWire>, 5> kWires{{
    {ProviderWire::OpenAiAudio, "openai-audio"},
    {ProviderWire::ChatAudio, "chat-audio"},
    {ProviderWire::Deepgram, "deepgram"},
    {ProviderWire::ElevenLabs, "elevenlabs"},
    {ProviderWire::None, "none"},
}};
constexpr std::array<Spelling<ProviderAuthKind>, 3> kAuthKinds{{
    {ProviderAuthKind::Bearer, "bearer"},
    {ProviderAuthKind::Token, "token"},
    {ProviderAuthKind::XiApiKey, "xi-api-key"},
}};
constexpr std::array<Spelling<ProviderKeyPolicy>, 3> kKeyPolicies{{
    {ProviderKeyPolicy::Required, "required"},
    {ProviderKeyPolicy::Optional, "optional"},
    {ProviderKeyPolicy::LoopbackOptional, "loopback-optional"},
}};
constexpr std::array<Spelling<VerificationStatus>, 2> kStatuses{{
    {VerificationStatus::Verified, "verified"},
    {VerificationStatus::Unverified, "unverified"},
}};

template <class E, std::size_t N>
std::string_view name_of(const std::array<Spelling<E>, N>& table, E value) {
    for (const auto& s : table)
        if (s.value == value) return s.name;
    return {};
}

// Exact spellings only; the error lists them the way the other readers do.
template <class E, std::size_t N>
Result<E> read_spelling(const Json& value, const std::array<Spelling<E>, N>& table) {
    if (!value.is_string()) return fail(json_detail::invalid_type(value, "a string"));
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& s : table)
        if (s.name == text) return s.value;
    std::string expected;
    for (const auto& s : table) {
        if (!expected.empty()) expected += ", ";
        expected += "`" + std::string(s.name) + "`";
    }
    return fail("unknown variant `" + text + "`, expected one of " + expected);
}

// A member that may be left out (taking `fallback`) but, when present, must have its type:
// null is refused.
template <class T>
Result<T> read_defaulted(const Json& object, const char* key, T fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    return read_json<T>(*it);
}

template <class T>
Result<T> in_context(Result<T> result, const std::string& where) {
    if (!result) return fail(where + ": " + std::move(result).error());
    return result;
}

Result<Json> read_reasoning_parameters(const Json& entry) {
    if (!entry.is_object()) return Json::object();
    auto it = entry.find("reasoningParameters");
    if (it == entry.end()) return Json::object();
    if (!it->is_object()) return fail(json_detail::invalid_type(*it, "a map"));
    for (const auto& level : it->items())
        if (!level.value().is_object()) return fail(json_detail::invalid_type(level.value(), "a map"));
    return *it;
}

Result<Endpoints> read_endpoints(const Json& v) {
    return read_record<Endpoints>(v, "Endpoints", field("chat", &Endpoints::chat),
                                  field("transcription", &Endpoints::transcription));
}

Result<AuthDecl> read_auth(const Json& v) {
    return read_record<AuthDecl>(v, "AuthDecl", field("kind", &AuthDecl::kind),
                                 field("keyPolicy", &AuthDecl::key_policy));
}

Result<Verification> read_verification(const Json& v) {
    return read_record<Verification>(v, "Verification", field("status", &Verification::status));
}

}  // namespace
}  // namespace orvi::provider_presets

namespace orvi {

namespace pp = provider_presets;

// The nested records reached through `read_record` need readers of their own.
template <>
struct JsonReader<pp::Endpoints> {
    static Result<pp::Endpoints> read(const Json& v) { return pp::read_endpoints(v); }
};
template <>
struct JsonReader<pp::AuthDecl> {
    static Result<pp::AuthDecl> read(const Json& v) { return pp::read_auth(v); }
};
template <>
struct JsonReader<pp::Verification> {
    static Result<pp::Verification> read(const Json& v) { return pp::read_verification(v); }
};

template <>
struct JsonReader<pp::TranscriptionDecl> {
    static Result<pp::TranscriptionDecl> read(const Json& v) {
        return read_record<pp::TranscriptionDecl>(v, "TranscriptionDecl", field("wire", &pp::TranscriptionDecl::wire),
                                                  field("audio", &pp::TranscriptionDecl::audio),
                                                  field("limits", &pp::TranscriptionDecl::limits));
    }
};

template <>
struct JsonReader<pp::FailureSignalGroup> {
    static Result<pp::FailureSignalGroup> read(const Json& v) {
        return read_record<pp::FailureSignalGroup>(v, "FailureSignalGroup",
                                                   field("codes", &pp::FailureSignalGroup::codes),
                                                   field("messages", &pp::FailureSignalGroup::messages));
    }
};

template <>
struct JsonReader<pp::FailureSignals> {
    static Result<pp::FailureSignals> read(const Json& v) {
        return read_record<pp::FailureSignals>(v, "FailureSignals", field("quota", &pp::FailureSignals::quota),
                                               field("model", &pp::FailureSignals::model),
                                               field("format", &pp::FailureSignals::format),
                                               field("key", &pp::FailureSignals::key));
    }
};

template <>
struct JsonReader<pp::PresetEntry> {
    static Result<pp::PresetEntry> read(const Json& v) {
        ORVI_TRY(auto entry,
                 read_record<pp::PresetEntry>(v, "PresetEntry", field("id", &pp::PresetEntry::id),
                                              field("name", &pp::PresetEntry::name),
                                              field("endpoints", &pp::PresetEntry::endpoints),
                                              field("auth", &pp::PresetEntry::auth),
                                              field("transcription", &pp::PresetEntry::transcription),
                                              field("verification", &pp::PresetEntry::verification)));
        ORVI_TRY(entry.chat, pp::read_defaulted<bool>(v, "chat", false));
        ORVI_TRY(entry.reasoning_levels,
                 pp::read_defaulted<std::vector<std::string>>(v, "reasoningLevels", {}));
        ORVI_TRY(entry.reasoning_parameters, pp::read_reasoning_parameters(v));
        return entry;
    }
};

Result<pp::ProviderWire> JsonReader<pp::ProviderWire>::read(const Json& value) {
    return pp::read_spelling(value, pp::kWires);
}
Result<pp::ProviderAuthKind> JsonReader<pp::ProviderAuthKind>::read(const Json& value) {
    return pp::read_spelling(value, pp::kAuthKinds);
}
Result<pp::ProviderKeyPolicy> JsonReader<pp::ProviderKeyPolicy>::read(const Json& value) {
    return pp::read_spelling(value, pp::kKeyPolicies);
}
Result<pp::VerificationStatus> JsonReader<pp::VerificationStatus>::read(const Json& value) {
    return pp::read_spelling(value, pp::kStatuses);
}

Result<pp::AsrModelRule> JsonReader<pp::AsrModelRule>::read(const Json& v) {
    return read_record<pp::AsrModelRule>(v, "AsrModelRule", field("match", &pp::AsrModelRule::match),
                                         field("followsInstructions", &pp::AsrModelRule::follows_instructions),
                                         field("prompt", &pp::AsrModelRule::prompt),
                                         field("termsField", &pp::AsrModelRule::terms_field),
                                         field("languagesField", &pp::AsrModelRule::languages_field));
}

Result<pp::AsrAudioRules> JsonReader<pp::AsrAudioRules>::read(const Json& v) {
    using R = pp::AsrAudioRules;
    ORVI_TRY(auto rules,
             read_record<R>(v, "AsrAudioRules", field("audioField", &R::audio_field),
                            field("modelField", &R::model_field), field("languageField", &R::language_field),
                            field("promptField", &R::prompt_field), field("termsField", &R::terms_field),
                            field("encodings", &R::encodings), field("languageSupport", &R::language_support),
                            field("promptSupport", &R::prompt_support), field("termsPattern", &R::terms_pattern)));
    ORVI_TRY(rules.model_rules, pp::read_defaulted<std::vector<pp::AsrModelRule>>(v, "modelRules", {}));
    return rules;
}

Result<pp::TransportLimits> JsonReader<pp::TransportLimits>::read(const Json& v) {
    using L = pp::TransportLimits;
    return read_record<L>(v, "TransportLimits", field("maxRequestBytes", &L::max_request_bytes),
                          field("maxResponseBytes", &L::max_response_bytes), field("timeoutMs", &L::timeout_ms));
}

}  // namespace orvi

namespace orvi::provider_presets {

std::string_view wire_name(ProviderWire wire) { return name_of(kWires, wire); }
std::string_view auth_kind_name(ProviderAuthKind kind) { return name_of(kAuthKinds, kind); }
std::string_view key_policy_name(ProviderKeyPolicy policy) { return name_of(kKeyPolicies, policy); }
std::string_view verification_name(VerificationStatus status) { return name_of(kStatuses, status); }

std::string_view refusal_name(TranscriptionRefusal reason) {
    switch (reason) {
        case TranscriptionRefusal::NoWire: return "no_wire";
        case TranscriptionRefusal::Unverified: return "unverified";
        case TranscriptionRefusal::Unsupported: return "unsupported";
    }
    return {};
}

std::string_view embedded_presets_text() { return kEmbeddedText; }

Result<PresetsFile> read_presets_document(std::string_view text) {
    ORVI_TRY(auto document, json::parse_strict(text));
    if (!document.is_object()) return fail(json_detail::invalid_type(document, "struct PresetsFile"));

    PresetsFile file;
    auto member = [&](const char* key) -> const Json* {
        auto it = document.find(key);
        return it == document.end() ? nullptr : &*it;
    };
    const Json* version = member("version");
    if (version == nullptr) return fail("missing field `version`");
    ORVI_TRY(file.version, in_context(read_json<std::uint32_t>(*version), "version"));

    const Json* presets = member("presets");
    if (presets == nullptr) return fail("missing field `presets`");
    if (!presets->is_array()) return fail("presets: " + json_detail::invalid_type(*presets, "a sequence"));
    std::set<std::string_view> ids;
    file.presets.reserve(presets->size());
    for (std::size_t i = 0; i < presets->size(); ++i) {
        ORVI_TRY(auto entry, in_context(read_json<PresetEntry>((*presets)[i]), "presets[" + std::to_string(i) + "]"));
        file.presets.push_back(std::move(entry));
    }
    for (const auto& entry : file.presets)
        if (!ids.insert(entry.id).second) return fail("presets: duplicate preset id `" + entry.id + "`");

    const Json* signals = member("failureSignals");
    if (signals == nullptr) return fail("missing field `failureSignals`");
    ORVI_TRY(file.failure_signals, in_context(read_json<FailureSignals>(*signals), "failureSignals"));
    return file;
}

const PresetsFile& provider_presets() {
    static const PresetsFile table = [] {
        auto file = read_presets_document(kEmbeddedText);
        if (!file) diagnostics::panic("embedded provider presets are not valid: " + file.error());
        return std::move(file).value();
    }();
    return table;
}

const PresetEntry* find_provider_preset(std::string_view id) {
    for (const auto& entry : provider_presets().presets)
        if (entry.id.size() == id.size() && entry.id == id) return &entry;
    return nullptr;
}

OrderedJson presets_front_end_copy() {
    static const OrderedJson copy = [] {
        ignore_result(provider_presets(),
                      "an invalid document ends the process here first");  // an invalid document ends the process here first
        auto document = OrderedJson::parse(kEmbeddedText);
        for (const char* key : {"$comment", "version", "updatedAt"}) document.erase(key);
        return document;
    }();
    return copy;
}

bool is_supported_transcription_wire(ProviderWire wire) { return wire == ProviderWire::OpenAiAudio; }

TranscriptionSupport transcription_support(const PresetEntry* preset) {
    TranscriptionSupport support;
    const TranscriptionDecl* decl =
        preset != nullptr && preset->transcription ? &*preset->transcription : nullptr;
    if (decl != nullptr) {
        support.wire = decl->wire;
        support.audio = decl->audio;
        support.limits = decl->limits;
    }
    if (decl == nullptr || decl->wire == ProviderWire::None || !decl->audio || !decl->limits)
        support.reason = TranscriptionRefusal::NoWire;
    else if (preset->verification.status != VerificationStatus::Verified)
        support.reason = TranscriptionRefusal::Unverified;
    else if (!is_supported_transcription_wire(decl->wire))
        support.reason = TranscriptionRefusal::Unsupported;
    support.supported = !support.reason.has_value();
    return support;
}

std::vector<std::string> preset_reasoning_levels(const PresetEntry* preset) {
    if (preset != nullptr && !preset->reasoning_levels.empty()) return preset->reasoning_levels;
    return {"low"};
}

Json preset_reasoning_parameters(const PresetEntry* preset, std::string_view level) {
    if (preset == nullptr || level == "low") return Json::object();
    auto it = preset->reasoning_parameters.find(std::string(level));
    if (it == preset->reasoning_parameters.end()) return Json::object();
    return *it;
}

const AsrModelRule* match_model_rule(const std::vector<AsrModelRule>& rules, std::string_view model) {
    for (const auto& rule : rules) {
        RE2::Options options;
        options.set_case_sensitive(false);
        options.set_log_errors(false);
        const RE2 pattern(rule.match, options);
        // A pattern that does not compile never matches.
        if (pattern.ok() && RE2::PartialMatch(re2::StringPiece(model.data(), model.size()), pattern)) return &rule;
    }
    return nullptr;
}

std::optional<HeaderField> own_key_auth_header(ProviderAuthKind kind, std::string_view key) {
    std::string trimmed = unicode::trim_white_space(key);
    if (trimmed.empty()) return std::nullopt;
    switch (kind) {
        case ProviderAuthKind::Token: return HeaderField{"authorization", "Token " + trimmed};
        case ProviderAuthKind::XiApiKey: return HeaderField{"xi-api-key", std::move(trimmed)};
        case ProviderAuthKind::Bearer: break;
    }
    return HeaderField{"authorization", "Bearer " + trimmed};
}

}  // namespace orvi::provider_presets
