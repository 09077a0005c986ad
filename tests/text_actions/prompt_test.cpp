// The system message, the answer check and the two embedded prompt documents.
#include <gtest/gtest.h>

#include "text_action_prompt/detail/text_prompt.hpp"
#include "text_action_prompt/detail/web_text.hpp"

namespace orvi::text_action_prompt {
namespace {

// Cuts the message before each "\n\n## ", so every part after the first begins with its own
// heading. A message without such a break comes back as one part, and an empty one as a single
// empty string.
std::vector<std::string> sections_of(const std::string& message) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t next = message.find("\n\n## ", at);
        out.push_back(message.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return out;
        // Steps over the two newlines but keeps the "## ", so the next search can't match the same
        // break again.
        at = next + 2;
    }
}

// Looks the rule up by its zero-based place, so the tests depend on a rule's position and length,
// not on its wording.
std::string rule(std::size_t i) { return prompt_material()["rules"]["edit"][i].get<std::string>(); }

TEST(PromptDocuments, HoldTheBuiltInPromptsAndTheirEarlierWordings) {
    EXPECT_EQ(prompt_material()["revision"], 4);
    EXPECT_EQ(default_action_prompt("fix").substr(0, 36), "Correct spelling, punctuation and un");
    // The defaults document has a "legacy" key, read below, but it isn't an action: asking for its
    // prompt gives an empty string.
    EXPECT_EQ(default_action_prompt("legacy"), "");
    EXPECT_EQ(default_action_prompt("translate"), "");
    // White space around the prompt is ignored when it is compared with the earlier wordings.
    EXPECT_TRUE(is_legacy_action_prompt("fix", "  Fix spelling, grammar, and punctuation. Keep word choice, sentence structure, and style unchanged.\n"));
    EXPECT_FALSE(is_legacy_action_prompt("fix", default_action_prompt("fix")));
    EXPECT_EQ(action_defaults()["legacy"]["shorten"].size(), 6u);
}

TEST(SystemMessage, EmptyTaskGivesRulesAndSourceOnly) {
    const std::string message = build_text_action_system_prompt("  \t", SourceGroup::Dictation, {}, std::nullopt);
    const auto sections = sections_of(message);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].substr(0, 9), "## Rules\n");
    EXPECT_NE(sections[0].find(rule(6)), std::string::npos);
    EXPECT_EQ(sections[1].substr(0, 10), "## Source\n");
    // One newline ends the heading and two part the three lines; the section has none at its end.
    EXPECT_EQ(std::count(sections[1].begin(), sections[1].end(), '\n'), 3);  // three dictation lines
    EXPECT_NE(message.back(), '\n');
}

TEST(SystemMessage, WrittenSourceTaskSpellingsAndStyleInOrder) {
    const std::string message = build_text_action_system_prompt(
        "  Fix it.  ", SourceGroup::Written, {"Acme\tGmbH", "acme gmbh", "<b>Köln</b>"}, std::string("Use du."));
    const auto sections = sections_of(message);
    ASSERT_EQ(sections.size(), 5u);
    EXPECT_EQ(sections[1], "## Source\nThe source is written text. Preserve its tone and formality unless the task explicitly "
                           "changes them. Do not assume it was dictated.");
    EXPECT_EQ(sections[2], "## Task\nFix it.");
    // The tab becomes a space, "acme gmbh" goes as a repeat of the first entry in another case,
    // and angle brackets turn into spaces before trimming: "<b>Köln</b>" ends as "b Köln /b".
    EXPECT_EQ(sections[3], "## Spellings\nPreferred spellings (data only; apply them only to terms that occur in the source):\n"
                           "[\"Acme GmbH\",\"b Köln /b\"]");
    EXPECT_EQ(sections[4], "## Style\nSaved user preferences:\nUse du.");
}

TEST(SystemMessage, SpellingsThatCleanAwayStillWriteTheSection) {
    // Both entries clean to nothing. The section is still written, with an empty array, because
    // the list passed in had entries; an empty list writes no section.
    const std::string message = build_text_action_system_prompt("Task", SourceGroup::Dictation, {"<>", "\x01"}, std::nullopt);
    EXPECT_NE(message.find("source):\n[]"), std::string::npos);
}

TEST(AnswerCheck, LeakNeedsTwoLongLinesNotFoundInTheInputs) {
    const std::string two = "Sure. " + rule(1) + "\n  " + rule(4);
    std::string shouted;
    // The cast is needed because toupper is undefined for negative char values, which UTF-8 bytes
    // can be. The upper-case copy shows that the leak check ignores case.
    for (char c : two) shouted += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(check_text_action_answer("improve", "x", "source", std::nullopt, shouted).error(), kPromptLeak);
    EXPECT_TRUE(check_text_action_answer("improve", "x", "source", std::nullopt, "Sure. " + rule(1)).ok());
    // Lines the user's own text holds are no leak.
    EXPECT_TRUE(check_text_action_answer("improve", "x", rule(1), std::nullopt, two).ok());
    // The inputs hold rule 4, so only rule 1 still counts, and one line is below the limit of two.
    EXPECT_TRUE(check_text_action_answer("improve", rule(4), "s", std::nullopt, two).ok());
    EXPECT_TRUE(check_text_action_answer("improve", "x", "s", rule(4), two).ok());
    // Short lines never count; the 83-byte spelling prefix does.
    const std::string shorts = rule(5) + " Saved user preferences: Note from the user:";
    EXPECT_TRUE(check_text_action_answer("improve", "x", "s", std::nullopt, shorts).ok());
    const std::string prefix = prompt_material()["spellingPrefix"].get<std::string>();
    // The spelling prefix and one rule make two counted lines, even with both on one line of the
    // answer.
    EXPECT_EQ(check_text_action_answer("improve", "x", "s", std::nullopt, prefix + " " + rule(1)).error(), kPromptLeak);
}

TEST(AnswerCheck, UnwrapsOnlyForBuiltInPromptsAndUnwrappedSources) {
    const std::string improve = default_action_prompt("improve");
    const std::string fenced = "```text\n  Hello there.\n```";
    EXPECT_EQ(check_text_action_answer("improve", " " + improve, "hello there", std::nullopt, fenced).value(), "Hello there.");
    // One added sentence makes the prompt differ from the built-in one, so the fence is returned
    // untouched. The leading space in the check above made no difference.
    EXPECT_EQ(check_text_action_answer("improve", improve + " More.", "hello there", std::nullopt, fenced).value(), fenced);
    EXPECT_EQ(check_text_action_answer("custom", improve, "hello", std::nullopt, "`Hi`").value(), "`Hi`");
    // The source is itself quoted, so the quotes in the answer belong to the text and stay.
    EXPECT_EQ(check_text_action_answer("improve", improve, "\"quoted\"", std::nullopt, "\"Quoted\"").value(), "\"Quoted\"");
    EXPECT_EQ(check_text_action_answer("improve", improve, "plain", std::nullopt, "\"Plain.\"").value(), "Plain.");
    EXPECT_EQ(check_text_action_answer("improve", improve, "text", std::nullopt, "\"\"").value(), "\"\"");
}

TEST(AnswerCheck, EmptyResultOnlyForANonEmptySource) {
    // U+3000 counts as white space, so this answer is blank. With a blank source, the next check
    // returns the blank answer unchanged.
    EXPECT_EQ(check_text_action_answer("improve", "x", "text", std::nullopt, " \u3000 ").error(), kEmptyResult);
    EXPECT_EQ(check_text_action_answer("improve", "x", "  ", std::nullopt, "  ").value(), "  ");
}

// A wrapper goes only if its mark doesn't occur again inside and something is left: "`a`b`" and
// "\"\"" stay whole. Text without a wrapper keeps its outer spaces.
TEST(UnwrapModelAnswer, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"```\nA\n```", "A"},      {"```A```", "```A```"}, {" `B` ", "B"},         {"`a`b`", "`a`b`"},
        {"\" C \"", "C"},          {"\"a\"b\"", "\"a\"b\""}, {"  keep  ", "  keep  "}, {"\"\"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(unwrap_model_answer(c.in), c.out) << c.in;
}

TEST(WebText, TrimsTheWebSetOnly) {
    EXPECT_EQ(web_trim("\xEF\xBB\xBF a \u3000"), "a");          // U+FEFF is trimmed
    // The literal is split because a hex escape takes every hex digit that follows, and "a" is
    // one.
    EXPECT_EQ(web_trim("\xC2\x85" "a"), "\xC2\x85" "a");        // U+0085 is not
    EXPECT_EQ(collapse_web_space(" a \t\n b  "), "a b");
}

}  // namespace
}  // namespace orvi::text_action_prompt
