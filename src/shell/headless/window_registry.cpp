// The headless shell's window records (see window_registry.hpp).
#include "shell/headless/window_registry.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <openssl/crypto.h>

namespace orvi::shell::headless {

namespace {

constexpr std::size_t kTokenBytes = 32;

Result<std::string> make_token(platform::RandomSource& random) {
    std::array<std::uint8_t, kTokenBytes> bytes{};
    ORVI_CHECK(random.fill(bytes));
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0x0f]);
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return hex;
}

}  // namespace

std::string window_gone_text(std::string_view label) {
    return "Window " + std::string(label) + " no longer exists.";
}

WindowRegistry::Record* WindowRegistry::find(std::string_view label) {
    for (auto& r : records_)
        if (r.spec.label == label) return &r;
    return nullptr;
}

const WindowRegistry::Record* WindowRegistry::find(std::string_view label) const {
    for (const auto& r : records_)
        if (r.spec.label == label) return &r;
    return nullptr;
}

WindowInfo WindowRegistry::describe(const Record& r, const std::string& origin) {
    WindowInfo info;
    info.label = r.spec.label;
    info.url = r.spec.url;
    std::string_view page = r.spec.url;
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    info.address = origin + "/" + std::string(page) + "#orvi-token=" + r.token;
    info.visible = r.visible;
    info.focused = r.focused;
    info.minimized = r.minimized;
    info.always_on_top = r.always_on_top;
    info.width = r.width;
    info.height = r.height;
    return info;
}

template <class Change>
Status WindowRegistry::change(std::string_view label, Change&& change) {
    std::lock_guard<std::mutex> lk(mutex_);
    Record* r = find(label);
    if (!r) return fail(window_gone_text(label));
    return change(*r);
}

Status WindowRegistry::create(const WindowSpec& spec) {
    if (spec.label.empty()) return fail("a window label must not be empty");
    ORVI_TRY(std::string token, make_token(random_));
    std::lock_guard<std::mutex> lk(mutex_);
    if (find(spec.label)) return fail("a window with the label `" + spec.label + "` already exists");
    Record r;
    r.spec = spec;
    r.token = std::move(token);
    r.id = next_id_++;
    r.visible = spec.visible;
    r.always_on_top = spec.always_on_top;
    r.width = std::max(spec.width, spec.min_width.value_or(0));
    r.height = std::max(spec.height, spec.min_height.value_or(0));
    if (spec.visible && spec.focus && spec.focusable) {
        for (auto& other : records_) other.focused = false;
        r.focused = true;
    }
    records_.push_back(std::move(r));
    return {};
}

std::optional<WindowInfo> WindowRegistry::info(std::string_view label, const std::string& origin) const {
    std::lock_guard<std::mutex> lk(mutex_);
    const Record* r = find(label);
    if (!r) return std::nullopt;
    return describe(*r, origin);
}

std::vector<WindowInfo> WindowRegistry::all(const std::string& origin) const {
    std::lock_guard<std::mutex> lk(mutex_);
    std::vector<WindowInfo> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(describe(r, origin));
    return out;
}

Status WindowRegistry::show(std::string_view label) {
    return change(label, [](Record& r) -> Status {
        r.visible = true;
        return {};
    });
}

Status WindowRegistry::hide(std::string_view label) {
    return change(label, [](Record& r) -> Status {
        r.visible = false;
        r.focused = false;
        return {};
    });
}

Status WindowRegistry::focus(std::string_view label) {
    return change(label, [this](Record& r) -> Status {
        if (!r.spec.focusable) return {};
        for (auto& other : records_) other.focused = false;
        r.focused = true;
        return {};
    });
}

Status WindowRegistry::minimize(std::string_view label) {
    return change(label, [](Record& r) -> Status {
        r.minimized = true;
        r.focused = false;
        return {};
    });
}

Status WindowRegistry::unminimize(std::string_view label) {
    return change(label, [](Record& r) -> Status {
        r.minimized = false;
        return {};
    });
}

Status WindowRegistry::set_size(std::string_view label, double width, double height) {
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
        return fail("invalid window size");
    return change(label, [&](Record& r) -> Status {
        r.width = std::max(width, r.spec.min_width.value_or(0));
        r.height = std::max(height, r.spec.min_height.value_or(0));
        return {};
    });
}

Status WindowRegistry::set_always_on_top(std::string_view label, bool on_top) {
    return change(label, [&](Record& r) -> Status {
        r.always_on_top = on_top;
        return {};
    });
}

Result<std::uint64_t> WindowRegistry::destroy(std::string_view label) {
    std::lock_guard<std::mutex> lk(mutex_);
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        if (it->spec.label != label) continue;
        std::uint64_t id = it->id;
        OPENSSL_cleanse(it->token.data(), it->token.size());
        records_.erase(it);
        return id;
    }
    return fail(window_gone_text(label));
}

std::optional<WindowGrant> WindowRegistry::authenticate(std::string_view token) const {
    std::lock_guard<std::mutex> lk(mutex_);
    const Record* match = nullptr;
    for (const auto& r : records_) {
        // The length of a token is no secret; its bytes are compared in constant time.
        if (token.size() != r.token.size()) continue;
        if (CRYPTO_memcmp(token.data(), r.token.data(), token.size()) == 0) match = &r;
    }
    if (!match) return std::nullopt;
    return WindowGrant{match->spec.label, match->id};
}

bool WindowRegistry::alive(std::uint64_t window_id) const {
    std::lock_guard<std::mutex> lk(mutex_);
    for (const auto& r : records_)
        if (r.id == window_id) return true;
    return false;
}

}  // namespace orvi::shell::headless
