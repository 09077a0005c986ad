// The two requests of the X Resource extension this needs, laid out by hand: QueryVersion
// (minor 0) and QueryClientIds (minor 4, since 1.2) asking for the client's process id.
#include "platform/detail/x11_resource.hpp"

#include <cstring>
#include <vector>

// Last: it defines `min` and `max` as macros.
#include <X11/Xlibint.h>

namespace orvi::platform::x11 {

namespace {

constexpr const char* kExtensionName = "X-Resource";
constexpr CARD8 kQueryVersion = 0;
constexpr CARD8 kQueryClientIds = 4;
constexpr std::uint32_t kProcessIdMask = 1u << 1;
// A reply to one client's ids is a few words; anything larger is not read.
constexpr unsigned long kReplyWordLimit = 1024;

void put32(unsigned char* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

std::uint32_t get32(const unsigned char* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, 4);
    return value;
}

// One request of the extension with `body` after its four-byte head; the reply's head and the
// words after it. False on an error reply (the display's handler hears of it).
bool exchange(Display* dpy, int opcode, CARD8 minor, const std::vector<unsigned char>& body, xGenericReply& reply,
              std::vector<unsigned char>& rest) {
    LockDisplay(dpy);
    auto* request = static_cast<unsigned char*>(_XGetRequest(dpy, static_cast<CARD8>(opcode), 4 + body.size()));
    if (!request) {
        UnlockDisplay(dpy);
        SyncHandle();
        return false;
    }
    request[1] = minor;
    if (!body.empty()) std::memcpy(request + 4, body.data(), body.size());
    const bool answered = _XReply(dpy, reinterpret_cast<xReply*>(&reply), 0, xFalse) != 0;
    if (answered && reply.length > 0) {
        if (reply.length > kReplyWordLimit) {
            _XEatDataWords(dpy, reply.length);
        } else {
            rest.resize(static_cast<std::size_t>(reply.length) * 4);
            _XRead(dpy, reinterpret_cast<char*>(rest.data()), static_cast<long>(rest.size()));
        }
    }
    UnlockDisplay(dpy);
    SyncHandle();
    return answered && (reply.length <= kReplyWordLimit);
}

}  // namespace

ClientProcesses::ClientProcesses(_XDisplay* display) : display_(display) {
    int opcode = 0;
    int event = 0;
    int error = 0;
    if (!display_ || !XQueryExtension(display_, kExtensionName, &opcode, &event, &error)) return;
    // Client version 1.2: the first with client ids.
    const std::vector<unsigned char> version{1, 2, 0, 0};
    xGenericReply reply{};
    std::vector<unsigned char> rest;
    if (!exchange(display_, opcode, kQueryVersion, version, reply, rest)) return;
    // The reply's first words after its length: major and minor version, 16 bits each.
    CARD16 numbers[2];
    std::memcpy(numbers, &reply.data00, sizeof numbers);
    if (numbers[0] > 1 || (numbers[0] == 1 && numbers[1] >= 2)) opcode_ = opcode;
}

std::optional<std::uint32_t> ClientProcesses::process_of(unsigned long resource) const {
    if (!available() || resource == 0) return std::nullopt;
    // One client spec: the client owning `resource`, its process id asked for.
    std::vector<unsigned char> body(12);
    put32(body.data(), 1);
    put32(body.data() + 4, static_cast<std::uint32_t>(resource));
    put32(body.data() + 8, kProcessIdMask);
    xGenericReply reply{};
    std::vector<unsigned char> rest;
    if (!exchange(display_, opcode_, kQueryClientIds, body, reply, rest)) return std::nullopt;
    const std::uint32_t count = reply.data00;
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count && at + 12 <= rest.size(); ++i) {
        const std::uint32_t mask = get32(rest.data() + at + 4);
        const std::uint32_t length = get32(rest.data() + at + 8);
        at += 12;
        if (length > rest.size() - at) break;
        if (mask == kProcessIdMask && length == 4) {
            const std::uint32_t pid = get32(rest.data() + at);
            if (pid != 0 && pid != 0xFFFFFFFFu) return pid;
        }
        at += (length + 3) / 4 * 4;
    }
    return std::nullopt;
}

}  // namespace orvi::platform::x11
