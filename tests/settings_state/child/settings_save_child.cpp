// Child program of the settings kill test: saves ever new settings documents into the
// configuration folder below the given root, as fast as it can, until it is killed. Each
// document carries its round in `general.round` and a filler whose size and letter follow
// from the round, so the parent can tell a whole document from a torn one; a large
// "settings.backup" entry (1 MiB of "b") rides along in every write.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/detail/known_folders.hpp"
#include "platform/detail/random.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_state.hpp"
#include "shell/detail/kv_store.hpp"
#include "support/tool_options.hpp"

constexpr std::size_t kBackupSizeBytes = 1024 * 1024;

int main(int argc, char** argv) {
    using namespace orvi;
    constexpr const char* kUsage = "settings_save_child ROOT";
    if (auto answered = testing::answer_tool_options(argc, argv, "settings_save_child", kUsage)) return *answered;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s\n", kUsage);
        return 2;
    }
    platform::SimulatedKnownFolders folders{argv[1]};
    shell::StoreRegistry stores;
    settings_state::SettingsState state(folders, stores, platform::system_random());

    // A large other entry makes every mirror write long enough to be killed in the middle.
    auto folder = state.config_folder();
    if (!folder) return 1;
    auto store = stores.open(*folder / settings_state::kStoreFileName);
    if (!store) return 1;
    if (!(*store)->has("settings.backup")) (*store)->set("settings.backup", std::string(kBackupSizeBytes, 'b'));

    auto loaded = state.load_typing_settings();
    if (!loaded) {
        std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
        return 1;
    }
    Json base = *loaded;
    std::uint64_t round = base.is_object() && base.contains("general") ? base["general"].value("round", 0) : 0;
    for (;;) {
        ++round;
        Json value = base.empty() ? settings_state::default_typing_settings("en") : base;
        value["general"]["round"] = round;
        value["text"]["vocabulary"] = std::string(100000 + (round % 7) * 10000, static_cast<char>('a' + round % 26));
        auto saved = state.save_typing_settings_merged(base, value);
        if (!saved) {
            std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
            return 1;
        }
        base = std::move(saved).value();
    }
}
