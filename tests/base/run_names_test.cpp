#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/run_names.hpp"

namespace orvi {
namespace {

// Every value's text parses back to the value, the texts are the ones the front end, the
// published state and the logs hold, and the table names every value but `Other`.
template <class E>
void expect_table(std::vector<std::pair<E, const char*>> rows) {
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(E::Other));
    for (const auto& [value, text] : rows) {
        EXPECT_EQ(Named<E>(value).text(), text);
        EXPECT_EQ(Named<E>::parse(text), value) << text;
        EXPECT_EQ(Named<E>::parse(text).value(), value) << text;
    }
}

// A text no value stands for comes back unchanged, equals only the same text, and no value.
template <class E>
void expect_unknown_kept(std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        const Named<E> named = Named<E>::parse(text);
        EXPECT_EQ(named.value(), E::Other) << text;
        EXPECT_EQ(named.text(), text);
        EXPECT_EQ(named, Named<E>::parse(text)) << text;
        EXPECT_NE(named, Named<E>::parse(std::string(text) + "x")) << text;
        for (const auto& [value, name] : NameTable<E>::names) EXPECT_NE(named, value) << text;
    }
}

TEST(RunNames, OriginTableHoldsThePublishedTexts) {
    expect_table<Origin>({{Origin::Shortcut, "shortcut"},
                          {Origin::App, "app"},
                          {Origin::Practice, "practice"},
                          {Origin::Floating, "floating"}});
    EXPECT_EQ(RunOrigin().value(), Origin::Shortcut);
}

TEST(RunNames, SlotTableHoldsTheStoredText) {
    expect_table<Slot>({{Slot::Transcription, "transcription"}});
    EXPECT_EQ(SlotName().value(), Slot::Transcription);
}

TEST(RunNames, UnknownNamesKeepTheirText) {
    expect_unknown_kept<Origin>({"", "cancelled", "App", "shortcut ", "tray"});
    expect_unknown_kept<Slot>({"", "text", "quick", "Transcription", "a\"b\\c\n"});
}

// JSON holds a name as its text, a bare value too (never the enum's number); a JSON text of any
// content reads back as the name, another type fails as a text's reader does.
TEST(RunNames, JsonHoldsTheText) {
    EXPECT_EQ(Json(Slot::Transcription), Json("transcription"));
    EXPECT_EQ(OrderedJson(Origin::Practice), OrderedJson("practice"));
    EXPECT_EQ((Json{{"origin", RunOrigin::parse("tray")}}), (Json{{"origin", "tray"}}));
    EXPECT_EQ(read_json<SlotName>(Json("transcription")).value(), Slot::Transcription);
    EXPECT_EQ(read_json<SlotName>(Json("text")).value().text(), "text");
    EXPECT_EQ(read_json<SlotName>(Json(5)).error(), read_json<std::string>(Json(5)).error());
}

}  // namespace
}  // namespace orvi
