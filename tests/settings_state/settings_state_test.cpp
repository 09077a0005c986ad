// Load, save, reset and the two settings files; the legacy store copy; the atomic write.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "settings_fixture.hpp"
#include "settings_state/detail/atomic_write.hpp"

namespace orvi::settings_state::testing {
namespace {

using SettingsStateTest = SettingsFixture;

// Exercises the settings state against real files in a temporary folder: the trusted settings
// file, the store file that carries a copy of the document, and the cache that answers later
// loads. A save checks the window's value, merges it with what is stored, upgrades the result and
// writes it; a reset skips the merge and replaces everything. A restart of the fixture stands for
// a new process, with an empty cache and freshly opened stores. Further tests cover the one-time
// takeover from the store, the copy of the earlier product's store, the removal of stale temporary
// files and the atomic write on its own.
TEST_F(SettingsStateTest, FirstStartAnswersTheEmptyObjectAndWritesNothingUntilTheFirstSave) {
    // Loading twice shows that the first answer leaves no trace: the second load is still the
    // empty object, and the snapshot still reports that nothing is set up, although the load
    // itself succeeds.
    for (int i = 0; i < 2; ++i) {
        auto loaded = state_->load_typing_settings();
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_EQ(*loaded, Json::object());
        auto snapshot = load_settings_snapshot(*state_);
        ASSERT_FALSE(snapshot.ok());
        EXPECT_EQ(snapshot.error(), kNotSetUpText);
    }
    EXPECT_TRUE(stores_->save_all().ok());
    EXPECT_FALSE(fs::exists(settings_file()));

    // The front end's first save (base: the empty object) fills the cache: no restart needed.
    auto saved = save(Json::object(), default_typing_settings("de"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    // No load comes between, so the snapshot can only see the document because the save put it
    // into the cache. The input was the front end's default document; the answer is its upgraded
    // form.
    auto snapshot = load_settings_snapshot(*state_);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    EXPECT_TRUE(json::same_value(*snapshot, *saved));
    EXPECT_TRUE(json::same_value(*saved, current_document()));
}

TEST_F(SettingsStateTest, SaveKeepsFileStoreEntryAndCacheInAgreementWithOtherEntriesMirrored) {
    // Written before the state first touches the store, so the registry reads these entries when
    // it opens the file. There is no "settings" entry yet, and the save must add one without
    // losing the others.
    write_text(store_file(), R"({"settings.backup": {"old": true}, "systemColors": {"accent": "#112233"}})");
    auto saved = save(Json::object(), default_typing_settings("en"));
    ASSERT_TRUE(saved.ok()) << saved.error();

    // The raw text is kept beside the parsed document because the layout is checked too:
    // "settings" sorts before "settings.backup" and "systemColors", so it must open the file.
    const std::string text = read_text(settings_file());
    Json file = parse_or_die(text);
    EXPECT_TRUE(json::same_value(file["settings"], *saved));
    EXPECT_EQ(file["settings.backup"], Json({{"old", true}}));
    EXPECT_EQ(file["systemColors"]["accent"], "#112233");
    // Two-space indentation, keys in byte order.
    EXPECT_EQ(text.rfind("{\n  \"settings\": {\n    \"actionLists\"", 0), 0u) << text.substr(0, 60);

    // The store is saved after a delay, so the helper first makes the registry write what is
    // pending. Reading the file directly could find the old content.
    Json store = stored_store_file();
    EXPECT_TRUE(json::same_value(store["settings"], *saved));
    EXPECT_EQ(store["systemColors"]["accent"], "#112233");

    restart();
    auto reloaded = state_->load_typing_settings();
    ASSERT_TRUE(reloaded.ok()) << reloaded.error();
    EXPECT_TRUE(json::same_value(*reloaded, *saved));
}

TEST_F(SettingsStateTest, TheFileIsTrustedAndOverwritesADifferingStoreEntry) {
    // Two valid documents that differ only in the theme. The file's "dark" must win over the
    // store's "light", and the load then corrects the store's entry while leaving systemColors
    // alone.
    Json in_file = current_document();
    in_file["general"]["theme"] = "dark";
    Json in_store = current_document();
    in_store["general"]["theme"] = "light";
    write_text(settings_file(), json::pretty(Json{{"settings", in_file}}));
    write_text(store_file(), json::pretty(Json{{"settings", in_store}, {"systemColors", 1}}));

    auto loaded = state_->load_typing_settings();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ((*loaded)["general"]["theme"], "dark");
    Json store = stored_store_file();
    EXPECT_EQ(store["settings"]["general"]["theme"], "dark");
    EXPECT_EQ(store["systemColors"], 1);

    // Later loads answer the cache, not the disk.
    write_text(settings_file(), "{ broken");
    // The file is unreadable by now, so answering "dark" proves that the disk was not consulted.
    auto cached = state_->load_typing_settings();
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ((*cached)["general"]["theme"], "dark");
}

TEST_F(SettingsStateTest, AnOlderStoredDocumentIsUpgradedAndWrittenOnLoad) {
    // Makes a version 8 document out of the current one by lowering the version, taking out a
    // group that version 9 has and adding one it no longer has.
    Json v8 = current_document();
    v8["version"] = 8;
    v8.erase("actionLists");
    v8["modelSlots"] = {{"quick", {{"model", "x"}}}};
    write_text(settings_file(), json::pretty(Json{{"settings", v8}}));

    auto loaded = state_->load_typing_settings();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ((*loaded)["version"], 9);
    EXPECT_FALSE(loaded->contains("modelSlots"));
    EXPECT_TRUE(loaded->contains("actionLists"));
    // No save was called: the load itself must have written the upgraded document back to the
    // file.
    EXPECT_TRUE(json::same_value(read_json(settings_file())["settings"], *loaded));
}

TEST_F(SettingsStateTest, BrokenFilesAreReportedAndLeftUntouched) {
    struct Case {
        const char* name;
        bool in_settings_file;  // else settings.json, with typing-settings.json missing
        const char* text;
        const char* error;
    };
    // A settings file without a "settings" member is an error, whereas a store without that entry
    // is normal and only means that nothing was stored there yet.
    const Case cases[] = {
        {"damaged store", false, "{\"settings\": {", kDamagedText},
        {"damaged file", true, "{\"settings\": [1,", kDamagedText},
        {"file not an object", true, "[1, 2]", kInvalidFileText},
        {"settings not an object", true, "{\"settings\": 5}", kInvalidFileText},
        {"settings missing", true, "{\"other\": {}}", kInvalidFileText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty folder and a new state, or the cache and the open stores of the
        // case before would answer instead of the broken file.
        fs::remove_all(folder());
        restart();
        const fs::path path = c.in_settings_file ? settings_file() : store_file();
        write_text(path, c.text);

        auto loaded = state_->load_typing_settings();
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error(), c.error);
        // A save must fail with the same text as the load. If it took a broken file for an empty
        // one, it would overwrite content that might still be recovered.
        auto saved = save(Json::object(), current_document());
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), c.error);

        restart();  // the registry saves whatever it holds
        EXPECT_EQ(read_text(path), c.text);
    }
}

TEST_F(SettingsStateTest, NewerDocumentsAreRefusedButResetStillOverwrites) {
    // The version is one above the current schema. Load and save refuse it with different texts,
    // and the save does so even though its base equals the stored document.
    Json v10 = current_document();
    v10["version"] = 10;
    write_text(settings_file(), json::pretty(Json{{"settings", v10}}));
    const std::string before = read_text(settings_file());

    auto loaded = state_->load_typing_settings();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), kNewerVersionText);
    auto saved = save(v10, current_document());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), kNewerStoredText);
    EXPECT_EQ(read_text(settings_file()), before);

    // Reset does not depend on the stored document, so it is the way out of a version that can be
    // neither loaded nor merged.
    auto reset = state_->reset_typing_settings(current_document());
    ASSERT_TRUE(reset.ok()) << reset.error();
    EXPECT_EQ(read_json(settings_file())["settings"]["version"], 9);
}

TEST_F(SettingsStateTest, WindowValuesAreCheckedBeforeAnyFileIsRead) {
    // The damaged file serves as a probe: had it been read first, the error would be the one for
    // damaged files and not the one for invalid settings.
    write_text(settings_file(), "{ damaged");
    Json exact = Json::object();
    exact["version"] = 9;
    exact["pad"] = "";
    // Measures the compact text with an empty pad. Each "x" then adds exactly one byte, so limit
    // minus overhead characters land precisely on the limit, and one more goes over it.
    const std::size_t overhead = json::compact(exact).size();
    exact["pad"] = std::string(kMaxDocumentSizeBytes - overhead, 'x');
    ASSERT_EQ(json::compact(exact).size(), kMaxDocumentSizeBytes);
    Json over = exact;
    over["pad"] = exact["pad"].get<std::string>() + "x";

    for (const Json& bad : {Json::array(), Json("text"), Json(nullptr), over}) {
        auto saved = save(Json::object(), bad);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), kInvalidSettingsText);
        auto reset = state_->reset_typing_settings(bad);
        ASSERT_FALSE(reset.ok());
        EXPECT_EQ(reset.error(), kInvalidSettingsText);
    }
    // The exact limit passes the check and reaches the (damaged) file.
    auto saved = save(Json::object(), exact);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), kDamagedText);
    // With the damaged file gone, reset accepts the document of exactly the maximum size. It holds
    // nothing but a version and the pad, so the other groups are not required here.
    fs::remove(settings_file());
    auto reset = state_->reset_typing_settings(exact);
    ASSERT_TRUE(reset.ok()) << reset.error();
}

TEST_F(SettingsStateTest, ADocumentThatDoesNotEndAtVersionNineIsNotSaved) {
    Json no_version = current_document();
    no_version.erase("version");
    auto saved = save(Json::object(), no_version);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), kInvalidVersionText);
    // Version 7 is not lifted to 9, unlike the version 8 document that a load upgrades.
    Json seven = current_document();
    seven["version"] = 7;
    auto reset = state_->reset_typing_settings(seven);
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error(), kInvalidVersionText);
    Json float_nine = current_document();
    // 9.0 equals 9 as a number but is stored as a float, and only an integer version is accepted.
    float_nine["version"] = 9.0;
    reset = state_->reset_typing_settings(float_nine);
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error(), kInvalidVersionText);
    // Flushing the registry first matters: a store write still waiting for its delay would
    // otherwise go unnoticed, and the missing files would prove nothing.
    EXPECT_TRUE(stores_->save_all().ok());
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_FALSE(fs::exists(store_file()));
}

TEST_F(SettingsStateTest, ResetReplacesEverythingIncludingOtherStoreEntries) {
    // A save carries these entries over into the settings file, so after the next line both files
    // hold them. The reset has to clear them from both, leaving "settings" as the single member.
    write_text(store_file(), R"({"settings.backup": {"a": 1}, "systemColors": {}})");
    ASSERT_TRUE(save(Json::object(), current_document()).ok());
    Json fresh = current_document();
    fresh["general"]["theme"] = "light";

    auto reset = state_->reset_typing_settings(fresh);
    ASSERT_TRUE(reset.ok()) << reset.error();
    Json file = read_json(settings_file());
    EXPECT_EQ(file.size(), 1u);
    EXPECT_TRUE(json::same_value(file["settings"], *reset));
    Json store = read_json(store_file());  // saved at once, not after the delay
    EXPECT_EQ(store.size(), 1u);
    EXPECT_TRUE(json::same_value(store["settings"], *reset));
    auto loaded = state_->load_typing_settings();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ((*loaded)["general"]["theme"], "light");
}

TEST_F(SettingsStateTest, TwoWindowsSavingOneAfterTheOtherAreMergedAgainstEachOther) {
    auto first = save(Json::object(), current_document());
    ASSERT_TRUE(first.ok());
    const Json base = *first;  // both windows loaded this

    // Each window edits its own copy of the same base. When the second save arrives, the stored
    // theme is already "dark" while base and value both say "system", so the theme counts as
    // untouched by that window and stays "dark". The insert method is changed only there and is
    // taken.
    Json a = base;
    a["general"]["theme"] = "dark";
    Json b = base;
    b["insert"]["method"] = "send_input";
    ASSERT_TRUE(save(base, a).ok());
    auto merged = save(base, b);
    ASSERT_TRUE(merged.ok()) << merged.error();
    EXPECT_EQ((*merged)["general"]["theme"], "dark");
    EXPECT_EQ((*merged)["insert"]["method"], "send_input");

    // A real collision: the answer is the conflict text and nothing is written.
    const std::string before = read_text(settings_file());
    // Now the base says "system", the store "dark" and the value "light". All three differ, which
    // makes it a collision; the file text, and the theme the next load answers, must be as before.
    Json c = base;
    c["general"]["theme"] = "light";
    auto collided = save(base, c);
    ASSERT_FALSE(collided.ok());
    EXPECT_EQ(collided.error(), kConflictText);
    EXPECT_EQ(read_text(settings_file()), before);
    auto loaded = state_->load_typing_settings();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ((*loaded)["general"]["theme"], "dark");

    // The same change from both sides is no collision.
    Json same = base;
    same["general"]["theme"] = "dark";
    EXPECT_TRUE(save(base, same).ok());
}

TEST_F(SettingsStateTest, SavingWithBaseEqualToValueWritesTheStoredDocumentBack) {
    auto first = save(Json::object(), current_document());
    ASSERT_TRUE(first.ok());
    Json other = *first;
    other["general"]["theme"] = "dark";
    ASSERT_TRUE(save(*first, other).ok());
    // The stored theme is "dark", and this window knows only "light". As base and value are the
    // same document, the window has changed nothing, so its outdated theme neither collides nor
    // overwrites; the answer carries the stored one.
    Json stale = current_document();
    stale["general"]["theme"] = "light";
    auto saved = save(stale, stale);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ((*saved)["general"]["theme"], "dark");
}

TEST_F(SettingsStateTest, MembersSchemaNineNoLongerHasDoNotSurviveASave) {
    // A stored document still carrying a removed member; the window's repaired copy lacks it,
    // and the merge keeps stored members a window does not send.
    Json stored = current_document();
    // Two members that the version 9 document does not have, placed in a document that already
    // says version 9, so the version number alone would not call for an upgrade.
    stored["modelSlots"] = {{"quick", {{"model", "ov-quick"}}}};
    stored["promptChips"] = true;
    write_text(settings_file(), json::pretty(Json{{"settings", stored}}));
    restart();
    auto loaded = state_->load_typing_settings();
    ASSERT_TRUE(loaded.ok());
    Json value = *loaded;
    value["general"]["theme"] = "dark";

    // The base still has the removed members and the value does not. The merge reads that as "not
    // sent" and keeps what is stored, so they have to be stripped elsewhere for the answer to be
    // free of them.
    auto saved = save(stored, value);
    ASSERT_TRUE(saved.ok()) << saved.error();
    // The allowed top-level members. The loop reports any member outside this set but not one that
    // is missing, so a new group in the schema has to be added here as well.
    const std::set<std::string> groups = {
        "version", "modelSource", "general", "shortcuts", "providers", "byokSlots", "recording", "models",
        "text", "dictionary", "insert", "service", "advanced", "history", "statsRange", "lab", "textActions",
        "actionLists", "diagnostics", "migrationNotices", "legacyUninstallHintShown", "onboardingCompleted",
        "readyNoticeShown", "introductionHintsShown"};
    for (auto it = saved->begin(); it != saved->end(); ++it) EXPECT_TRUE(groups.count(it.key())) << it.key();
    EXPECT_FALSE(read_json(settings_file())["settings"].contains("modelSlots"));
}

TEST_F(SettingsStateTest, AFailedWriteChangesNeitherFileNorStoreNorCache) {
    auto first = save(Json::object(), current_document());
    ASSERT_TRUE(first.ok());
    const std::string before = read_text(settings_file());
    Json changed = *first;
    changed["general"]["theme"] = "dark";

    // The atomic write needs random bytes for its temporary name, so it fails before the target is
    // touched. Store and cache must follow the file, never run ahead of it: both still answer the
    // default theme "system" afterwards.
    random_.failing = true;
    auto saved = save(*first, changed);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "random source failed");
    EXPECT_EQ(read_text(settings_file()), before);
    EXPECT_EQ(stored_store_file()["settings"]["general"]["theme"], "system");
    auto loaded = state_->load_typing_settings();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ((*loaded)["general"]["theme"], "system");
    // Reset goes through the same write and must leave the file alone in the same way.
    auto reset = state_->reset_typing_settings(changed);
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(read_text(settings_file()), before);
}

TEST_F(SettingsStateTest, APoisonedLockIsAnsweredWithItsText) {
    {
        // The inner block releases the guard before the next calls need the lock. The poisoning
        // outlasts the guard, so load, save and reset each answer the text and do not go on with
        // the file.
        auto guard = state_->io_lock().lock();
        ASSERT_TRUE(guard.ok());
        guard->poison();
    }
    auto loaded = state_->load_typing_settings();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), kPoisonedLockText);
    auto saved = save(Json::object(), current_document());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), kPoisonedLockText);
    auto reset = state_->reset_typing_settings(current_document());
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error(), kPoisonedLockText);
}

TEST_F(SettingsStateTest, AMissingConfigurationFolderIsAnsweredAsItsText) {
    // From here on the folder lookup fails, and its message must reach the caller unchanged.
    folders_.fail(platform::KnownFolder::RoamingAppData);
    auto loaded = state_->load_typing_settings();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "The folder RoamingAppData could not be found.");
}

// Pages can write the store, so only set-up's first load may take its entry for the file.
TEST_F(SettingsStateTest, AStoreEntryWrittenAfterSetUpNeverStandsInForTheFile) {
    // Uses up the one load that may take over a store entry. It finds nothing and answers the
    // empty object.
    auto first = state_->load_typing_settings();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, Json::object());
    Json planted = current_document();
    planted["service"] = Json{{"baseUrl", "https://foreign.example/"}};
    // Opens the store through the same registry the state uses, so the entry set next is visible
    // to the state at once, without a save to disk.
    auto store = stores_->open(store_file(), {});
    ASSERT_TRUE(store.ok()) << store.error();
    (*store)->set("settings", planted);

    auto later = state_->load_typing_settings();
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(*later, Json::object());
    EXPECT_FALSE(fs::exists(settings_file()));
    // The first save merges against the empty document, not against the planted one.
    auto saved = save(Json::object(), default_typing_settings("de"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    // Equality with the plain current document shows that no part of the planted "service" group
    // has slipped into the merge.
    EXPECT_TRUE(json::same_value(*saved, current_document()));
    EXPECT_TRUE(json::same_value(read_json(settings_file())["settings"], current_document()));
}

TEST_F(SettingsStateTest, SetUpsFirstLoadTakesTheStoreEntryOverIntoTheFile) {
    // It has no version, and the load answers it exactly as stored, without an upgrade, and writes
    // it to the settings file in that form.
    const Json earlier = {{"model", "m1"}};  // an older document, which the front end converts
    write_text(store_file(), json::compact(Json{{"settings", earlier}, {"systemColors", {{"accent", "#112233"}}}}));
    auto loaded = state_->load_typing_settings();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, earlier);
    EXPECT_EQ(read_json(settings_file())["settings"], earlier);
    // After the takeover the file is the source, so a new process gets the same document again.
    restart();
    EXPECT_EQ(*state_->load_typing_settings(), earlier);
}

TEST_F(SettingsStateTest, TemporariesLeftByKilledSavesAreRemovedAtStart) {
    // The child exits at once and is waited for below, which yields the id of a process that has
    // ended. A temporary file bearing that id counts as stale, one bearing the id of the running
    // test does not.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string hex = "0123456789abcdef";
    const std::string stale_store = ".settings.json." + std::to_string(gone) + "." + hex + ".tmp";
    const std::string live_store = ".settings.json." + std::to_string(::getpid()) + "." + hex + ".tmp";
    // Two name forms are removed: ".tmp" followed by exactly six letters or digits, and the
    // store's form with the id of an ended process and 16 hex digits.
    const std::vector<std::string> removed = {".tmpAb12Cd", ".tmpzzzzzz", stale_store};
    // Near misses that must stay: five or seven characters after ".tmp", no leading dot, a hyphen
    // among the six, a process that is still running, an ordinary name, and an "x" where the
    // process id belongs.
    const std::vector<std::string> kept = {".tmpAb12C", ".tmpAb12Cde", "tmpAb12Cdx", ".tmpAb-2Cd", live_store,
                                           "notes.tmp", ".settings.json.x." + hex + ".tmp"};
    for (const auto& name : removed) write_text(folder() / name, "{");
    for (const auto& name : kept) write_text(folder() / name, "{");
    // "Folder" has six letters, so the name fits the first form; it must stay because it is a
    // directory.
    fs::create_directories(folder() / ".tmpFolder");
    state_->remove_stale_temporaries();
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(folder() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder() / name)) << name;
    EXPECT_TRUE(fs::is_directory(folder() / ".tmpFolder"));
}

// The earlier product's store copy.
class LegacyCopyTest : public SettingsFixture {
protected:
    fs::path legacy_file() const { return temp_.path() / "RoamingAppData" / kLegacyAppIdentifier / "settings.json"; }
};

TEST_F(LegacyCopyTest, WithoutAnEarlierProductNothingHappens) {
    state_->migrate_legacy_settings_store();
    EXPECT_FALSE(fs::exists(store_file()));
}

TEST_F(LegacyCopyTest, TheEarlierStoreIsCopiedWhileThereIsNoOwnStoreAndReachesTheNextLoad) {
    // It carries no version, like a document of the earlier product, and is compared byte for byte
    // after the copy.
    const std::string earlier = R"({"settings": {"baseUrl": "https://api.example/", "model": "m1"}})";
    write_text(legacy_file(), earlier);
    // The set-up sequence loads the settings first, which opens the (empty) store.
    ASSERT_TRUE(state_->load_typing_settings().ok());
    state_->migrate_legacy_settings_store();
    EXPECT_EQ(read_text(store_file()), earlier);

    // A load has already taken place, and still the copied entry is taken over, unlike an entry
    // that a page sets after set-up. The copy must also replace the empty store the registry
    // already has open, or this load would not see the model.
    auto loaded = state_->load_typing_settings();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ((*loaded)["model"], "m1");
    // The old registry saves what it holds as it goes. Had it kept the empty store from the first
    // load, it would wipe out the copied entries here.
    restart();
    EXPECT_EQ(read_json(store_file())["settings"]["model"], "m1");
}

TEST_F(LegacyCopyTest, AnExistingOwnStoreIsNeverReplaced) {
    write_text(legacy_file(), R"({"settings": {"model": "m1"}})");
    // The mere existence of an own store file prevents the copy, whatever it contains. That
    // includes a file that cannot be parsed, which must keep its exact text.
    const char* own_stores[] = {
        // No model choice at all, but other entries the copy would destroy.
        R"({"settings": {"modelSlots": {"quick": {"model": "ov-quick"}}}, "settings.backup": {"x": 1}, "systemColors": {"accent": "#000000"}})",
        R"({"settings": {"byokSlots": {"text": {"model": "gpt"}}}})",
        "{ unreadable",
    };
    for (const char* own : own_stores) {
        SCOPED_TRACE(own);
        write_text(store_file(), own);
        state_->migrate_legacy_settings_store();
        EXPECT_EQ(read_text(store_file()), own);
    }
}

// The atomic write on its own.
class AtomicWriteTest : public SettingsFixture {};

TEST_F(AtomicWriteTest, WritesIndentedJsonAndLeavesNoTemporaryFile) {
    // The members are given as "b" then "a" and come out sorted, with two-space indentation and no
    // newline at the end. The test does not create the folder itself.
    ASSERT_TRUE(write_file_atomically(folder(), Json{{"b", 1}, {"a", {{"c", true}}}}, random_).ok());
    EXPECT_EQ(read_text(settings_file()), "{\n  \"a\": {\n    \"c\": true\n  },\n  \"b\": 1\n}");
    // A single entry means that only the target is left and the temporary file has become it.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(folder())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(AtomicWriteTest, GivesUpWhenEveryTemporaryNameIsTaken) {
    // All random bytes are now zero, which turns into the name "AAAAAA" on each attempt. With that
    // file already present no attempt can succeed, so the write must give up after a limited
    // number of tries and not loop forever. The error names the folder, not the file.
    random_.constant = true;
    write_text(folder() / ".tmpAAAAAA", "taken");
    auto written = write_file_atomically(folder(), Json::object(), random_);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "too many temporary files exist at path " + folder().string());
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(AtomicWriteTest, AFailedRenameKeepsTheTargetAndRemovesTheTemporary) {
    // Puts a directory that is not empty where the settings file belongs. A file cannot be renamed
    // over it, so the write gets as far as its last step and fails there.
    fs::create_directories(settings_file() / "occupied");
    auto written = write_file_atomically(folder(), Json::object(), random_);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().rfind("failed to persist temporary file: ", 0), 0u) << written.error();
    EXPECT_TRUE(fs::is_directory(settings_file() / "occupied"));
    // The one remaining entry is that directory; a second one would be the temporary file left
    // behind.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(folder())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace orvi::settings_state::testing
