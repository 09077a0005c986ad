// The engine log in tests: a capture that keeps the lines logged while it lives (optionally
// only those of some levels), and a scope in which the log says nothing. Both put the default
// sink (standard error) back when they go; one of them at a time.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api.hpp"

namespace orvi::testing {

class EngineLogCapture {
public:
    // Keeps the lines of `levels` (transcribe::LOG_*), of every level when none are named.
    explicit EngineLogCapture(std::initializer_list<int> levels = {}) : levels_(levels) {
        transcribe::engine_set_log_sink(&EngineLogCapture::sink, this);
    }
    ~EngineLogCapture() { transcribe::engine_set_log_sink(nullptr, nullptr); }
    EngineLogCapture(const EngineLogCapture&) = delete;
    EngineLogCapture& operator=(const EngineLogCapture&) = delete;

    // The texts, in the order logged.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [level, text] : entries_) out.push_back(text);
        return out;
    }
    // Level and text of each line.
    std::vector<std::pair<int, std::string>> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Whether a line containing `text` was logged.
    bool contains(const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry.second.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Every line, each ended by a newline (for failure messages).
    std::string all() const {
        std::string out;
        for (const std::string& line : lines()) out += line + "\n";
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    static void sink(int level, const char* text, void* user) {
        auto* self = static_cast<EngineLogCapture*>(user);
        bool keep = self->levels_.empty();
        for (int l : self->levels_) keep = keep || l == level;
        if (!keep) return;
        std::lock_guard lock(self->mutex_);
        self->entries_.emplace_back(level, text);
    }

    const std::vector<int> levels_;
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> entries_;
};

// Drops engine log lines while alive.
class SilentEngineLog {
public:
    SilentEngineLog() { transcribe::engine_set_log_sink(&transcribe::engine_silent_log_sink, nullptr); }
    ~SilentEngineLog() { transcribe::engine_set_log_sink(nullptr, nullptr); }
    SilentEngineLog(const SilentEngineLog&) = delete;
    SilentEngineLog& operator=(const SilentEngineLog&) = delete;
};

}  // namespace orvi::testing
