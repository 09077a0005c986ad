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
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orvi::audio {

inline constexpr const char* kJournalExtension = ".journal";

class RecordingJournal {
public:
    ~RecordingJournal();
    RecordingJournal(const RecordingJournal&) = delete;
    RecordingJournal& operator=(const RecordingJournal&) = delete;

    // Creates `path` (refused when it exists) and writes the header.
    static Result<std::unique_ptr<RecordingJournal>> create(const std::filesystem::path& path, const Json& header);

    // A failed write ends the journal (logged once); the recording goes on without it.
    void append(std::span<const float> samples);
    // Closes the file and leaves it in place; answers its path.
    std::filesystem::path keep();
    const std::filesystem::path& path() const { return path_; }

private:
    RecordingJournal(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
    bool kept_ = false;
    std::vector<unsigned char> staging_;
};

struct JournalContents {
    Json header = Json::object();
    std::vector<float> samples;
};

// The error of a journal whose header or name is bad: it will never be read.
inline constexpr const char* kJournalDamagedText = "The recording journal is damaged.";

// Error: the system's text, or `kJournalDamagedText` for a bad header.
Result<JournalContents> read_recording_journal(const std::filesystem::path& path);
// The journals in `folder` (none when it does not exist), oldest name first.
std::vector<std::filesystem::path> list_recording_journals(const std::filesystem::path& folder);

}  // namespace orvi::audio
