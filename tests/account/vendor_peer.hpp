// A loopback stand-in for the vendor's account service: /v1/auth/login issues a one-time code
// for a state and PKCE challenge, /v1/auth/exchange redeems it only with the verifier whose
// S256 challenge was sent, /v1/auth/refresh answers as the test sets it up. Counts requests.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "account/detail/account_protocol.hpp"
#include "base/json.hpp"
#include "support/loopback_server.hpp"

namespace orvi::account::testing {

// An unsigned JWT carrying `claims` as its payload.
inline std::string make_token(const Json& claims) {
    // Only the middle part depends on the claims; the first and last parts are fixed text, so a
    // token from here can be read for its claims but carries no real signature.
    const std::string payload = json::compact(claims);
    return "e30." + base64url_encode({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}) + ".sig";
}

// Serves requests on the threads of `server_` while the test thread calls the setters. Each
// request goes through `serve`, which may delay, hold or reset a refresh, and `handle`, which
// picks the answer under `mutex_`. A login started by the client is completed by fetching its code
// with `code_for` and sending that code to exchange.
class VendorPeer {
public:
    // Either field may be empty; the claim is then left out of the access token, which lets a test
    // produce a token without an email or a subject.
    struct Account {
        std::string email;
        std::string sub;
    };
    // What /auth/refresh answers next (raw status and body); default: a fresh token.
    struct RefreshReply {
        int status = 200;
        std::string body;  // empty with 200: {"access_token": <fresh>, "expires_in": 3600}
    };

    VendorPeer() : server_([this](http::testing::ServerConnection& c) { serve(c); }) {}

    // Ends in /v1 because `handle` compares whole targets such as /v1/auth/login; a client appends
    // only the part after it.
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/v1"; }

    // The code the service would mail for a login of `state`, as the account `who`.
    void set_login_account(Account who) {
        // Applies to later logins only: `handle` copies the account into the `Login` when the code
        // is issued, so codes already issued keep their account.
        std::lock_guard lock(mutex_);
        login_account_ = std::move(who);
    }
    std::string code_for(const std::string& state) {
        std::lock_guard lock(mutex_);
        // Gives an empty string for a state that has not logged in. A second login with the same
        // state replaces the code here, though the earlier code stays in `logins_` and can still
        // be redeemed.
        return codes_by_state_[state];
    }
    void set_exchange_override(int status, std::string body) {
        std::lock_guard lock(mutex_);
        // Stays in force for later exchanges. It is looked at before the code is, so an overridden
        // exchange leaves the code unredeemed.
        exchange_override_ = {status, std::move(body)};
    }
    void set_refresh_reply(RefreshReply reply) {
        std::lock_guard lock(mutex_);
        refresh_reply_ = std::move(reply);
    }
    // The sleep happens in `serve` before the request is counted, so `refresh_count` lags behind
    // arrival by this delay.
    void set_refresh_delay(std::chrono::milliseconds delay) { refresh_delay_ms_ = delay.count(); }
    // While held, /auth/refresh requests wait (at most 10 s) for `release_refreshes` before
    // they are answered; `refreshes_waiting` counts those waiting.
    void hold_refreshes() {
        std::lock_guard lock(hold_mutex_);
        refreshes_held_ = true;
    }
    void release_refreshes() {
        {
            // The flag changes under the lock so that a waiter cannot check it, miss the change
            // and then sleep through the notification.
            std::lock_guard lock(hold_mutex_);
            refreshes_held_ = false;
        }
        hold_changed_.notify_all();
    }
    int refreshes_waiting() const {
        // Shows that a request has reached the hold. Such a request is not yet part of
        // `refresh_count`, which rises only in `handle`.
        std::lock_guard lock(hold_mutex_);
        return refreshes_waiting_;
    }
    // The next /auth/refresh is handled (counted, its refresh token used up, so that a later
    // refresh with it is refused with 401 as a rotating service does) and its connection is
    // then reset instead of answered.
    void reset_next_refresh() { reset_next_refresh_ = true; }
    int refresh_count() const { return refresh_count_.load(); }
    int connections() const { return server_.accepted(); }
    std::string last_refresh_token() {
        std::lock_guard lock(mutex_);
        return last_refresh_token_;
    }

private:
    struct Login {
        std::string state;
        std::string challenge;
        Account who;
    };

    static std::string response(int status, const std::string& body) {
        // There is no header asking to close the connection, so the client needs Content-Length,
        // counted in bytes, to find the end of the body and reuse the connection.
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    static std::string s256(const std::string& verifier) {
        std::array<std::uint8_t, SHA256_DIGEST_LENGTH> d{};
        SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d.data());
        return base64url_encode(d);
    }

    std::string handle(const http::testing::ServerRequest& request) {
        // A body that does not parse becomes a null value, and `text` then gives an empty string
        // for each key, as it does for a missing or non-string member. Malformed input thus ends
        // in an ordinary error answer.
        const Json body = json::parse(request.body).value_or(Json());
        const auto text = [&](const char* key) {
            return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                                                  : std::string();
        };
        std::lock_guard lock(mutex_);
        // Checked before the target, so a GET to an unknown path gets 400 and not 404.
        if (request.method != "POST" || request.header("content-type") != "application/json") {
            return response(400, R"({"error":{"code":"invalid_request"}})");
        }
        if (request.target == "/v1/auth/login") {
            // An S256 challenge is a 32-byte digest in unpadded base64url: 256 bits at 6 per
            // character make 43 characters. The state must have the same length.
            if (text("code_challenge_method") != "S256" || text("state").size() != 43 ||
                text("code_challenge").size() != 43) {
                return response(400, R"({"error":{"code":"invalid_request"}})");
            }
            // The first login gets "code-1", the next "code-2"; the counter is never reset, so no
            // two logins share a code.
            const std::string code = "code-" + std::to_string(++next_code_);
            logins_[code] = Login{text("state"), text("code_challenge"), login_account_};
            codes_by_state_[text("state")] = code;
            return response(200, R"({"expires_in":900})");
        }
        if (request.target == "/v1/auth/exchange") {
            if (exchange_override_) return response(exchange_override_->first, exchange_override_->second);
            auto it = logins_.find(text("code"));
            // A wrong state or verifier leaves the entry in place, so the right client can still
            // redeem the code afterwards.
            if (it == logins_.end() || it->second.state != text("state") ||
                s256(text("code_verifier")) != it->second.challenge) {
                return response(400, R"({"error":{"code":"code_invalid"}})");
            }
            // Copied before the erase, which destroys the entry the iterator points to. The erase
            // is what makes a second exchange of the same code fail with code_invalid.
            const Account who = it->second.who;
            logins_.erase(it);
            Json claims = Json::object();
            if (!who.email.empty()) claims["email"] = who.email;
            if (!who.sub.empty()) claims["sub"] = who.sub;
            Json reply = {{"access_token", make_token(claims)},
                          {"refresh_token", "rt-" + who.sub},
                          {"expires_in", 3600}};
            return response(200, json::compact(reply));
        }
        if (request.target == "/v1/auth/refresh") {
            ++refresh_count_;
            last_refresh_token_ = text("refresh_token");
            // Comes after the count and the recorded token, so refused refreshes show up in both,
            // and before the configured reply, so a used-up token gets 401 whatever the test has
            // set.
            if (used_up_tokens_.contains(last_refresh_token_)) return response(401, R"({"error":{"code":"invalid_token"}})");
            if (reset_next_refresh_) used_up_tokens_.insert(last_refresh_token_);
            if (refresh_reply_.status == 200 && refresh_reply_.body.empty()) {
                // The subject carries the running count: the first refresh yields "fresh-1", the
                // second "fresh-2", so a test can tell which refresh a token came from. No new
                // refresh token is sent.
                Json reply = {{"access_token", make_token(Json{{"sub", "fresh-" + std::to_string(refresh_count_.load())}})},
                              {"expires_in", 3600}};
                return response(200, json::compact(reply));
            }
            return response(refresh_reply_.status, refresh_reply_.body);
        }
        return response(404, "{}");
    }

    void serve(http::testing::ServerConnection& connection) {
        // Takes several requests from one connection, until there is no further request, a send
        // fails or the connection is reset.
        while (auto request = connection.read_request()) {
            if (request->target == "/v1/auth/refresh" && refresh_delay_ms_ > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(refresh_delay_ms_.load()));
            }
            if (request->target == "/v1/auth/refresh") {
                std::unique_lock lock(hold_mutex_);
                ++refreshes_waiting_;
                // Returns at once when nothing is held. The result is ignored, so after 10 seconds
                // the request is answered even without a release.
                hold_changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !refreshes_held_; });
                --refreshes_waiting_;
            }
            std::string answer = handle(*request);
            // `handle` has run by now and seen the flag still set, which is how the token came to
            // be used up. The target is tested first so that a login or exchange does not consume
            // the flag; `exchange` clears it so that one reset is made.
            if (request->target == "/v1/auth/refresh" && reset_next_refresh_.exchange(false)) {
                connection.reset();
                return;
            }
            if (!connection.send(answer)) return;
        }
    }

    // Guards the plain members down to `used_up_tokens_`; the atomics are there for reads and
    // writes made without it.
    std::mutex mutex_;
    Account login_account_{"ada@example.org", "sub-ada"};
    std::map<std::string, Login> logins_;
    std::map<std::string, std::string> codes_by_state_;
    std::optional<std::pair<int, std::string>> exchange_override_;
    RefreshReply refresh_reply_;
    std::string last_refresh_token_;
    int next_code_ = 0;
    std::set<std::string> used_up_tokens_;
    std::atomic<bool> reset_next_refresh_{false};
    std::atomic<int> refresh_count_{0};
    std::atomic<long long> refresh_delay_ms_{0};
    // Separate from `mutex_`, so that logins, exchanges and the setters go on working while
    // refreshes are held.
    mutable std::mutex hold_mutex_;
    std::condition_variable hold_changed_;
    bool refreshes_held_ = false;
    int refreshes_waiting_ = 0;
    http::testing::LoopbackServer server_;  // last: its threads use the members above
};

}  // namespace orvi::account::testing
