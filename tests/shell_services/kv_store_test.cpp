// Key-value store: one store per file, debounced and explicit saves, damaged and missing
// files, atomic replacement.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "shell/detail/kv_store.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace orvi::shell {
namespace {

using namespace std::chrono_literals;

// Any failed read gives "<missing>", so a comparison fails with readable text instead of
// dereferencing an error.
std::string read_text(const std::filesystem::path& path) {
    auto text = files::read_file(path);
    return text.ok() ? *text : std::string("<missing>");
}

// A failed ASSERT leaves only this helper, so the calling test is marked as failed but carries on.
void write_text(const std::filesystem::path& path, const std::string& text) {
    ASSERT_TRUE(files::write_file(path, text).ok());
}

using orvi::testing::eventually;

class StoreTest : public ::testing::Test {
protected:
    std::filesystem::path file(const char* name) const { return temp / name; }
    // Each test gets a fixture, and so a folder, of its own. It outlives the registries in the
    // test body, so a save made while a registry closes still finds its folder.
    orvi::testing::TempDir temp;
};

TEST_F(StoreTest, EachFileHasOneStoreWhateverTheSpellingAndKeepsItsFirstOptions) {
    std::filesystem::create_directories(temp / "a");
    // The folder given here is the base for relative paths, which is how "a/settings.json" below
    // reaches the same file.
    StoreRegistry registry(temp.path());
    auto first = registry.open(temp / "a" / "settings.json", {AutoSave::Off, 100ms});
    ASSERT_TRUE(first.ok()) << first.error();
    for (const auto& spelling : {temp / "a" / ".." / "a" / "settings.json", temp / "a" / "." / "settings.json",
                                 std::filesystem::path("a/settings.json")}) {
        // Opened without options on purpose: the existing store is handed back and the
        // AutoSave::Off of the first call stands.
        auto again = registry.open(spelling);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->get(), first->get()) << spelling;
    }
    EXPECT_EQ((*first)->options().auto_save, AutoSave::Off);
    EXPECT_EQ(registry.find(temp / "a/../a/settings.json"), *first);
    // find() only looks up and opens nothing; the store for this file appears with the open()
    // below.
    EXPECT_EQ(registry.find(temp / "a" / "other.json"), nullptr);

    auto other = registry.open(temp / "a" / "other.json");
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->get(), first->get());
}

TEST_F(StoreTest, MissingFileIsAnEmptyStoreAndEntriesBehave) {
    StoreRegistry registry;
    auto store = registry.open(file("catalog.json"), {AutoSave::Off, 100ms});
    ASSERT_TRUE(store.ok()) << store.error();
    Store& s = **store;
    EXPECT_EQ(s.size(), 0u);
    // Opening a missing file does not create it.
    EXPECT_FALSE(std::filesystem::exists(file("catalog.json")));

    s.set("b", Json{{"x", 1}});
    s.set("a", "text");
    s.set("a", 2);
    EXPECT_TRUE(s.has("a"));
    EXPECT_EQ(s.get("a"), Json(2));
    EXPECT_EQ(s.get("missing"), std::nullopt);
    // Keys come back sorted and not in the order they were set: "b" went in first.
    EXPECT_EQ(s.keys(), (std::vector<std::string>{"a", "b"}));
    // The answer tells whether there was an entry to remove, so the second call gives false.
    EXPECT_TRUE(s.remove("a"));
    EXPECT_FALSE(s.remove("a"));
    EXPECT_EQ(s.entries(), (std::vector<std::pair<std::string, Json>>{{"b", Json{{"x", 1}}}}));
    s.clear();
    EXPECT_EQ(s.size(), 0u);
}

TEST_F(StoreTest, BurstOfChangesIsSavedOnceAfterTheDelay) {
    ManualClock clock;
    StoreRegistry registry({}, clock.monotonic());
    auto store = registry.open(file("settings.json"), {AutoSave::AfterDelay, 250ms});
    ASSERT_TRUE(store.ok()) << store.error();
    Store& s = **store;
    // Puts the first save at 250 ms on the manual clock. The burst at 200 ms moves it to 450 ms,
    // so at 400 ms there is still no file although the first deadline has passed.
    s.set("k0", -1);
    clock.advance(200ms);
    // Each change moves the save to a full delay after it.
    for (int i = 0; i < 20; ++i) s.set("k" + std::to_string(i % 5), i);
    s.remove("k0");
    clock.advance(200ms);
    EXPECT_FALSE(std::filesystem::exists(file("settings.json")));
    EXPECT_TRUE(s.has_unsaved_changes());
    EXPECT_EQ(s.save_count(), 0u);

    clock.advance(50ms);
    // Polls because the save need not be finished when advance() returns.
    ASSERT_TRUE(eventually([&] { return s.save_count() == 1; }));
    // The last i that fell on each key wins: 16 for k1, 17 for k2, 18 for k3 and 19 for k4. k0
    // ended at 15 and was then removed.
    EXPECT_EQ(read_text(file("settings.json")),
              "{\n  \"k1\": 16,\n  \"k2\": 17,\n  \"k3\": 18,\n  \"k4\": 19\n}");
    EXPECT_FALSE(s.has_unsaved_changes());
    clock.advance(400ms);
    // Gives an unwanted second save 100 ms of real time to show up before its absence is believed.
    EXPECT_FALSE(eventually([&] { return s.save_count() != 1; }, 100ms));
    EXPECT_EQ(s.save_count(), 1u);

    // A later change gives one more save, a delay after it.
    s.set("k1", Json::array({true}));
    // One millisecond short of the delay; the next step lands on exactly 250 ms, which is enough
    // for the save.
    clock.advance(249ms);
    EXPECT_EQ(s.save_count(), 1u);
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return s.save_count() == 2; }));
    EXPECT_NE(read_text(file("settings.json")).find("\"k1\": [\n    true\n  ]"), std::string::npos);
}

TEST_F(StoreTest, WithoutAutoSaveOnlyAnExplicitSaveWrites) {
    ManualClock clock;
    StoreRegistry registry({}, clock.monotonic());
    // The 10 ms delay has no effect with AutoSave::Off, even when the clock moves twenty times as
    // far.
    auto store = registry.open(file("catalog.json"), {AutoSave::Off, 10ms});
    ASSERT_TRUE(store.ok());
    (*store)->set("entry", Json{{"schema", 14}, {"etag", nullptr}});
    clock.advance(200ms);
    EXPECT_FALSE(eventually([&] { return std::filesystem::exists(file("catalog.json")); }, 100ms));
    EXPECT_FALSE(std::filesystem::exists(file("catalog.json")));
    EXPECT_EQ((*store)->save_count(), 0u);

    ASSERT_TRUE((*store)->save().ok());
    // Keys are sorted inside nested objects too, and a null value is written out, not dropped.
    EXPECT_EQ(read_text(file("catalog.json")), "{\n  \"entry\": {\n    \"etag\": null,\n    \"schema\": 14\n  }\n}");
    EXPECT_EQ((*store)->save_count(), 1u);
}

TEST_F(StoreTest, DamagedFileIsAnErrorAndIsLeftAlone) {
    struct Case {
        const char* text;
        const char* message_part;
    };
    // Valid JSON is not enough: the top level has to be an object, so an array and a plain string
    // are refused with a message naming what was found.
    const std::vector<Case> cases = {
        {"{\"settings\": {", ""},
        {"", ""},
        {"[1, 2]", "invalid type: sequence, expected a map"},
        {"\"text\"", "invalid type: string \"text\", expected a map"},
    };
    for (const auto& c : cases) {
        StoreRegistry registry;
        write_text(file("settings.json"), c.text);
        auto store = registry.open(file("settings.json"));
        ASSERT_FALSE(store.ok()) << c.text;
        const std::string prefix = "failed to parse store file " + file("settings.json").string() + ": ";
        // rfind with position 0 matches only at the start, so this tests for a prefix.
        EXPECT_EQ(store.error().rfind(prefix, 0), 0u) << store.error();
        EXPECT_NE(store.error().find(c.message_part), std::string::npos) << store.error();
        EXPECT_GT(store.error().size(), prefix.size()) << store.error();
        // A failed open leaves no store behind in the registry.
        EXPECT_EQ(registry.find(file("settings.json")), nullptr);
        EXPECT_EQ(read_text(file("settings.json")), c.text);
    }
}

TEST_F(StoreTest, SaveReplacesTheFileAtomically) {
    write_text(file("settings.json"), "{\"old\": true}");
    // The hard link gives the old file a second name. Writing in place would change the text under
    // both names, while putting a new file under settings.json leaves before.json with the old
    // text.
    ASSERT_EQ(::link(file("settings.json").c_str(), file("before.json").c_str()), 0);
    StoreRegistry registry;
    auto store = registry.open(file("settings.json"), {AutoSave::Off, 100ms});
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ((*store)->get("old"), Json(true));
    (*store)->set("new", 1);
    ASSERT_TRUE((*store)->save().ok());

    // The old file was replaced, not rewritten in place, and nothing else is left behind.
    EXPECT_EQ(read_text(file("before.json")), "{\"old\": true}");
    EXPECT_EQ(read_text(file("settings.json")), "{\n  \"new\": 1,\n  \"old\": true\n}");
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(temp.path())) names.push_back(entry.path().filename());
    // A directory listing has no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"before.json", "settings.json"}));
}

TEST_F(StoreTest, FailedSaveKeepsTheChangesUnsaved) {
    // A regular file in place of the parent folder makes the save fail whatever rights the test
    // runs with, unlike a permission bit, which root would ignore.
    write_text(file("blocker"), "a file where a folder should be");
    StoreRegistry registry;
    auto store = registry.open(temp / "blocker" / "settings.json", {AutoSave::Off, 100ms});
    // Opening still works, as a path that cannot be reached counts as a missing file.
    ASSERT_TRUE(store.ok()) << store.error();
    (*store)->set("a", 1);
    EXPECT_FALSE((*store)->save().ok());
    // The change stays pending and the failed attempt is not counted.
    EXPECT_TRUE((*store)->has_unsaved_changes());
    EXPECT_EQ((*store)->save_count(), 0u);
}

TEST_F(StoreTest, ReloadTakesTheFileAgainButNotADamagedOne) {
    StoreRegistry registry;
    auto store = registry.open(file("settings.json"), {AutoSave::Off, 100ms});
    ASSERT_TRUE(store.ok());
    (*store)->set("mine", 1);
    write_text(file("settings.json"), "{\"theirs\": 2}");
    // Reloading replaces all entries with those of the file, so the unsaved "mine" is dropped and
    // nothing is left to save.
    ASSERT_TRUE((*store)->reload().ok());
    EXPECT_EQ((*store)->keys(), std::vector<std::string>{"theirs"});
    EXPECT_FALSE((*store)->has_unsaved_changes());

    write_text(file("settings.json"), "{broken");
    auto reloaded = (*store)->reload();
    ASSERT_FALSE(reloaded.ok());
    EXPECT_EQ(reloaded.error().rfind("failed to parse store file ", 0), 0u);
    // The damaged text is refused before it touches the entries, so those of the last good load
    // remain.
    EXPECT_EQ((*store)->get("theirs"), Json(2));
    EXPECT_EQ(read_text(file("settings.json")), "{broken");
}

TEST_F(StoreTest, ClosingTheRegistrySavesPendingChanges) {
    std::shared_ptr<Store> kept;
    {
        StoreRegistry registry;
        // With a delay of 60 seconds on the real clock, the timer is not expected to fire during
        // the test, so the file has to come from closing the registry.
        auto delayed = registry.open(file("settings.json"), {AutoSave::AfterDelay, 60s});
        // AutoSave::Off stops the timed saves only; closing the registry still writes the pending
        // change.
        auto manual = registry.open(file("catalog.json"), {AutoSave::Off, 100ms});
        // Never changed, so closing has nothing to save and creates no file.
        auto untouched = registry.open(file("untouched.json"));
        ASSERT_TRUE(delayed.ok() && manual.ok() && untouched.ok());
        (*delayed)->set("settings", Json{{"version", 9}});
        (*manual)->set("entry", 1);
        // Shares ownership, so the store lives on after the registry is gone at the end of this
        // block.
        kept = *delayed;
    }
    EXPECT_EQ(read_text(file("settings.json")), "{\n  \"settings\": {\n    \"version\": 9\n  }\n}");
    EXPECT_EQ(read_text(file("catalog.json")), "{\n  \"entry\": 1\n}");
    EXPECT_FALSE(std::filesystem::exists(file("untouched.json")));
    // A store that outlives its registry still works, without saving by itself.
    kept->set("late", true);
    EXPECT_TRUE(kept->has(("late")));
    ASSERT_TRUE(kept->save().ok());
}

}  // namespace
}  // namespace orvi::shell
