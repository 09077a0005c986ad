// The recording journal: the processed 16 kHz audio of a recording, appended to a file while it
// is captured, so that a recording the process did not live to stop can be stored at the next
// start.
//
// File: "ORVIJRN1", a little-endian u32 header length, the header (a JSON object: the
// recording's id, start time, slot, recipe, languages, target and tempo factor), then the
// samples as little-endian f32. The file is 0600. A torn last sample is ignored when read.
//
// A journal that is destroyed removes its file; `keep` closes it and leaves the file (the stop,
// until the dictation row is stored). A killed process leaves the file behind.
//
// Space: a journal holds disk space ahead of its writes (preallocated past its end), starting
// from a reserve file made while the disk had room, so that a disk that fills up before or while
// the user speaks still takes the recording. A journal whose writes ran out of that space can be
// rewritten in place with the recording's encoded archive (header member "archive": "ogg"),
// which is many times smaller than its samples.
#pragma once

#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orvi::audio {

inline constexpr const char* kJournalExtension = ".journal";
// The disk space a journal holds ahead of its writes: about 16 s of samples, or minutes of the
// encoded archive.
inline constexpr std::uint64_t kJournalReserveBytes = 1024 * 1024;

class RecordingJournal {
public:
    ~RecordingJournal();
    RecordingJournal(const RecordingJournal&) = delete;
    RecordingJournal& operator=(const RecordingJournal&) = delete;

    // Creates `path` (refused when it exists) and writes the header. A file `reserve` made by
    // `make_journal_reserve` becomes the journal with the space it holds; without one the new
    // file takes space of its own where the disk has it.
    static Result<std::unique_ptr<RecordingJournal>> create(const std::filesystem::path& path, const Json& header,
                                                            const std::filesystem::path& reserve = {});

    // A failed write ends the journal (logged once); the recording goes on without it.
    void append(std::span<const float> samples);
    // Closes the file and leaves it in place; answers its path.
    std::filesystem::path keep();
    const std::filesystem::path& path() const { return path_; }

private:
    RecordingJournal(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    Status write(const unsigned char* data, std::size_t size);
    std::filesystem::path path_;
    int fd_ = -1;
    bool kept_ = false;
    std::vector<unsigned char> staging_;
    std::uint64_t written_ = 0;      // bytes in the file
    std::uint64_t reserved_to_ = 0;  // the file's space reaches this far
    std::uint64_t next_reserve_at_ = 0;
};

// Makes `path` a file holding `kJournalReserveBytes` of disk space (or a half, or a quarter of it
// where the disk has less) for the next journal; nothing when one is there. Error: the system's
// text (the disk has no room, say).
Status make_journal_reserve(const std::filesystem::path& path);

struct JournalContents {
    Json header = Json::object();
    std::vector<float> samples;
    std::optional<std::string> archive;  // the encoded recording, in place of the samples
};

// The samples a journal's file holds (its length past the header, in whole samples).
Result<std::uint64_t> journal_sample_count(const std::filesystem::path& path);
// Moves a kept journal `from` to `to` in the archive form: `to` gets the header and the
// recording's encoded `archive` (written whole, then renamed into place), and `from` goes. The
// space `from` held past its samples is given back first, so that a full disk has room for it.
// On failure `to` is not there and `from` holds its samples as before.
Status move_journal_to_archive(const std::filesystem::path& from, const std::filesystem::path& to,
                               const std::string& archive, std::int64_t duration_ms_raw);
// Puts the recording's encoded `archive` in place of a kept journal's samples, within the space
// the file already holds (on a full disk there is no more); the header gains "archive": "ogg" and
// "durationMsRaw". Refused, the file as it was, when that space is too small.
Status rewrite_journal_with_archive(const std::filesystem::path& path, const std::string& archive,
                                    std::int64_t duration_ms_raw);

// The error of a journal whose header or name is bad: it will never be read.
inline constexpr const char* kJournalDamagedText = "The recording journal is damaged.";

// Error: the system's text, or `kJournalDamagedText` for a bad header.
Result<JournalContents> read_recording_journal(const std::filesystem::path& path);
// The journals in `folder` (none when it does not exist), oldest name first.
std::vector<std::filesystem::path> list_recording_journals(const std::filesystem::path& folder);

}  // namespace orvi::audio
