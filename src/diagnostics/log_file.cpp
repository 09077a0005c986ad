// The log file on disk: reading its lines, pruning it, and the writer thread's loop.
#include <system_error>

#include "base/files.hpp"
#include "base/unicode.hpp"
#include "diagnostics/detail/diagnostics_log.hpp"

namespace orvi::diagnostics {

namespace fs = std::filesystem;

std::string_view build_architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

// A missing file, or one whose status can't be read, counts as an empty log; only a failed read of
// an existing file gives an error. Blank lines are skipped and terminators removed, so "a\n\nb"
// yields "a" and "b".
Result<std::vector<std::string>> read_log_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return lines;
    ORVI_TRY(std::string content, files::read_file(path));
    std::string text = unicode::sanitize_utf8(content);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline still counts. Setting end to the text size puts start one
        // past it, which ends the loop.
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return lines;
}

// Drops a line only when its timestamp parses and lies before the cutoff. Lines that are not JSON
// objects or carry no readable time are kept, and a timestamp equal to the cutoff stays.
bool keep_log_line(std::string_view line, std::int64_t cutoff_unix_seconds) {
    auto parsed = json::parse(line);
    if (!parsed.ok() || !parsed->is_object()) return true;
    auto it = parsed->find("timestamp");
    if (it == parsed->end() || !it->is_string()) return true;
    auto when = time::parse_rfc3339(it->get_ref<const std::string&>());
    if (!when.ok()) return true;
    return *when >= WallTime(std::chrono::seconds(cutoff_unix_seconds));
}

// Prunes by age first, then by size, and leaves size_bytes matching the file when the file
// operations succeed. It takes no lock itself, so the caller must hold the file's lock, as
// prune_under_lock does.
void prune_log_file(const fs::path& path, std::atomic<std::uint64_t>& size_bytes, std::uint64_t limit_bytes,
                    WallTime now) {
    auto read = read_log_lines(path);
    if (!read.ok()) return;
    const std::int64_t cutoff = time::unix_seconds(now) - kRetentionSeconds;

    std::vector<std::string> kept;
    kept.reserve(read->size());
    bool dropped = false;
    for (auto& line : *read) {
        if (keep_log_line(line, cutoff)) {
            kept.push_back(std::move(line));
        } else {
            dropped = true;
        }
    }

    std::uint64_t total = 0;
    // The extra byte is the newline that the rewrite puts back after each line.
    for (const auto& line : kept) total += line.size() + 1;
    std::size_t first = 0;
    // Lines go from the front, where the oldest appends sit, and the last one stays even if it
    // alone exceeds the limit. Lines of 40, 30 and 20 bytes total 93; with a limit of 60 the first
    // goes, leaving 52.
    while (total > limit_bytes && kept.size() - first > 1) {
        total -= kept[first].size() + 1;
        ++first;
        dropped = true;
    }

    if (dropped) {
        std::string out;
        out.reserve(total);
        for (std::size_t i = first; i < kept.size(); ++i) {
            out += kept[i];
            out += '\n';
        }
        // The counter changes only after a successful write, so a failed rewrite leaves the
        // earlier figure in place.
        if (files::write_file(path, out).ok()) size_bytes.store(out.size());
        return;
    }
    std::error_code ec;
    // With nothing dropped, the size comes from disk, because skipped blank lines and sanitized
    // bytes can make total differ from the real length.
    std::uintmax_t length = fs::file_size(path, ec);
    if (!ec) {
        size_bytes.store(length);
    } else if (ec == std::errc::no_such_file_or_directory) {
        size_bytes.store(0);
    }
}

namespace {

void prune_under_lock(LogFile& file, std::uint64_t limit_bytes, const WallClock& wall) {
    auto guard = file.lock.lock();
    if (!guard.ok()) return;
    prune_log_file(file.path, file.size_bytes, limit_bytes, wall.now());
}

}  // namespace

// Runs until the queue closes. Each round waits for one message, takes whatever else is queued,
// writes the records as one append, prunes if needed and then answers the flushes.
void diagnostics_writer_loop(LogReceiver receiver, std::shared_ptr<LogFile> file, const WallClock& wall,
                             const MonotonicClock& monotonic, std::chrono::milliseconds idle_wait) {
    MonoTime last_prune = monotonic.now();
    const std::uint64_t start_size = file->size_bytes.load();
    if (start_size > kSizeLimitBytes) {
        // A file already within the limit is still pruned at start, so that expired lines go; an
        // empty one is skipped.
        prune_under_lock(*file, kPruneTargetBytes, wall);
    } else if (start_size > 0) {
        prune_under_lock(*file, kSizeLimitBytes, wall);
    }

    auto prune_if_due = [&] {
        MonoTime now = monotonic.now();
        if (now - last_prune >= kPruneInterval) {
            prune_under_lock(*file, kSizeLimitBytes, wall);
            // The clock is read again so that the interval counts from the end of the prune.
            last_prune = monotonic.now();
        }
    };

    files::LineAppender appender(file->path);
    for (;;) {
        LogReceiver::Received got = receiver.receive_for(idle_wait);
        if (std::holds_alternative<LogReceiver::Closed>(got)) return;
        if (std::holds_alternative<LogReceiver::TimedOut>(got)) {
            prune_if_due();
            continue;
        }

        std::vector<std::unique_ptr<LogRecord>> records;
        std::vector<FlushRequest> flushes;
        auto sort_item = [&](LogMessage&& item) {
            if (auto* record = std::get_if<std::unique_ptr<LogRecord>>(&item)) {
                if (*record) records.push_back(std::move(*record));
            } else {
                flushes.push_back(std::move(std::get<FlushRequest>(item)));
            }
        };
        sort_item(std::move(std::get<LogMessage>(got)));
        while (auto more = receiver.try_receive()) sort_item(std::move(*more));

        std::string buffer;
        for (const auto& record : records) {
            auto line = serialize_log_record(*record);
            // A record that can't be serialized is left out, and the rest of the batch is still
            // written.
            if (!line.ok()) continue;
            buffer += *line;
            buffer += '\n';
        }
        if (!buffer.empty()) {
            auto guard = file->lock.lock();
            if (guard.ok()) {
                if (appender.append(buffer).ok()) file->size_bytes.fetch_add(buffer.size());
            }
        }

        if (file->size_bytes.load() > kSizeLimitBytes) {
            prune_under_lock(*file, kPruneTargetBytes, wall);
            last_prune = monotonic.now();
        }
        // Replies come after the append and any size prune, so a flush is not answered ahead of
        // records queued before it.
        for (auto& flush : flushes) flush.reply.set_value();
        prune_if_due();
    }
}

}  // namespace orvi::diagnostics
