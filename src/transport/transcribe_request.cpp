/*
 * Reads a transcription request and its provider snapshot from JSON and writes them back as JSON.
 * The readers map camelCase members onto struct fields through read_record and hand back its error
 * when a member does not fit. Writing goes the other way by hand: write_frozen_request_json builds
 * the request object and calls byok_snapshot_json for the nested snapshot. Readers and writers
 * share no table of names, so a renamed member has to change on both sides.
 * ensure_transcription_slot is a separate check on the slot name.
 */
#include "transport/detail/transcribe_request.hpp"

#include <fmt/format.h>

#include "transport/detail/transcribe_records.hpp"

namespace orvi {

using transport::ByokSnapshot;
using transport::TranscribeRecordingRequest;

// The member names here match the top-level keys that byok_snapshot_json writes, which is what
// lets a stored snapshot be read back. The nested "fields" and "limits" objects are read as values
// of their own member types.
Result<ByokSnapshot> JsonReader<ByokSnapshot>::read(const Json& value) {
    return read_record<ByokSnapshot>(
        value, "struct ByokSnapshot", field("version", &ByokSnapshot::version),
        field("providerId", &ByokSnapshot::provider_id), field("preset", &ByokSnapshot::preset),
        field("providerName", &ByokSnapshot::provider_name), field("endpoint", &ByokSnapshot::endpoint),
        field("model", &ByokSnapshot::model), field("wire", &ByokSnapshot::wire),
        field("authKind", &ByokSnapshot::auth_kind), field("keyPolicy", &ByokSnapshot::key_policy),
        field("fields", &ByokSnapshot::fields), field("limits", &ByokSnapshot::limits));
}

namespace {
// A bool member that reads as false when absent.
struct LooseRequest {
    std::optional<bool> resume;
    std::optional<bool> artificial_error;
    std::optional<bool> keep_trimmed_audio;
};
}  // namespace

// Reads the same JSON value twice, first for the members that go straight into the request, then
// for three flags that go through LooseRequest. Each pass names only its own members, so both
// depend on read_record accepting an object that holds others too.
Result<TranscribeRecordingRequest> JsonReader<TranscribeRecordingRequest>::read(const Json& value) {
    using R = TranscribeRecordingRequest;
    auto request = read_record<R>(value, "struct TranscribeRecordingRequest", field("recordingId", &R::recording_id),
                                  field("runId", &R::run_id), field("accessToken", &R::access_token),
                                  field("slot", &R::slot), field("recipeId", &R::recipe_id),
                                  field("language", &R::language), field("languages", &R::languages),
                                  field("recipeName", &R::recipe_name), field("vocabulary", &R::vocabulary),
                                  field("styleNote", &R::style_note),
                                  field("mockTranscription", &R::mock_transcription),
                                  field("mockDelayMs", &R::mock_delay_ms), field("byokSnapshot", &R::byok_snapshot));
    // Has to come before the flags are copied, because the request is dereferenced there and holds
    // a value only on success.
    if (!request.ok()) return request;
    // Uses the request's own struct name, so an error about a flag reads as an error about the
    // request and not about the helper struct.
    auto flags = read_record<LooseRequest>(value, "struct TranscribeRecordingRequest",
                                           field("resume", &LooseRequest::resume),
                                           field("artificialError", &LooseRequest::artificial_error),
                                           field("keepTrimmedAudio", &LooseRequest::keep_trimmed_audio));
    if (!flags.ok()) return fail(flags.error());
    // The optional keeps "absent" apart from "false" up to this point; here both become false. A
    // request without "resume" therefore starts as a new run rather than failing to parse.
    request->resume = flags->resume.value_or(false);
    request->artificial_error = flags->artificial_error.value_or(false);
    request->keep_trimmed_audio = flags->keep_trimmed_audio.value_or(false);
    return request;
}

}  // namespace orvi

namespace orvi::transport {

namespace {
// An absent list becomes null while a present but empty one becomes [], so the two stay
// distinguishable in the written text.
OrderedJson list_or_null(const std::optional<std::vector<std::string>>& list) {
    return list ? OrderedJson(*list) : OrderedJson();
}
// Keeps three states: true, false and, for an unset flag, null.
OrderedJson bool_or_null(const std::optional<bool>& flag) { return flag ? OrderedJson(*flag) : OrderedJson(); }
}  // namespace

// Succeeds for the transcription slot alone. Any other name is quoted with JSON-style escapes in
// the error, so a slot of a"b is reported as "a\"b" and a line break inside the name cannot split
// the message.
Status ensure_transcription_slot(const SlotName& slot) {
    if (slot == Slot::Transcription) return {};
    // Holds the opening quote only; the closing one is added with the final full stop in the error
    // text.
    std::string quoted = "\"";
    for (const char c : slot.text()) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            quoted += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
            quoted += c;
        }
    }
    return fail("Transcription slot must be transcription, got " + quoted + "\".");
}

// Writes enums by name and unset optional values as null, so each key is present whatever the
// snapshot holds. The result is a tree of its own that the caller can embed in a larger object.
OrderedJson byok_snapshot_json(const ByokSnapshot& snapshot) {
    using namespace provider_presets;
    const AsrAudioRules& f = snapshot.fields;
    OrderedJson fields = OrderedJson::object();
    fields["audioField"] = text_or_null(f.audio_field);
    fields["modelField"] = f.model_field;
    fields["languageField"] = text_or_null(f.language_field);
    fields["promptField"] = text_or_null(f.prompt_field);
    fields["termsField"] = text_or_null(f.terms_field);
    fields["encodings"] = f.encodings;
    fields["languageSupport"] = verification_name(f.language_support);
    fields["promptSupport"] = verification_name(f.prompt_support);
    // Starts as an explicit array, so a snapshot without model rules yields [] and not null.
    OrderedJson rules = OrderedJson::array();
    for (const AsrModelRule& rule : f.model_rules) {
        OrderedJson r = OrderedJson::object();
        r["match"] = rule.match;
        // A null here means that the rule says nothing on the point, which differs from a rule
        // that says false.
        r["followsInstructions"] = bool_or_null(rule.follows_instructions);
        r["prompt"] = bool_or_null(rule.prompt);
        r["termsField"] = text_or_null(rule.terms_field);
        r["languagesField"] = text_or_null(rule.languages_field);
        rules.push_back(std::move(r));
    }
    fields["modelRules"] = std::move(rules);
    fields["termsPattern"] = text_or_null(f.terms_pattern);
    OrderedJson limits = OrderedJson::object();
    limits["maxRequestBytes"] = snapshot.limits.max_request_bytes;
    limits["maxResponseBytes"] = snapshot.limits.max_response_bytes;
    limits["timeoutMs"] = snapshot.limits.timeout_ms;

    OrderedJson out = OrderedJson::object();
    out["version"] = snapshot.version;
    out["providerId"] = snapshot.provider_id;
    out["preset"] = snapshot.preset;
    out["providerName"] = snapshot.provider_name;
    out["endpoint"] = snapshot.endpoint;
    out["model"] = snapshot.model;
    out["wire"] = wire_name(snapshot.wire);
    out["authKind"] = auth_kind_name(snapshot.auth_kind);
    out["keyPolicy"] = key_policy_name(snapshot.key_policy);
    out["fields"] = std::move(fields);
    out["limits"] = std::move(limits);
    return out;
}

// Leaves out the run id, the access token and the resume flag, so the text describes what to
// transcribe and not the particular attempt or its credentials. A reader of this text must get
// those three from elsewhere.
std::string write_frozen_request_json(const TranscribeRecordingRequest& request) {
    OrderedJson out = OrderedJson::object();
    out["recordingId"] = request.recording_id;
    out["slot"] = request.slot;
    out["recipeId"] = text_or_null(request.recipe_id);
    out["language"] = text_or_null(request.language);
    out["languages"] = list_or_null(request.languages);
    out["recipeName"] = text_or_null(request.recipe_name);
    out["vocabulary"] = list_or_null(request.vocabulary);
    out["styleNote"] = text_or_null(request.style_note);
    out["mockTranscription"] = request.mock_transcription;
    out["mockDelayMs"] = request.mock_delay_ms;
    out["artificialError"] = request.artificial_error;
    out["keepTrimmedAudio"] = request.keep_trimmed_audio;
    // Unlike the optional members above, a missing snapshot leaves the key out altogether instead
    // of writing null.
    if (request.byok_snapshot) out["byokSnapshot"] = byok_snapshot_json(*request.byok_snapshot);
    return json::compact(out);
}

}  // namespace orvi::transport
