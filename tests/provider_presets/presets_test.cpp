// The built-in presets document, its strict reader and the lookups over the table.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "provider_presets/detail/provider_presets.hpp"

namespace orvi::provider_presets {
namespace {

// The built-in presets text goes through read_presets_document into typed entries, and the lookups
// return pointers into the one table that provider_presets() holds. The tests check the table's
// values, feed the reader changed copies of the document, and try the decisions built on an entry:
// transcription support, reasoning parameters, model rules and the key header. Changes are made to
// parsed JSON or to copied entries, so the shared table stays as it is for the other tests. This
// helper changes the raw text instead, and reports a failure when the searched part is gone, since
// the case would then test an unchanged document.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Parsed anew on each call, so a test may change its document without touching another one's.
Json document() { return json::parse(embedded_presets_text()).value(); }

TEST(PresetsDocument, EveryPresetReadsWithTheValuesOfTheTable) {
    // Expected values of one preset. The reader's entry is checked against most of them; local and
    // show_in_ki are looked up in the raw JSON.
    struct Row {
        const char* id;
        const char* name;
        bool local, show_in_ki, chat;
        ProviderAuthKind kind;
        ProviderKeyPolicy policy;
        VerificationStatus status;
    };
    using K = ProviderAuthKind;
    using P = ProviderKeyPolicy;
    constexpr auto V = VerificationStatus::Verified;
    constexpr auto U = VerificationStatus::Unverified;
    // In document order, because row i is compared with preset i. A preset added, removed or moved
    // in the document needs the same change here.
    const std::vector<Row> rows = {
        {"openai", "OpenAI", false, true, true, K::Bearer, P::Required, V},
        {"openrouter", "OpenRouter", false, true, true, K::Bearer, P::Required, V},
        {"groq", "Groq", false, true, true, K::Bearer, P::Required, V},
        {"mistral", "Mistral", false, true, true, K::Bearer, P::Required, V},
        {"fireworks", "Fireworks", false, false, true, K::Bearer, P::Required, U},
        {"deepgram", "Deepgram", false, false, false, K::Token, P::Required, U},
        {"elevenlabs", "ElevenLabs", false, false, false, K::XiApiKey, P::Required, U},
        {"deepseek", "DeepSeek", false, true, true, K::Bearer, P::Required, U},
        {"xai", "xAI", false, true, true, K::Bearer, P::Required, U},
        {"ollama", "Ollama", true, true, true, K::Bearer, P::Optional, V},
        {"lmstudio", "LM Studio", true, true, true, K::Bearer, P::Optional, V},
        {"custom", "Custom", false, true, true, K::Bearer, P::LoopbackOptional, V},
    };
    auto file = read_presets_document(embedded_presets_text());
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->version, 3u);
    // Has to stop the test on a mismatch: the loop uses the row index on the presets as well.
    ASSERT_EQ(file->presets.size(), rows.size());
    const Json raw = document();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const auto& entry = file->presets[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(entry.id, row.id);
        EXPECT_EQ(entry.name, row.name);
        EXPECT_EQ(entry.chat, row.chat);
        EXPECT_EQ(entry.auth.kind, row.kind);
        EXPECT_EQ(entry.auth.key_policy, row.policy);
        EXPECT_EQ(entry.verification.status, row.status);
        // Front-end members the core does not read still have to be right.
        const Json& r = raw["presets"][i];
        EXPECT_EQ(r["local"], row.local);
        EXPECT_EQ(r["showInKi"], row.show_in_ki);
        EXPECT_EQ(r["modelsDiscovery"]["path"], "/models");
        EXPECT_EQ(r["endpoints"]["models"], "/models");
        ASSERT_TRUE(entry.endpoints);
        // The chat flag and the chat endpoint go together: Deepgram and ElevenLabs have the flag
        // off and must not declare a path.
        if (row.chat) EXPECT_EQ(entry.endpoints->chat, "/chat/completions");
        else EXPECT_FALSE(entry.endpoints->chat);
        const std::string base = r["baseUrl"];
        // Custom has to be asked first. It is not local, so it would otherwise reach the last
        // branch and be held to an https address.
        if (std::string(row.id) == "custom") EXPECT_EQ(base, "");
        else if (row.local) EXPECT_EQ(base.rfind("http://localhost:", 0), 0u) << base;
        else EXPECT_EQ(base.rfind("https://", 0), 0u) << base;
    }
    // Positions follow the rows above: 9 is ollama, 10 is lmstudio and 1 is openrouter.
    EXPECT_EQ(raw["presets"][9]["baseUrl"], "http://localhost:11434/v1");
    EXPECT_EQ(raw["presets"][10]["baseUrl"], "http://localhost:1234/v1");
    EXPECT_EQ(raw["presets"][1]["keyCheck"], "/key");
    EXPECT_EQ(raw["presets"][1]["modelsDiscovery"]["transcriptionPath"], "/models?output_modalities=transcription");
}

TEST(PresetsDocument, TranscriptionDeclarationsMatchTheTable) {
    // An empty optional is an expectation too: the preset must not declare that field. Groq, for
    // example, has a prompt field but no terms field.
    struct Row {
        const char* id;
        ProviderWire wire;
        std::optional<std::string> audio_field, model_field, language_field, prompt_field, terms_field;
        std::vector<std::string> encodings;
        VerificationStatus language_support, prompt_support;
        TransportLimits limits;
        std::optional<std::string> endpoint;
    };
    constexpr auto V = VerificationStatus::Verified;
    constexpr auto U = VerificationStatus::Unverified;
    // Encodings are compared as vectors, so their order counts. That is why openrouter spells out
    // its own list, with flac before m4a.
    const std::vector<std::string> all = {"wav", "mp3", "m4a", "flac", "ogg", "webm"};
    // The limits are plain numbers: 26214400 is 25 * 1024 * 1024, 4194304 is 4 * 1024 * 1024 and
    // 300000 ms are five minutes. 2147483648 is one more than a signed 32-bit integer holds, so
    // the field that takes it must be wider or unsigned.
    const std::vector<Row> rows = {
        {"openai", ProviderWire::OpenAiAudio, "file", "model", "language", "prompt", std::nullopt, all, V, V,
         {26214400, 4194304, 300000}, "/audio/transcriptions"},
        {"openrouter", ProviderWire::OpenAiAudio, "file", "model", "language", std::nullopt, std::nullopt,
         {"wav", "mp3", "flac", "m4a", "webm"}, V, U, {26214400, 4194304, 300000}, "/audio/transcriptions"},
        {"groq", ProviderWire::OpenAiAudio, "file", "model", "language", "prompt", std::nullopt, all, V, V,
         {26214400, 4194304, 300000}, "/audio/transcriptions"},
        {"mistral", ProviderWire::OpenAiAudio, "file", "model", "language", std::nullopt, "context_bias",
         {"wav", "mp3", "m4a", "flac", "ogg"}, V, U, {26214400, 4194304, 300000}, "/audio/transcriptions"},
        {"deepgram", ProviderWire::Deepgram, std::nullopt, "model", "language", std::nullopt, std::nullopt, all, V, U,
         {2097152000, 4194304, 600000}, "/listen"},
        {"elevenlabs", ProviderWire::ElevenLabs, "file", "model_id", "language_code", std::nullopt, "keyterms", all,
         V, U, {2147483648ull, 4194304, 600000}, "/speech-to-text"},
        {"custom", ProviderWire::OpenAiAudio, "file", "model", "language", "prompt", std::nullopt, all, V, V,
         {12582912, 2097152, 300000}, "/audio/transcriptions"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        const PresetEntry* p = find_provider_preset(row.id);
        ASSERT_NE(p, nullptr);
        // The order matters: transcription is tested before its members are reached, and the test
        // stops here if one is missing, because the next two lines dereference both.
        ASSERT_TRUE(p->transcription && p->transcription->audio && p->transcription->limits);
        const auto& a = *p->transcription->audio;
        const auto& l = *p->transcription->limits;
        EXPECT_EQ(p->transcription->wire, row.wire);
        EXPECT_EQ(a.audio_field, row.audio_field);
        EXPECT_EQ(a.model_field, row.model_field);
        EXPECT_EQ(a.language_field, row.language_field);
        EXPECT_EQ(a.prompt_field, row.prompt_field);
        EXPECT_EQ(a.terms_field, row.terms_field);
        EXPECT_EQ(a.encodings, row.encodings);
        EXPECT_EQ(a.language_support, row.language_support);
        EXPECT_EQ(a.prompt_support, row.prompt_support);
        EXPECT_EQ(l.max_request_bytes, row.limits.max_request_bytes);
        EXPECT_EQ(l.max_response_bytes, row.limits.max_response_bytes);
        EXPECT_EQ(l.timeout_ms, row.limits.timeout_ms);
        // The path is kept with the entry's endpoints and not inside the transcription part, so
        // the two have to be kept in step.
        EXPECT_EQ(p->endpoints->transcription, row.endpoint);
    }
    // These five and the seven rows above make up all twelve presets. They do have a transcription
    // part, but its wire is None, and then audio, limits and the endpoint must all be missing.
    for (const char* id : {"fireworks", "deepseek", "xai", "ollama", "lmstudio"}) {
        SCOPED_TRACE(id);
        const PresetEntry* p = find_provider_preset(id);
        ASSERT_TRUE(p && p->transcription);
        EXPECT_EQ(p->transcription->wire, ProviderWire::None);
        EXPECT_FALSE(p->transcription->audio);
        EXPECT_FALSE(p->transcription->limits);
        EXPECT_FALSE(p->endpoints->transcription);
    }
    // The pattern takes one or more characters that are neither a comma nor white space: "foo"
    // fits, "foo bar" and "foo,bar" do not.
    EXPECT_EQ(find_provider_preset("mistral")->transcription->audio->terms_pattern, "^[^,\\s]+$");
    // The ModelRules test below reaches these rules by their index, 0 to 2.
    EXPECT_EQ(find_provider_preset("openai")->transcription->audio->model_rules.size(), 3u);
}

TEST(PresetsDocument, FailureSignalsHoldTheFourGroups) {
    // The counts are fixed so that a signal lost or added in the document is noticed here and not
    // first in a changed classification.
    const auto& s = provider_presets().failure_signals;
    EXPECT_EQ(s.quota.codes.size(), 7u);
    EXPECT_EQ(s.quota.messages.size(), 4u);
    EXPECT_EQ(s.model.codes.size(), 3u);
    ASSERT_EQ(s.model.messages.size(), 6u);
    EXPECT_EQ(s.model.messages[0], (std::vector<std::string>{"model", "does not exist"}));
    EXPECT_EQ(s.format.codes.size(), 3u);
    EXPECT_EQ(s.format.messages.size(), 8u);
    EXPECT_EQ(s.key.codes,
              (std::vector<std::string>{"invalid_api_key", "incorrect_api_key", "invalid_authentication",
                                        "authentication_error"}));
    // Words are not used for the key group when a failure is classified, so the document carries
    // codes alone for it.
    EXPECT_TRUE(s.key.messages.empty());
}

TEST(PresetsReader, RefusesWhatTheDocumentMustNotHold) {
    const std::string text(embedded_presets_text());
    // Starts from a fresh document for each case, so the changes do not add up. It cannot make a
    // duplicate member, because a parsed object holds one value per name; those cases edit the
    // text.
    auto edited = [](auto edit) {
        Json doc = document();
        edit(doc);
        return doc.dump();
    };
    struct Case {
        const char* what;
        std::string text;
        const char* error_part;
    };
    // Each case breaks one thing and names the part of the message that must appear. The error can
    // carry the position, as in "presets[2]: missing field `auth`". Duplicates are refused even
    // for members the reader otherwise skips, such as local. The version 4294967296 is 2 to the
    // power of 32, one above the largest value a u32 holds.
    const std::vector<Case> cases = {
        {"duplicate member in a preset", replace_once(text, "\"name\": \"OpenAI\",", "\"name\": \"OpenAI\", \"name\": \"X\","),
         "duplicate field `name`"},
        {"duplicate unknown member", replace_once(text, "\"local\": false,", "\"local\": false, \"local\": true,"),
         "duplicate field `local`"},
        {"duplicate member in a signal group",
         replace_once(text, "\"messages\": []", "\"messages\": [], \"messages\": []"), "duplicate field `messages`"},
        {"text after the object", text + " x", "parse error"},
        {"missing auth", edited([](Json& d) { d["presets"][2].erase("auth"); }), "presets[2]: missing field `auth`"},
        {"missing version", edited([](Json& d) { d.erase("version"); }), "missing field `version`"},
        {"missing key group", edited([](Json& d) { d["failureSignals"].erase("key"); }), "missing field `key`"},
        {"unknown wire", edited([](Json& d) { d["presets"][0]["transcription"]["wire"] = "grpc"; }),
         "unknown variant `grpc`"},
        {"auth kind in capitals", edited([](Json& d) { d["presets"][0]["auth"]["kind"] = "Bearer"; }),
         "unknown variant `Bearer`"},
        {"chat null", edited([](Json& d) { d["presets"][0]["chat"] = nullptr; }), "expected a boolean"},
        {"reasoningLevels null", edited([](Json& d) { d["presets"][0]["reasoningLevels"] = nullptr; }),
         "expected a sequence"},
        {"reasoning parameter not an object",
         edited([](Json& d) { d["presets"][9]["reasoningParameters"]["high"] = "high"; }), "expected a map"},
        {"modelRules null",
         edited([](Json& d) { d["presets"][0]["transcription"]["audio"]["modelRules"] = nullptr; }),
         "expected a sequence"},
        {"negative limit",
         edited([](Json& d) { d["presets"][0]["transcription"]["limits"]["timeoutMs"] = -1; }), "expected u64"},
        {"version beyond 32 bits", edited([](Json& d) { d["version"] = 4294967296ull; }), "expected u32"},
        {"duplicate preset id", edited([](Json& d) { d["presets"][1]["id"] = "openai"; }),
         "duplicate preset id `openai`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto file = read_presets_document(c.text);
        // Stops at the first document that is accepted by mistake, as there is no error to read
        // from it.
        ASSERT_FALSE(file);
        EXPECT_NE(file.error().find(c.error_part), std::string::npos) << file.error();
    }
}

TEST(PresetsReader, SkipsUnknownMembersAndTakesNullAsAbsent) {
    Json doc = document();
    // An unknown member may hold anything, here an object with a null inside.
    doc["presets"][0]["somethingNew"] = {{"any", nullptr}};
    doc["presets"][0]["endpoints"] = nullptr;
    doc["presets"][2]["transcription"] = nullptr;
    doc["presets"][3]["transcription"]["limits"] = nullptr;
    doc["presets"][3]["transcription"]["audio"]["termsPattern"] = nullptr;
    // Erased and not set to null: a missing chat is read as false, while a null chat is refused in
    // the test above.
    doc["presets"][4].erase("chat");
    // All six changes are read in one go, so each of them has to be accepted for the test to get
    // further.
    auto file = read_presets_document(doc.dump());
    ASSERT_TRUE(file) << file.error();
    EXPECT_FALSE(file->presets[0].endpoints);
    EXPECT_FALSE(file->presets[2].transcription);
    EXPECT_FALSE(file->presets[3].transcription->limits);
    EXPECT_FALSE(file->presets[3].transcription->audio->terms_pattern);
    EXPECT_FALSE(file->presets[4].chat);
}

TEST(PresetLookup, ComparesIdsExactly) {
    const PresetEntry* openai = find_provider_preset("openai");
    ASSERT_NE(openai, nullptr);
    // Compares addresses, not contents: the lookup hands out the table's own entry. A copy would
    // have equal values and still fail.
    EXPECT_EQ(openai, &provider_presets().presets.front());
    EXPECT_EQ(find_provider_preset("custom"), &provider_presets().presets.back());
    // No trimming, no change of case and no match by prefix: "open" does not find "openai".
    for (const char* id : {"OpenAI", " openai", "openai ", "", "open"}) EXPECT_EQ(find_provider_preset(id), nullptr) << id;
}

TEST(PresetLookup, ConcurrentFirstUseSeesOneTable) {
    // One slot per thread. Each thread writes its own element and the vector does not grow, so no
    // lock is needed.
    std::vector<const PresetEntry*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = find_provider_preset("groq"); });
    // The joins make the writes of the threads visible here; reading the slots before them would
    // be a data race.
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
    // Needed besides the loop, since eight null pointers would also be equal to each other.
    EXPECT_NE(seen[0], nullptr);
}

TEST(PresetLookup, FrontEndCopyIsTheDocumentWithoutTopLevelDocumentation) {
    // Both sides are of the type that keeps member order, so the check on the first key below says
    // something about the copy itself.
    const OrderedJson copy = presets_front_end_copy();
    const OrderedJson full = OrderedJson::parse(embedded_presets_text());
    EXPECT_FALSE(copy.contains("$comment"));
    EXPECT_FALSE(copy.contains("version"));
    EXPECT_FALSE(copy.contains("updatedAt"));
    // With the three documentation members gone, exactly presets and failureSignals may remain. A
    // new top-level member that reaches the front end fails here.
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy["presets"], full["presets"]);
    EXPECT_EQ(copy["failureSignals"], full["failureSignals"]);
    // In a type that sorts its keys, "auth" would come before "id".
    EXPECT_EQ(copy["presets"][0].begin().key(), "id");  // document order kept
}

TEST(TranscriptionSupportCheck, ChecksWireThenVerificationThenSender) {
    struct Case {
        const char* id;
        bool supported;
        std::optional<TranscriptionRefusal> reason;
    };
    // Fireworks is both unverified and without a wire, and the answer is NoWire, so the wire is
    // checked first. For "nope" the lookup gives a null pointer, which the check takes and also
    // answers with NoWire.
    const std::vector<Case> cases = {
        {"openai", true, std::nullopt},
        {"custom", true, std::nullopt},
        {"fireworks", false, TranscriptionRefusal::NoWire},
        {"deepgram", false, TranscriptionRefusal::Unverified},
        {"elevenlabs", false, TranscriptionRefusal::Unverified},
        {"nope", false, TranscriptionRefusal::NoWire},
    };
    for (const auto& c : cases) {
        auto s = transcription_support(find_provider_preset(c.id));
        EXPECT_EQ(s.supported, c.supported) << c.id;
        EXPECT_EQ(s.reason, c.reason) << c.id;
    }
    auto openai = transcription_support(find_provider_preset("openai"));
    EXPECT_EQ(openai.wire, ProviderWire::OpenAiAudio);
    EXPECT_TRUE(openai.audio && openai.limits);

    // A copy, because the lookup returns the shared entry. With the verification lifted, the check
    // gets one step further and stops at the sender: Unsupported.
    PresetEntry verified_deepgram = *find_provider_preset("deepgram");
    verified_deepgram.verification.status = VerificationStatus::Verified;
    EXPECT_EQ(transcription_support(&verified_deepgram).reason, TranscriptionRefusal::Unsupported);
    PresetEntry no_limits = *find_provider_preset("openai");
    // The wire is still set, but a declaration without limits counts as none at all, hence NoWire
    // and not Unsupported.
    no_limits.transcription->limits.reset();
    EXPECT_EQ(transcription_support(&no_limits).reason, TranscriptionRefusal::NoWire);
    EXPECT_EQ(refusal_name(TranscriptionRefusal::NoWire), "no_wire");
}

TEST(Reasoning, LevelsDefaultToLowAndLowAddsNothing) {
    const PresetEntry* ollama = find_provider_preset("ollama");
    EXPECT_EQ(preset_reasoning_levels(ollama), (std::vector<std::string>{"low", "medium", "high"}));
    EXPECT_EQ(preset_reasoning_parameters(ollama, "high"), Json({{"reasoning_effort", "high"}}));
    EXPECT_EQ(preset_reasoning_parameters(ollama, "low"), Json::object());
    // An unknown level gives the same empty object as low, so a caller cannot tell the two apart
    // by the parameters.
    EXPECT_EQ(preset_reasoning_parameters(ollama, "extreme"), Json::object());
    // "unknown" finds no preset, so this also passes a null pointer; it too gets the single level
    // low.
    for (const char* id : {"custom", "openai", "unknown"})
        EXPECT_EQ(preset_reasoning_levels(find_provider_preset(id)), (std::vector<std::string>{"low"})) << id;

    PresetEntry low_with_members = *ollama;
    // Changed on a copy. Low adds nothing even when the preset lists members for it, so the rule
    // sits in the function and does not depend on the document.
    low_with_members.reasoning_parameters["low"] = {{"reasoning_effort", "low"}};
    EXPECT_EQ(preset_reasoning_parameters(&low_with_members, "low"), Json::object());
}

TEST(ModelRules, FirstMatchingRuleApplies) {
    // A reference into the table, so the addresses compared below are those of its own rules.
    const auto& rules = find_provider_preset("openai")->transcription->audio->model_rules;
    struct Case {
        const char* model;
        int rule;  // -1: none
    };
    // Case does not matter and a date at the end is accepted, but another ending such as -latest
    // is not. "gpt-4o-transcribe-diarize" must get past rule 1, which takes "gpt-4o-transcribe",
    // and reach rule 2.
    const std::vector<Case> cases = {
        {"gpt-transcribe", 0},
        {"gpt-transcribe-2026-03-01", 0},
        {"GPT-Transcribe", 0},
        {"gpt-4o-transcribe", 1},
        {"gpt-4o-mini-transcribe-2025-12-15", 1},
        {"gpt-4o-transcribe-diarize", 2},
        {"whisper-1", -1},
        {"gpt-transcribe-latest", -1},
    };
    for (const auto& c : cases) {
        const AsrModelRule* hit = match_model_rule(rules, c.model);
        // Compares the address of the rule, so the position in the list is checked and not just
        // equal contents.
        if (c.rule < 0) EXPECT_EQ(hit, nullptr) << c.model;
        else EXPECT_EQ(hit, &rules[static_cast<std::size_t>(c.rule)]) << c.model;
    }
    EXPECT_EQ(rules[2].prompt, false);
    EXPECT_EQ(rules[0].terms_field, "keywords[]");
    EXPECT_EQ(rules[0].languages_field, "languages[]");

    // The first pattern has an open bracket and is no valid regular expression. It must be skipped
    // without ending the search: the model name holds both texts, and the second rule is the one
    // that hits, with "model" found in the middle of the name.
    std::vector<AsrModelRule> broken = {{"(unclosed", true, {}, {}, {}}, {"model", {}, false, {}, {}}};
    EXPECT_EQ(match_model_rule(broken, "(unclosed model"), &broken[1]);
}

TEST(AuthHeader, FollowsTheAuthKind) {
    EXPECT_FALSE(own_key_auth_header(ProviderAuthKind::Bearer, ""));
    // The key is trimmed before it is judged, so one made of blanks, tabs and line ends counts as
    // missing and yields no header.
    EXPECT_FALSE(own_key_auth_header(ProviderAuthKind::Token, " \t\n "));
    auto bearer = own_key_auth_header(ProviderAuthKind::Bearer, "  sk-1 ");
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->name, "authorization");
    // The spaces around the key are gone: "  sk-1 " becomes "Bearer sk-1".
    EXPECT_EQ(bearer->value, "Bearer sk-1");
    auto token = own_key_auth_header(ProviderAuthKind::Token, "dg");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->name, "authorization");
    // The same header name as for Bearer; the kind changes just the word before the key.
    EXPECT_EQ(token->value, "Token dg");
    auto xi = own_key_auth_header(ProviderAuthKind::XiApiKey, "el-key");
    ASSERT_TRUE(xi);
    // This kind has a header of its own and sends the key without a word in front.
    EXPECT_EQ(xi->name, "xi-api-key");
    EXPECT_EQ(xi->value, "el-key");
}

}  // namespace
}  // namespace orvi::provider_presets
