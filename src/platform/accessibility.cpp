#include "platform/detail/accessibility.hpp"

namespace orvi::platform {

std::vector<std::int32_t> accessible_runtime_id(const Accessible& element) {
    const std::string bytes = element.bus + " " + element.path;
    std::vector<std::int32_t> out((bytes.size() + 3) / 4, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto& slot = out[i / 4];
        const auto shift = static_cast<unsigned>(8 * (3 - i % 4));
        slot = static_cast<std::int32_t>(static_cast<std::uint32_t>(slot) |
                                         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << shift));
    }
    return out;
}

}  // namespace orvi::platform
