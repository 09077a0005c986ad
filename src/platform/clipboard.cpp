#include "platform/detail/clipboard.hpp"

namespace orvi::platform {

std::vector<ClipboardFormat> text_clipboard_formats(const std::string& text, const std::optional<std::string>& html) {
    std::vector<ClipboardFormat> formats;
    formats.push_back({kUtf8TextFormat, text, {}, 8});
    formats.push_back({"text/plain;charset=utf-8", text, {}, 8});
    formats.push_back({"TEXT", text, kUtf8TextFormat, 8});
    if (html) formats.push_back({kHtmlFormat, *html, {}, 8});
    return formats;
}

}  // namespace orvi::platform
