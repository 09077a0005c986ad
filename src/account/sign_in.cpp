// Sign-in hand-off: login challenge (PKCE S256 and state), the pending login in memory and in
// the credential store, the code exchange, the session commit and the session-changed event.
#include <openssl/sha.h>

#include <array>
#include <utility>

#include "account/detail/account.hpp"
#include "base/unicode.hpp"
#include "http/http.hpp"

namespace orvi::account {
namespace {

using credentials::SessionPresence;

std::string pkce_id(std::string_view state) { return "pkce-" + std::string(state); }

bool state_well_formed(std::string_view state) {
    if (state.size() < 43 || state.size() > 128) return false;
    for (char c : state) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void drop_expired(std::map<std::string, PendingLogin, std::less<>>& map, MonoTime now) {
    std::erase_if(map, [now](const auto& entry) { return entry.second.expires <= now; });
}

std::uint64_t wall_millis(const AccountState& account) {
    return static_cast<std::uint64_t>(time::unix_millis(account.platform().wall_clock.now()));
}

// The verifier of a stored pending login that is still unexpired at `now_ms`, if any.
std::optional<std::string> usable_stored_entry(const std::optional<std::string>& stored, std::uint64_t now_ms) {
    if (!stored) return std::nullopt;
    auto parsed = json::parse(*stored);
    if (!parsed || !parsed.value().is_object()) return std::nullopt;
    const Json& entry = parsed.value();
    auto verifier = entry.find("verifier");
    auto expires = entry.find("expires_at_ms");
    if (verifier == entry.end() || !verifier->is_string()) return std::nullopt;
    if (expires == entry.end() || !expires->is_number_integer()) return std::nullopt;
    // A negative instant is long past.
    if (!expires->is_number_unsigned() || expires->get<std::uint64_t>() <= now_ms) return std::nullopt;
    return verifier->get<std::string>();
}

// The switch branch of the exchange: holds the waiting tokens back for the user's decision.
Result<ExchangeReply> hold_account_switch(AccountState& account, std::uint64_t expected_epoch,
                                          PendingAccountSwitch pending) {
    ORVI_TRY(auto session_guard, account.store().lock_session());
    if (account.store().account_epoch() != expected_epoch) return fail(kAccountChangedDuringLoginText);
    pending.deadline = account.mono_now() + kAccountSwitchLifetime;
    pending.epoch = account.store().account_epoch();
    if (auto guard = account.pending_switch.lock(); guard.ok()) **guard = std::move(pending);
    ExchangeReply reply;
    reply.email = pending_switch_email(account);
    reply.account_switch = true;
    return reply;
}

}  // namespace

OrderedJson ExchangeReply::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["ok"] = ok;
    out["accessToken"] = access_token ? OrderedJson(*access_token) : OrderedJson();
    out["expiresIn"] = expires_in_s ? OrderedJson(*expires_in_s) : OrderedJson();
    out["email"] = email ? OrderedJson(*email) : OrderedJson();
    out["sub"] = sub ? OrderedJson(*sub) : OrderedJson();
    out["accountSwitch"] = account_switch;
    return out;
}

AccountState::AccountState(std::shared_ptr<credentials::CredentialStore> store, platform::Platform& platform,
                           AccountOptions options)
    : store_(std::move(store)), platform_(platform), options_(std::move(options)) {}

std::string pkce_challenge(std::string_view verifier) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url_encode(digest);
}

Result<std::string> random_login_value(platform::RandomSource& random) {
    std::array<std::uint8_t, 32> bytes{};
    ORVI_CHECK(random.fill(bytes));
    return base64url_encode(bytes);
}

runtime::Task<Result<LoginChallenge>> auth_login_challenge(std::shared_ptr<AccountState> account,
                                                           runtime::Runtime& rt) {
    auto verifier = random_login_value(account->platform().random);
    if (!verifier) co_return fail(std::move(verifier).error());
    auto state = random_login_value(account->platform().random);
    if (!state) co_return fail(std::move(state).error());
    {
        auto map = account->sign_ins.lock();
        if (!map) co_return fail(std::move(map).error());
        const MonoTime now = account->mono_now();
        drop_expired(**map, now);
        (**map)[state.value()] = PendingLogin{verifier.value(), now + kPendingLoginLifetime};
    }
    LoginChallenge out{pkce_challenge(verifier.value()), state.value()};
    OrderedJson entry = OrderedJson::object();
    entry["verifier"] = verifier.value();
    entry["expires_at_ms"] = wall_millis(*account) + static_cast<std::uint64_t>(kPendingLoginLifetime.count()) * 1000;
    auto write = [account, id = pkce_id(state.value()), text = json::compact(entry)]() -> Status {
        ORVI_TRY(auto credential_guard, account->store().lock_credentials());
        return account->store().write_auth_credential(id, text);
    };
    Status written = co_await rt.spawn_blocking(std::move(write));
    if (!written) co_return fail(std::move(written).error());
    co_return out;
}

Result<std::string> read_stored_pkce_entry(AccountState& account, std::string_view state) {
    ORVI_TRY(auto credential_guard, account.store().lock_credentials());
    std::optional<std::string> verifier;
    {
        ORVI_TRY(auto map, account.sign_ins.lock());
        drop_expired(*map, account.mono_now());
        if (auto it = map->find(state); it != map->end()) {
            verifier = std::move(it->second.verifier);
            map->erase(it);
        }
    }
    const std::string id = pkce_id(state);
    const std::uint64_t now_ms = wall_millis(account);
    if (!verifier) {
        ORVI_TRY(auto stored, account.store().read_auth_credential(id));
        verifier = usable_stored_entry(stored, now_ms);
        if (!verifier) return fail(kLoginStateUnknownText);
    }
    ORVI_CHECK(account.store().delete_auth_credential(id));
    return std::move(*verifier);
}

Status commit_session(AccountState& account, std::string_view record, std::uint64_t expected_epoch) {
    auto& store = account.store();
    ORVI_TRY(auto credential_guard, store.lock_credentials());
    ORVI_TRY(auto session_guard, store.lock_session());
    ORVI_CHECK(store.check_account_epoch(expected_epoch));
    ORVI_TRY(auto name, credentials::credential_key("auth", credentials::kSessionId));
    ORVI_CHECK(store.write_credential(name, record));
    store.raise_account_epoch();
    store.set_session_presence(SessionPresence::Present);
    return {};
}

void emit_auth_session_changed(shell::Shell& shell, std::string_view caller_label, bool present) {
    for (const shell::WindowInfo& window : shell.windows()) {
        if (window.label == caller_label) continue;
        shell.emit(shell::EventTarget::one(window.label), kAuthSessionChangedEvent, OrderedJson(present));
    }
}

runtime::Task<Result<ExchangeReply>> auth_exchange(std::shared_ptr<AccountState> account, runtime::Runtime& rt,
                                                   shell::Shell& shell, std::string caller_label, std::string code,
                                                   std::string state) {
    const std::uint64_t expected_epoch = account->store().account_epoch();
    if (!state_well_formed(state)) co_return fail(kLoginStateUnknownText);

    auto consume = [account, state] { return read_stored_pkce_entry(*account, state); };
    auto verifier = co_await rt.spawn_blocking(std::move(consume));
    if (!verifier) co_return fail(std::move(verifier).error());

    Json body = {{"code", unicode::trim_white_space(code)}, {"code_verifier", verifier.value()}, {"state", state}};
    http::HttpRequest request;
    request.method = http::HttpMethod::Post;
    request.url = account->options().service_base_url + "/auth/exchange";
    request.json_body(json::compact(body));
    auto sent = co_await http::shared_http_client().send(std::move(request));
    if (!sent) co_return fail(kExchangeFailedPrefix + sent.error().text);
    auto text = co_await sent.value().read_all(kReplyLimitBytes);
    if (!text) co_return fail(kExchangeFailedPrefix + text.error().text);
    auto reply_doc = json::parse(text.value());
    if (!reply_doc) co_return fail(kReplyUnreadablePrefix + reply_doc.error());

    const Json& doc = reply_doc.value();
    std::string access_token, refresh_token;
    const Json* expires_in = nullptr;
    if (doc.is_object()) {
        if (auto it = doc.find("access_token"); it != doc.end() && it->is_string()) access_token = it->get<std::string>();
        if (auto it = doc.find("refresh_token"); it != doc.end() && it->is_string()) refresh_token = it->get<std::string>();
        if (auto it = doc.find("expires_in"); it != doc.end()) expires_in = &*it;
    }
    if (access_token.empty() || refresh_token.empty()) co_return fail(kNoTokensText);
    const std::int64_t expires_in_s = token_lifetime_seconds(expires_in);
    auto identity = read_token_identity(access_token);
    if (!identity) co_return fail(std::move(identity).error());

    auto read_stored = [account]() -> Result<std::optional<std::string>> {
        ORVI_TRY(auto credential_guard, account->store().lock_credentials());
        return account->store().read_auth_credential(credentials::kSessionId);
    };
    auto stored = co_await rt.spawn_blocking(std::move(read_stored));
    if (!stored) co_return fail(std::move(stored).error());

    const TokenIdentity& who = identity.value();
    bool is_switch = false;
    if (stored.value() && who.sub) {
        auto parsed = json::parse(*stored.value());
        if (parsed && parsed.value().is_object()) {
            auto it = parsed.value().find("sub");
            is_switch = it != parsed.value().end() && it->is_string() && it->get<std::string>() != *who.sub;
        }
    }
    if (is_switch) {
        PendingAccountSwitch pending;
        pending.access_token = access_token;
        pending.refresh_token = refresh_token;
        pending.email = who.email;
        pending.sub = who.sub;
        pending.expires_in_s = expires_in_s;
        auto hold = [account, expected_epoch, pending = std::move(pending)]() mutable {
            return hold_account_switch(*account, expected_epoch, std::move(pending));
        };
        co_return co_await rt.spawn_blocking(std::move(hold));
    }

    auto commit = [account, expected_epoch, record = session_record_json(who.email, refresh_token, who.sub)] {
        return commit_session(*account, record, expected_epoch);
    };
    Status committed = co_await rt.spawn_blocking(std::move(commit));
    if (!committed) co_return fail(std::move(committed).error());
    emit_auth_session_changed(shell, caller_label, true);

    ExchangeReply reply;
    reply.ok = true;
    reply.access_token = access_token;
    reply.expires_in_s = expires_in_s;
    reply.email = who.email;
    reply.sub = who.sub;
    co_return reply;
}

}  // namespace orvi::account
