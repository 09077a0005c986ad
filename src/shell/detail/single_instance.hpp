// Single instance: the first start of the program listens on a per-user Unix socket; every
// later start connects, hands over its whole argument list (program path first) and working
// directory, waits for the acknowledgement and then exits with code 0.
//
// Socket: $XDG_RUNTIME_DIR/de.orvi.typing/instance.sock, or, when XDG_RUNTIME_DIR is unset,
// empty or relative, <local app folder>/run/instance.sock. The folder is 0700 and must belong
// to the user; the socket is 0600. Beside it, "instance.lock" decides who is primary: the
// primary holds an exclusive flock on it for as long as it listens, so two simultaneous
// starts always end with exactly one primary, and a socket file left by a dead primary
// (nobody holds the lock) is removed and taken over.
//
// Wire format, both directions over one connection:
//   later start -> primary: 4-byte big-endian length, then that many bytes of UTF-8 JSON
//                           {"args":[...],"cwd":"..."} (at most `max_message_bytes`);
//   primary -> later start: one byte 0x06 once the hand-over callback has returned.
// The primary accepts only peers of its own uid (SO_PEERCRED); a frame that is too large,
// malformed or not complete within `read_timeout_ms` is dropped without acknowledgement.
//
// States of a primary: listening -> stopped (stop() or destruction; the socket file is
// removed before the lock is released). A secondary holds nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvi::platform {
class Environment;
}

namespace orvi::shell {

inline constexpr std::size_t kMaxInstanceMessageBytes = 1024 * 1024;
inline constexpr unsigned char kInstanceAck = 0x06;

// One start of the program as handed over: its full argument list and working directory.
struct LaunchRequest {
    std::vector<std::string> args;
    std::string cwd;

    bool operator==(const LaunchRequest&) const = default;
};

// Runs on the listener thread, once per later start; it must not call `stop()`. The later
// start is acknowledged (and exits) when it returns.
using SecondInstanceHandler = std::function<void(LaunchRequest)>;

enum class InstanceRole { Primary, Secondary };

struct SingleInstanceOptions {
    // The program's local app folder; holds "run" when XDG_RUNTIME_DIR is unusable.
    std::filesystem::path local_app_folder;
    // A connected later start must deliver its whole frame within this time.
    std::chrono::milliseconds read_timeout_ms{2000};
    // A later start waits this long for the acknowledgement.
    std::chrono::milliseconds answer_timeout_ms{10000};
    // A later start that finds the lock held waits this long for the socket to appear.
    std::chrono::milliseconds startup_wait_ms{5000};
    std::size_t max_message_bytes = kMaxInstanceMessageBytes;
};

// The folder that holds the socket and the lock (not created here).
std::filesystem::path instance_socket_folder(const platform::Environment& env,
                                             const std::filesystem::path& local_app_folder);

// The wire format: `frame_launch_request` answers length prefix and body (invalid UTF-8 in
// an argument is carried as U+FFFD); `parse_launch_request` reads a body.
std::string frame_launch_request(const LaunchRequest& request);
Result<LaunchRequest> parse_launch_request(std::string_view body);

class SingleInstance {
public:
    // Becomes the primary (listening, `on_second_instance` receives every later start) or
    // hands `self` to the running primary and answers a secondary. Errors are texts.
    static Result<std::unique_ptr<SingleInstance>> acquire(const platform::Environment& env, const LaunchRequest& self,
                                                           SecondInstanceHandler on_second_instance,
                                                           SingleInstanceOptions options);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    InstanceRole role() const { return role_; }
    const std::filesystem::path& socket_path() const { return socket_path_; }

    // Primary: stops listening, joins the listener thread, removes the socket file and
    // releases the lock. Idempotent; nothing for a secondary.
    void stop();

private:
    struct Listener;
    SingleInstance(InstanceRole role, std::filesystem::path socket_path);

    InstanceRole role_;
    std::filesystem::path socket_path_;
    std::unique_ptr<Listener> listener_;
};

}  // namespace orvi::shell
