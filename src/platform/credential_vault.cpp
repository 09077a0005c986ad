// Credential vaults: the simulated one for tests and the Secret Service one over libsecret.
#include "platform/credential_vault.hpp"

#include <libsecret/secret.h>

#include <memory>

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

Result<std::optional<GenericCredential>> SimulatedCredentialVault::read(std::string_view target_name) {
    std::lock_guard<std::mutex> lk(mutex_);
    ++reads_;
    if (auto text = failure_text(failure_)) return fail(*text);
    auto it = entries_.find(target_name);
    if (it == entries_.end()) return std::optional<GenericCredential>();
    return std::optional<GenericCredential>(it->second);
}

Status SimulatedCredentialVault::write(const GenericCredential& credential) {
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

}  // namespace

Result<std::optional<GenericCredential>> SecretServiceVault::read(std::string_view target_name) {
    GError* raw_error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (service == nullptr) return fail(error_text(kVaultUnavailableText, error.get()));
    std::unique_ptr<SecretService, decltype(&g_object_unref)> service_ref(service, &g_object_unref);

    std::string target(target_name);
    std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(g_hash_table_new(g_str_hash, g_str_equal),
                                                                          &g_hash_table_unref);
    g_hash_table_insert(attributes.get(), const_cast<char*>("target"), target.data());

    raw_error = nullptr;
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(service, &vault_schema(), attributes.get(), flags, nullptr, &raw_error);
    error.reset(raw_error);
    if (error) return fail(error_text(kVaultUnavailableText, error.get()));

    std::optional<GenericCredential> found;
    bool locked = false;
    for (GList* node = items; node != nullptr && !found; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (value == nullptr) {
            locked = true;  // unlocked item whose secret could not be loaded
            continue;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        GenericCredential credential;
        credential.target_name = target;
        credential.secret.assign(bytes, length);
        secret_value_unref(value);
        GHashTable* item_attributes = secret_item_get_attributes(item);
        if (item_attributes != nullptr) {
            if (auto* user = static_cast<const char*>(g_hash_table_lookup(item_attributes, "user"))) {
                credential.user_name = user;
            }
            g_hash_table_unref(item_attributes);
        }
        found = std::move(credential);
    }
    g_list_free_full(items, g_object_unref);
    if (found) return found;
    if (locked) return fail(kVaultLockedText);
    return std::optional<GenericCredential>();
}

Status SecretServiceVault::write(const GenericCredential& credential) {
    ORVI_CHECK(check_credential_limits(credential));
    std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(
        secret_value_new(credential.secret.data(), static_cast<gssize>(credential.secret.size()),
                         "application/octet-stream"),
        &secret_value_unref);
    GError* raw_error = nullptr;
    gboolean stored = secret_password_store_binary_sync(
        &vault_schema(), SECRET_COLLECTION_DEFAULT, credential.target_name.c_str(), value.get(), nullptr, &raw_error,
        "target", credential.target_name.c_str(), "user", credential.user_name.c_str(), nullptr);
    ErrorPtr error(raw_error);
    if (!stored) return fail(error_text(kVaultWriteFailedText, error.get()));
    return {};
}

}  // namespace orvi::platform
