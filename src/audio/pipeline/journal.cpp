// Writing and reading the recording journal.
#include "audio/detail/pipeline/journal.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/files.hpp"
#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics.hpp"

namespace orvi::audio {

namespace fs = std::filesystem;

namespace {

// The array has no terminating zero, so `sizeof(kMagic)` is exactly the 8 bytes that
// `journal_head` writes and `read_head` compares.
constexpr char kMagic[8] = {'O', 'R', 'V', 'I', 'J', 'R', 'N', '1'};
// Writers and reader share this limit: `create` and `archive_journal` refuse a longer header,
// since `read_head` would call it damaged.
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
// After a failed attempt to hold more space, the next one waits for this many more bytes.
constexpr std::uint64_t kReserveRetryBytes = 64 * 1024;
constexpr const char* kArchiveForm = "ogg";

// Samples and their raw bytes are exchanged by `memcpy` without swapping, which gives the
// little-endian file form only on such a machine.
static_assert(std::endian::native == std::endian::little, "the journal is written in the machine's byte order");

Status write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        // A write may take only part of the data, so the loop moves on by what was accepted and
        // tries the rest.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // An interrupted call wrote nothing, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return fail(files::os_error_text(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// The space the file holds on the disk, past its end included.
std::uint64_t allocated_bytes(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_blocks < 0) return 0;
    // `st_blocks` counts units of 512 bytes, whatever the block size of the file system.
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Holds `bytes` more of disk space past `from`, the file's length unchanged.
bool hold_space(int fd, std::uint64_t from, std::uint64_t bytes) {
    // With the size kept, held space never shows up as body bytes, and a fresh reserve still
    // reports length 0.
    return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(bytes)) == 0;
}

std::vector<unsigned char> journal_head(const std::string& header_text) {
    std::vector<unsigned char> head(kMagic, kMagic + sizeof(kMagic));
    const auto length = static_cast<std::uint32_t>(header_text.size());
    // Lowest byte first: a header of 300 bytes (0x12C) gives 2C 01 00 00.
    for (int i = 0; i < 4; ++i) head.push_back(static_cast<unsigned char>(length >> (8 * i)));
    head.insert(head.end(), header_text.begin(), header_text.end());
    return head;
}

// The header and where the body begins; `kJournalDamagedText` for a bad one.
struct HeadRead {
    Json header;
    std::size_t body = 0;
};
Result<HeadRead> read_head(std::string_view bytes) {
    constexpr const char* kDamaged = kJournalDamagedText;
    // Needs 12 bytes at least: the magic and the length field. This also keeps the subtraction
    // from `bytes.size()` below from wrapping.
    if (bytes.size() < sizeof(kMagic) + 4 || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0)
        return fail(kDamaged);
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[sizeof(kMagic) + i])) << (8 * i);
    const std::size_t start = sizeof(kMagic) + 4;
    // The length comes from the file, so it is checked against both the limit and the bytes
    // present before it is used to slice.
    if (length > kMaxHeaderBytes || bytes.size() - start < length) return fail(kDamaged);
    HeadRead out;
    // Without exceptions a parse error yields a discarded value, which the next line turns into
    // the damaged error.
    out.header = Json::parse(bytes.substr(start, length), nullptr, /*allow_exceptions=*/false);
    if (out.header.is_discarded() || !out.header.is_object()) return fail(kDamaged);
    out.body = start + length;
    return out;
}

}  // namespace

RecordingJournal::~RecordingJournal() {
    if (fd_ >= 0) ::close(fd_);
    // This holds after a failed `append` too: the descriptor is gone by then, but the file is
    // still removed unless `keep` was called.
    if (!kept_) {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
}

Result<std::unique_ptr<RecordingJournal>> RecordingJournal::create(const fs::path& path, const Json& header,
                                                                   const fs::path& reserve) {
    const std::string text = header.dump();
    if (text.size() > kMaxHeaderBytes) return fail("The recording journal header is too large.");
    int fd = -1;
    bool reserved = false;
    // The reserve becomes the journal: its space comes along (a rename needs none).
    if (!reserve.empty() && ::renameat2(AT_FDCWD, reserve.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        // The file must be empty, because the header goes in at offset 0 and longer old content
        // would later be read as samples. Space held by `make_journal_reserve` does not count
        // towards `st_size`.
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)) {
            ::close(fd);
            fd = -1;
        }
        // The renamed file cannot serve, so it is taken away; otherwise `O_EXCL` below would
        // refuse the path.
        if (fd < 0) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
        reserved = fd >= 0;
    }
    // `O_EXCL` refuses an existing file, so one journal never overwrites another.
    if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(files::os_error_text(errno));
    // From here the object owns the descriptor and the file: if writing the header fails, its
    // destructor closes and removes both.
    std::unique_ptr<RecordingJournal> journal(new RecordingJournal(path, fd));
    // The umask never widens 0600, but a folder's default ACL may: set it outright.
    ignore_result(::fchmod(fd, 0600), "the journal was created with owner-only rights already");
    if (!reserved) reserved = hold_space(fd, 0, kJournalReserveBytes);
    // Measured rather than assumed, as a reserve may hold as little as a quarter of
    // `kJournalReserveBytes`.
    journal->reserved_to_ = reserved ? allocated_bytes(fd) : 0;
    const std::vector<unsigned char> head = journal_head(text);
    // The header goes through `write` so that `written_` counts it and stays a file offset,
    // comparable with `reserved_to_`.
    ORVI_CHECK(journal->write(head.data(), head.size()));
    return journal;
}

Status RecordingJournal::write(const unsigned char* data, std::size_t size) {
    // Space is taken ahead while the disk has it, so the writes after a full disk still land.
    if (written_ + size + kJournalReserveBytes / 2 > reserved_to_ && written_ >= next_reserve_at_) {
        // `written_` is the larger one when nothing was held or the file has outgrown its space.
        // With a full reserve R held, the next hold starts at R once a write would end past R/2,
        // and `reserved_to_` becomes 2R.
        const std::uint64_t from = std::max(reserved_to_, written_);
        if (hold_space(fd_, from, kJournalReserveBytes)) {
            reserved_to_ = from + kJournalReserveBytes;
        } else {
            // Failing to hold space is no error, as the write itself may still succeed. At 16 kHz
            // a sample takes 4 bytes, so the 64 KiB wait is about one second of audio.
            next_reserve_at_ = written_ + kReserveRetryBytes;
        }
    }
    ORVI_CHECK(write_all(fd_, data, size));
    written_ += size;
    return {};
}

void RecordingJournal::append(std::span<const float> samples) {
    // The descriptor is -1 after `keep` or a failed write, which turns later calls into no-ops.
    if (fd_ < 0 || samples.empty()) return;
    // The buffer is a member so that its capacity is reused from one call to the next.
    staging_.resize(samples.size_bytes());
    std::memcpy(staging_.data(), samples.data(), samples.size_bytes());
    if (Status wrote = write(staging_.data(), staging_.size()); !wrote) {
        diagnostics::log_event(diagnostics::LogCategory::PlatformCall, diagnostics::LogLevel::Warn, "audio.journal",
                               "recording journal write failed; the recording goes on without it",
                               diagnostics::PlatformCallFields{0, "journal_write",
                                                               diagnostics::OperationStatus::failed(wrote.error())});
        ::close(fd_);
        // Marks the journal as ended, and keeps `keep` and the destructor from closing the same
        // descriptor again.
        fd_ = -1;
    }
}

fs::path RecordingJournal::keep() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Stops the destructor from removing the file. After a failed write the file is kept as well,
    // with whatever reached it.
    kept_ = true;
    return path_;
}

Result<JournalContents> read_recording_journal(const fs::path& path) {
    ORVI_TRY(const std::string bytes, files::read_file_no_follow(path));
    ORVI_TRY(HeadRead head, read_head(bytes));
    JournalContents out;
    out.header = std::move(head.header);
    if (auto form = out.header.find("archive"); form != out.header.end()) {
        // An archive body is not samples, so an unknown form is refused rather than read as
        // floats.
        if (!form->is_string() || *form != kArchiveForm) return fail(kJournalDamagedText);
        std::string_view body = std::string_view(bytes).substr(head.body);
        // A rewrite cut short before its end was trimmed leaves the old samples behind it.
        if (auto size = out.header.find("archiveBytes"); size != out.header.end()) {
            if (!size->is_number_unsigned() || size->get<std::uint64_t>() > body.size())
                return fail(kJournalDamagedText);
            // With a body of 5,000 bytes and `archiveBytes` 1,200, only the first 1,200 are the
            // archive. Without that key the whole body is taken.
            body = body.substr(0, size->get<std::size_t>());
        }
        out.archive = std::string(body);
        return out;
    }
    // The division drops a torn sample: a body of 4,003 bytes gives 1,000 samples and 3 ignored
    // bytes.
    const std::size_t count = (bytes.size() - head.body) / sizeof(float);
    out.samples.resize(count);
    // Copied rather than cast, because the body starts right after a header of any length and may
    // not be aligned for floats.
    if (count > 0) std::memcpy(out.samples.data(), bytes.data() + head.body, count * sizeof(float));
    // Samples the chain accepted are finite; anything else is damage, silenced.
    for (float& s : out.samples)
        if (!std::isfinite(s)) s = 0.0f;
    return out;
}

Status make_journal_reserve(const fs::path& path) {
    std::error_code ec;
    // An existing regular file is accepted as the reserve; `create` measures what it really holds.
    // A symlink does not count, since its own status is looked at.
    if (fs::is_regular_file(fs::symlink_status(path, ec))) return {};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(files::os_error_text(errno));
    bool held = false;
    int err = 0;
    // Tries the full size, then a half, then a quarter; the first that fits is a success.
    for (std::uint64_t bytes = kJournalReserveBytes; !held && bytes >= kJournalReserveBytes / 4; bytes /= 2) {
        held = hold_space(fd, 0, bytes);
        // Saved at once, because closing and removing the file may change `errno`.
        if (!held) err = errno;
    }
    ::close(fd);
    if (held) return {};
    // An empty file left here would pass for a reserve on the next call.
    fs::remove(path, ec);
    return fail(files::os_error_text(err));
}

Result<std::uint64_t> journal_sample_count(const fs::path& path) {
    ORVI_TRY(const std::string bytes, files::read_file_no_follow(path));
    ORVI_TRY(HeadRead head, read_head(bytes));
    // The body of an archive is encoded data, so dividing its length by the sample size would mean
    // nothing.
    if (head.header.contains("archive")) return fail(kJournalDamagedText);
    return static_cast<std::uint64_t>((bytes.size() - head.body) / sizeof(float));
}

namespace {

// The archive form of a journal with header `header`.
Result<std::vector<unsigned char>> archive_journal(Json header, const std::string& archive,
                                                   std::int64_t duration_ms_raw) {
    header["archive"] = kArchiveForm;
    header["durationMsRaw"] = duration_ms_raw;
    // Lets the reader find the archive's end when `rewrite_journal_with_archive` stopped before
    // cutting off the old tail.
    header["archiveBytes"] = archive.size();
    const std::string text = header.dump();
    // Checked again because the keys added above make the header longer than the one `create`
    // accepted.
    if (text.size() > kMaxHeaderBytes) return fail("The recording journal header is too large.");
    std::vector<unsigned char> out = journal_head(text);
    out.insert(out.end(), archive.begin(), archive.end());
    return out;
}

}  // namespace

Status move_journal_to_archive(const fs::path& from, const fs::path& to, const std::string& archive,
                               std::int64_t duration_ms_raw) {
    ORVI_TRY(const std::string bytes, files::read_file_no_follow(from));
    ORVI_TRY(HeadRead head, read_head(bytes));
    if (head.header.contains("archive")) return fail(kJournalDamagedText);
    // Built in memory before `from` is touched, so a header that is too large leaves the source as
    // it was.
    ORVI_TRY(const std::vector<unsigned char> out, archive_journal(std::move(head.header), archive, duration_ms_raw));
    {
        // Growing by a byte stays in the space held; the cut back gives up everything past the
        // samples (a torn last sample is never read).
        const int fd = ::open(from.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return fail(files::os_error_text(errno));
        const auto size = static_cast<off_t>(bytes.size());
        // Done before the new file is written, so that the space given up is available to it. The
        // samples themselves stay.
        const bool released = ::ftruncate(fd, size + 1) == 0 && ::ftruncate(fd, size) == 0;
        const int err = errno;
        ::close(fd);
        if (!released) return fail(files::os_error_text(err));
    }
    // Written under another name beside `to`, so the rename stays within one folder and `to` never
    // names a half-written file.
    fs::path part = to;
    part += ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(files::os_error_text(errno));
    Status wrote = write_all(fd, out.data(), out.size());
    // The data is flushed before the rename gives it its final name.
    if (wrote && ::fdatasync(fd) != 0) wrote = fail(files::os_error_text(errno));
    // A close error counts only when nothing failed earlier, so the first error is the one
    // reported.
    if (::close(fd) != 0 && wrote) wrote = fail(files::os_error_text(errno));
    std::error_code ec;
    if (wrote) {
        fs::rename(part, to, ec);
        if (ec) wrote = fail(files::os_error_text(ec));
    }
    // On failure only the partial file goes; `from` still has its header and samples and can be
    // read again.
    if (!wrote) {
        fs::remove(part, ec);
        return wrote;
    }
    // Comes last, so the recording is on disk under `from` or `to` at each step.
    fs::remove(from, ec);
    return {};
}

Status rewrite_journal_with_archive(const fs::path& path, const std::string& archive, std::int64_t duration_ms_raw) {
    // The old content is read for its header, which the new one extends, and for its length, used
    // in the room check below.
    ORVI_TRY(const std::string bytes, files::read_file_no_follow(path));
    ORVI_TRY(HeadRead head, read_head(bytes));
    ORVI_TRY(const std::vector<unsigned char> out, archive_journal(std::move(head.header), archive, duration_ms_raw));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(files::os_error_text(errno));
    // Only the space the file holds: a write past it would fail half done on a full disk.
    if (out.size() > std::max<std::uint64_t>(allocated_bytes(fd), bytes.size())) {
        ::close(fd);
        return fail("The recording journal has no room for the recording.");
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pwrite(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A zero result is treated as an I/O error, as the loop would otherwise spin without
        // progress.
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return fail(files::os_error_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // The new bytes are flushed before the old tail is cut. If the process ends in between,
    // `archiveBytes` tells the reader where to stop.
    if (::fdatasync(fd) != 0 || ::ftruncate(fd, static_cast<off_t>(out.size())) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(files::os_error_text(err));
    }
    if (::close(fd) != 0) return fail(files::os_error_text(errno));
    return {};
}

std::vector<fs::path> list_recording_journals(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code status_ec;
        // The entry's own status is used, so symlinks are skipped, as are entries whose status
        // cannot be read.
        if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
        // Only the last suffix counts: `a.journal.part`, an unfinished move, has the extension
        // `.part` and is left out.
        if (it->path().extension() == kJournalExtension) out.push_back(it->path());
    }
    // Directory order is unspecified; sorting gives callers a stable one.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace orvi::audio
