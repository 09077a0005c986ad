// The program's side of the post-read watch: statuses published to the windows, the log and the
// dictionary database, and corrections handed to dictionary learning.
//
// Status writes go through a queue to one writer thread, `orvi-dictionary-post-read-status`,
// started with the first status, so that the observer never waits for the database. The queue
// is in order: a flush answers once every status queued before it is stored, and ends the
// writer; statuses after the flush are logged as storage failures. The writer slot is set once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "insertion/detail/post_read.hpp"

namespace orvi::shell {
class Shell;
}

namespace orvi::insertion {

class PostReadStatusWriter;

// {dictationId, status, reason, at}
OrderedJson post_read_status_record(const std::string& dictation_id, PostReadStatus status,
                                    const std::optional<std::string>& reason, const std::string& at);

// The host of the running program: settings from the typing settings, the database and the
// events of `shell`; statuses through `writer`.
PostReadHost shell_post_read_host(shell::Shell& shell, std::shared_ptr<PostReadStatusWriter> writer);

class PostReadStatusWriter {
public:
    PostReadStatusWriter();
    ~PostReadStatusWriter();
    PostReadStatusWriter(const PostReadStatusWriter&) = delete;
    PostReadStatusWriter& operator=(const PostReadStatusWriter&) = delete;

    void publish(shell::Shell& shell, const std::string& dictation_id, PostReadStatus status,
                 const std::optional<std::string>& reason);
    // Only when the writer started; waits 2 s.
    Status flush();
    bool started() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

class InsertionService;

// Set-up: starts the observer (kept in the shell's managed state and handed to the insertion)
// unless one is starting or running; a failed one is replaced. "Post-read observer is shut
// down." after the exit path.
Status start_post_read_observer(InsertionService& service, shell::Shell& shell, platform::AccessibilityFactory open);
// Exit path: the observer's Shutdown (2 s), then the status writer's flush (2 s) when it started.
// Failures are logged.
void stop_post_read_observer(shell::Shell& shell);

inline constexpr const char* kStatusWriterUnavailable = "Post-read status writer is unavailable.";
inline constexpr const char* kLastPostReadStatusKey = "last_post_read_status";

}  // namespace orvi::insertion
