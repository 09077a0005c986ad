// The names a dictation run carries that other processes and stored files spell as text: where
// the run was started from (its origin). A name is made once where it enters the process (a
// command's arguments, the shortcut, a stored record) and compared as its enum inside; its text
// is written only where the run's record leaves the process. The texts are fixed: the front end,
// the published state and the logs read them.
//
// A text that no value stands for is kept as it came (value `Other`): it is published again
// unchanged and equals only the same text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orvi {

// The one table of an enum's names: `names` lists every value but `Other` with its text.
template <class E>
struct NameTable;

template <class E>
class Named {
public:
    // A value is its own name.
    constexpr Named(E value = NameTable<E>::names[0].first) : value_(value) {}  // NOLINT(google-explicit-constructor)

    // The value `text` names, or `Other` carrying the text.
    static Named parse(std::string_view text) {
        for (const auto& [value, name] : NameTable<E>::names) {
            if (name == text) return Named(value);
        }
        Named other(E::Other);
        other.other_ = std::string(text);
        return other;
    }

    E value() const { return value_; }
    std::string_view text() const {
        for (const auto& [value, name] : NameTable<E>::names) {
            if (value == value_) return name;
        }
        return other_;
    }

    bool operator==(const Named&) const = default;

private:
    E value_;
    std::string other_;  // the text of `Other`
};

// Where a run was started from.
enum class Origin : std::uint8_t {
    Shortcut,  // "shortcut": the recording shortcut
    App,       // "app": the application window (its recording, an import, a retranscription)
    Practice,  // "practice": the onboarding's practice field
    Floating,  // "floating": copied or offered, never inserted; no start of this program makes it
    Other,
};

template <>
struct NameTable<Origin> {
    static constexpr std::array<std::pair<Origin, std::string_view>, 4> names{{
        {Origin::Shortcut, "shortcut"},
        {Origin::App, "app"},
        {Origin::Practice, "practice"},
        {Origin::Floating, "floating"},
    }};
};

using RunOrigin = Named<Origin>;

}  // namespace orvi
