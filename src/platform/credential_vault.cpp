// Credential vaults: the simulated one for tests and the Secret Service one over libsecret.
#include "platform/detail/credential_vault.hpp"

// The search for item paths tells locked items apart without opening them: a keyring daemon
// refuses to show a locked item's properties, which makes a search for the items themselves fail.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <thread>
#include <utility>

namespace orvi::platform {

Status check_credential_limits(const GenericCredential& credential) {
    if (credential.target_name.size() > kCredentialTargetNameLimit) return fail(kTargetNameTooLongText);
    if (credential.user_name.size() > kCredentialUserNameLimit) return fail(kUserNameTooLongText);
    if (credential.secret.size() > kCredentialSecretLimitBytes) return fail(kSecretTooLongText);
    return {};
}

// ---- simulated -------------------------------------------------------------------------------

namespace {

std::optional<std::string> failure_text(SimulatedCredentialVault::Failure failure) {
    switch (failure) {
        case SimulatedCredentialVault::Failure::Locked: return std::string(kVaultLockedText);
        case SimulatedCredentialVault::Failure::ServiceMissing: return std::string(kVaultUnavailableText);
        default: return std::nullopt;
    }
}

}  // namespace

Result<std::optional<GenericCredential>> SimulatedCredentialVault::read(std::string_view target_name, VaultDeadline) {
    std::lock_guard<std::mutex> lk(mutex_);
    ++reads_;
    if (auto text = failure_text(failure_)) return fail(*text);
    auto it = entries_.find(target_name);
    if (it == entries_.end()) return std::optional<GenericCredential>();
    return std::optional<GenericCredential>(it->second);
}

Status SimulatedCredentialVault::write(const GenericCredential& credential, VaultDeadline) {
    std::lock_guard<std::mutex> lk(mutex_);
    ++writes_;
    if (auto text = failure_text(failure_)) return fail(*text);
    if (failure_ == Failure::WriteFails) return fail(kVaultWriteFailedText);
    ORVI_CHECK(check_credential_limits(credential));
    entries_[credential.target_name] = credential;
    return {};
}

void SimulatedCredentialVault::set_failure(Failure failure) {
    std::lock_guard<std::mutex> lk(mutex_);
    failure_ = failure;
}

void SimulatedCredentialVault::put(GenericCredential credential) {
    std::lock_guard<std::mutex> lk(mutex_);
    std::string target = credential.target_name;
    entries_[target] = std::move(credential);
}

std::optional<GenericCredential> SimulatedCredentialVault::peek(std::string_view target_name) const {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = entries_.find(target_name);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t SimulatedCredentialVault::read_count() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return reads_;
}

std::size_t SimulatedCredentialVault::write_count() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return writes_;
}

// ---- Secret Service ----------------------------------------------------------------------------

namespace {

const SecretSchema& vault_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "de.orvi.typing.GenericCredential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "target";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "user";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return schema;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string error_text(const char* prefix, GError* error) {
    std::string text = prefix;
    if (error != nullptr && error->message != nullptr) {
        text += " (";
        text += error->message;
        text += ")";
    }
    return text;
}

// A call cancelled at its deadline, or one that D-Bus itself gave up waiting for, is a keyring
// that did not answer; anything else is the keyring's own error.
std::string failure_text(const char* prefix, GError* error) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT)) {
        return kVaultNoAnswerText;
    }
    return error_text(prefix, error);
}

// The keyring thread and the calls it runs (named apart from the other helpers of a unity batch).
namespace keyring {

using Answer = Result<std::optional<GenericCredential>>;

// One read or write handed to the keyring thread. The waiting caller, the keyring thread's
// pending libsecret callbacks and its deadline timer each hold a reference, so a caller that
// stopped waiting frees nothing libsecret still uses.
struct KeyringCall {
    bool is_write = false;
    std::string target;
    GenericCredential credential;
    VaultDeadline deadline;

    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Answer> answer;  // under `mutex`
    bool abandoned = false;        // under `mutex`: the caller stopped waiting

    // Keyring thread only.
    GCancellable* cancellable = nullptr;
    GSource* timer = nullptr;
    SecretService* service = nullptr;
    GHashTable* attributes = nullptr;
    SecretValue* value = nullptr;
};
using CallRef = std::shared_ptr<KeyringCall>;

void drop_ref(gpointer data) { delete static_cast<CallRef*>(data); }

// Keyring thread: hands the answer over and lets go of everything libsecret was given.
void finish(KeyringCall& call, Answer answer) {
    if (call.timer != nullptr) {
        g_source_destroy(call.timer);
        g_source_unref(call.timer);
        call.timer = nullptr;
    }
    if (call.value != nullptr) secret_value_unref(call.value);
    if (call.attributes != nullptr) g_hash_table_unref(call.attributes);
    if (call.service != nullptr) g_object_unref(call.service);
    if (call.cancellable != nullptr) g_object_unref(call.cancellable);
    call.value = nullptr;
    call.attributes = nullptr;
    call.service = nullptr;
    call.cancellable = nullptr;
    {
        std::lock_guard<std::mutex> lk(call.mutex);
        call.answer = std::move(answer);
    }
    call.answered.notify_all();
}

void on_item(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallRef> held(static_cast<CallRef*>(data));
    KeyringCall& call = **held;
    GError* raw_error = nullptr;
    SecretItem* item = secret_item_new_for_dbus_path_finish(result, &raw_error);
    ErrorPtr error(raw_error);
    if (item == nullptr) return finish(call, fail(failure_text(kVaultUnavailableText, error.get())));
    std::unique_ptr<SecretItem, decltype(&g_object_unref)> item_ref(item, &g_object_unref);
    SecretValue* value = secret_item_get_secret(item);
    // An unlocked item whose secret could not be loaded.
    if (value == nullptr) return finish(call, fail(kVaultLockedText));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    GenericCredential credential;
    credential.target_name = call.target;
    credential.secret.assign(bytes, length);
    secret_value_unref(value);
    if (GHashTable* item_attributes = secret_item_get_attributes(item)) {
        if (auto* user = static_cast<const char*>(g_hash_table_lookup(item_attributes, "user"))) {
            credential.user_name = user;
        }
        g_hash_table_unref(item_attributes);
    }
    finish(call, std::optional<GenericCredential>(std::move(credential)));
}

// A read that found nothing: absent, unless the default collection is locked (or missing its
// answer). A keyring without a default collection holds nothing the vault wrote.
void on_default_collection(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallRef> held(static_cast<CallRef*>(data));
    KeyringCall& call = **held;
    GError* raw_error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_finish(result, &raw_error);
    ErrorPtr error(raw_error);
    if (error) return finish(call, fail(failure_text(kVaultUnavailableText, error.get())));
    if (collection == nullptr) return finish(call, std::optional<GenericCredential>());
    const bool locked = secret_collection_get_locked(collection) != FALSE;
    g_object_unref(collection);
    if (locked) return finish(call, fail(kVaultLockedText));
    finish(call, std::optional<GenericCredential>());
}

void on_searched(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallRef> held(static_cast<CallRef*>(data));
    KeyringCall& call = **held;
    GError* raw_error = nullptr;
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    const gboolean searched =
        secret_service_search_for_dbus_paths_finish(call.service, result, &unlocked, &locked, &raw_error);
    ErrorPtr error(raw_error);
    std::unique_ptr<gchar*, decltype(&g_strfreev)> unlocked_ref(unlocked, &g_strfreev);
    std::unique_ptr<gchar*, decltype(&g_strfreev)> locked_ref(locked, &g_strfreev);
    if (!searched) return finish(call, fail(failure_text(kVaultUnavailableText, error.get())));
    if (unlocked != nullptr && unlocked[0] != nullptr) {
        secret_item_new_for_dbus_path(call.service, unlocked[0], SECRET_ITEM_LOAD_SECRET, call.cancellable, &on_item,
                                      held.release());
        return;
    }
    if (locked != nullptr && locked[0] != nullptr) return finish(call, fail(kVaultLockedText));
    // GNOME Keyring lists none of a locked collection's items, so an empty answer means "absent"
    // only once the collection the items are written to is known to be unlocked.
    secret_collection_for_alias(call.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable,
                                &on_default_collection, held.release());
}

void on_stored(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallRef> held(static_cast<CallRef*>(data));
    KeyringCall& call = **held;
    GError* raw_error = nullptr;
    const gboolean stored = secret_service_store_finish(call.service, result, &raw_error);
    ErrorPtr error(raw_error);
    if (!stored) return finish(call, fail(failure_text(kVaultWriteFailedText, error.get())));
    finish(call, std::optional<GenericCredential>());
}

void on_service(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallRef> held(static_cast<CallRef*>(data));
    KeyringCall& call = **held;
    GError* raw_error = nullptr;
    call.service = secret_service_get_finish(result, &raw_error);
    ErrorPtr error(raw_error);
    if (call.service == nullptr) {
        return finish(call, fail(failure_text(call.is_write ? kVaultWriteFailedText : kVaultUnavailableText, error.get())));
    }
    // The table points into the call's strings, which outlive the libsecret call.
    call.attributes = g_hash_table_new(g_str_hash, g_str_equal);
    if (call.is_write) {
        const GenericCredential& c = call.credential;
        g_hash_table_insert(call.attributes, const_cast<char*>("target"), const_cast<char*>(c.target_name.c_str()));
        g_hash_table_insert(call.attributes, const_cast<char*>("user"), const_cast<char*>(c.user_name.c_str()));
        call.value = secret_value_new(c.secret.data(), static_cast<gssize>(c.secret.size()), "application/octet-stream");
        secret_service_store(call.service, &vault_schema(), call.attributes, SECRET_COLLECTION_DEFAULT,
                             c.target_name.c_str(), call.value, call.cancellable, &on_stored, held.release());
        return;
    }
    g_hash_table_insert(call.attributes, const_cast<char*>("target"), call.target.data());
    secret_service_search_for_dbus_paths(call.service, &vault_schema(), call.attributes, call.cancellable,
                                         &on_searched, held.release());
}

gboolean on_deadline(gpointer data) {
    KeyringCall& call = **static_cast<CallRef*>(data);
    // Cancelling here, on the keyring thread, keeps libsecret's cancel handlers (a prompt's
    // dismissal among them) on the thread and main context that own the call.
    if (call.cancellable != nullptr) g_cancellable_cancel(call.cancellable);
    return G_SOURCE_REMOVE;
}

gboolean start_call(gpointer data) {
    CallRef call = *static_cast<CallRef*>(data);
    {
        std::lock_guard<std::mutex> lk(call->mutex);
        if (call->abandoned) return G_SOURCE_REMOVE;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(call->deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        finish(*call, fail(kVaultNoAnswerText));
        return G_SOURCE_REMOVE;
    }
    call->cancellable = g_cancellable_new();
    constexpr std::int64_t kLongestTimer = 24LL * 3600 * 1000;
    call->timer = g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(left.count(), kLongestTimer)));
    g_source_set_callback(call->timer, &on_deadline, new CallRef(call), &drop_ref);
    g_source_attach(call->timer, g_main_context_get_thread_default());
    secret_service_get(SECRET_SERVICE_NONE, call->cancellable, &on_service, new CallRef(call));
    return G_SOURCE_REMOVE;
}

// The one thread of the process that uses libsecret (and, through it, the shared session-bus
// connection and the cached `SecretService`). It runs a main loop on a context of its own for
// the life of the process: a call stuck in a keyring that never answers keeps it from nothing,
// since every call is asynchronous, and the process may end while one is still open.
class KeyringThread {
public:
    static KeyringThread& get() {
        static KeyringThread* const thread = new KeyringThread();
        return *thread;
    }

    void submit(CallRef call) {
        // A source of the thread's context rather than g_main_context_invoke, which would run
        // the call on the submitting thread while the keyring thread has not taken its context.
        GSource* start = g_idle_source_new();
        g_source_set_callback(start, &start_call, new CallRef(std::move(call)), &drop_ref);
        g_source_attach(start, context_);
        g_source_unref(start);
    }

private:
    KeyringThread() : context_(g_main_context_new()) {
        std::thread([context = context_] {
            pthread_setname_np(pthread_self(), "orvi-keyring");
            g_main_context_push_thread_default(context);
            GMainLoop* loop = g_main_loop_new(context, FALSE);
            g_main_loop_run(loop);
        }).detach();
    }

    GMainContext* context_;
};

Answer run_on_keyring_thread(const CallRef& call) {
    if (std::chrono::steady_clock::now() >= call->deadline) return fail(kVaultNoAnswerText);
    KeyringThread::get().submit(call);
    std::unique_lock<std::mutex> lk(call->mutex);
    if (!call->answered.wait_until(lk, call->deadline, [&call] { return call->answer.has_value(); })) {
        call->abandoned = true;
        return fail(kVaultNoAnswerText);
    }
    return std::move(*call->answer);
}

}  // namespace keyring
}  // namespace

Result<std::optional<GenericCredential>> SecretServiceVault::read(std::string_view target_name, VaultDeadline deadline) {
    auto call = std::make_shared<keyring::KeyringCall>();
    call->target = std::string(target_name);
    call->deadline = deadline;
    return keyring::run_on_keyring_thread(call);
}

Status SecretServiceVault::write(const GenericCredential& credential, VaultDeadline deadline) {
    ORVI_CHECK(check_credential_limits(credential));
    auto call = std::make_shared<keyring::KeyringCall>();
    call->is_write = true;
    call->credential = credential;
    call->deadline = deadline;
    ORVI_CHECK(keyring::run_on_keyring_thread(call));
    return {};
}

}  // namespace orvi::platform
