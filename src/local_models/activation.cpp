/*
 * Brings a local speech model into memory and takes it out again. An activation waits for the
 * activation lock, checks the package's hash unless its mtime is already recorded, loads the
 * engine on a blocking worker and delivers a ModelLease. The lease keeps the activation lock until
 * it is destroyed, and its destructor decides whether the model stays, is unloaded or is removed
 * from disk. Idle timers and resource pressure can unload it as well. They share ModelState under
 * its lock, where active_jobs protects a model in use and generation makes older idle timers void.
 */
#include "local_models/detail/activation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/files.hpp"
#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/platform.hpp"
#include "transcribe.h"

namespace orvi::local_models {

namespace {

constexpr std::size_t kHashChunkBytes = 1'048'576;

// Writes the high half of each byte first, so 0xAF becomes "af". The digits must stay lower case,
// because activate_holding compares the result as text with the catalogue's sha256.
std::string hex(const unsigned char* bytes, unsigned int n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

}  // namespace

// Reads the file in chunks, so memory use does not grow with the model's size. The reads block,
// which is why activate_holding runs it through spawn_blocking.
Result<std::string> hash_model_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(files::os_error_text(errno));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer(kHashChunkBytes);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is kept first, since close may overwrite it.
            const int err = errno;
            ::close(fd);
            EVP_MD_CTX_free(ctx);
            return fail(files::os_error_text(err));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return hex(digest, length);
}

// With threads {4, 2} a successful load of whisper-small is logged as "whisper-small: load on 4
// threads, decoder steps on 2", under the name "local_load".
void log_local_runtime_op(LocalModelId id, std::string_view operation, std::chrono::steady_clock::time_point start,
                          bool succeeded, std::optional<std::array<std::int32_t, 2>> threads) {
    using namespace diagnostics;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    PlatformCallFields fields;
    fields.name = fmt::format("local_{}", operation);
    fields.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    fields.status = succeeded ? OperationStatus::ok() : OperationStatus::failed("local_runtime_failed");
    std::string message = fmt::format("{}: {}", model_id_text(id), operation);
    if (threads) message += fmt::format(" on {} threads, decoder steps on {}", (*threads)[0], (*threads)[1]);
    log_event(LogCategory::Dictation, succeeded ? LogLevel::Info : LogLevel::Warn, "local_models", message,
              std::move(fields));
}

Result<std::shared_ptr<EngineModel>> load_local_model(const std::filesystem::path& path, LocalModelId id) {
    const auto start = std::chrono::steady_clock::now();
    // The lambda gathers the early returns in one result, so success and each kind of failure are
    // timed and logged at one place below.
    auto loaded = [&]() -> Result<std::shared_ptr<EngineModel>> {
        auto version = check_engine_version();
        if (!version) return fail(fmt::format("{} konnte nicht geladen werden: {}", model_id_text(id), version.error().text()));
        auto model = load_model(path.string());
        if (!model) return fail(fmt::format("{} konnte nicht geladen werden: {}", model_id_text(id), model.error().text()));
        const std::string name = model_name(**model);
        // The name read from the file must fit the id: a file reporting "parakeet" under
        // WhisperSmall, where "whisper" is expected, is refused.
        if (name != expected_family(id)) {
            return fail(fmt::format("{} erwartet Architektur {}, Datei meldet {}", model_id_text(id), expected_family(id), name));
        }
        if (!model_supports(**model, TRANSCRIBE_FEATURE_ABORT)) {
            return fail(fmt::format("{} unterstuetzt in Laufzeit {} keinen kontrollierten Abbruch", model_id_text(id),
                                    kRuntimeVersion));
        }
        return std::move(model).value();
    }();
    log_local_runtime_op(id, "load", start, loaded.ok());
    return loaded;
}

// The caller must already have counted this job in active_jobs: the constructor does not, yet the
// destructor takes one off.
ModelLease::ModelLease(std::shared_ptr<LocalModelManager> manager, runtime::AsyncMutex<bool>::Guard guard,
                       std::shared_ptr<LoadedModel> model)
    : manager_(std::move(manager)), model_(std::move(model)) {
    guard_.emplace(std::move(guard));
}

// Order matters here: the lease drops its own reference, settles the shared state under the lock,
// frees the engine outside it and lets the next activation in at the end. If the state lock cannot
// be had, the bookkeeping is skipped, but the notice and the release of the guard still happen.
ModelLease::~ModelLease() {
    model_.reset();
    std::shared_ptr<LoadedModel> unloaded;
    {
        auto locked = manager_->state().lock();
        if (locked) {
            ModelState& state = **locked;
            const std::uint64_t before = state.active_jobs;
            // The last job decides the model's fate: going from 2 to 1 changes nothing but the
            // count, going from 1 to 0 enters the branch below. The subtraction stops at 0 because
            // the count is unsigned.
            state.active_jobs = before > 0 ? before - 1 : 0;
            if (before <= 1) {
                const auto loaded = state.loaded_id();
                const std::string loaded_text = loaded ? std::string(model_id_text(*loaded)) : std::string();
                // A pending removal of this model is carried out now that no job is counted, and
                // it comes before the other reasons to unload.
                if (loaded && state.pending_removals.count(loaded_text) != 0) {
                    unloaded = std::move(state.loaded);
                    state.pending_removals.erase(loaded_text);
                    auto spec = find_catalog_model(loaded_text);
                    if (!spec) {
                        state.errors[loaded_text] = ModelError{spec.error(), ModelErrorKind::Storage, std::nullopt};
                    } else if (auto removed = remove_model_package(manager_->models_root(), **spec); !removed) {
                        state.errors[loaded_text] = ModelError{removed.error(), ModelErrorKind::Storage, std::nullopt};
                    }
                } else if (!state.enabled || state.power_saving || state.low_memory || state.exit_counter > 0) {
                    unloaded = std::move(state.loaded);
                } else {
                    // A new generation voids timers started earlier, so the idle delay counts from
                    // the end of this job.
                    state.generation += 1;
                    if (state.loaded) spawn_idle_unload(manager_, state.generation);
                }
            }
        }
    }
    unloaded.reset();
    notify_local_models_changed(*manager_);
    guard_.reset();  // last: the next activation starts after all of the above
}

ActivationReceiver spawn_model_activation(std::shared_ptr<LocalModelManager> manager, LocalModelId id) {
    auto [sender, receiver] = runtime::make_oneshot<ActivationOutcome>();
    runtime::Runtime& rt = manager->runtime();
    rt.spawn(activate_local_model(std::move(manager), id, std::move(sender)));
    return std::move(receiver);
}

namespace {

// Steps 2-12 of an activation, holding the activation lock's guard.
runtime::Task<ActivationOutcome> activate_holding(std::shared_ptr<LocalModelManager> manager, LocalModelId id,
                                                  runtime::AsyncMutex<bool>::Guard guard) {
    auto found = find_catalog_model(model_id_text(id));
    if (!found) co_return fail(found.error());
    const LocalModelSpec& spec = **found;
    const std::string id_text(model_id_text(id));
    const auto path = package_file_path(manager->models_root(), spec);
    if (!is_package_installed(manager->models_root(), spec)) co_return fail(id_text + " ist nicht installiert");
    // The time is read before the hash: if the file is rewritten in a later second while being
    // hashed, the recorded time no longer fits and the next activation hashes again.
    const std::uint64_t mtime = file_mtime_seconds(path).value_or(0);
    bool verified = false;
    {
        auto locked = manager->state().lock();
        if (!locked) co_return fail(locked.error());
        auto it = (*locked)->verified_mtimes.find(id_text);
        verified = it != (*locked)->verified_mtimes.end() && it->second == mtime;
    }
    if (!verified) {
        auto job = [path] { return hash_model_file(path); };
        auto digest = co_await manager->runtime().spawn_blocking(std::move(job));
        if (!digest) co_return fail(digest.error());
        if (*digest != spec.sha256) co_return fail("SHA256 des installierten Modellpakets stimmt nicht");
        PersistedState persisted;
        {
            auto locked = manager->state().lock();
            if (!locked) co_return fail(locked.error());
            (*locked)->verified_mtimes[id_text] = mtime;
            persisted = (*locked)->persisted();
        }
        if (auto saved = save_local_models_state(manager->state_file(), persisted); !saved) co_return fail(saved.error());
    }
    std::shared_ptr<LoadedModel> previous;
    {
        auto locked = manager->state().lock();
        if (!locked) co_return fail(locked.error());
        ModelState& state = **locked;
        if (state.exit_counter > 0) co_return fail("Programm wird beendet");
        if (state.loaded && state.loaded->id == id) {
            state.active_jobs += 1;
            state.generation += 1;
            auto model = state.loaded;
            co_return std::make_unique<ModelLease>(manager, std::move(guard), std::move(model));
        }
        if (state.active_jobs != 0) co_return fail("Ein anderes lokales Modell arbeitet noch");
        // The old model leaves the state here and is released before the load begins, so the state
        // does not hold on to two models at once.
        previous = std::move(state.loaded);
        state.job_model = static_cast<std::uint8_t>(id);
        // Claiming the job before the load keeps idle timers and resource pressure, which unload
        // at a count of 0, from taking a model out meanwhile.
        state.active_jobs = 1;
    }
    previous.reset();
    notify_local_models_changed(*manager);
    auto load = [path, id] { return load_local_model(path, id); };
    auto engine = co_await manager->runtime().spawn_blocking(std::move(load));
    if (engine) {
        auto model = std::make_shared<LoadedModel>(LoadedModel{std::move(engine).value(), id});
        {
            auto locked = manager->state().lock();
            if (!locked) co_return fail(locked.error());
            ModelState& state = **locked;
            previous = std::move(state.loaded);
            state.loaded = model;
            state.devices[id_text] = model_device(*model->engine);
            state.job_model = kNoModel;
            state.errors.erase(id_text);
            state.active_jobs = 1;
            state.generation += 1;
        }
        previous.reset();
        notify_local_models_changed(*manager);
        co_return std::make_unique<ModelLease>(manager, std::move(guard), std::move(model));
    }
    std::string text = engine.error();
    // rfind with position 0 matches at the start alone, so errors of the worker itself get the
    // prefix and those of load_local_model pass unchanged.
    if (text.rfind(runtime::kShutDownText, 0) == 0 || text.rfind("blocking task failed: ", 0) == 0) {
        text = "Modell-Ladearbeiter ist fehlgeschlagen: " + text;
    }
    {
        auto locked = manager->state().lock();
        if (!locked) co_return fail(std::string(kPoisonedLockText));
        ModelState& state = **locked;
        state.job_model = kNoModel;
        // Gives the claim back; a count left at 1 would make the next activation fail as if
        // another model were at work.
        state.active_jobs = 0;
        state.errors[id_text] = ModelError{text, ModelErrorKind::Storage, std::nullopt};
    }
    notify_local_models_changed(*manager);
    co_return fail(text);
}

// Waiting for the lock can last as long as another lease lives, so the request is checked for
// abandonment before and after the wait, and a load nobody wants is not begun.
runtime::Task<void> activate_into(std::shared_ptr<LocalModelManager> manager, LocalModelId id, ActivationDelivery delivery) {
    if (delivery.abandoned()) co_return;
    auto guard = co_await manager->activation_lock().lock();
    if (delivery.abandoned()) co_return;  // the guard releases the lock
    if (!guard) {
        delivery.deliver(ActivationOutcome(fail(guard.error())));
        co_return;
    }
    auto work = activate_holding(manager, id, std::move(guard).value());
    ActivationOutcome outcome = co_await std::move(work);
    delivery.deliver(std::move(outcome));  // a lease nobody takes is released here
}

}  // namespace

runtime::Task<void> activate_local_model(std::shared_ptr<LocalModelManager> manager, LocalModelId id,
                                         runtime::OneshotSender<ActivationOutcome> sender) {
    auto shared = std::make_shared<runtime::OneshotSender<ActivationOutcome>>(std::move(sender));
    ActivationDelivery delivery{[shared] { return shared->receiver_gone(); },
                                [shared](ActivationOutcome outcome) {
                                    ignore_result(shared->send(std::move(outcome)),
                                                  "a closed channel means the receiver is gone");
                                }};
    auto task = activate_into(std::move(manager), id, std::move(delivery));
    co_await std::move(task);
}

void spawn_model_activation_to(std::shared_ptr<LocalModelManager> manager, LocalModelId id, ActivationDelivery delivery) {
    runtime::Runtime& rt = manager->runtime();
    rt.spawn(activate_into(std::move(manager), id, std::move(delivery)));
}

namespace {

// A timer started with generation 7 unloads only if the state still shows 7 when it wakes; an
// activation in between makes it 8, and the timer then does nothing but notify.
runtime::Task<void> idle_unload_task(std::shared_ptr<LocalModelManager> manager, std::uint64_t generation) {
    co_await manager->idle_sleep(kIdleUnloadDelayMs);
    std::shared_ptr<LoadedModel> unloaded;
    {
        auto locked = manager->state().lock();
        if (locked && (*locked)->active_jobs == 0 && (*locked)->generation == generation) {
            unloaded = std::move((*locked)->loaded);
        }
    }
    unloaded.reset();
    notify_local_models_changed(*manager);
}

}  // namespace

void spawn_idle_unload(std::shared_ptr<LocalModelManager> manager, std::uint64_t generation) {
    runtime::Runtime& rt = manager->runtime();
    rt.spawn(idle_unload_task(std::move(manager), generation));
}

// For both arguments 2 means leave the flag as it is, 0 clears it and another value sets it, so
// (2, 1) marks low memory and keeps power saving as it was.
void apply_resource_pressure(LocalModelManager& manager, int power_saving, int low_memory) {
    std::shared_ptr<LoadedModel> unloaded;
    {
        auto locked = manager.state().lock();
        if (locked) {
            ModelState& state = **locked;
            if (power_saving != 2) state.power_saving = power_saving != 0;
            if (low_memory != 2) state.low_memory = low_memory != 0;
            if (state.power_saving || state.low_memory) {
                state.generation += 1;
                // A model in use is left alone; the last lease sees the flags in its destructor
                // and unloads then.
                if (state.active_jobs == 0) unloaded = std::move(state.loaded);
            }
        }
    }
    unloaded.reset();
    notify_local_models_changed(manager);
}

// Blocks the calling thread until a wait returns false. After a low report it waits for the high
// level before asking again, so one shortage applies the pressure once and then lifts it.
void watch_low_memory(std::shared_ptr<LocalModelManager> manager, platform::MemoryNotifications& notifications) {
    using platform::MemoryLevel;
    for (;;) {
        if (!notifications.wait(MemoryLevel::Low)) return;
        const auto low = notifications.query_low();
        if (!low || !*low) continue;
        apply_resource_pressure(*manager, 2, 1);
        if (!notifications.wait(MemoryLevel::High)) return;
        apply_resource_pressure(*manager, 2, 0);
    }
}

}  // namespace orvi::local_models
