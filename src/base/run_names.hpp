// The names a dictation run carries that other processes and stored files spell as text: where
// the run was started from (its origin) and the slot it is recognised for. A name is made once
// where it enters the process (a command's arguments, the shortcut, a service's answer, a stored
// record) and compared as its enum inside; its text is written only where the run's record
// leaves the process (the published state, a command's answer, the history's rows, a file, the
// log). The texts are fixed: the front end, the stored rows and the logs read them.
//
// A text that no value stands for is kept as it came (value `Other`): it is published again
// unchanged and equals only the same text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_read.hpp"

namespace orvi {

// The one table of an enum's names: `names` lists every value but `Other` with its text.
template <class E>
struct NameTable;

template <class E>
class Named {
public:
    // A value is its own name; the default is the table's first value.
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

// The slot a recording is recognised for; a run knows "transcription" alone, another slot a
// request names is refused by the run and the import (`ensure_transcription_slot`).
enum class Slot : std::uint8_t {
    Transcription,  // "transcription"
    Other,
};

template <>
struct NameTable<Slot> {
    static constexpr std::array<std::pair<Slot, std::string_view>, 1> names{{
        {Slot::Transcription, "transcription"},
    }};
};

using SlotName = Named<Slot>;

// A name written into JSON is its text; so is a value, never its number.
template <class BasicJson, class E>
void to_json(BasicJson& json, const Named<E>& named) {
    json = std::string(named.text());
}
template <class BasicJson>
void to_json(BasicJson& json, Origin value) {
    json = std::string(RunOrigin(value).text());
}
template <class BasicJson>
void to_json(BasicJson& json, Slot value) {
    json = std::string(SlotName(value).text());
}

// A name read from a JSON text (any text; another type fails as a text's reader does).
template <class E>
struct JsonReader<Named<E>> {
    static Result<Named<E>> read(const Json& value) {
        ORVI_TRY(auto text, JsonReader<std::string>::read(value));
        return Named<E>::parse(text);
    }
};

}  // namespace orvi
