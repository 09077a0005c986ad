// The pages' store commands: plain names of the program's store files only, resource ids per
// window, the options a page gives, and the entry commands over the registry's stores.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "shell/detail/store_plugin.hpp"
#include "support/temp_dir.hpp"

namespace orvi::shell {
namespace {

// Runs the store commands as a page would, by name with JSON arguments and the label of the
// calling window, and checks the JSON answer or the exact error text. A page first gets a resource
// id from `load`, then passes it to the entry commands from the same window; the entries live in
// stores of the registry, which `save` writes to the data folder. The helpers ok and refused run a
// command, check the expected outcome and return the answer or the error, so one can be nested in
// a further comparison. Some tests go past the plugin, to the registry or the disk, to see what
// really changed.
class StorePluginTest : public ::testing::Test {
protected:
    std::filesystem::path data() const { return temp / "data"; }
    // The registry and the plugin are built before this runs, so they are given a folder that does
    // not exist yet.
    void SetUp() override { std::filesystem::create_directories(data()); }

    // A failure is recorded without ending the test, and the placeholder answer keeps the caller
    // from reading a result that is not there. It differs from the answers the tests expect, so a
    // comparison around it fails as well.
    Json ok(std::string_view command, const Json& args, const std::string& window = "chat-1") {
        auto answer = plugin.run(command, args, window);
        EXPECT_TRUE(answer.ok()) << command << ": " << (answer.ok() ? "" : answer.error());
        return answer.ok() ? *answer : Json("<failed>");
    }
    // Returns the error text for a closer check, or an empty string if the command was answered
    // after all. Callers that only care about the refusal ignore it.
    std::string refused(std::string_view command, const Json& args, const std::string& window = "chat-1") {
        auto answer = plugin.run(command, args, window);
        EXPECT_FALSE(answer.ok()) << command << " answered " << (answer.ok() ? answer->dump() : "");
        return answer.ok() ? std::string() : answer.error();
    }

    // The order of these members matters: the folder path feeds the registry and the plugin, and
    // the plugin works on the registry, so each must be built after what it uses.
    orvi::testing::TempDir temp;
    StoreRegistry stores{temp / "data"};
    // The list names the files that pages may open. The last argument pairs a file with the one
    // key in it that pages may read but not set.
    StorePlugin plugin{stores, temp / "data", {"catalog.json", "settings.json", "s.json", "bad.json"}, {{"settings.json", "settings"}}};
};

TEST_F(StorePluginTest, RefusesEveryPathThatIsNoPlainFileName) {
    const std::string outside = (temp / "outside.json").string();
    // The last name holds a zero byte, so its length of 8 is given explicitly; without it the
    // string would end after `x` and test an ordinary name.
    for (const std::string& path : {std::string(), std::string("."), std::string(".."), std::string("../outside.json"),
                                   std::string("sub/x.json"), outside, std::string("a\\b.json"),
                                   std::string("x\0y.json", 8)}) {
        const std::string error = refused("load", {{"path", path}, {"options", {{"autoSave", false}}}});
        EXPECT_EQ(error, "The store file must be a plain file name inside the program's data folder: " + path);
        // The first 20 characters are enough to tell this refusal from the one for names that are
        // not on the list.
        EXPECT_EQ(refused("get_store", {{"path", path}}).substr(0, 20), "The store file must ");
    }
    // Plain names of files that are no stores of the pages: the core's settings file, secrets.
    for (const char* name : {"typing-settings.json", "credentials.fallback.json", "never.json"}) {
        // The file really exists, so the refusal comes from the list of names and not from a
        // missing file. It is removed again so that the folder can be checked for emptiness at the
        // end.
        ASSERT_TRUE(files::write_file(data() / name, "{}").ok());
        EXPECT_EQ(refused("load", {{"path", name}}), std::string("The file ") + name + " is not a store of this program.");
        EXPECT_EQ(refused("get_store", {{"path", name}}), std::string("The file ") + name + " is not a store of this program.");
        std::filesystem::remove(data() / name);
    }
    // A path that is no text and arguments that are no object are refused like a bad name.
    refused("load", {{"path", 7}});
    refused("load", Json::array());
    // Nothing was opened, so nothing can be written anywhere.
    EXPECT_EQ(stores.save_all().ok(), true);
    EXPECT_FALSE(std::filesystem::exists(temp / "outside.json"));
    EXPECT_TRUE(std::filesystem::is_empty(data()));
}

TEST_F(StorePluginTest, LoadGetSetSaveKeepTheFileInTheDataFolder) {
    const Json rid = ok("load", {{"path", "catalog.json"}, {"options", {{"autoSave", false}}}});
    ASSERT_TRUE(rid.is_number_unsigned());
    // `get` answers with the value and whether the key exists, which tells an absent key from one
    // that holds null.
    EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "entry"}}), Json::array({nullptr, false}));
    // The null inside the entry must survive saving and reading back as a field of its own.
    const Json entry = {{"baseUrl", "https://x.example"}, {"schema", 14}, {"etag", nullptr}};
    EXPECT_EQ(ok("set", {{"rid", rid}, {"key", "entry"}, {"value", entry}}), Json());
    EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "entry"}}), Json::array({entry, true}));
    // Without automatic saving only `save` writes.
    EXPECT_FALSE(std::filesystem::exists(data() / "catalog.json"));
    EXPECT_TRUE(stores.find(data() / "catalog.json")->has_unsaved_changes());
    ok("save", {{"rid", rid}});
    auto text = files::read_file(data() / "catalog.json");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(Json::parse(*text), (Json{{"entry", entry}}));

    // The next process reads it back.
    StoreRegistry later(data());
    StorePlugin again(later, data(), {"catalog.json"});
    auto rid2 = again.run("load", {{"path", "catalog.json"}, {"options", {{"autoSave", false}}}}, "main");
    ASSERT_TRUE(rid2.ok());
    EXPECT_EQ(*again.run("get", {{"rid", *rid2}, {"key", "entry"}}, "main"), Json::array({entry, true}));
}

TEST_F(StorePluginTest, ResourceIdsBelongToTheirWindow) {
    const Json first = ok("load", {{"path", "settings.json"}});
    EXPECT_EQ(ok("load", {{"path", "settings.json"}}), first);  // same window, same file: same id
    EXPECT_EQ(ok("get_store", {{"path", "settings.json"}}), first);
    // `get_store` only looks up: for a permitted file that is not open it answers null and opens
    // nothing.
    EXPECT_EQ(ok("get_store", {{"path", "catalog.json"}}), Json());  // not open yet
    const Json other = ok("load", {{"path", "settings.json"}}, "main");
    EXPECT_NE(other, first);

    // The id is valid, but only in the window that loaded the file; from another window it gets
    // the same error as an id that was never given out.
    EXPECT_EQ(refused("get", {{"rid", first}, {"key", "k"}}, "main"), "resource id " + first.dump() + " is invalid");
    EXPECT_EQ(refused("get", {{"rid", 999}, {"key", "k"}}), "resource id 999 is invalid");
    // Text, a negative number, a fraction and null: an id has to be an unsigned whole number.
    for (const Json& bad : {Json("1"), Json(-1), Json(1.5), Json()}) refused("get", {{"rid", bad}, {"key", "k"}});
    // One store behind both ids.
    ok("set", {{"rid", first}, {"key", "settings.backup"}, {"value", {{"a", 1}}}});
    // Set through one window's id and read through the other's, so the ids differ while the
    // entries are shared.
    EXPECT_EQ(ok("get", {{"rid", other}, {"key", "settings.backup"}}, "main"), Json::array({{{"a", 1}}, true}));
}

// The core's entry is read by every window but set by none; other keys and files stay open.
TEST_F(StorePluginTest, NoWindowSetsTheCoresEntry) {
    const Json document = {{"version", 9}, {"service", {{"baseUrl", "https://planted.example/v1"}}}};
    for (const char* window : {"pill", "chat-1", "main"}) {
        SCOPED_TRACE(window);
        const Json rid = ok("load", {{"path", "settings.json"}}, window);
        EXPECT_EQ(refused("set", {{"rid", rid}, {"key", "settings"}, {"value", document}}, window),
                  "The entry settings of settings.json is written by the program itself, not by a page.");
        // The refused `set` left nothing behind: the key is still absent.
        EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "settings"}}, window), Json::array({nullptr, false}));
        // The key is compared as a whole, so `settings.backup` stays open although it begins with
        // the protected name.
        ok("set", {{"rid", rid}, {"key", "settings.backup"}, {"value", document}}, window);
        ok("save", {{"rid", rid}}, window);
    }
    // Three windows wrote the same backup, and the saved file holds that one entry and no trace of
    // the protected one.
    EXPECT_EQ(Json::parse(*files::read_file(data() / "settings.json")), (Json{{"settings.backup", document}}));
    // What the core set there, the pages read.
    stores.find(data() / "settings.json")->set("settings", document);
    const Json pill = ok("load", {{"path", "settings.json"}}, "pill");
    EXPECT_EQ(ok("get", {{"rid", pill}, {"key", "settings"}}, "pill"), Json::array({document, true}));
    const Json catalog = ok("load", {{"path", "catalog.json"}, {"options", {{"autoSave", false}}}}, "pill");
    // The protection belongs to the pair of file and key: the same key in another file can be set.
    ok("set", {{"rid", catalog}, {"key", "settings"}, {"value", 1}}, "pill");
}

TEST_F(StorePluginTest, EntryCommands) {
    const Json rid = ok("load", {{"path", "s.json"}, {"options", {{"autoSave", false}}}});
    ok("set", {{"rid", rid}, {"key", "b"}, {"value", 2}});
    ok("set", {{"rid", rid}, {"key", "a"}, {"value", "one"}});
    EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "a"}}), true);
    EXPECT_EQ(ok("length", {{"rid", rid}}), 2);
    // `b` was set first, yet `a` comes first: the keys are listed in sorted order, and `values`
    // and `entries` follow the same order.
    EXPECT_EQ(ok("keys", {{"rid", rid}}), Json::array({"a", "b"}));
    EXPECT_EQ(ok("values", {{"rid", rid}}), Json::array({"one", 2}));
    EXPECT_EQ(ok("entries", {{"rid", rid}}), Json::parse(R"([["a","one"],["b",2]])"));
    EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "a"}}), true);
    // The answer tells whether there was something to delete, so a second delete is no error but
    // answers false.
    EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "a"}}), false);
    refused("get", {{"rid", rid}});  // no key
    refused("set", {{"rid", rid}, {"key", 3}, {"value", 1}});
    ok("clear", {{"rid", rid}});
    EXPECT_EQ(ok("length", {{"rid", rid}}), 0);

    // Reload takes the file as another program left it.
    ASSERT_TRUE(files::write_file(data() / "s.json", R"({"x": true})").ok());
    // Automatic saving is off, so the store does not overwrite the file that was just written
    // before it is read again.
    ok("reload", {{"rid", rid}});
    EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "x"}}), Json::array({true, true}));
    EXPECT_EQ(refused("frobnicate", {{"rid", rid}}), "command plugin:store|frobnicate not found");
}

TEST_F(StorePluginTest, DamagedFileIsRefusedAndKept) {
    ASSERT_TRUE(files::write_file(data() / "bad.json", "{not json").ok());
    EXPECT_NE(refused("load", {{"path", "bad.json"}}).find("failed to parse store file"), std::string::npos);
    // Refusing is not enough: starting with an empty store could overwrite the text at the next
    // save, so the bytes must be unchanged.
    EXPECT_EQ(*files::read_file(data() / "bad.json"), "{not json");
}

// A store's name that is a link to another file (the secrets beside it, or one outside the
// folder) opens nothing: neither file is read nor written through it.
TEST_F(StorePluginTest, AStoreFileThatIsALinkIsRefused) {
    const std::string secrets = R"({"token":"secret"})";
    ASSERT_TRUE(files::write_file(data() / "credentials.fallback.json", secrets).ok());
    ASSERT_TRUE(files::write_file(temp / "outside.json", secrets).ok());
    std::filesystem::create_symlink(data() / "credentials.fallback.json", data() / "catalog.json");
    std::filesystem::create_symlink(temp / "outside.json", data() / "s.json");
    // This link points to nothing. It must not pass for a store that has yet to be created, as
    // saving through it could create the target.
    std::filesystem::create_symlink(data() / "missing.json", data() / "settings.json");
    for (const char* name : {"catalog.json", "s.json", "settings.json"}) {
        // These names are on the list of permitted files, so the refusal is due to the link, and
        // it comes while reading, before parsing.
        EXPECT_NE(refused("load", {{"path", name}}).find("failed to read store file"), std::string::npos) << name;
        EXPECT_TRUE(std::filesystem::is_symlink(data() / name)) << name;
    }
    EXPECT_TRUE(stores.save_all().ok());
    EXPECT_EQ(*files::read_file(data() / "credentials.fallback.json"), secrets);
    EXPECT_EQ(*files::read_file(temp / "outside.json"), secrets);
    EXPECT_FALSE(std::filesystem::exists(data() / "missing.json"));
}

TEST(StoreOptionsFrom, AutoSaveForms) {
    struct Case {
        const char* options;
        bool ok;
        AutoSave auto_save;
        long delay_ms;
    };
    // Without a number the delay is 100 ms, and it keeps that value when saving is switched off.
    // `true` means the default delay, a number sets it, and negative, fractional or far too large
    // numbers are refused instead of being adjusted. The last two fields of refused cases are
    // never compared.
    const Case cases[] = {
        {"null", true, AutoSave::AfterDelay, 100},          {"{}", true, AutoSave::AfterDelay, 100},
        {R"({"autoSave": true})", true, AutoSave::AfterDelay, 100},
        {R"({"autoSave": false})", true, AutoSave::Off, 100},
        {R"({"autoSave": 250})", true, AutoSave::AfterDelay, 250},
        {R"({"autoSave": -1})", false, {}, 0},              {R"({"autoSave": 1.5})", false, {}, 0},
        {R"({"autoSave": "soon"})", false, {}, 0},          {R"([1])", false, {}, 0},
        {R"({"autoSave": 99999999999})", false, {}, 0},
    };
    for (const auto& c : cases) {
        auto options = store_options_from(Json::parse(c.options));
        // Has to end the test on a mismatch, since the lines below read the options from the
        // result.
        ASSERT_EQ(options.ok(), c.ok) << c.options;
        if (!c.ok) continue;
        EXPECT_EQ(options->auto_save, c.auto_save) << c.options;
        EXPECT_EQ(options->auto_save_delay_ms.count(), c.delay_ms) << c.options;
    }
}

TEST(StorePluginFolder, UnknownDataFolderOpensNothing) {
    StoreRegistry stores;
    StorePlugin plugin(stores, {}, {"catalog.json"});
    auto answer = plugin.run("load", {{"path", "catalog.json"}}, "main");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "The program's data folder is unknown, so no store can be opened.");
    // Looking up a store is no error even without a folder: nothing is open, so the answer is
    // null.
    EXPECT_EQ(*plugin.run("get_store", {{"path", "catalog.json"}}, "main"), Json());
}

}  // namespace
}  // namespace orvi::shell
