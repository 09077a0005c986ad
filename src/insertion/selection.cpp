#include "insertion/detail/selection.hpp"

#include <fmt/core.h>

#include "base/unicode.hpp"
#include "diagnostics/diagnostics.hpp"
#include "insertion/detail/clipboard_ops.hpp"
#include "insertion/detail/key_dispatch.hpp"
#include "insertion/detail/service.hpp"

namespace orvi::insertion {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollStep = 20ms;

std::string trim_line_ends(std::string_view text) {
    auto drop = [](char c) { return c == '\0' || c == '\r' || c == '\n'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && drop(text[begin])) ++begin;
    while (end > begin && drop(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

bool blank(const std::string& text) { return text.empty() || unicode::is_blank(text); }

// The file list of a "text/uri-list" offer: one URI a line, comments left out.
std::optional<std::vector<std::string>> file_list(const ClipboardSnapshot& formats) {
    for (const auto& f : formats) {
        if (f.name != "text/uri-list") continue;
        std::vector<std::string> paths;
        std::size_t start = 0;
        while (start < f.data.size()) {
            std::size_t end = f.data.find('\n', start);
            if (end == std::string::npos) end = f.data.size();
            std::string line = trim_line_ends(std::string_view(f.data).substr(start, end - start));
            if (!line.empty() && line[0] != '#') paths.push_back(unicode::sanitize_utf8(line));
            start = end + 1;
        }
        if (paths.empty()) return std::nullopt;
        return paths;
    }
    return std::nullopt;
}

std::optional<std::string> text_of(const ClipboardSnapshot& formats) {
    for (const char* name : {platform::kUtf8TextFormat, "text/plain;charset=utf-8"}) {
        for (const auto& f : formats) {
            if (f.name != name) continue;
            if (f.data.empty() || f.data.size() > (std::size_t{16} << 20) || !unicode::is_valid_utf8(f.data)) {
                return std::nullopt;
            }
            return f.data;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<SelectionProbe> probe_selection(const Desktop& desktop, bool trust_unknown_owner, bool target_known,
                                       std::uint32_t target_process_id) {
    if (target_more_elevated(desktop, target_known, target_process_id)) return fail(kTargetRequiresElevation);
    const std::uint32_t start_sequence = desktop.clipboard.sequence_number();
    ORVI_TRY(ClipboardSnapshot snapshot, snapshot_clipboard(desktop));
    const std::optional<std::string> previous_text = text_of(snapshot);
    const std::optional<std::vector<std::string>> previous_files = file_list(snapshot);

    InsertionClock& clock = desktop.clock;
    SelectionProbe result = SelectionNone{};
    std::string status = "none";
    bool changed = false;
    int sends = 0;
    std::optional<std::string> send_error;
    const MonoTime start = clock.now();
    {
        KeySession session(desktop.keys);
        if (auto sent = send_copy_chord(session); !sent) {
            status = "send_failed";
            send_error = sent.error();
        }
        sends = 1;
        std::size_t next_resend = 0;
        MonoTime deadline = start + std::chrono::milliseconds(kSelectionUnchangedDeadlineMs);
        bool accepted = false;
        while (!send_error && !accepted) {
            const MonoTime now = clock.now();
            if (now >= deadline) break;
            clock.sleep_until(std::min(deadline, now + kPollStep));
            if (clock.now() >= deadline) break;
            if (!changed) {
                const std::uint32_t current = desktop.clipboard.sequence_number();
                const bool unchanged = current == start_sequence || current == 0 || start_sequence == 0;
                if (unchanged) {
                    if (next_resend < std::size(kSelectionResendMs) &&
                        clock.now() - start >= std::chrono::milliseconds(kSelectionResendMs[next_resend])) {
                        if (auto sent = send_copy_chord(session); !sent) {
                            status = "send_failed";
                            send_error = sent.error();
                            break;
                        }
                        ++sends;
                        ++next_resend;
                    }
                    continue;
                }
                deadline = start + std::chrono::milliseconds(kSelectionChangedDeadlineMs);
            }
            changed = true;
            auto formats = desktop.clipboard.read_all(platform::ClipboardReadLimits{});
            if (!formats) continue;
            const auto owner = desktop.clipboard.owner_process();
            const bool both_known = owner && target_known;
            const bool mismatch = both_known && *owner != target_process_id;
            const bool matching = both_known && *owner == target_process_id;
            if (auto files = file_list(*formats)) {
                if (mismatch) {
                    status = "owner_mismatch";
                } else if (matching || trust_unknown_owner || !previous_files || *previous_files != *files) {
                    result = SelectionFiles{*files};
                    status = "files";
                    accepted = true;
                } else {
                    status = "same_files_rejected";
                }
                continue;
            }
            auto text = text_of(*formats);
            if (!text) continue;
            if (mismatch) {
                status = "owner_mismatch";
                continue;
            }
            const std::string trimmed = trim_line_ends(*text);
            if (blank(trimmed)) continue;
            if (!matching && !trust_unknown_owner && previous_text) {
                const std::string before = trim_line_ends(*previous_text);
                if (!blank(before) && before == trimmed) {
                    status = "same_text_rejected";
                    continue;
                }
            }
            result = trimmed;
            status = "text";
            accepted = true;
        }
    }
    const std::uint64_t poll_ms = elapsed_ms(clock, start);
    std::optional<std::string> restore_error;
    if (auto restored = restore_clipboard_formats(desktop, snapshot); !restored) {
        restore_error = "Clipboard could not be written: " + restored.error();
    }
    std::optional<std::string> detail;
    if (send_error && restore_error) {
        detail = fmt::format("send_failed: {}; restore_failed: {}", *send_error, *restore_error);
    } else if (send_error) {
        detail = send_error;
    } else if (restore_error) {
        detail = restore_error;
    }
    const std::string logged = restore_error ? "restore_failed" : status;
    std::string message = fmt::format("selection poll={}ms sends={} changed={} status={}", poll_ms, sends, changed, logged);
    if (detail) message += " detail=" + *detail;
    diagnostics::log_event(diagnostics::LogCategory::PlatformCall,
                           logged == "send_failed" || logged == "restore_failed" ? diagnostics::LogLevel::Warn
                                                                                  : diagnostics::LogLevel::Debug,
                           "selection", std::move(message),
                           diagnostics::PlatformCallFields{poll_ms, "selected_context",
                                                           detail ? diagnostics::OperationStatus::failed(*detail)
                                                                  : diagnostics::OperationStatus::ok()});
    if (send_error && restore_error) {
        return fail(*send_error + "; the previous clipboard could not be restored: " + *restore_error);
    }
    if (send_error) return fail(*send_error);
    if (restore_error) {
        return fail("The selection probe completed, but the previous clipboard could not be restored: " + *restore_error);
    }
    return result;
}

Result<std::optional<std::string>> capture_selected_text(InsertionService& service) {
    const Desktop& desktop = service.desktop();
    ORVI_TRY(auto guard, clipboard_operation_lock());
    auto front = desktop.windows.foreground_window();
    if (front && is_terminal_window(desktop, *front)) return std::optional<std::string>();
    const auto target = front ? window_process_id(desktop, *front) : WindowProcess{};
    ORVI_TRY(SelectionProbe probe, probe_selection(desktop, false, target.known, target.process_id));
    if (auto* text = std::get_if<std::string>(&probe)) return std::optional<std::string>(*text);
    return std::optional<std::string>();
}

Result<std::optional<std::string>> capture_window_selection(InsertionService& service, NativeWindow window) {
    const Desktop& desktop = service.desktop();
    if (is_terminal_window(desktop, window)) return std::optional<std::string>();
    const auto target = window_process_id(desktop, window);
    ORVI_TRY(SelectionProbe probe, probe_selection(desktop, true, target.known, target.process_id));
    if (auto* text = std::get_if<std::string>(&probe)) return std::optional<std::string>(*text);
    return std::optional<std::string>();
}

std::optional<std::string> read_trimmed_clipboard_text(const Desktop& desktop) {
    auto text = desktop.clipboard.read_text();
    if (!text || text->size() > (std::size_t{16} << 20) || !unicode::is_valid_utf8(*text)) return std::nullopt;
    std::string trimmed = trim_line_ends(*text);
    if (blank(trimmed)) return std::nullopt;
    return trimmed;
}

}  // namespace orvi::insertion
