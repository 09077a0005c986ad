// Shared fixture of the settings tests: a settings state over a fresh folder tree, with
// helpers to read and write the two settings files directly.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/detail/known_folders.hpp"
#include "platform/detail/random.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_state.hpp"
#include "settings_state/detail/settings_upgrade.hpp"
#include "shell/detail/kv_store.hpp"
#include "support/temp_dir.hpp"

namespace orvi::settings_state::testing {

namespace fs = std::filesystem;

// A random source that can be told to fail or to repeat one byte forever.
class ControlledRandom final : public platform::RandomSource {
public:
    Status fill(std::span<std::uint8_t> out) override {
        if (failing) return fail("random source failed");
        if (constant) {
            for (auto& b : out) b = 0;
            return {};
        }
        return inner.fill(out);
    }
    std::atomic<bool> failing{false};
    std::atomic<bool> constant{false};
    platform::SeededRandom inner{11};
};

inline Json parse_or_die(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? *parsed : Json();
}

// The default document as the core keeps it (after the upgrade).
inline Json current_document() {
    auto upgraded = upgrade_typing_settings(default_typing_settings("de"));
    EXPECT_TRUE(upgraded.ok());
    return upgraded.ok() ? *upgraded : Json();
}

class SettingsFixture : public ::testing::Test {
protected:
    SettingsFixture() { restart(); }

    // A new process: the old registry saves what it still holds, then everything is new.
    void restart() {
        state_.reset();
        stores_.reset();
        stores_ = std::make_unique<shell::StoreRegistry>();
        state_ = std::make_unique<SettingsState>(folders_, *stores_, random_);
    }

    fs::path folder() const { return temp_.path() / "RoamingAppData" / platform::kAppIdentifier; }
    fs::path settings_file() const { return folder() / "typing-settings.json"; }
    fs::path store_file() const { return folder() / "settings.json"; }

    void write_text(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(files::write_file(path, text).ok());
    }
    std::string read_text(const fs::path& path) {
        auto text = files::read_file(path);
        EXPECT_TRUE(text.ok()) << path << ": " << (text.ok() ? "" : text.error());
        return text.ok() ? *text : std::string();
    }
    Json read_json(const fs::path& path) { return parse_or_die(read_text(path)); }
    // The store file as it is on disk once pending automatic saves are done.
    Json stored_store_file() {
        EXPECT_TRUE(stores_->save_all().ok());
        return read_json(store_file());
    }

    // One application window's save; the answer or the error text.
    Result<Json> save(const Json& base, const Json& value) { return state_->save_typing_settings_merged(base, value); }

    orvi::testing::TempDir temp_;
    platform::SimulatedKnownFolders folders_{temp_.path()};
    ControlledRandom random_;
    std::unique_ptr<shell::StoreRegistry> stores_;
    std::unique_ptr<SettingsState> state_;
};

}  // namespace orvi::settings_state::testing
