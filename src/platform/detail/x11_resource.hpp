// The process behind an X client, asked of the X server itself through its X Resource extension
// (version 1.2 and later): the one owner a window has whatever properties its program set.
// Internal to src/platform; callers hold the display (its lock, or its only thread).
#pragma once

#include <cstdint>
#include <optional>

struct _XDisplay;

namespace orvi::platform::x11 {

class ClientProcesses {
public:
    // Asks the server once whether it offers the query.
    explicit ClientProcesses(_XDisplay* display);
    bool available() const { return opcode_ != 0; }
    // The process of the client that created `resource` (a window id); nothing where the server
    // has no such query or does not know the process (a client connected over the network).
    std::optional<std::uint32_t> process_of(unsigned long resource) const;

private:
    _XDisplay* display_;
    int opcode_ = 0;
};

}  // namespace orvi::platform::x11
