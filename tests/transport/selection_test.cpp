// What a transcription takes from the settings: language and language list, the style note,
// the own-key provider snapshot with its refusals, and the local-first lab switch.
#include "transport/detail/transcribe_selection.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace orvi::transport {
namespace {

Json parse(const std::string& text) {
    // A fixture that does not parse marks the test failed; returning an empty value then avoids
    // dereferencing a failed result.
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? *parsed : Json();
}

TEST(TranscribeSelection, DictationLanguage) {
    struct Case {
        const char* name;
        const char* request;
        const char* settings;
        const char* language;
    };
    const Case cases[] = {
        {"request code kept as written", R"({"language":" De "})", R"({"models":{"language":"fr"}})", " De "},
        {"request auto takes the settings", R"({"language":"auto"})", R"({"models":{"language":"fr"}})", "fr"},
        {"no request language takes the settings", R"({})", R"({"models":{"language":"en,de"}})", "en,de"},
        {"nothing anywhere", R"({})", R"({})", "auto"},
        {"capital Auto is a code", R"({"language":"Auto"})", R"({"models":{"language":"fr"}})", "Auto"},
        {"mistyped settings", R"({"language":"auto"})", R"({"models":{"language":7}})", "auto"},
        {"mistyped request", R"({"language":["de"]})", R"({"models":{"language":"it"}})", "it"},
    };
    // The request's language wins unless it is missing, not a string or exactly auto; then a
    // string in the settings applies, and auto is the last resort. The winning text is returned
    // untouched, so blanks, capitals and commas stay, as in " De " and "en,de".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_dictation_language(parse(c.request), parse(c.settings)), c.language);
    }
}

TEST(TranscribeSelection, LanguageLists) {
    struct Case {
        const char* text;
        std::vector<std::string> codes;
    };
    // Here auto is dropped whatever its case, so AUTO goes too, unlike in next_language_code.
    // Lower-casing reaches beyond ASCII, as É shows, and repeated codes are kept.
    const Case cases[] = {
        {" DE, en ,, auto ,Fr", {"de", "en", "fr"}},
        {"auto", {}},
        {"AUTO, ", {}},
        {"", {}},
        {"de,de", {"de", "de"}},
        {"ÉS", {"és"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const LanguageSelection selection = parse_language_list(c.text);
        EXPECT_EQ(selection.codes, c.codes);
        // The member first mirrors the front of codes and is empty when no code is left; it never
        // falls back to auto in these cases.
        EXPECT_EQ(selection.first, c.codes.empty() ? std::nullopt : std::optional(c.codes.front()));
    }
}

TEST(TranscribeSelection, StyleNotes) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> note;
        std::optional<std::string> refusal;
        std::size_t length = 0;
    };
    const std::string long_note(500, 'a');
    // The order of the steps shows in the results. Line ends become plain newlines before control
    // characters are looked for, so a carriage return is not refused. The control check comes
    // before the length check, so 601 characters ending in \x01 report the control character. The
    // limit of 500 counts characters, not bytes: 501 umlauts take 1002 bytes in UTF-8 and report
    // 501.
    const Case cases[] = {
        {"line ends and outer blanks", "  erste\r\nzweite\rdritte \n", "erste\nzweite\ndritte", std::nullopt},
        {"tab kept", "a\tb", "a\tb", std::nullopt},
        {"only white space", " \r\n\t ", std::nullopt, std::nullopt},
        {"bell", "Ton\aan", std::nullopt, "style_note_control_characters", 6},
        {"delete", "x\x7f", std::nullopt, "style_note_control_characters", 2},
        {"500 characters", long_note, long_note, std::nullopt},
        {"501 characters", long_note + "b", std::nullopt, "style_note_too_long", 501},
        {"umlauts count once", [] { std::string s; for (int i = 0; i < 501; ++i) s += "ä"; return s; }(), std::nullopt,
         "style_note_too_long", 501},
        {"control before length", std::string(600, 'a') + "\x01", std::nullopt, "style_note_control_characters", 601},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StyleNoteOutcome outcome = validate_style_note(c.text);
        EXPECT_EQ(outcome.note, c.note);
        // This stops the test before a missing refusal could be dereferenced. The length is
        // compared for refusals only, so accepted rows can leave it at 0.
        ASSERT_EQ(outcome.refusal.has_value(), c.refusal.has_value());
        if (c.refusal) {
            EXPECT_EQ(outcome.refusal->code, *c.refusal);
            EXPECT_EQ(outcome.refusal->length_chars, c.length);
        }
    }
}

// Own-key settings with one provider entry; `entry` members replace the defaults.
Json byok_settings(const std::string& entry_members, const std::string& slot = R"("provider":"mine","model":"whisper-1")") {
    // Entry members are appended after the defaults, so an override such as "preset":"openai"
    // makes that name occur twice in one object; the tests rely on the parser keeping the last
    // one. The entry named other comes first, so finding mine takes a search by id. The slot text
    // replaces the whole slot, so a caller that passes its own must also name the model unless the
    // missing model is the point.
    return parse(R"({"version":9,"modelSource":"byok","byokSlots":{"transcription":{)" + slot +
                 R"(}},"providers":[{"id":"other","preset":"openai"},{"id":"mine","preset":"custom","baseUrl":"https://asr.example.com/v1/")" +
                 (entry_members.empty() ? "" : "," + entry_members) + "}]}");
}

TEST(TranscribeSelection, OwnKeySnapshot) {
    auto resolved = resolve_byok_transcription_provider(byok_settings(R"("name":"  Mein Server ")"), SelectionFor::NewTranscription);
    ASSERT_TRUE(resolved.ok()) << resolved.error().message;
    ASSERT_TRUE(resolved->has_value());
    // The first star opens the result, the second the optional. The reference points into
    // resolved, which must stay alive while s is used.
    const ByokSnapshot& s = **resolved;
    EXPECT_EQ(s.version, 1u);
    EXPECT_EQ(s.provider_id, "mine");
    EXPECT_EQ(s.provider_name, "Mein Server");
    EXPECT_EQ(s.preset, "custom");
    EXPECT_EQ(s.model, "whisper-1");
    // The base URL in the settings ends in a slash, and the join must not double it.
    EXPECT_EQ(s.endpoint, "https://asr.example.com/v1/audio/transcriptions");
    EXPECT_EQ(s.wire, provider_presets::ProviderWire::OpenAiAudio);
    // The field name, size limit and authentication kind are compared with the preset table
    // instead of literals, so the test follows a change to the preset.
    const auto* preset = provider_presets::find_provider_preset("custom");
    ASSERT_NE(preset, nullptr);
    EXPECT_EQ(s.fields.model_field, preset->transcription->audio->model_field);
    EXPECT_EQ(s.limits.max_request_bytes, preset->transcription->limits->max_request_bytes);
    EXPECT_EQ(s.auth_kind, preset->auth.kind);
    // "loopback-optional" on a remote HTTPS host needs a key.
    EXPECT_EQ(s.key_policy, provider_presets::ProviderKeyPolicy::Required);

    struct Case {
        const char* name;
        std::string entry;
        std::string provider_name;
        std::string endpoint;
        provider_presets::ProviderKeyPolicy policy;
    };
    using provider_presets::ProviderKeyPolicy;
    const Case cases[] = {
        {"loopback http without a key", R"("baseUrl":"http://127.0.0.1:8080")", "Custom", "http://127.0.0.1:8080/audio/transcriptions",
         ProviderKeyPolicy::Optional},
        {"several trailing slashes", R"("baseUrl":"http://localhost//","name":"  ")", "Custom", "http://localhost/audio/transcriptions",
         ProviderKeyPolicy::Optional},
        {"text enabled is not disabled", R"("enabled":"false")", "Custom", "https://asr.example.com/v1/audio/transcriptions",
         ProviderKeyPolicy::Required},
        {"enabled true", R"("enabled":true,"preset":"  openai ")", "OpenAI", "https://asr.example.com/v1/audio/transcriptions",
         ProviderKeyPolicy::Required},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resolve_byok_transcription_provider(byok_settings(c.entry), SelectionFor::NewTranscription);
        ASSERT_TRUE(r.ok()) << r.error().message;
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->provider_name, c.provider_name);
        EXPECT_EQ((*r)->endpoint, c.endpoint);
        EXPECT_EQ((*r)->key_policy, c.policy);
    }
}

TEST(TranscribeSelection, OwnKeyRefusals) {
    struct Case {
        const char* name;
        Json settings;
        const char* code;
        const char* message;
    };
    // Each row spoils the settings at one point. A provider that is blank or not a string counts
    // as not selected. An unknown preset and one without audio give the same message. A base URL
    // of slashes has nothing left once they are removed, so it reads like a missing one. The code
    // byok_incomplete stands for absent or unusable choices, byok_endpoint_invalid for a base URL
    // that is present but refused.
    const Case cases[] = {
        {"no provider although a model is set", byok_settings("", R"("provider":"  ","model":"whisper-1")"), "byok_incomplete",
         "No provider is selected for transcription."},
        {"provider not a text", byok_settings("", R"("provider":5,"model":"whisper-1")"), "byok_incomplete",
         "No provider is selected for transcription."},
        {"no model", byok_settings("", R"("provider":"mine")"), "byok_incomplete", "No model is selected for transcription."},
        {"not configured", byok_settings("", R"("provider":"gone","model":"m")"), "byok_incomplete",
         "The selected provider is not configured."},
        {"disabled", byok_settings(R"("enabled":false)"), "byok_incomplete", "The selected provider is disabled."},
        {"no preset", byok_settings(R"("preset":" ")"), "byok_incomplete", "The selected provider has no preset."},
        {"unknown preset", byok_settings(R"("preset":"nowhere")"), "byok_incomplete",
         "This provider has no verified audio transcription endpoint."},
        {"preset without audio", byok_settings(R"("preset":"fireworks")"), "byok_incomplete",
         "This provider has no verified audio transcription endpoint."},
        {"unverified deepgram wire: verification first", byok_settings(R"("preset":"deepgram")"), "byok_incomplete",
         "This provider's audio path is researched but not verified."},
        {"no base URL", byok_settings(R"("baseUrl":null)"), "byok_incomplete", "The selected provider has no transcription endpoint."},
        {"base URL of slashes", byok_settings(R"("baseUrl":"///")"), "byok_incomplete",
         "The selected provider has no transcription endpoint."},
        {"plain http to a remote host", byok_settings(R"("baseUrl":"http://asr.example.com")"), "byok_endpoint_invalid",
         "The provider endpoint must use HTTPS or a local loopback address."},
        {"credentials in the base", byok_settings(R"("baseUrl":"https://u:p@asr.example.com")"), "byok_endpoint_invalid",
         "The provider endpoint must not carry credentials."},
        {"query in the base", byok_settings(R"("baseUrl":"https://asr.example.com/?x=1")"), "byok_endpoint_invalid",
         "The provider endpoint must not carry a query."},
        {"not a URL", byok_settings(R"("baseUrl":"asr example")"), "byok_endpoint_invalid", "The provider endpoint is not a valid URL."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same settings are resolved twice because the purpose decides the outcome: a new
        // transcription gets the refusal, a resume gets success with no snapshot.
        auto fresh = resolve_byok_transcription_provider(c.settings, SelectionFor::NewTranscription);
        ASSERT_FALSE(fresh.ok());
        EXPECT_EQ(fresh.error().code, c.code);
        EXPECT_EQ(fresh.error().message, c.message);
        EXPECT_FALSE(fresh.error().retryable);
        // A resume keeps the stored route instead of failing.
        auto resumed = resolve_byok_transcription_provider(c.settings, SelectionFor::Resume);
        ASSERT_TRUE(resumed.ok());
        EXPECT_FALSE(resumed->has_value());
    }
}

TEST(TranscribeSelection, OwnKeyModeAndLocalFirst) {
    struct Mode {
        const char* settings;
        bool byok;
    };
    // Versions 8 and 9 turn own-key mode on and 7 does not. The number must be written as an
    // integer, so 9.0 fails, as does a missing version. An array at the root gives false instead
    // of an error. Mode is spelled out for each element because bare nested braces would leave the
    // range-for no type to deduce.
    for (const Mode m : {Mode{R"({"version":9,"modelSource":"byok"})", true}, Mode{R"({"version":8,"modelSource":"byok"})", true},
                         Mode{R"({"version":7,"modelSource":"byok"})", false}, Mode{R"({"version":9.0,"modelSource":"byok"})", false},
                         Mode{R"({"modelSource":"byok"})", false}, Mode{R"({"version":9,"modelSource":"orviki"})", false},
                         Mode{R"([])", false}}) {
        SCOPED_TRACE(m.settings);
        EXPECT_EQ(uses_byok_model_source(parse(m.settings)), m.byok);
        if (!m.byok) {
            // Own-key mode off: no snapshot, whatever the slots say.
            auto r = resolve_byok_transcription_provider(parse(m.settings), SelectionFor::NewTranscription);
            ASSERT_TRUE(r.ok());
            EXPECT_FALSE(r->has_value());
        }
    }

    const Json forced = parse(R"({"lab":{"forceLocalFirst":true}})");
    // The switch needs a boolean true, the App origin and false as the third argument. Each check
    // below changes one of these or leaves the setting out; the text "true" does not count.
    EXPECT_TRUE(lab_force_local_first(forced, Origin::App, false));
    EXPECT_FALSE(lab_force_local_first(forced, Origin::App, true));
    EXPECT_FALSE(lab_force_local_first(forced, Origin::Practice, false));
    EXPECT_FALSE(lab_force_local_first(parse(R"({"lab":{"forceLocalFirst":"true"}})"), Origin::App, false));
    EXPECT_FALSE(lab_force_local_first(parse(R"({})"), Origin::App, false));
}

}  // namespace
}  // namespace orvi::transport
