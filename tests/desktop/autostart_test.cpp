#include "desktop/detail/autostart.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "base/files.hpp"

namespace orvi::desktop {
namespace {

using platform::RegistryValue;
using platform::SimulatedRegistry;

constexpr const char* kExe = "/opt/Orvi Daruza/orvi-daruza";

class AutostartTest : public ::testing::Test {
protected:
    AutostartTest() {
        env.set("XDG_CONFIG_HOME", (home / "config").string());
        env.set("HOME", home.path().string());
    }
    Autostart autostart_for(const char* exe) {
        process = std::make_unique<platform::SimulatedProcess>(7, std::filesystem::path(exe));
        return Autostart(registry, *process, env, folders);
    }
    std::optional<std::string> run_entry() {
        auto value = registry.get(kRunKey, kAutostartValue);
        if (!value) return std::nullopt;
        return value->text;
    }
    std::filesystem::path desktop_entry() const { return home / "config" / "autostart" / kDesktopEntryName; }

    orvi::testing::TempDir home;
    SimulatedRegistry registry;
    platform::SimulatedEnvironment env;
    platform::SimulatedKnownFolders folders{home / "folders"};
    std::unique_ptr<platform::SimulatedProcess> process;
};

TEST_F(AutostartTest, EnablingWritesBothEntriesAndDisablingRemovesThem) {
    auto autostart = autostart_for(kExe);
    EXPECT_FALSE(autostart.autostart_enabled().value());
    ASSERT_TRUE(autostart.write_autostart_entry(true));
    EXPECT_EQ(run_entry(), "\"/opt/Orvi Daruza/orvi-daruza\" --hidden");
    EXPECT_TRUE(autostart.autostart_enabled().value());
    auto entry = files::read_file(desktop_entry());
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find("Exec=\"/opt/Orvi Daruza/orvi-daruza\" --hidden\n"), std::string::npos) << *entry;
    ASSERT_TRUE(autostart.write_autostart_entry(false));
    EXPECT_FALSE(run_entry());
    EXPECT_FALSE(std::filesystem::exists(desktop_entry()));
    // Nothing left to remove still succeeds.
    EXPECT_TRUE(autostart.write_autostart_entry(false));
}

TEST_F(AutostartTest, EntriesAreJudgedByTheExecutableTheyName) {
    auto autostart = autostart_for(kExe);
    struct Case {
        const char* entry;
        bool enabled;
        const char* after_refresh;  // the stored entry after the start-up refresh
    };
    const Case cases[] = {
        // Quoted, other letter case, no switch: enabled, and repaired by the refresh.
        {"\"/OPT/orvi daruza/ORVI-daruza\"", true, "\"/opt/Orvi Daruza/orvi-daruza\" --hidden"},
        {"  \"/opt/Orvi Daruza/orvi-daruza\" --hidden  ", true, "\"/opt/Orvi Daruza/orvi-daruza\" --hidden"},
        // Unquoted with the switch: the candidate is the whole text, so no match and no change.
        {"/opt/Orvi Daruza/orvi-daruza --hidden", false, "/opt/Orvi Daruza/orvi-daruza --hidden"},
        // Another copy of the program is left alone.
        {"\"/home/u/orvi-daruza\" --hidden", false, "\"/home/u/orvi-daruza\" --hidden"},
        {"\"\"", false, "\"\""},
    };
    for (const auto& c : cases) {
        registry.put(kRunKey, kAutostartValue, RegistryValue::string(c.entry));
        EXPECT_EQ(autostart.autostart_enabled().value(), c.enabled) << c.entry;
        ASSERT_TRUE(autostart.refresh_autostart_entry()) << c.entry;
        EXPECT_EQ(run_entry(), c.after_refresh) << c.entry;
    }
    // Another type than text counts as missing.
    registry.put(kRunKey, kAutostartValue, RegistryValue{platform::RegistryType::ExpandString, kExe, 0});
    EXPECT_FALSE(autostart.autostart_enabled().value());
}

TEST_F(AutostartTest, TemporaryFoldersNeverEnableAndKeepTheDefaultPending) {
    env.set("TEMP", "/var/Scratch");
    struct Case {
        const char* path;
        bool temporary;
    };
    const Case cases[] = {
        {"/home/u/tmp/orvi", true},       {"C:\\Users\\u\\Temp\\orvi.exe", true}, {"/work/TMP", true},
        {"/var/scratch2/orvi", true},     {"/opt/orvi/orvi", false},              {"/home/u/temporary/orvi", false},
        {"/home/u/attempt/orvi", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_temporary_path(c.path, env), c.temporary) << c.path;

    auto autostart = autostart_for("/tmp/build/orvi-daruza");
    registry.put(kRunKey, kAutostartValue, RegistryValue::string("\"/tmp/build/orvi-daruza\" --hidden"));
    // Not even read: a broken registry does not matter.
    registry.fail(SimulatedRegistry::Op::Query, 5);
    EXPECT_FALSE(autostart.autostart_enabled().value());
    registry.fail(SimulatedRegistry::Op::Query, 0);
    EXPECT_EQ(autostart.write_autostart_entry(true).error(),
              "Autostart cannot be enabled from a temporary path: /tmp/build/orvi-daruza");
    registry.put(kRunKey, kAutostartValue, RegistryValue::string("old"));
    ASSERT_TRUE(autostart.apply_autostart_default_once());
    EXPECT_FALSE(registry.get(kDefaultMarkerKey, kDefaultMarkerValue));
    // Started later from a normal folder, the default applies.
    auto installed = autostart_for(kExe);
    ASSERT_TRUE(installed.apply_autostart_default_once());
    EXPECT_EQ(registry.get(kDefaultMarkerKey, kDefaultMarkerValue)->text, "1");
    EXPECT_TRUE(installed.autostart_enabled().value());
}

TEST_F(AutostartTest, TheDefaultAppliesOnceAndNeverSwitchesBackOn) {
    auto autostart = autostart_for(kExe);
    ASSERT_TRUE(autostart.apply_autostart_default_once());
    EXPECT_TRUE(autostart.autostart_enabled().value());
    ASSERT_TRUE(autostart.write_autostart_entry(false));
    ASSERT_TRUE(autostart.apply_autostart_default_once());
    EXPECT_FALSE(autostart.autostart_enabled().value());
    // A marker of any text, even empty, counts as applied.
    registry.put(kDefaultMarkerKey, kDefaultMarkerValue, RegistryValue::string(""));
    ASSERT_TRUE(autostart.apply_autostart_default_once());
    EXPECT_FALSE(run_entry());
}

TEST_F(AutostartTest, RegistryFailuresCarryTheirStatus) {
    auto autostart = autostart_for(kExe);
    registry.fail(SimulatedRegistry::Op::Query, 1018);
    EXPECT_EQ(autostart.autostart_enabled().error(), "Windows registry query failed with error 1018.");
    EXPECT_EQ(autostart.apply_autostart_default_once().error(), "Windows registry query failed with error 1018.");
    registry.fail(SimulatedRegistry::Op::Query, 0);
    registry.fail(SimulatedRegistry::Op::CreateKey, 5);
    EXPECT_EQ(autostart.write_autostart_entry(true).error(), "Windows registry key could not be opened (error 5).");
    registry.fail(SimulatedRegistry::Op::CreateKey, 0);
    registry.fail(SimulatedRegistry::Op::SetValue, 1021);
    EXPECT_EQ(autostart.write_autostart_entry(true).error(), "Windows registry value could not be written (error 1021).");
    registry.fail(SimulatedRegistry::Op::SetValue, 0);
    ASSERT_TRUE(autostart.write_autostart_entry(true));
    registry.fail(SimulatedRegistry::Op::DeleteValue, 5);
    EXPECT_EQ(autostart.write_autostart_entry(false).error(), "Windows registry value could not be removed (error 5).");
    registry.fail(SimulatedRegistry::Op::OpenKey, 2);
    EXPECT_TRUE(autostart.write_autostart_entry(false));
    // The default's marker is written even when enabling fails; the failure is answered.
    registry.fail(SimulatedRegistry::Op::OpenKey, 0);
    registry.fail(SimulatedRegistry::Op::DeleteValue, 0);
    env.unset("XDG_CONFIG_HOME");
    env.unset("HOME");
    EXPECT_EQ(autostart.apply_autostart_default_once().error(), "Autostart entry could not be written: no home folder");
    EXPECT_EQ(registry.get(kDefaultMarkerKey, kDefaultMarkerValue)->text, "1");
    auto broken_exe = platform::SimulatedProcess(7, Result<std::filesystem::path>(fail("no such process")));
    Autostart no_path(registry, broken_exe, env, folders);
    EXPECT_EQ(no_path.autostart_enabled().error(), "no such process");
}

TEST_F(AutostartTest, TheEarlierProductIsFoundByItsEntryOrItsFolder) {
    auto autostart = autostart_for(kExe);
    EXPECT_FALSE(autostart.detect_legacy_install());
    registry.put(kRunKey, kLegacyAutostartValue, RegistryValue::string("x"));
    EXPECT_TRUE(autostart.detect_legacy_install());
    SimulatedRegistry empty;
    Autostart fresh(empty, *process, env, folders);
    env.set("APPDATA", (home / "appdata").string());
    std::filesystem::create_directories(home / "appdata" / kLegacyDataFolder);
    EXPECT_TRUE(fresh.detect_legacy_install());
    empty.fail(SimulatedRegistry::Op::Query, 5);  // a read error is ignored
    EXPECT_TRUE(fresh.detect_legacy_install());
}

TEST(FileRegistry, KeepsValuesAcrossInstancesAndNeverOverwritesADamagedHive) {
    orvi::testing::TempDir folder;
    platform::FileRegistry registry(folder / "registry.json");
    ASSERT_TRUE(write_registry_string(registry, kRunKey, kAutostartValue, "\"/a\" --hidden"));
    platform::FileRegistry again(folder / "registry.json");
    EXPECT_EQ(read_registry_string(again, "software\\microsoft\\windows\\currentversion\\run", kAutostartValue)
                  .value(),
              "\"/a\" --hidden");
    EXPECT_EQ(again.delete_value(kRunKey, "missing"), platform::kRegistryFileNotFound);
    ASSERT_TRUE(files::write_file(folder / "registry.json", "{broken"));
    EXPECT_FALSE(read_registry_string(again, kRunKey, kAutostartValue));
    EXPECT_FALSE(write_registry_string(again, kRunKey, kAutostartValue, "x"));
    EXPECT_EQ(files::read_file(folder / "registry.json").value(), "{broken");
}

}  // namespace
}  // namespace orvi::desktop
