#include "app/detail/app_state.hpp"

#include "shell/shell.hpp"

namespace orvi::app {

void AppState::clear_pill_ready() {
    std::lock_guard<std::mutex> lk(pill_mutex_);
    pill_ready_ = false;
}

void AppState::set_pill_ready() {
    {
        std::lock_guard<std::mutex> lk(pill_mutex_);
        pill_ready_ = true;
    }
    pill_changed_.notify_all();
}

bool AppState::pill_ready() const {
    std::lock_guard<std::mutex> lk(pill_mutex_);
    return pill_ready_;
}

bool AppState::wait_pill_ready(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lk(pill_mutex_);
    return pill_changed_.wait_for(lk, limit, [this] { return pill_ready_; });
}

bool is_chat_label(std::string_view label) { return shell::window_kind(label) == shell::WindowKind::Application; }

void remember_focused_chat_window(AppState& state, std::string_view label) {
    if (!is_chat_label(label)) return;
    if (auto last = state.last_focused_chat_window.lock()) **last = std::string(label);
    if (auto pending = state.pending_activation_window.lock()) {
        if (**pending && ***pending == label) (**pending).reset();
    }
}

namespace {

void prune_audio_file_offers(std::map<AudioFileOfferKey, MonoTime>& table, MonoTime now) {
    std::erase_if(table, [&](const auto& entry) { return entry.second <= now; });
}

}  // namespace

void register_audio_file_offer(AppState& state, std::string label, std::string path, MonoTime now) {
    auto offers = state.audio_file_offers.lock();
    if (!offers) return;
    auto& table = **offers;
    prune_audio_file_offers(table, now);
    if (table.size() >= kAudioFileOfferLimit) table.clear();
    table[{std::move(label), std::move(path)}] = now + kAudioFileOfferLifetime;
}

Result<bool> consume_audio_file_offer(AppState& state, std::string_view label, std::string_view path, MonoTime now) {
    ORVI_TRY(auto offers, state.audio_file_offers.lock());
    auto& table = *offers;
    prune_audio_file_offers(table, now);
    return table.erase(AudioFileOfferKey(label, path)) > 0;
}

}  // namespace orvi::app
