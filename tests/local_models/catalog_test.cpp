// Catalogue lookups, package installation rules, the state file, snapshots and the bodies of
// the select, cancel, remove and disable commands.
#include "fixture.hpp"
#include "local_models/detail/setup.hpp"

namespace orvi::local_models::testing {
namespace {

using ::testing::HasSubstr;

// A result without a value means that no single language is fixed. One supported code in the
// request fixes it, and unsupported codes do not count, so "de, ja" gives "de" for Parakeet. Two
// supported codes, as in "DE, en", leave the choice open where the model detects languages itself.
TEST(LocalLanguage, FollowsTheModelsListAndItsAutomaticDetection) {
    struct Case {
        LocalModelId model;
        const char* requested;
        std::optional<std::string> expected;
    };
    // Canary always gets a definite language here: the first supported one of the request, so "fr,
    // de" gives "fr", or "de" when nothing requested is supported. "yue" is in the large Whisper
    // model's list but not in the small one's, which falls back to no fixed language.
    const Case cases[] = {
        {LocalModelId::ParakeetTdt06bV3, "de", "de"},
        {LocalModelId::ParakeetTdt06bV3, "DE, en", std::nullopt},
        {LocalModelId::ParakeetTdt06bV3, "de, ja", "de"},
        {LocalModelId::ParakeetTdt06bV3, "auto", std::nullopt},
        {LocalModelId::ParakeetTdt06bV3, " , AUTO ,", std::nullopt},
        {LocalModelId::Canary180mFlash, "ja", "de"},
        {LocalModelId::Canary180mFlash, "fr, de", "fr"},
        {LocalModelId::WhisperLargeV3, "yue", "yue"},
        {LocalModelId::WhisperSmall, "yue", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_local_language(c.model, c.requested), c.expected) << model_id_text(c.model) << " " << c.requested;
    }
}

// Both step functions take the cursor by reference and move it past the item they return, so a
// loop calls them until they return nothing. The cursor must go back to 0 before another text or
// list is walked.
TEST(LocalLanguage, TheIterationStepsSkipAutoAndEmptyItemsAndKeepOnlySupportedCodes) {
    std::vector<std::string> items;
    std::size_t cursor = 0;
    while (auto item = next_explicit_language(" de , AUTO, ,  en ", cursor)) items.push_back(*item);
    // Items are trimmed, blank ones are dropped, and "auto" is recognised in any case.
    EXPECT_EQ(items, (std::vector<std::string>{"de", "en"}));
    cursor = 0;
    EXPECT_EQ(next_explicit_language("", cursor), std::nullopt);
    // Here the codes come out in lower case, whereas the supported-language step below compares
    // exactly.
    EXPECT_EQ(requested_language_codes("DE,En"), (std::vector<std::string>{"de", "en"})) << "the caller lower-cases";

    const std::vector<std::string> supported{"de", "en", "fr"};
    // "ja" is not supported and "DE" does not equal "de", so two of the four codes remain.
    const std::vector<std::string> codes{"ja", "fr", "DE", "de"};
    std::vector<std::string> kept;
    cursor = 0;
    while (auto code = next_supported_language(codes, supported, cursor)) kept.push_back(*code);
    EXPECT_EQ(kept, (std::vector<std::string>{"fr", "de"})) << "contained exactly, in the request's order";
}

// The catalogue holds more than is offered: whisper-small can be looked up by its id, but the
// lookup for offered models refuses it with a message different from the one for an unknown id.
TEST(Catalogue, KnowsFourModelsAndOffersThree) {
    EXPECT_EQ(catalog().size(), 4u);
    EXPECT_EQ(offered_models().size(), 3u);
    EXPECT_EQ(spec_of(LocalModelId::WhisperLargeV3).languages.size(), 100u);
    EXPECT_EQ(spec_of(LocalModelId::ParakeetTdt06bV3).languages.size(), 25u);
    EXPECT_TRUE(find_catalog_model("whisper-small").ok());
    EXPECT_EQ(find_catalog_model("tiny").error(), "Unbekanntes lokales Modell: tiny");
    EXPECT_EQ(find_offered_model("whisper-small").error(), "whisper-small wird auf diesem Gerät nicht angeboten");
    // The address is the hub's base, the repository, "resolve", the revision and the file name,
    // joined by slashes.
    EXPECT_EQ(download_address("https://hub.example", spec_of(LocalModelId::Canary180mFlash)),
              "https://hub.example/orvi-models/canary-180m-flash-gguf/resolve/b147f9dc52b59f0998e410540a84727bd86457fd/"
              "canary-180m-flash-Q8_0.gguf");
}

// The catalogue functions take no manager: a replaced row is seen by everything in the program
// that calls spec_of, until the rows are restored.
class TestCatalogue : public ManagerFixture {};

// First a valid list that changes one row, then a series of refused lists. After each refusal both
// rows must still hold their built-in files, so a list is applied as a whole or not at all.
TEST_F(TestCatalogue, EntriesReplaceRowsByIdAndABadListChangesNothing) {
    // Only the form of the digest matters here, 64 lower-case hex digits, as no file is checked
    // against it.
    const std::string sha(64, 'a');
    const std::string good = R"({"id":"canary-180m-flash","file":"tiny.gguf","bytes":1234,"sha256":")" + sha +
                             R"(","repository":"tests/tiny-gguf","revision":"r1","languages":["de"],"automaticLanguage":true})";
    ASSERT_TRUE(replace_catalog_rows("[" + good + "]").ok());
    const LocalModelSpec& canary = spec_of(LocalModelId::Canary180mFlash);
    EXPECT_EQ(canary.file, "tiny.gguf");
    EXPECT_EQ(canary.size_bytes, 1234u);
    EXPECT_EQ(canary.sha256, sha);
    EXPECT_EQ(canary.repository, "tests/tiny-gguf");
    EXPECT_EQ(canary.revision, "r1");
    EXPECT_EQ(canary.languages, (std::vector<std::string>{"de"}));
    EXPECT_TRUE(canary.automatic_language);
    // Rows the list does not name keep their values.
    EXPECT_EQ(spec_of(LocalModelId::ParakeetTdt06bV3).file, "parakeet-tdt-0.6b-v3-Q8_0.gguf");

    // Builds a row that is valid by itself and appends the given members, which start with a
    // comma. What a case adds is therefore the only thing that can be refused.
    auto entry = [&](const std::string& members) {
        return R"([{"id":"parakeet-tdt-0.6b-v3","file":"p.gguf","bytes":10,"sha256":")" + sha + "\"" + members + "}]";
    };
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // Each error is matched as a part of the message, so a case may give just its beginning. The
    // last case gives an empty text, which matches any message: it is there for the unchanged
    // rows, since its first entry alone would have been accepted.
    const Case cases[] = {
        {"no JSON", "[", "the catalogue is no JSON"},
        {"no list", "{}", "the catalogue must be a list"},
        {"unknown id", R"([{"id":"tiny","file":"a","bytes":1,"sha256":")" + sha + R"("}])", "Unbekanntes lokales Modell: tiny"},
        {"a file outside its folder", R"([{"id":"parakeet-tdt-0.6b-v3","file":"../a","bytes":1,"sha256":")" + sha + R"("}])",
         "the file must be a plain file name"},
        {"a revision that climbs", entry(R"(,"revision":"..")"), "the revision must be a plain folder name"},
        {"a repository from the root", entry(R"(,"repository":"/etc")"), "the repository must be a hub path"},
        {"an upper-case digest", R"([{"id":"parakeet-tdt-0.6b-v3","file":"a","bytes":1,"sha256":")" + std::string(64, 'A') + R"("}])",
         "sha256 must be 64"},
        {"no size", R"([{"id":"parakeet-tdt-0.6b-v3","file":"a","bytes":0,"sha256":")" + sha + R"("}])", "bytes must be"},
        {"no languages", entry(R"(,"languages":[])"), "languages must be"},
        {"a good entry before a bad one", "[" + good + R"(,{"id":"parakeet-tdt-0.6b-v3"}])", ""},
    };
    // The valid list above replaced the Canary row; without this the loop would find "tiny.gguf"
    // instead of the built-in file.
    restore_catalog();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = replace_catalog_rows(c.text);
        ASSERT_FALSE(refused.ok());
        EXPECT_THAT(refused.error(), HasSubstr(c.error));
        EXPECT_EQ(spec_of(LocalModelId::Canary180mFlash).file, "canary-180m-flash-Q8_0.gguf");
        EXPECT_EQ(spec_of(LocalModelId::ParakeetTdt06bV3).file, "parakeet-tdt-0.6b-v3-Q8_0.gguf");
    }
}

// The same test runs in both kinds of build. Where the test variables are honoured, a bad value is
// an error that names the variable; elsewhere any value is accepted and has no effect.
TEST_F(TestCatalogue, OnlyATestBuildShortensTheIdleUnloadToTheVariablesMilliseconds) {
    ASSERT_TRUE(test_idle_sleep(std::nullopt).ok());
    EXPECT_FALSE(test_idle_sleep(std::nullopt).value()) << "unset: the manager's own 180 s";
    struct Case {
        const char* value;
        bool taken;
    };
    // 1 and 600000 are the ends of the accepted range, 0 and 600001 lie just outside it. The last
    // three show that the whole text must be digits: no trailing letter, sign or leading space.
    for (const Case& c : {Case{"1", true}, Case{"600000", true}, Case{"0", false}, Case{"600001", false},
                          Case{"12x", false}, Case{"-5", false}, Case{" 7", false}}) {
        SCOPED_TRACE(c.value);
        auto sleep = test_idle_sleep(std::string(c.value));
        if (!test_catalog_honoured()) {
            ASSERT_TRUE(sleep.ok()) << "a shipped build ignores the variable";
            EXPECT_FALSE(sleep.value());
        } else if (c.taken) {
            ASSERT_TRUE(sleep.ok());
            EXPECT_TRUE(sleep.value());
        } else {
            ASSERT_FALSE(sleep.ok());
            EXPECT_THAT(sleep.error(), ::testing::StartsWith("ORVI_TEST_IDLE_UNLOAD_MS: "));
        }
    }
    // Run for real on the runtime: if the requested duration were used, this would take three
    // minutes.
    if (test_catalog_honoured()) {
        // The 180 s the manager asks for becomes the variable's millisecond.
        auto sleep = test_idle_sleep(std::string("1")).value();
        EXPECT_TRUE(runtime_.block_on(sleep(std::chrono::milliseconds(180'000))).ok());
    }
}

// Without the variable nothing happens in either build. With it, a test build reads the named file
// and reports one that is missing, while a shipped build does not even notice that the file is not
// there.
TEST_F(TestCatalogue, OnlyATestBuildTakesTheFileTheVariableNames) {
    const fs::path file = dir_.path() / "catalogue.json";
    ASSERT_TRUE(files::write_file(file, R"([{"id":"whisper-large-v3","file":"t.gguf","bytes":7,"sha256":")" +
                                            std::string(64, 'b') + R"("}])")
                    .ok());
    ASSERT_TRUE(apply_test_catalog(std::nullopt).ok());
    // Succeeds in both builds, either because the file was applied or because the variable was
    // ignored; the checks below tell the two apart.
    ASSERT_TRUE(apply_test_catalog(file.string()).ok());
    const auto missing = apply_test_catalog((dir_.path() / "missing.json").string());
    if (test_catalog_honoured()) {
        EXPECT_EQ(spec_of(LocalModelId::WhisperLargeV3).file, "t.gguf");
        EXPECT_EQ(spec_of(LocalModelId::WhisperLargeV3).size_bytes, 7u);
        ASSERT_FALSE(missing.ok());
        EXPECT_THAT(missing.error(), ::testing::StartsWith("ORVI_TEST_MODEL_CATALOG: "));
    } else {
        EXPECT_EQ(spec_of(LocalModelId::WhisperLargeV3).file, "whisper-large-v3-Q5_K_M.gguf") << "a shipped build keeps its own";
        EXPECT_TRUE(missing.ok());
    }
}

class PackagesAndState : public ManagerFixture {};

// Installing ten bytes also gives the catalogue row that size, so nine and eleven bytes are both
// refused. A folder at the file's path is not a package either.
TEST_F(PackagesAndState, InstalledMeansARegularFileOfExactlyTheCatalogueSize) {
    const auto id = LocalModelId::Canary180mFlash;
    const auto path = install(id, "0123456789");
    EXPECT_TRUE(is_package_installed(root(), spec_of(id)));  // content is checked at activation
    ASSERT_TRUE(files::write_file(path, "012345678").ok());
    EXPECT_FALSE(is_package_installed(root(), spec_of(id)));
    ASSERT_TRUE(files::write_file(path, "01234567890").ok());
    EXPECT_FALSE(is_package_installed(root(), spec_of(id)));
    // The file has to go first, because a folder cannot be created over it.
    fs::remove(path);
    fs::create_directories(path);
    EXPECT_FALSE(is_package_installed(root(), spec_of(id)));
    // A complete partial file is not a model either.
    fs::remove(path);
    // The size is right, but the partial file has a path of its own, so it does not count as the
    // model.
    ASSERT_TRUE(files::write_file(partial_download_path(root(), spec_of(id)), "0123456789").ok());
    EXPECT_FALSE(is_package_installed(root(), spec_of(id)));
}

// No file at all and a file without some members both read as defaults: switched off, nothing
// selected, nothing verified. A file that is there but wrong is an error rather than a reason to
// fall back to them.
TEST_F(PackagesAndState, StateFileReadingRules) {
    fs::create_directories(root());
    const auto file = root() / kStateFileName;
    auto loaded = load_local_models_state(root());
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded->enabled);
    EXPECT_FALSE(loaded->selected_model_id);

    ASSERT_TRUE(files::write_file(file, R"({"enabled":true})").ok());
    loaded = load_local_models_state(root());
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->enabled);
    EXPECT_FALSE(loaded->selected_model_id);
    EXPECT_TRUE(loaded->verified_mtimes.empty());

    // A repeated key is refused, where many JSON readers would quietly keep the last value.
    ASSERT_TRUE(files::write_file(file, R"({"enabled":true,"enabled":false})").ok());
    loaded = load_local_models_state(root());
    ASSERT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.error(), ::testing::StartsWith("Lokaler Modellzustand ist ungueltig: "));

    ASSERT_TRUE(files::write_file(file, R"({"enabled":true,"selectedModelId":"tiny"})").ok());
    EXPECT_EQ(load_local_models_state(root()).error(), "Unbekanntes lokales Modell: tiny");

    // whisper-small is saved and read back although it is not offered: the state file accepts
    // every model of the catalogue.
    const PersistedState saved{true, "whisper-small", {{"whisper-small", 1700000000}}};
    ASSERT_TRUE(save_local_models_state(file, saved).ok());
    EXPECT_EQ(read_bytes(file), R"({"enabled":true,"selectedModelId":"whisper-small","verifiedMtimes":{"whisper-small":1700000000}})");
    // The state is written through a temporary file, which must be gone after a successful save.
    EXPECT_FALSE(fs::exists(root() / "state.json.tmp"));
    loaded = load_local_models_state(root());
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->verified_mtimes.at("whisper-small"), 1700000000u);
}

// The selected model here is one that is not offered. The snapshot still names it as the selection
// but leaves it out of the catalogue and package lists.
TEST_F(PackagesAndState, SnapshotsListOnlyOfferedModelsWithFreshRevisions) {
    install(LocalModelId::WhisperSmall, "small model");
    auto& m = manager(PersistedState{true, "whisper-small", {}});
    // A partial file that cannot be read (a dangling link) is 0 bytes, not an error.
    const auto part = partial_download_path(root(), spec_of(LocalModelId::ParakeetTdt06bV3));
    fs::create_directories(part.parent_path());
    // The link exists but its target does not, so asking for the file's size fails.
    fs::create_symlink(dir_.path() / "nowhere", part);
    auto first = snapshot_local_models(m);
    auto second = snapshot_local_models(m);
    ASSERT_TRUE(first.ok() && second.ok());
    // Each snapshot takes the next revision even when nothing changed, which lets a receiver put
    // them in order.
    EXPECT_EQ(second->revision, first->revision + 1);
    const OrderedJson value = local_models_snapshot_value(*first);
    ASSERT_EQ(value["catalog"].size(), 3u);
    ASSERT_EQ(value["packages"].size(), 3u);
    EXPECT_EQ(value["catalog"][0]["id"], "canary-180m-flash");
    EXPECT_EQ(value["catalog"][0]["tier"], "small");
    EXPECT_EQ(value["catalog"][2]["runtimeVersion"], "0.1.3");
    EXPECT_EQ(value["selectedModelId"], "whisper-small");
    EXPECT_EQ(package(*first, LocalModelId::ParakeetTdt06bV3).partial_bytes, 0u);
    // Searches the whole text. The selection does not match, because its key ends in Id and the
    // pattern wants a key that is exactly "id".
    EXPECT_EQ(json::compact(value).find("\"id\":\"whisper-small\""), std::string::npos);
    std::vector<std::string> keys;
    // OrderedJson keeps the order of insertion, so this fixes the order of the members as well as
    // their names.
    for (const auto& [key, v] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"revision", "enabled", "selectedModelId", "activatingModelId", "catalog",
                                              "packages", "unavailableReason"}));
}

// A selection alone is not enough: it is ignored while the switch is off, and selecting the model
// turns the switch on. The package is looked up on disk at each call, so deleting the file is
// noticed without any command.
TEST_F(PackagesAndState, SelectedModelNeedsTheSwitchAndAnInstalledPackage) {
    install(LocalModelId::Canary180mFlash, "canary");
    auto& m = manager(PersistedState{false, "canary-180m-flash", {}});
    EXPECT_EQ(*selected_local_model(m), std::nullopt);
    ASSERT_TRUE(local_models_select(m, "canary-180m-flash").ok());
    EXPECT_EQ(*selected_local_model(m), LocalModelId::Canary180mFlash);
    EXPECT_EQ(snapshot_local_models(m)->unavailable_reason, std::nullopt);
    fs::remove(package_file_path(root(), spec_of(LocalModelId::Canary180mFlash)));
    EXPECT_EQ(*selected_local_model(m), std::nullopt);
    EXPECT_EQ(snapshot_local_models(m)->unavailable_reason, "model_not_installed");
}

class LocalModelCommands : public ManagerFixture {};

// The two refusals come before anything is saved, first for a model that is not offered, then for
// one that is not installed. A successful selection is written to the state file, published and
// sent to the windows.
TEST_F(LocalModelCommands, SelectSavesEnablesAndEmits) {
    auto& m = manager();
    EXPECT_EQ(local_models_select(m, "whisper-small").error(), "whisper-small wird auf diesem Gerät nicht angeboten");
    EXPECT_EQ(local_models_select(m, "canary-180m-flash").error(), "Das Modell muss zuerst vollständig heruntergeladen werden");
    install(LocalModelId::Canary180mFlash, "canary");
    std::uint64_t published_epoch = 0;
    // The number read here must reach the publisher unchanged; 41 is there to tell it from the
    // initial 0.
    m.set_account_epoch_reader([] { return 41; });
    m.set_model_change_publisher([&](std::uint64_t epoch) -> Status {
        published_epoch = epoch;
        return {};
    });
    auto reply = local_models_select(m, "canary-180m-flash");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply->enabled);
    EXPECT_EQ(published_epoch, 41u);
    EXPECT_EQ(read_bytes(root() / kStateFileName), R"({"enabled":true,"selectedModelId":"canary-180m-flash","verifiedMtimes":{}})");
    ASSERT_FALSE(events().empty());
    // The event and the reply carry the same revision, so a window can tell that they describe the
    // same state.
    EXPECT_EQ(events().back().revision, reply->revision);
}

// The file is written before the state in memory changes. A failed write therefore leaves both as
// they were, and the command returns the error.
TEST_F(LocalModelCommands, SelectLeavesMemoryAloneWhenTheStateFileCannotBeWritten) {
    install(LocalModelId::Canary180mFlash, "canary");
    auto& m = manager();
    fs::create_directories(root() / "state.json.tmp");  // the temporary cannot be created
    auto reply = local_models_select(m, "canary-180m-flash");
    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.error(), HasSubstr("Is a directory"));
    EXPECT_FALSE(state().enabled);
    EXPECT_FALSE(state().selected_model_id);
}

TEST_F(LocalModelCommands, CancelNeedsARunningDownload) {
    auto& m = manager();
    EXPECT_EQ(local_models_cancel_download(m, "canary-180m-flash").error(), "Fuer dieses Modell laeuft kein Download");
    EXPECT_EQ(local_models_cancel_download(m, "tiny").error(), "Unbekanntes lokales Modell: tiny");
    {
        // The job is entered by hand under the state's lock, and the braces let the lock go before
        // the commands below need the state.
        auto guard = m.state().lock();
        (*guard)->downloads["canary-180m-flash"] = ModelDownloadJob{};
    }
    // A copy of the job, taken before the cancel. Its flag and its signal are shared with the
    // original through pointers, so the copy shows the cancellation too.
    const auto job = state().downloads.at("canary-180m-flash");
    EXPECT_TRUE(local_models_cancel_download(m, "canary-180m-flash").ok());
    EXPECT_TRUE(job.cancelled->load());
    EXPECT_TRUE(job.cancel_signal->cancelled());
    // Cancelling only signals the job. Its entry stays in the list, and so removal is still
    // refused.
    EXPECT_EQ(local_models_remove(m, "canary-180m-flash").error(), "Ein laufender Modelldownload muss zuerst abgebrochen werden");
}

// Removing the selected model must not leave a selection that points at nothing, so the switch and
// the selection are cleared in memory and on disk, and the package's folder is deleted.
TEST_F(LocalModelCommands, RemovingTheSelectedModelSwitchesLocalModelsOff) {
    install(LocalModelId::Canary180mFlash, "canary");
    auto& m = manager();
    ASSERT_TRUE(local_models_select(m, "canary-180m-flash").ok());
    auto reply = local_models_remove(m, "canary-180m-flash");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_FALSE(reply->enabled);
    EXPECT_FALSE(reply->selected_model_id);
    EXPECT_FALSE(package(*reply, LocalModelId::Canary180mFlash).installed);
    EXPECT_FALSE(fs::exists(package_dir(root(), spec_of(LocalModelId::Canary180mFlash))));
    EXPECT_EQ(read_bytes(root() / kStateFileName), R"({"enabled":false,"selectedModelId":null,"verifiedMtimes":{}})");
    // A model without a folder, and whisper-small, are removed without an error.
    auto again = local_models_remove(m, "whisper-small");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(state().errors.count("whisper-small"));
}

// One download was to select its model when finished, the other was not. Disabling stops the
// first, which would otherwise switch local models on again, and lets the second run on.
TEST_F(LocalModelCommands, DisableCancelsOnlyDownloadsThatWouldActivate) {
    install(LocalModelId::Canary180mFlash, "canary");
    auto& m = manager();
    ASSERT_TRUE(local_models_select(m, "canary-180m-flash").ok());
    {
        auto guard = m.state().lock();
        ModelDownloadJob activating;
        activating.activate = true;
        (*guard)->downloads["parakeet-tdt-0.6b-v3"] = activating;
        (*guard)->downloads["whisper-large-v3"] = ModelDownloadJob{};
    }
    // Keeps the jobs and the generation from before the command. The copied jobs share their
    // cancel flags with the running ones.
    const auto before = state();
    auto reply = local_models_disable(m);
    ASSERT_TRUE(reply.ok());
    EXPECT_FALSE(reply->enabled);
    EXPECT_FALSE(reply->selected_model_id);
    EXPECT_EQ(reply->activating_model_id, std::nullopt);
    EXPECT_TRUE(before.downloads.at("parakeet-tdt-0.6b-v3").cancelled->load());
    EXPECT_FALSE(before.downloads.at("whisper-large-v3").cancelled->load());
    // The higher generation makes idle tasks started earlier out of date.
    EXPECT_EQ(state().generation, before.generation + 1);
    EXPECT_EQ(read_bytes(root() / kStateFileName), R"({"enabled":false,"selectedModelId":null,"verifiedMtimes":{}})");
}

}  // namespace
}  // namespace orvi::local_models::testing
