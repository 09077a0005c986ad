// Writing and reading the recording journal.
#include "audio/pipeline/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/files.hpp"
#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics_log.hpp"

namespace orvi::audio {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[8] = {'O', 'R', 'V', 'I', 'J', 'R', 'N', '1'};
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

static_assert(std::endian::native == std::endian::little, "the journal is written in the machine's byte order");

Status write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(files::os_error_text(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

RecordingJournal::~RecordingJournal() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
}

Result<std::unique_ptr<RecordingJournal>> RecordingJournal::create(const fs::path& path, const Json& header) {
    const std::string text = header.dump();
    if (text.size() > kMaxHeaderBytes) return fail("The recording journal header is too large.");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(files::os_error_text(errno));
    std::unique_ptr<RecordingJournal> journal(new RecordingJournal(path, fd));
    // The umask never widens 0600, but a folder's default ACL may: set it outright.
    ignore_result(::fchmod(fd, 0600), "the journal was created with owner-only rights already");
    std::vector<unsigned char> head(kMagic, kMagic + sizeof(kMagic));
    const auto length = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) head.push_back(static_cast<unsigned char>(length >> (8 * i)));
    head.insert(head.end(), text.begin(), text.end());
    ORVI_CHECK(write_all(fd, head.data(), head.size()));
    return journal;
}

void RecordingJournal::append(std::span<const float> samples) {
    if (fd_ < 0 || samples.empty()) return;
    staging_.resize(samples.size_bytes());
    std::memcpy(staging_.data(), samples.data(), samples.size_bytes());
    if (Status wrote = write_all(fd_, staging_.data(), staging_.size()); !wrote) {
        diagnostics::log_event(diagnostics::LogCategory::PlatformCall, diagnostics::LogLevel::Warn, "audio.journal",
                               "recording journal write failed; the recording goes on without it",
                               diagnostics::PlatformCallFields{0, "journal_write",
                                                               diagnostics::OperationStatus::failed(wrote.error())});
        ::close(fd_);
        fd_ = -1;
    }
}

fs::path RecordingJournal::keep() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    kept_ = true;
    return path_;
}

Result<JournalContents> read_recording_journal(const fs::path& path) {
    ORVI_TRY(const std::string bytes, files::read_file_no_follow(path));
    constexpr const char* kDamaged = kJournalDamagedText;
    if (bytes.size() < sizeof(kMagic) + 4 || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) return fail(kDamaged);
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[sizeof(kMagic) + i])) << (8 * i);
    const std::size_t start = sizeof(kMagic) + 4;
    if (length > kMaxHeaderBytes || bytes.size() - start < length) return fail(kDamaged);
    JournalContents out;
    out.header = Json::parse(bytes.substr(start, length), nullptr, /*allow_exceptions=*/false);
    if (out.header.is_discarded() || !out.header.is_object()) return fail(kDamaged);
    const std::size_t audio = start + length;
    const std::size_t count = (bytes.size() - audio) / sizeof(float);
    out.samples.resize(count);
    if (count > 0) std::memcpy(out.samples.data(), bytes.data() + audio, count * sizeof(float));
    // Samples the chain accepted are finite; anything else is damage, silenced.
    for (float& s : out.samples)
        if (!std::isfinite(s)) s = 0.0f;
    return out;
}

std::vector<fs::path> list_recording_journals(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code status_ec;
        if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
        if (it->path().extension() == kJournalExtension) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace orvi::audio
