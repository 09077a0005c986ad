// Window records of the headless shell: creation, addresses and tokens, state changes and
// the texts for refused or unknown windows.
#include "support.hpp"

#include <functional>
#include <regex>
#include <set>

#include "shell/headless/detail/http_files.hpp"

namespace orvi::shell::test {
namespace {

using Windows = ShellFixture;

// The fixture has already started the shell and runs its main loop on another thread, so these
// calls reach the shell from outside that loop.
TEST_F(Windows, CreationGivesEachWindowItsOwnAddressAndToken) {
    WindowSpec spec;
    spec.label = "main";
    spec.url = "index.html?mode=settings";
    spec.always_on_top = true;
    // Asks for less than the minimum set next, so the record has to show 420 and not 300.
    spec.width = 300;
    spec.min_width = 420;
    ASSERT_TRUE(shell->create_window(spec).ok());
    create("pill", "pill.html");

    auto main = shell->window("main");
    ASSERT_TRUE(main);
    // regex_match must cover the whole address, so the token is exactly 64 lowercase hex digits
    // with nothing after it. The query keeps its place before the fragment, and the token sits in
    // the fragment, which HTTP clients do not send with a request.
    const std::regex address("http://127\\.0\\.0\\.1:" + std::to_string(shell->port()) +
                             "/index\\.html\\?mode=settings#orvi-token=[0-9a-f]{64}");
    EXPECT_TRUE(std::regex_match(main->address, address)) << "address has the expected shape";
    EXPECT_EQ(main->url, "index.html?mode=settings");
    EXPECT_TRUE(main->always_on_top);
    EXPECT_FALSE(main->visible);
    EXPECT_EQ(main->width, 420);  // held at its minimum
    // The spec sets no height, so 640 is what a window gets when none is asked for.
    EXPECT_EQ(main->height, 640);

    auto all = shell->windows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].label, "main");
    EXPECT_EQ(all[1].label, "pill");
    // token_of answers the same empty string for any address without the marker, so two lost
    // tokens would fail here as well.
    EXPECT_NE(token_of(all[0]), token_of(all[1]));

    auto duplicate = shell->create_window(spec);
    ASSERT_FALSE(duplicate.ok());
    EXPECT_EQ(duplicate.error(), "a window with the label `main` already exists");
    EXPECT_EQ(token_of(*shell->window("main")), token_of(*main));  // untouched by the refusal
    WindowSpec unnamed;
    EXPECT_FALSE(shell->create_window(unnamed).ok());
    EXPECT_FALSE(shell->window("nobody"));
}

TEST_F(Windows, StateChangesLandInTheRecord) {
    create("main");
    create("pill");
    // Dereferences without a check, so the label must still exist. After the destroy below, the
    // test asks shell->window() directly.
    auto get = [&](const char* label) { return *shell->window(label); };

    ASSERT_TRUE(shell->show_window("main").ok());
    EXPECT_TRUE(get("main").visible);
    ASSERT_TRUE(shell->focus_window("main").ok());
    EXPECT_TRUE(get("main").focused);
    // This window was never shown, and focusing it succeeds all the same.
    ASSERT_TRUE(shell->focus_window("pill").ok());
    EXPECT_FALSE(get("main").focused);  // one focused window at a time
    EXPECT_TRUE(get("pill").focused);

    ASSERT_TRUE(shell->minimize_window("pill").ok());
    EXPECT_TRUE(get("pill").minimized);
    EXPECT_FALSE(get("pill").focused);
    ASSERT_TRUE(shell->unminimize_window("pill").ok());
    EXPECT_FALSE(get("pill").minimized);

    ASSERT_TRUE(shell->set_window_size("main", 500, 300).ok());
    EXPECT_EQ(get("main").width, 500);
    EXPECT_EQ(get("main").height, 300);
    EXPECT_FALSE(shell->set_window_size("main", -1, 300).ok());
    ASSERT_TRUE(shell->set_always_on_top("main", true).ok());
    EXPECT_TRUE(get("main").always_on_top);

    ASSERT_TRUE(shell->hide_window("main").ok());
    EXPECT_FALSE(get("main").visible);

    ASSERT_TRUE(shell->destroy_window("main").ok());
    EXPECT_FALSE(shell->window("main"));
    EXPECT_EQ(shell->windows().size(), 1u);
}

TEST_F(Windows, UnknownLabelsAnswerTheGoneText) {
    create("main");
    ASSERT_TRUE(shell->destroy_window("main").ok());
    // The label existed once and is gone, so destroying it again is refused like the rest. The 10
    // by 10 size is positive, which leaves the label as the reason for the refusal.
    const std::vector<std::function<Status()>> operations = {
        [&] { return shell->show_window("main"); },
        [&] { return shell->hide_window("main"); },
        [&] { return shell->focus_window("main"); },
        [&] { return shell->minimize_window("main"); },
        [&] { return shell->unminimize_window("main"); },
        [&] { return shell->set_window_size("main", 10, 10); },
        [&] { return shell->set_always_on_top("main", true); },
        [&] { return shell->destroy_window("main"); },
    };
    for (const auto& operation : operations) {
        auto status = operation();
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), "Window main no longer exists.");
    }
}

TEST(PathWithin, ComparesWholeComponents) {
    using headless::path_within;
    EXPECT_TRUE(path_within("/a/b/c.ogg", "/a/b"));
    EXPECT_TRUE(path_within("/a/b/x/y/c.ogg", "/a/b/"));
    // The folder itself counts as within.
    EXPECT_TRUE(path_within("/a/b", "/a/b"));
    // The text starts with "/a/b", but the second component is "bc", so a plain prefix comparison
    // would wrongly accept it.
    EXPECT_FALSE(path_within("/a/bc/c.ogg", "/a/b"));
    EXPECT_FALSE(path_within("/a", "/a/b"));
    EXPECT_FALSE(path_within("/x/b/c.ogg", "/a/b"));
}

}  // namespace
}  // namespace orvi::shell::test
