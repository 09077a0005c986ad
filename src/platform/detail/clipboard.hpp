// The desktop clipboard as the insertion code borrows it: every format of its content read as
// bytes, the content replaced by formats of ours, and a sequence number that changes with every
// new content (0 means it cannot be told).
//
// On X11 a format is a selection target of CLIPBOARD ("UTF8_STRING", "text/html", "image/png");
// reading asks the owner for each one, writing makes a thread of ours the owner that answers
// for them until someone else takes the clipboard. The PRIMARY selection (the text last
// selected, which a middle click and the Shift+Insert of xterm and VTE terminals paste) is a
// second clipboard of the same kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvi::platform {

struct ClipboardFormat {
    std::string name;
    std::string data;
    // How the owner delivered it: the property type (empty: the name) and the item size.
    std::string type;
    int item_bits = 8;
    bool operator==(const ClipboardFormat&) const = default;
};

// Bounds of a full read: the count of formats kept and the bytes of one and of all.
struct ClipboardReadLimits {
    std::size_t max_formats = 64;
    std::size_t max_format_bytes = std::size_t{16} << 20;
    std::size_t max_total_bytes = std::size_t{32} << 20;
};

inline constexpr const char* kClipboardTooLargeText = "Clipboard content is too large to preserve safely.";
inline constexpr const char* kClipboardTooManyFormatsText = "Clipboard contains too many formats to preserve safely.";

// The text formats a plain text is offered in, the first one preferred when reading.
inline constexpr const char* kUtf8TextFormat = "UTF8_STRING";
inline constexpr const char* kHtmlFormat = "text/html";

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Changes whenever the content changes; 0 when it cannot be read.
    virtual std::uint32_t sequence_number() = 0;
    // Every format on offer, in the owner's order, bounded by `limits` (the texts above when a
    // bound is passed). Formats that stand for handles or requests rather than data are left
    // out. Error: "Clipboard could not be read: {}".
    virtual Result<std::vector<ClipboardFormat>> read_all(const ClipboardReadLimits& limits) = 0;
    // The content as UTF-8 text; nothing when it holds no text (or cannot be read).
    virtual std::optional<std::string> read_text() = 0;
    // Replaces the content by `formats`; answers the sequence number right after the change
    // (0 when it cannot be read). Error: "Clipboard could not be written: {}".
    virtual Result<std::uint32_t> write(std::vector<ClipboardFormat> formats) = 0;
    // The process that put the current content there, when it can be told.
    virtual std::optional<std::uint32_t> owner_process() = 0;
    // The PRIMARY selection where the desktop has one; it lives as long as this clipboard.
    virtual Clipboard* primary_selection() { return nullptr; }
    // How often the content this process wrote last was handed to a reader (its data, not the
    // list of its formats); nothing where that cannot be told.
    virtual std::optional<std::uint32_t> content_reads() { return std::nullopt; }
};

// The formats of a plain text (UTF-8 under each text target), with an HTML form when given.
std::vector<ClipboardFormat> text_clipboard_formats(const std::string& text, const std::optional<std::string>& html);

// A session without a clipboard (Wayland, no display): every read and write fails with `reason`.
class UnavailableClipboard final : public Clipboard {
public:
    explicit UnavailableClipboard(std::string reason) : reason_(std::move(reason)) {}
    std::uint32_t sequence_number() override { return 0; }
    Result<std::vector<ClipboardFormat>> read_all(const ClipboardReadLimits&) override {
        return fail("Clipboard could not be read: " + reason_);
    }
    std::optional<std::string> read_text() override { return std::nullopt; }
    Result<std::uint32_t> write(std::vector<ClipboardFormat>) override {
        return fail("Clipboard could not be written: " + reason_);
    }
    std::optional<std::uint32_t> owner_process() override { return std::nullopt; }

private:
    std::string reason_;
};

}  // namespace orvi::platform
