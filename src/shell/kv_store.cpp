// Key-value store files and the registry's save timer; see kv_store.hpp.
// The timer is one thread per registry holding, for each store with a save due, the time
// of its save; a change moves that time to "now + delay" (a trailing debounce).
#include "shell/detail/kv_store.hpp"

#include <condition_variable>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "base/files.hpp"
#include "base/ignore_result.hpp"

namespace orvi::shell {

namespace fs = std::filesystem;

// Runs the delayed saves of one registry. Stores are held weakly, so a pending save does not keep
// a store alive. `mutex_` guards the table and the stop flag, and is not held while a store writes
// its file.
class SaveScheduler {
public:
    explicit SaveScheduler(const MonotonicClock& clock) : clock_(clock), thread_([this] { run(); }) {}
    ~SaveScheduler() { shutdown(); }

    // Moves the store's save to `delay` from now.
    void schedule(const Store* key, std::weak_ptr<Store> store, std::chrono::milliseconds delay) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (stopping_) return;
            // Replaces an entry already there, so a burst ends in one save: with a delay of 100
            // ms, changes at 0 and 60 ms are saved at 160 ms. The pointer serves only as a map key
            // and is never dereferenced.
            pending_[key] = Entry{std::move(store), clock_.now() + delay};
        }
        wake_.notify_one();
    }

    // Drops saves not yet due and joins the thread, waiting for a batch it has already taken out.
    // Unsaved changes stay in their stores, so the registry's destructor calls `save_all`
    // afterwards. May be called again: the destructor does so.
    void shutdown() {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (stopping_ && !thread_.joinable()) return;
            stopping_ = true;
            pending_.clear();
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    struct Entry {
        std::weak_ptr<Store> store;
        MonoTime due;
    };

    // Sleeps until the earliest due time, then saves what is due. Each wake-up, spurious or not,
    // leads back to the top, where the stop flag, the table and the earliest time are looked at
    // afresh; that is how a moved deadline takes effect.
    void run() {
        std::unique_lock<std::mutex> lk(mutex_);
        while (!stopping_) {
            if (pending_.empty()) {
                wake_.wait(lk);
                continue;
            }
            auto earliest = MonoTime::max();
            for (auto& [key, entry] : pending_) earliest = std::min(earliest, entry.due);
            if (clock_.now() < earliest) {
                clock_.wait_until(wake_, lk, earliest);
                continue;
            }
            // Due entries leave the table before the lock is released, so a change made during the
            // save adds a new entry that this round cannot erase.
            std::vector<std::weak_ptr<Store>> due;
            const auto now = clock_.now();
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->second.due <= now) {
                    due.push_back(std::move(it->second.store));
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
            // Saving touches the disk and takes the store's own locks; with `mutex_` held, every
            // `schedule` call would wait for it.
            lk.unlock();
            for (auto& weak : due) {
                // A failed automatic save keeps the changes unsaved; the next change or an
                // explicit save tries again.
                if (auto store = weak.lock())
                    ignore_result(store->save_if_changed(), "woken early or on time, the loop checks its state again");
            }
            lk.lock();
        }
    }

    const MonotonicClock& clock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<const Store*, Entry> pending_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts after the members it uses
};

// Reads a store's entries; a missing file counts as an empty store. Anything but a JSON object,
// such as `[1]`, is an error, because the store looks its entries up by key.
Result<Json> read_store_file(const fs::path& path) {
    std::error_code ec;
    // Looks at the link itself, so a dangling link is not taken for a missing file. Other errors
    // fall through to the read below, which reports them.
    auto status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return Json::object();
    // A link in place of a store file is refused, so a store's name cannot reach another file.
    auto text = files::read_file_no_follow(path);
    if (!text) return fail(fmt::format("failed to read store file {}: {}", path.string(), text.error()));
    auto parsed = json::parse(*text);
    if (!parsed) return fail(fmt::format("failed to parse store file {}: {}", path.string(), parsed.error()));
    if (!parsed->is_object())
        return fail(fmt::format("failed to parse store file {}: invalid type: {}, expected a map", path.string(),
                                json::describe_unexpected(*parsed)));
    return std::move(parsed).value();
}

Store::Store(fs::path path, StoreOptions options, Json entries, std::weak_ptr<SaveScheduler> scheduler)
    : path_(std::move(path)), options_(options), scheduler_(std::move(scheduler)), entries_(std::move(entries)) {}

// Copies the value under the lock, so the caller's copy is unaffected by later changes. A stored
// JSON null comes back as a value; only a missing key gives nullopt.
std::optional<Json> Store::get(std::string_view key) const {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return *it;
}

bool Store::has(std::string_view key) const {
    std::lock_guard<std::mutex> lk(mutex_);
    return entries_.contains(key);
}

std::vector<std::string> Store::keys() const {
    std::lock_guard<std::mutex> lk(mutex_);
    std::vector<std::string> out;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) out.push_back(it.key());
    return out;
}

std::vector<std::pair<std::string, Json>> Store::entries() const {
    std::lock_guard<std::mutex> lk(mutex_);
    std::vector<std::pair<std::string, Json>> out;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) out.emplace_back(it.key(), it.value());
    return out;
}

std::size_t Store::size() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return entries_.size();
}

// The caller holds `mutex_`. A store has unsaved changes exactly while `revision_` differs from
// `saved_revision_`, so every edit of `entries_` must come through here.
void Store::changed_locked() { ++revision_; }

void Store::schedule_save() {
    if (options_.auto_save != AutoSave::AfterDelay) return;
    // The scheduler is held weakly: a store that outlives its registry still works, but its
    // changes are then written only by an explicit save.
    if (auto scheduler = scheduler_.lock())
        scheduler->schedule(this, weak_from_this(), options_.auto_save_delay_ms);
}

// Counts as a change even when the new value equals the old one.
void Store::set(std::string key, Json value) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        entries_[std::move(key)] = std::move(value);
        changed_locked();
    }
    // Called after `mutex_` is released, so the store's lock and the scheduler's are never nested
    // here.
    schedule_save();
}

bool Store::remove(std::string_view key) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = entries_.find(key);
        // Removing a missing key changes nothing: no new revision and no save is scheduled.
        if (it == entries_.end()) return false;
        entries_.erase(it);
        changed_locked();
    }
    schedule_save();
    return true;
}

void Store::clear() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        entries_ = Json::object();
        changed_locked();
    }
    schedule_save();
}

// Replaces the entries with the file's content, discarding unsaved changes; a missing file empties
// the store. A failed read returns before `entries_` is touched.
Status Store::reload() {
    // `save_mutex_` keeps a save of this store from running between the read and the swap. Where
    // both locks are needed it is taken before `mutex_`; the reverse order could deadlock.
    std::lock_guard<std::mutex> saving(save_mutex_);
    ORVI_TRY(Json entries, read_store_file(path_));
    std::lock_guard<std::mutex> lk(mutex_);
    entries_ = std::move(entries);
    ++revision_;
    // Memory now matches the file, so a save still pending from before finds nothing to do.
    saved_revision_ = revision_;
    return {};
}

namespace {

Status write_store_file(const fs::path& path, const Json& entries) {
    // A bare file name has no parent folder to create.
    if (path.has_parent_path()) ORVI_CHECK(files::create_folders(path.parent_path()));
    return files::write_atomic(path, json::pretty(entries));
}

}  // namespace

// Copies the entries under `mutex_` but writes without it, so readers and writers are not held up
// by the disk. `save_mutex_` lets one save run at a time, so an older snapshot cannot overwrite a
// newer one.
Status Store::save() {
    std::lock_guard<std::mutex> saving(save_mutex_);
    Json snapshot;
    std::uint64_t revision = 0;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        snapshot = entries_;
        revision = revision_;
    }
    // A failed write returns here with `saved_revision_` unchanged, so the changes still count as
    // unsaved.
    ORVI_CHECK(write_store_file(path_, snapshot));
    std::lock_guard<std::mutex> lk(mutex_);
    // Records the revision of the snapshot, not the present one. If revision 5 was written and a
    // `set` made it 6 meanwhile, 5 is stored and the store still has unsaved changes.
    saved_revision_ = std::max(saved_revision_, revision);
    ++save_count_;
    return {};
}

Status Store::save_if_changed() {
    {
        // Waits for a save in progress, so its result counts in the test. Both locks must be
        // released before `save`, which takes them again and would deadlock.
        std::lock_guard<std::mutex> saving(save_mutex_);
        std::lock_guard<std::mutex> lk(mutex_);
        if (saved_revision_ == revision_) return {};
    }
    return save();
}

std::uint64_t Store::save_count() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return save_count_;
}

bool Store::has_unsaved_changes() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return saved_revision_ != revision_;
}

StoreRegistry::StoreRegistry(fs::path base_folder, const MonotonicClock& clock)
    : base_folder_(std::move(base_folder)), scheduler_(std::make_shared<SaveScheduler>(clock)) {}

StoreRegistry::~StoreRegistry() {
    // The timer stops first, so no automatic save runs beside the final one. `save_all` then
    // writes the changes whose pending saves were dropped, and also those of stores without
    // automatic saving.
    scheduler_->shutdown();
    ignore_result(save_all(), "each store logs its own failed save");
}

// Builds the key of `stores_`, so that different spellings of a path reach the same store: with
// base `/data`, both `a.json` and `x/../a.json` become `/data/a.json`. With no base folder,
// relative paths start at the working directory.
fs::path StoreRegistry::canonical(const fs::path& path) const {
    fs::path full = path;
    if (full.is_relative()) {
        std::error_code ec;
        full = base_folder_.empty() ? fs::absolute(path, ec) : base_folder_ / path;
        if (ec) full = path;
    }
    // The folder is resolved, the file name is not: a store file that is a link keeps its own
    // name (and is then refused when read) instead of standing for the file it points to.
    full = full.lexically_normal();
    if (!full.has_filename()) return full;
    std::error_code ec;
    // Accepts a folder that does not exist yet: the existing part is resolved and the rest is kept
    // as written.
    fs::path folder = fs::weakly_canonical(full.parent_path(), ec);
    return ec ? full : folder / full.filename();
}

Result<std::shared_ptr<Store>> StoreRegistry::open(const fs::path& path, StoreOptions options) {
    const fs::path key = canonical(path);
    // Held across the file read too, so two threads opening the same path cannot end up with two
    // stores for one file.
    std::lock_guard<std::mutex> lk(mutex_);
    // A store already open is answered as it is; `options` then has no effect.
    if (auto it = stores_.find(key); it != stores_.end()) return it->second;
    // After a failed read nothing is registered, so a later `open` reads the file again.
    ORVI_TRY(Json entries, read_store_file(key));
    auto store = std::make_shared<Store>(key, options, std::move(entries), scheduler_);
    stores_.emplace(key, store);
    return store;
}

std::shared_ptr<Store> StoreRegistry::find(const fs::path& path) const {
    const fs::path key = canonical(path);
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = stores_.find(key);
    return it == stores_.end() ? nullptr : it->second;
}

Status StoreRegistry::save_all() {
    std::vector<std::shared_ptr<Store>> stores;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // The copied pointers keep the stores alive while they are saved without the registry's
        // lock, so `open` and `find` need not wait for the disk.
        for (auto& [key, store] : stores_) stores.push_back(store);
    }
    Status first;
    for (auto& store : stores) {
        auto saved = store->save_if_changed();
        // One failure does not stop the others from being saved; `first` stays a success until the
        // first error and then keeps it.
        if (!saved && first) first = std::move(saved);
    }
    return first;
}

}  // namespace orvi::shell
