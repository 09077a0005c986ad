#include "insertion/detail/post_read_status.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "base/time.hpp"
#include "database/database.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictionary/dictionary.hpp"
#include "insertion/detail/service.hpp"
#include "settings_state/settings_state.hpp"
#include "shell/shell.hpp"

namespace orvi::insertion {

namespace {

using diagnostics::LogCategory;
using diagnostics::LogLevel;
using diagnostics::OperationStatus;

void log_storage_failure(const std::string& text) {
    diagnostics::log_event(LogCategory::Database, LogLevel::Error, "dictionary-postread",
                           "Could not store field observation status",
                           diagnostics::DatabaseFields{"postread_status", OperationStatus::failed(text)});
}

bool learning_enabled_in(shell::Shell& shell) {
    auto settings = settings_state::load_settings_snapshot(shell);
    if (!settings) return false;
    const Json* learning = json::pointer(*settings, "/dictionary/learningEnabled");
    if (learning && learning->is_boolean() && !learning->get<bool>()) return false;
    const Json* post_read = json::pointer(*settings, "/dictionary/postReadEnabled");
    return post_read && post_read->is_boolean() && post_read->get<bool>();
}

Status record_correction_in(shell::Shell& shell, const std::string& id, const std::string& before,
                            const std::string& after) {
    auto state = shell.state().try_get<database::DatabaseState>(Presence::Optional);
    if (!state) return fail("dictionary_database_unavailable");
    ORVI_CHECK(dictionary::validate_dictation_id(id));
    {
        ORVI_TRY(auto db, database::lock_dictation_db(*state));
        ORVI_TRY(auto tx, sqlite::Transaction::begin(*db));
        ORVI_CHECK(database::merge_dictionary_correction(tx.connection(), id, before, after, "postread"));
        ORVI_CHECK(tx.commit());
    }
    shell.emit(shell::EventTarget::all(), "dictionary-work-ready", OrderedJson());
    return {};
}

}  // namespace

OrderedJson post_read_status_record(const std::string& dictation_id, PostReadStatus status,
                                    const std::optional<std::string>& reason, const std::string& at) {
    OrderedJson record = OrderedJson::object();
    record["dictationId"] = dictation_id;
    record["status"] = std::string(post_read_status_name(status));
    record["reason"] = reason ? OrderedJson(*reason) : OrderedJson(nullptr);
    record["at"] = at;
    return record;
}

struct PostReadStatusWriter::Impl {
    struct StatusItem {
        OrderedJson record;
        shell::Shell* shell = nullptr;
    };
    struct FlushItem {
        std::shared_ptr<std::promise<void>> reply;
    };
    using Item = std::variant<StatusItem, FlushItem>;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Item> items;
    bool closed = false;
    std::once_flag start_once;
    std::optional<std::string> start_error;
    bool running = false;
    std::thread thread;

    void start() {
        std::call_once(start_once, [this] {
            try {
                thread = std::thread([this] {
                    pthread_setname_np(pthread_self(), "orvi-pr-status");
                    loop();
                });
                std::lock_guard<std::mutex> lk(mutex);
                running = true;
            } catch (const std::system_error& e) {
                std::lock_guard<std::mutex> lk(mutex);
                start_error = std::string("Post-read status writer could not start: ") + e.what();
            }
        });
    }

    Status queue(Item item) {
        start();
        std::lock_guard<std::mutex> lk(mutex);
        if (start_error) return fail(*start_error);
        if (closed) return fail(kStatusWriterUnavailable);
        items.push_back(std::move(item));
        cv.notify_one();
        return {};
    }

    void loop() {
        while (true) {
            Item item;
            {
                std::unique_lock<std::mutex> lk(mutex);
                cv.wait(lk, [&] { return !items.empty() || closed; });
                if (items.empty()) return;
                item = std::move(items.front());
                items.pop_front();
            }
            if (auto* flush = std::get_if<FlushItem>(&item)) {
                {
                    std::lock_guard<std::mutex> lk(mutex);
                    closed = true;
                }
                flush->reply->set_value();
                return;
            }
            auto& status = std::get<StatusItem>(item);
            const std::string text = json::compact(status.record);
            if (auto state = status.shell->state().try_get<database::DatabaseState>(Presence::Optional)) {
                Status stored = [&]() -> Status {
                    ORVI_TRY(auto db, database::lock_dictation_db(*state));
                    return dictionary::set_dict_state_value(*db, kLastPostReadStatusKey, text);
                }();
                if (!stored) log_storage_failure(stored.error());
            }
            status.shell->emit(shell::EventTarget::all(), "dictionary-changed", OrderedJson());
        }
    }
};

PostReadStatusWriter::PostReadStatusWriter() : impl_(std::make_shared<Impl>()) {}

PostReadStatusWriter::~PostReadStatusWriter() {
    {
        std::lock_guard<std::mutex> lk(impl_->mutex);
        impl_->closed = true;
        impl_->cv.notify_all();
    }
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool PostReadStatusWriter::started() const {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    return impl_->running;
}

void PostReadStatusWriter::publish(shell::Shell& shell, const std::string& dictation_id, PostReadStatus status,
                                   const std::optional<std::string>& reason) {
    OrderedJson record = post_read_status_record(dictation_id, status, reason, time::rfc3339_utc(system_wall_clock().now()));
    if (Status queued = impl_->queue(Impl::StatusItem{record, &shell}); !queued) log_storage_failure(queued.error());
    diagnostics::log_event(LogCategory::PlatformCall, status == PostReadStatus::Failed ? LogLevel::Error : LogLevel::Debug,
                           "dictionary-postread", "dictionary post-read state changed",
                           diagnostics::PlatformCallFields{
                               0, "postread_" + std::string(post_read_status_name(status)),
                               reason ? OperationStatus::failed(*reason) : OperationStatus::ok()});
    shell.emit(shell::EventTarget::all(), "dictionary-postread-status", record);
}

Status PostReadStatusWriter::flush() {
    auto reply = std::make_shared<std::promise<void>>();
    auto done = reply->get_future();
    {
        std::lock_guard<std::mutex> lk(impl_->mutex);
        if (!impl_->running || impl_->closed) return fail(kStatusWriterUnavailable);
        impl_->items.push_back(Impl::FlushItem{reply});
        impl_->cv.notify_one();
    }
    reply.reset();
    if (done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        return fail("Post-read status writer did not flush in time.");
    }
    try {
        done.get();
    } catch (const std::future_error&) {
        return fail("Post-read status writer stopped unexpectedly.");
    }
    return {};
}

PostReadHost shell_post_read_host(shell::Shell& shell, std::shared_ptr<PostReadStatusWriter> writer) {
    PostReadHost host;
    host.learning_enabled = [&shell] { return learning_enabled_in(shell); };
    host.publish = [&shell, writer](const std::string& id, PostReadStatus status, const std::optional<std::string>& reason) {
        writer->publish(shell, id, status, reason);
    };
    host.record_correction = [&shell](const std::string& id, const std::string& before, const std::string& after) {
        return record_correction_in(shell, id, before, after);
    };
    return host;
}

namespace {

// The process's observer and its status writer.
struct PostReadHandle {
    std::mutex mutex;
    std::shared_ptr<PostReadObserver> observer;
    std::shared_ptr<PostReadStatusWriter> writer = std::make_shared<PostReadStatusWriter>();
    bool stopped = false;
};

std::shared_ptr<PostReadHandle> post_read_handle(shell::Shell& shell) {
    auto& state = shell.state();
    if (auto handle = state.try_get<PostReadHandle>(Presence::Optional)) return handle;
    state.manage(std::make_shared<PostReadHandle>());
    return state.try_get<PostReadHandle>(Presence::Optional);
}

void log_exit_failure(const char* name, const std::string& text) {
    diagnostics::log_event(LogCategory::Startup, LogLevel::Warn, "dictionary-postread", "post-read shutdown incomplete",
                           diagnostics::PlatformCallFields{0, name, OperationStatus::failed(text)});
}

}  // namespace

Status start_post_read_observer(InsertionService& service, shell::Shell& shell, platform::AccessibilityFactory open) {
    auto handle = post_read_handle(shell);
    std::lock_guard<std::mutex> lk(handle->mutex);
    if (handle->stopped) return fail("Post-read observer is shut down.");
    if (handle->observer && handle->observer->state() != PostReadObserver::State::Failed) return {};
    auto observer = PostReadObserver::start(std::move(open), service.desktop(), shell_post_read_host(shell, handle->writer));
    if (!observer) return fail(observer.error());
    handle->observer = *observer;
    service.set_observer(*observer);
    return {};
}

void stop_post_read_observer(shell::Shell& shell) {
    auto handle = shell.state().try_get<PostReadHandle>(Presence::Optional);
    if (!handle) return;
    std::shared_ptr<PostReadObserver> observer;
    {
        std::lock_guard<std::mutex> lk(handle->mutex);
        handle->stopped = true;
        observer = handle->observer;
    }
    if (observer && observer->state() != PostReadObserver::State::Failed) {
        if (Status done = observer->shutdown(); !done) log_exit_failure("post_read_shutdown", done.error());
    }
    if (handle->writer->started()) {
        if (Status flushed = handle->writer->flush(); !flushed) log_exit_failure("post_read_status_flush", flushed.error());
    }
}

}  // namespace orvi::insertion
