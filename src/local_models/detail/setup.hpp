// The local models at start and exit: the manager built from the models folder and its state
// file, its events to the windows, the memory and power watcher threads, and the exit step that
// unloads the model.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "local_models/detail/manager.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace orvi::local_models {

inline constexpr const char* kLocalModelsChangedEvent = "local-models-changed";
inline constexpr const char* kModelHubVariable = "ORVI_MODEL_HUB_URL";
inline constexpr const char* kDefaultModelHub = "https://huggingface.co";
inline constexpr const char* kTestCatalogVariable = "ORVI_TEST_MODEL_CATALOG";
inline constexpr const char* kTestIdleUnloadVariable = "ORVI_TEST_IDLE_UNLOAD_MS";

// A build with test hooks (ORVI_TEST_HOOKS) takes the catalogue rows of the JSON file that
// `ORVI_TEST_MODEL_CATALOG` names (`replace_catalog_rows`); a shipped build ignores it and keeps
// the built-in catalogue. A file that cannot be read or refused is the error.
Status apply_test_catalog(const std::optional<std::string>& path);
// Whether this build takes the test catalogue.
bool test_catalog_honoured();
// A build with test hooks waits `ORVI_TEST_IDLE_UNLOAD_MS` milliseconds (1 to 600000) before an
// idle unload instead of the 180 s; empty (the 180 s) otherwise. A value out of range or not a
// number is the error.
Result<IdleSleep> test_idle_sleep(const std::optional<std::string>& milliseconds);

// <local application folder>/local-models with its state.json read (a file that is not there
// gives the defaults; an unreadable one or an unknown selected model is the error).
Result<std::shared_ptr<LocalModelManager>> build_local_model_manager(const platform::KnownFolders& folders,
                                                                     runtime::Runtime* runtime, std::string hub_base_url,
                                                                     IdleSleep idle_sleep = {});
// `local-models-changed` to every window.
void emit_local_models_changed(shell::Shell& shell, const LocalModelsSnapshot& snapshot);

// The memory and power watcher threads; stopped (and joined) by `stop` or the destructor.
class ResourceWatchers {
public:
    ~ResourceWatchers();
    Status start(std::shared_ptr<LocalModelManager> manager, std::unique_ptr<platform::MemoryNotifications> memory,
                 std::unique_ptr<platform::PowerSaving> power);
    void stop();

private:
    std::unique_ptr<platform::MemoryNotifications> memory_;
    std::unique_ptr<platform::PowerSaving> power_;
    std::thread memory_thread_, power_thread_;
};

}  // namespace orvi::local_models
