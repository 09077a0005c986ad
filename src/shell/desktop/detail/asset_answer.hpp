// The asset protocol's answer for a file inside the scope: the whole file, or one byte range
// of it (what a media element asks for when it seeks), or 416 when the range starts past the
// end. A Range header that is not a single byte range is ignored and the whole file served.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvi::shell::desktop {

struct AssetAnswer {
    unsigned status = 200;
    std::string body;
    // Besides the content type: Accept-Ranges always, Content-Range on 206 and 416.
    std::vector<std::pair<std::string, std::string>> headers;
};

// None when the file cannot be read (as far as the range needs).
std::optional<AssetAnswer> asset_answer(const std::filesystem::path& file, std::string_view range_header);

}  // namespace orvi::shell::desktop
