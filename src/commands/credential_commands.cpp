// The key commands: provider, search and the older single API key, read, stored and removed
// through the credential store. Reads go through the credential cache; every store or removal
// drops the cache entry while still holding the credential lock, so a later read never sees
// the value from before the write.
#include <memory>
#include <optional>
#include <string>

#include "commands/detail/command_table.hpp"
#include "credentials/credential_store.hpp"

namespace orvi::commands {

namespace {

using credentials::CredentialStore;

// Takes the name as a Result so that a rejected id ends here, before the store is looked up. The
// cached lookup then gives three answers: an error, null when no key is stored, or the key as a
// string.
runtime::Task<Outcome> read_key(const Call& call, Result<std::string> name) {
    if (!name) co_return fail(OrderedJson(name.error()));
    auto store = find_managed<CredentialStore>(call, credentials::kStoreMissingText);
    if (!store) co_return fail(store.error());
    // The name stays in this coroutine's frame until the lookup has finished, so it remains valid
    // even if the lookup refers to it.
    auto pending = credentials::cached_credential(store.value(), call.context.shell.state(), *call.context.runtime,
                                                  name.value());
    auto value = co_await std::move(pending);
    if (!value) co_return fail(OrderedJson(value.error()));
    if (!value.value()) co_return OrderedJson();
    co_return OrderedJson(*value.value());
}

// Writes `value` (empty or the removal marker: a removal) and forgets the cached entry,
// whatever the write's result.
runtime::Task<Outcome> store_key(const Call& call, Result<std::string> name, std::string value) {
    if (!name) co_return fail(OrderedJson(name.error()));
    auto store = find_managed<CredentialStore>(call, credentials::kStoreMissingText);
    if (!store) co_return fail(store.error());
    // A bare pointer to the shell's managed state, so that state must outlive the blocking job.
    // The store is captured as its own handle, and the name and value as copies the job owns.
    const ManagedState* app = &call.context.shell.state();
    auto job = [store = store.value(), app, name = name.value(), value = std::move(value)]() -> Status {
        // `held` lasts until the lambda returns, which puts the write and the forgetting under one
        // lock. If the lock cannot be had, the job ends here with neither the store nor the cache
        // touched.
        ORVI_TRY(auto held, store->lock_credentials());
        // The status is kept and not returned at once, because the cache entry must go after a
        // failed write too; the next read then asks the store again.
        Status written = store->write_credential(name, value);
        credentials::forget_cached_credential(*app, name);
        return written;
    };
    auto written = co_await call.context.runtime->spawn_blocking(std::move(job));
    co_return outcome_of(std::move(written));
}

// Wrapped in a Result only to fit read_key and store_key, whose other names come from
// credential_key and can fail. This one always succeeds.
Result<std::string> api_key_name() { return std::string(credentials::kApiKeyName); }

}  // namespace

std::vector<CommandEntry> credential_commands() {
    std::vector<CommandEntry> entries;
    // The lambda is no coroutine itself: it builds the key name at once and returns the task of
    // read_key, which owns that name. The id can therefore go away when the lambda returns.
    entries.push_back(task_command<std::string>(
        "get_provider_api_key", WindowGate::AppOnly, {"providerId"},
        [](const Call& call, std::string id) { return read_key(call, credentials::credential_key("provider", id)); }));
    // An empty value passed here is a removal, the same as the delete command below.
    entries.push_back(task_command<std::string, std::string>(
        "set_provider_api_key", WindowGate::AppOnly, {"providerId", "value"},
        [](const Call& call, std::string id, std::string value) {
            return store_key(call, credentials::credential_key("provider", id), std::move(value));
        }));
    // Deleting is a store of the removal marker, so it takes the same path as a write, with the
    // same lock and the same dropped cache entry.
    entries.push_back(task_command<std::string>(
        "delete_provider_api_key", WindowGate::AppOnly, {"providerId"}, [](const Call& call, std::string id) {
            return store_key(call, credentials::credential_key("provider", id),
                             std::string(credentials::kRemovalMarker));
        }));
    // The search commands differ from the provider ones only in the kind given to credential_key,
    // and that kind must be the same in get, set and delete for them to reach one entry.
    entries.push_back(task_command<std::string>(
        "get_search_api_key", WindowGate::AppOnly, {"sourceId"},
        [](const Call& call, std::string id) { return read_key(call, credentials::credential_key("search", id)); }));
    entries.push_back(task_command<std::string, std::string>(
        "set_search_api_key", WindowGate::AppOnly, {"sourceId", "value"},
        [](const Call& call, std::string id, std::string value) {
            return store_key(call, credentials::credential_key("search", id), std::move(value));
        }));
    entries.push_back(task_command<std::string>(
        "delete_search_api_key", WindowGate::AppOnly, {"sourceId"}, [](const Call& call, std::string id) {
            return store_key(call, credentials::credential_key("search", id),
                             std::string(credentials::kRemovalMarker));
        }));
    // The single key takes no id, so its read has no arguments. Of this key only the read and the
    // store are offered; it is removed by storing an empty value.
    entries.push_back(task_command<>("get_api_key", WindowGate::AppOnly, {},
                                     [](const Call& call) { return read_key(call, api_key_name()); }));
    entries.push_back(task_command<std::string>(
        "set_api_key", WindowGate::AppOnly, {"value"},
        [](const Call& call, std::string value) { return store_key(call, api_key_name(), std::move(value)); }));
    return entries;
}

}  // namespace orvi::commands
