// Token refresh: the `/auth/refresh` round trip with its epoch guards and refresh-token
// rotation, and the process-wide access-token cache (one refresh at a time, held across the
// round trip).
#include <chrono>
#include <thread>
#include <utility>

#include "account/detail/account.hpp"
#include "diagnostics/diagnostics.hpp"
#include "http/http.hpp"

namespace orvi::account {
namespace {

using credentials::SessionPresence;

Status check_epoch(AccountState& account, std::uint64_t expected) {
    return account.store().check_account_epoch(expected);
}

// Blocking: ends the session after a 401 or a failed rotation.
Status end_session(AccountState& account, std::uint64_t expected, bool locks_held) {
    auto& store = account.store();
    auto remove = [&]() -> Status {
        ORVI_CHECK(store.check_account_epoch(expected));
        ORVI_TRY(auto name, credentials::credential_key("auth", credentials::kSessionId));
        Status written = store.write_credential(name, credentials::kRemovalMarker);
        store.set_session_presence(SessionPresence::Absent);
        store.raise_account_epoch();
        return written;
    };
    if (locks_held) return remove();
    ORVI_TRY(auto credential_guard, store.lock_credentials());
    ORVI_TRY(auto session_guard, store.lock_session());
    return remove();
}

// Blocking: writes the rotated record (three attempts, 150 ms apart); answers whether the session
// survived (false: it was ended).
Result<bool> save_rotated(AccountState& account, std::uint64_t expected, const std::string& record) {
    auto& store = account.store();
    ORVI_TRY(auto credential_guard, store.lock_credentials());
    ORVI_TRY(auto session_guard, store.lock_session());
    ORVI_CHECK(store.check_account_epoch(expected));
    ORVI_TRY(auto name, credentials::credential_key("auth", credentials::kSessionId));
    std::string last_error;
    for (int attempt = 0; attempt < kRotationAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kRotationRetryDelayMs);
        Status written = store.write_credential(name, record);
        if (written) return true;
        last_error = written.error();
    }
    // The old refresh token is used up: the session cannot go on.
    Status ended = end_session(account, expected, true);
    if (!ended) return fail(last_error + "; logout failed: " + ended.error());
    return false;
}

void log_round_trip(const AccountState& account, const std::string& url, MonoTime started, std::optional<long> status) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(account.mono_now() - started).count();
    diagnostics::NetworkFields fields;
    fields.method = "POST";
    fields.duration_ms = static_cast<std::uint64_t>(elapsed);
    if (auto parts = url_parts(url)) {
        fields.host = parts->host;
        fields.path = parts->path;
    } else {
        fields.path = "/v1/auth/refresh";
    }
    if (status) fields.status_code = static_cast<std::uint16_t>(*status);
    diagnostics::log_event(diagnostics::LogCategory::Network, diagnostics::LogLevel::Debug, "auth.refresh",
                           "native auth refresh HTTP finished in " + std::to_string(elapsed) + " ms (status: " +
                               (status ? std::to_string(*status) : std::string("error")) + ")",
                           fields);
}

void fill_cache(AccountState& account, std::optional<CachedToken>& slot, std::uint64_t epoch,
                const RefreshOutcome& outcome) {
    if (!outcome.ok) {
        slot.reset();
        return;
    }
    const MonoTime now = account.mono_now();
    std::chrono::seconds lifetime = kCacheMargin;
    if (outcome.expires_in_s) {
        lifetime = std::max(std::chrono::seconds(*outcome.expires_in_s) - kCacheMargin, std::chrono::seconds(0));
    }
    slot = CachedToken{now + lifetime, epoch, outcome};
}

// The session was ended under the windows' feet: without this they would go on showing the
// account as signed in while every cloud request asks to sign in.
void tell_windows_session_ended(const AccountState& account, std::string_view caller_label) {
    if (account.options().windows) emit_auth_session_changed(*account.options().windows, caller_label, false);
}

}  // namespace

OrderedJson RefreshOutcome::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["ok"] = ok;
    out["accessToken"] = access_token ? OrderedJson(*access_token) : OrderedJson();
    out["expiresIn"] = expires_in_s ? OrderedJson(*expires_in_s) : OrderedJson();
    out["expired"] = expired;
    return out;
}

runtime::Task<Result<RefreshOutcome>> refresh_access_token(std::shared_ptr<AccountState> account,
                                                           runtime::Runtime& rt, std::uint64_t expected_epoch,
                                                           std::string caller_label) {
    auto url = auth_refresh_url(account->options().service_base_url);
    if (!url) co_return fail(std::move(url).error());

    auto read = [account, expected_epoch] { return read_session_for_epoch(*account, expected_epoch); };
    auto stored = co_await rt.spawn_blocking(std::move(read));
    if (!stored) {
        watch_keyring_after(account, rt, stored.error());
        co_return fail(std::move(stored).error());
    }
    if (Status same = check_epoch(*account, expected_epoch); !same) co_return fail(std::move(same).error());
    if (!stored.value()) co_return RefreshOutcome{};

    auto parsed = json::parse(*stored.value());
    if (!parsed) co_return fail(kSessionUnreadableText);
    const Json& record = parsed.value();
    std::string refresh_token;
    if (record.is_object()) {
        if (auto it = record.find("refresh_token"); it != record.end() && it->is_string()) {
            refresh_token = it->get<std::string>();
        }
    }
    if (refresh_token.empty()) co_return RefreshOutcome{};

    const MonoTime started = account->mono_now();
    http::HttpRequest request;
    request.method = http::HttpMethod::Post;
    request.url = url.value();
    request.json_body(json::compact(Json{{"refresh_token", refresh_token}}));
    auto sent = co_await http::shared_http_client().send(std::move(request));
    if (!sent) {
        log_round_trip(*account, url.value(), started, std::nullopt);
        co_return RefreshOutcome{};
    }
    const long status = sent.value().status();
    auto body = co_await sent.value().read_all(kReplyLimitBytes);
    log_round_trip(*account, url.value(), started, status);

    if (status == 401) {
        auto end = [account, expected_epoch] { return end_session(*account, expected_epoch, false); };
        Status ended = co_await rt.spawn_blocking(std::move(end));
        if (!ended) co_return fail(std::move(ended).error());
        tell_windows_session_ended(*account, caller_label);
        co_return RefreshOutcome{false, true, std::nullopt, std::nullopt};
    }
    if (status < 200 || status > 299 || !body) co_return RefreshOutcome{};

    auto reply_doc = json::parse(body.value());
    if (!reply_doc) co_return fail(kReplyUnreadablePrefix + reply_doc.error());
    const Json& reply = reply_doc.value();
    if (!reply.is_object()) co_return RefreshOutcome{};
    auto access = reply.find("access_token");
    if (access == reply.end() || !access->is_string() || access->get<std::string>().empty()) {
        co_return RefreshOutcome{};
    }
    auto expires_in = reply.find("expires_in");
    const std::int64_t expires_in_s = token_lifetime_seconds(expires_in == reply.end() ? nullptr : &*expires_in);

    if (auto rotated = reply.find("refresh_token"); rotated != reply.end() && rotated->is_string()) {
        std::string email;
        std::optional<std::string> sub;
        if (record.is_object()) {
            if (auto it = record.find("email"); it != record.end() && it->is_string()) email = it->get<std::string>();
            if (auto it = record.find("sub"); it != record.end() && it->is_string()) sub = it->get<std::string>();
        }
        auto save = [account, expected_epoch, text = session_record_json(email, rotated->get<std::string>(), sub)] {
            return save_rotated(*account, expected_epoch, text);
        };
        auto kept = co_await rt.spawn_blocking(std::move(save));
        if (!kept) co_return fail(std::move(kept).error());
        if (!kept.value()) {
            tell_windows_session_ended(*account, caller_label);
            co_return RefreshOutcome{false, true, std::nullopt, std::nullopt};
        }
    }

    if (Status same = check_epoch(*account, expected_epoch); !same) co_return fail(std::move(same).error());
    co_return RefreshOutcome{true, false, access->get<std::string>(), expires_in_s};
}

runtime::Task<Result<RefreshOutcome>> cached_access_token(std::shared_ptr<AccountState> account,
                                                          runtime::Runtime& rt, std::string caller_label) {
    auto guard = co_await account->token_cache.lock();
    if (!guard) co_return fail(std::move(guard).error());
    std::optional<CachedToken>& slot = *guard.value();
    const std::uint64_t epoch = account->store().account_epoch();
    const MonoTime now = account->mono_now();
    if (slot && slot->epoch == epoch && slot->expires > now) {
        RefreshOutcome hit = slot->outcome;
        hit.expires_in_s = std::chrono::duration_cast<std::chrono::seconds>(slot->expires - now).count();
        co_return hit;
    }
    auto refreshed = co_await refresh_access_token(account, rt, epoch, std::move(caller_label));
    if (!refreshed) co_return refreshed;
    fill_cache(*account, slot, epoch, refreshed.value());
    co_return refreshed;
}

runtime::Task<Result<RefreshOutcome>> force_refresh_access_token(std::shared_ptr<AccountState> account,
                                                                 runtime::Runtime& rt, std::string caller_label) {
    auto guard = co_await account->token_cache.lock();
    if (!guard) co_return fail(std::move(guard).error());
    std::optional<CachedToken>& slot = *guard.value();
    slot.reset();
    const std::uint64_t epoch = account->store().account_epoch();
    auto refreshed = co_await refresh_access_token(account, rt, epoch, std::move(caller_label));
    if (refreshed) fill_cache(*account, slot, epoch, refreshed.value());
    co_return refreshed;
}

}  // namespace orvi::account
