// The headless shell's window records (see window_registry.hpp).
#include "shell/headless/detail/window_registry.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <openssl/crypto.h>

namespace orvi::shell::headless {

namespace {

// 32 bytes are 256 random bits; written as hex they give the 64 characters that each window's
// token has.
constexpr std::size_t kTokenBytes = 32;

// Turns fresh random bytes into lowercase hex, two digits per byte with the high half first, so
// 0xa7 becomes `a7`. A failed draw ends the call with an error; otherwise the zero-filled array
// would become a predictable token.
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
    // These bytes are the token in another form, so the stack copy is wiped too. A plain memset on
    // an array about to die may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return hex;
}

}  // namespace

std::string window_gone_text(std::string_view label) {
    return "Window " + std::string(label) + " no longer exists.";
}

// Compares labels exactly and answers null when none matches. It takes no lock: the caller must
// hold `mutex_` and let go of the pointer before releasing it, since `destroy` may then erase the
// record.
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
    // Leading slashes are dropped because one is added back below: `/a.html` and `a.html` both
    // become `origin/a.html`, and an empty url becomes `origin/`.
    std::string_view page = r.spec.url;
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    // The token travels in the fragment, which browsers keep to themselves and do not send in the
    // HTTP request; a script in the page has to read it from there.
    info.address = origin + "/" + std::string(page) + "#orvi-token=" + r.token;
    info.visible = r.visible;
    info.focused = r.focused;
    info.minimized = r.minimized;
    info.always_on_top = r.always_on_top;
    info.width = r.width;
    info.height = r.height;
    return info;
}

// Common path of the setters: lock, look up, then run the callback on the live record and pass on
// its status. The callback runs with `mutex_` held, and std::mutex is not recursive, so it may use
// `find`, `scale_at` and `store_inner` but must not call a public method that locks.
template <class Change>
Status WindowRegistry::change(std::string_view label, Change&& change) {
    std::lock_guard<std::mutex> lk(mutex_);
    Record* r = find(label);
    if (!r) return fail(window_gone_text(label));
    return change(*r);
}

Status WindowRegistry::create(const WindowSpec& spec) {
    if (spec.label.empty()) return fail("a window label must not be empty");
    // Drawn before the lock, so other callers do not wait for the random source. If the label
    // turns out to be taken, the token is simply discarded.
    ORVI_TRY(std::string token, make_token(random_));
    std::lock_guard<std::mutex> lk(mutex_);
    if (find(spec.label)) return fail("a window with the label `" + spec.label + "` already exists");
    Record r;
    r.spec = spec;
    r.token = std::move(token);
    // Ids only count up, so a window created again under an old label gets a new id, and a grant
    // for the destroyed one does not match it.
    r.id = next_id_++;
    r.visible = spec.visible;
    r.always_on_top = spec.always_on_top;
    r.focusable = spec.focusable;
    // The first monitor is home to every new window. With no monitors the scale is 1, the position
    // keeps its default and `center` has no effect.
    const MonitorInfo* home = monitors_.empty() ? nullptr : &monitors_.front();
    const double f = home ? home->scale_factor : 1.0;
    // Logical to physical pixels, rounded up, with negatives taken as 0. The small subtraction
    // absorbs floating-point noise: 100 * 1.1 comes out slightly above 110 and would otherwise
    // round up to 111, while 801 * 1.25 = 1001.25 still gives 1002.
    auto physical = [f](double logical) { return static_cast<std::uint32_t>(std::ceil(std::max(0.0, logical) * f - 1e-9)); };
    // Giving one side is enough to set a limit; the other side then gets a value that restricts
    // nothing, 0 for a minimum and UINT32_MAX for a maximum.
    if (spec.min_width || spec.min_height) r.min = PhysicalSize{physical(spec.min_width.value_or(0)), physical(spec.min_height.value_or(0))};
    if (spec.max_width || spec.max_height) {
        r.max = PhysicalSize{spec.max_width ? physical(*spec.max_width) : UINT32_MAX,
                             spec.max_height ? physical(*spec.max_height) : UINT32_MAX};
    }
    if (home) r.position = {home->work_area.x, home->work_area.y};
    // Limits and position have to be set by now: `store_inner` clamps to the first and takes the
    // scale from the second. Centring follows because it needs the clamped size.
    store_inner(r, {physical(spec.width), physical(spec.height)});
    if (home && spec.center) {
        // A work area at x 0, 1920 wide, and a window 800 wide give x = 560. The signed 64-bit
        // cast lets an oversized window go negative instead of wrapping: 2000 wide gives -40.
        r.position.x = home->work_area.x + (static_cast<std::int64_t>(home->work_area.width) - r.inner.width) / 2;
        r.position.y = home->work_area.y + (static_cast<std::int64_t>(home->work_area.height) - r.inner.height) / 2;
    }
    // At most one record is focused, so the others are cleared before this one is set. A window
    // created hidden or not focusable leaves the present focus alone.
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
        // A hidden window gives up the focus, and no other window receives it; `show` does not
        // bring it back.
        r.focused = false;
        return {};
    });
}

Status WindowRegistry::focus(std::string_view label) {
    return change(label, [this](Record& r) -> Status {
        // A window that may not take the focus is no error: the call succeeds and the present
        // holder keeps it.
        if (!r.focusable) return {};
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

// Clears only the minimized flag; the focus that `minimize` took away has to be requested again.
Status WindowRegistry::unminimize(std::string_view label) {
    return change(label, [](Record& r) -> Status {
        r.minimized = false;
        return {};
    });
}

Status WindowRegistry::set_size(std::string_view label, double width, double height) {
    // NaN and infinity are refused before the conversion to an integer below, which is undefined
    // for them.
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
        return fail("invalid window size");
    return change(label, [&](Record& r) -> Status {
        const double f = scale_at(r.position);
        store_inner(r, {static_cast<std::uint32_t>(std::ceil(width * f - 1e-9)), static_cast<std::uint32_t>(std::ceil(height * f - 1e-9))});
        return {};
    });
}

// Scale of the first listed monitor containing the point, else that of the first monitor, else 1.
// Callers pass a window's top-left corner, so that corner alone decides for a window spanning two
// monitors. `mutex_` must be held.
double WindowRegistry::scale_at(PhysicalPoint p) const {
    for (const auto& m : monitors_)
        if (m.rect.contains(p)) return m.scale_factor;
    return monitors_.empty() ? 1.0 : monitors_.front().scale_factor;
}

// Every size change ends here, keeping the physical size within the limits and the logical size in
// step with it. The maximum is applied last and wins a conflict: with minimum 500 and maximum 400,
// a width of 450 goes to 500, then 400.
void WindowRegistry::store_inner(Record& r, PhysicalSize size) {
    if (r.min) size = {std::max(size.width, r.min->width), std::max(size.height, r.min->height)};
    if (r.max) size = {std::min(size.width, r.max->width), std::min(size.height, r.max->height)};
    r.inner = size;
    // Logical size follows from the clamped physical one, not from what was asked: 1000 pixels at
    // scale 1.25 are stored as 800.
    const double f = scale_at(r.position);
    r.width = size.width / f;
    r.height = size.height / f;
}

Result<WindowFrame> WindowRegistry::frame(std::string_view label) const {
    std::lock_guard<std::mutex> lk(mutex_);
    const Record* r = find(label);
    if (!r) return fail(window_gone_text(label));
    WindowFrame out;
    // Windows here have no title bar or border, so the outer rectangle has the inner size.
    out.outer = {r->position.x, r->position.y, r->inner.width, r->inner.height};
    out.inner_width = r->inner.width;
    out.inner_height = r->inner.height;
    out.scale_factor = scale_at(r->position);
    return out;
}

Status WindowRegistry::set_inner_size(std::string_view label, PhysicalSize size) {
    return change(label, [&](Record& r) -> Status {
        store_inner(r, size);
        return {};
    });
}

Status WindowRegistry::set_size_limits(std::string_view label, PhysicalSize min, PhysicalSize max) {
    // Equal limits are allowed and pin the window to one size.
    if (min.width > max.width || min.height > max.height) return fail("the minimum size exceeds the maximum size");
    return change(label, [&](Record& r) -> Status {
        r.min = min;
        r.max = max;
        // Applies the new limits at once: a window of 800x600 given a minimum of 1000x500 becomes
        // 1000x600.
        store_inner(r, r.inner);
        return {};
    });
}

Status WindowRegistry::set_position(std::string_view label, PhysicalPoint position) {
    return change(label, [&](Record& r) -> Status {
        r.position = position;
        return {};
    });
}

Status WindowRegistry::set_outer_rect(std::string_view label, PhysicalRect rect) {
    return change(label, [&](Record& r) -> Status {
        // The position goes first, because `store_inner` reads the scale at the new place.
        r.position = {rect.x, rect.y};
        store_inner(r, {rect.width, rect.height});
        return {};
    });
}

Status WindowRegistry::set_focusable(std::string_view label, bool focusable) {
    return change(label, [&](Record& r) -> Status {
        r.focusable = focusable;
        // Keeps the rule that a window which may not take the focus does not hold it.
        if (!focusable) r.focused = false;
        return {};
    });
}

// Answers a copy of the handler, so the caller can run it without `mutex_` held and the handler
// may call back into the registry. The result is empty for an unknown id, and calling an empty
// std::function throws, so test it first.
std::function<void()> WindowRegistry::page_load_handler(std::uint64_t window_id) const {
    std::lock_guard<std::mutex> lk(mutex_);
    for (const auto& r : records_)
        if (r.id == window_id) return r.spec.on_page_load;
    return {};
}

// The order of `monitors` matters: the first is home to new windows and supplies the scale for
// points outside every monitor.
void WindowRegistry::set_desktop(std::vector<MonitorInfo> monitors, PhysicalPoint pointer) {
    std::lock_guard<std::mutex> lk(mutex_);
    monitors_ = std::move(monitors);
    pointer_ = pointer;
}

std::vector<MonitorInfo> WindowRegistry::monitors() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return monitors_;
}

PhysicalPoint WindowRegistry::pointer() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return pointer_;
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
        // Wiped while the record still owns the string; after the erase its memory could no longer
        // be reached.
        OPENSSL_cleanse(it->token.data(), it->token.size());
        records_.erase(it);
        return id;
    }
    return fail(window_gone_text(label));
}

// Finds the window a token belongs to. The loop goes on after a match, so its length does not tell
// which record matched. An empty token fails the length test, as stored tokens are 64 characters
// long.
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

// Asks by id rather than label, so the answer stays false for a destroyed window even when its
// label is in use again.
bool WindowRegistry::alive(std::uint64_t window_id) const {
    std::lock_guard<std::mutex> lk(mutex_);
    for (const auto& r : records_)
        if (r.id == window_id) return true;
    return false;
}

}  // namespace orvi::shell::headless
