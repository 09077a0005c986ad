// What the local model tests share: a manager over a temporary models folder on a small
// runtime, the snapshots it emits, an idle clock moved by hand, a model hub on loopback that
// serves one package with real byte ranges, and tiny random-weight models of the engine's
// families installed as catalogue packages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "gguf.h"
#include "base/files.hpp"
#include "local_models/detail/activation.hpp"
#include "local_models/detail/catalog.hpp"
#include "local_models/detail/download.hpp"
#include "local_models/detail/manager.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"
#include "support/small_runtime.hpp"
#include "support/temp_dir.hpp"
#include "tiny_packages.hpp"

namespace orvi::local_models::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kWhisper = LocalModelId::WhisperLargeV3;

// Idle sleeps that end when the test moves the clock past them.
class ManualIdleClock {
public:
    IdleSleep sleeper() {
        return [state = state_](std::chrono::milliseconds delay) { return sleep(state, delay); };
    }
    void advance(std::chrono::milliseconds by) {
        std::vector<runtime::OneshotSender<bool>> due;
        {
            std::lock_guard lock(state_->mutex);
            state_->now += by;
            for (auto it = state_->sleepers.begin(); it != state_->sleepers.end();) {
                if (it->first <= state_->now) {
                    due.push_back(std::move(it->second));
                    it = state_->sleepers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& sender : due) (void)sender.send(true);
    }
    // The test is over: every sleep, now or later, ends at once.
    void close() {
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        advance(std::chrono::hours(24 * 365));
    }
    std::size_t sleeping() const {
        std::lock_guard lock(state_->mutex);
        return state_->sleepers.size();
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::chrono::milliseconds now{0};
        bool closed = false;
        std::vector<std::pair<std::chrono::milliseconds, runtime::OneshotSender<bool>>> sleepers;
    };
    static runtime::Task<void> sleep(std::shared_ptr<State> state, std::chrono::milliseconds delay) {
        auto [sender, receiver] = runtime::make_oneshot<bool>();
        {
            std::lock_guard lock(state->mutex);
            if (state->closed) co_return;
            state->sleepers.emplace_back(state->now + delay, std::move(sender));
        }
        (void)co_await receiver.recv();
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override { restore_catalog(); }
    void TearDown() override {
        // Idle tasks end before the runtime does: one spawned as the test's last lease went may
        // not sleep yet, and would otherwise sleep through the shutdown holding the model.
        clock_.close();
        if (manager_) (void)orvi::testing::eventually([&] { return !state().loaded; }, std::chrono::seconds(2));
        manager_.reset();
        runtime_.shutdown();
        restore_catalog();
    }

    fs::path root() const { return dir_.path() / "local-models"; }

    // Downloads try once unless a test gives retry delays.
    LocalModelManager& manager(PersistedState persisted = {}, std::string hub = "http://127.0.0.1:9",
                               std::vector<std::chrono::milliseconds> retry_delays = {}) {
        if (!manager_) {
            fs::create_directories(root());
            LocalModelManager::Options options;
            options.models_root = root();
            options.persisted = std::move(persisted);
            options.runtime = &runtime_;
            options.idle_sleep = clock_.sleeper();
            options.hub_base_url = std::move(hub);
            options.download_retry_delays = std::move(retry_delays);
            options.network_available = network_;
            options.reconnect_poll = std::chrono::milliseconds(1);
            options.reconnect_limit = reconnect_limit_;
            manager_ = LocalModelManager::create(std::move(options));
            manager_->set_change_emitter([this](const LocalModelsSnapshot& s) {
                std::lock_guard lock(events_mutex_);
                events_.push_back(s);
            });
        }
        return *manager_;
    }
    std::shared_ptr<LocalModelManager> shared() { return manager_; }
    // What the manager made next reads of the machine's network (empty: always connected).
    std::function<bool()> network_;
    std::chrono::milliseconds reconnect_limit_{std::chrono::minutes(30)};

    std::vector<LocalModelsSnapshot> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }
    ModelState state() {
        auto guard = manager_->state().lock();
        EXPECT_TRUE(guard.ok());
        return **guard;
    }
    const LocalModelPackageState& package(const LocalModelsSnapshot& s, LocalModelId id) {
        for (const auto& p : s.packages) {
            if (p.id == model_id_text(id)) return p;
        }
        throw std::runtime_error("no package");
    }

    // Installs `bytes` as the package of `id`, the catalogue row taking their size and hash.
    fs::path install(LocalModelId id, const std::string& bytes, const std::string& file = "model.gguf") {
        override_catalog_file(id, file, bytes.size(), digest::sha256_hex(bytes));
        const auto path = package_file_path(root(), spec_of(id));
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(files::write_file(path, bytes).ok());
        return path;
    }

    ActivationOutcome activate(LocalModelId id) {
        auto receiver = spawn_model_activation(shared(), id);
        auto task = [](ActivationReceiver rx) -> runtime::Task<Result<std::unique_ptr<ModelLease>>> {
            auto got = co_await rx.recv();
            if (!got) co_return fail(got.error());
            co_return std::move(got).value();
        };
        auto outcome = runtime_.block_on(task(std::move(receiver)));
        return outcome;
    }

    orvi::testing::TempDir dir_{"orvi-local-models"};
    runtime::Runtime runtime_{orvi::testing::small_runtime(2, 2)};
    ManualIdleClock clock_;
    std::shared_ptr<LocalModelManager> manager_;
    std::mutex events_mutex_;
    std::vector<LocalModelsSnapshot> events_;
};


}  // namespace orvi::local_models::testing
