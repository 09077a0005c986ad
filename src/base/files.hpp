// File helpers: atomic replacement for settings and state files, and an append-only line
// writer for logs. Errors are the operating system's text, e.g.
// "No such file or directory (os error 2)".
// Every file these helpers write is 0600 and every folder they create 0700, whatever the
// umask; folders that already exist keep their mode.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace orvi::files {

std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& ec);

// Writes `bytes` to a temporary file beside `target`, flushes it to disk, renames it over
// `target` and syncs the folder. A failure leaves `target` as it was and removes the temporary.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Removes the temporaries of `write_atomic` in `folder` whose writing process is gone (a
// process killed during a save leaves its temporary behind). Never fails.
void remove_stale_temporaries(const std::filesystem::path& folder);

Result<std::string> read_file(const std::filesystem::path& path);
// As read_file, but a symbolic link as the last part of the path is refused (ELOOP).
Result<std::string> read_file_no_follow(const std::filesystem::path& path);
Status create_folders(const std::filesystem::path& folder);
// Writes (creates or truncates) without the atomic dance; for exports.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Appends whole lines: each `append` opens the file for appending (creating it and missing
// folders), writes the bytes with one write call, and closes it, so no handle stays open.
class LineAppender {
public:
    explicit LineAppender(std::filesystem::path path);
    // Writes `lines` as they are (the caller ends each line with "\n"). Answers bytes written.
    Result<std::size_t> append(std::string_view lines);
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace orvi::files
