// Deep links: which argument lists carry a link, what the listener hears, and the desktop
// entry that registers the scheme.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/detail/environment.hpp"
#include "shell/detail/deep_links.hpp"
#include "support/temp_dir.hpp"

namespace orvi::shell {
namespace {

using Links = std::optional<std::vector<std::string>>;

// Three answers have to agree for each argument list: the return value, the current link and what
// the listener heard.
TEST(DeepLinks, OnlyAProgramPathWithOneLinkOfARegisteredSchemeIsTaken) {
    struct Case {
        std::vector<std::string> args;
        Links link;  // the link taken, if any
    };
    // An accepted link has its scheme lowered while the rest stays as written, fragment and query
    // included. A list is refused when it has anything beyond the program path and the link, or
    // when the link stands where the program path belongs. The explicit length of 16 in the last
    // case keeps the NUL and the "b" after it: 10 letters of scheme, 3 for "://", then "a", NUL
    // and "b". Without it the string would end at "a" and the NUL would go untested.
    const std::vector<Case> cases = {
        {{"/p", "orvityping://auth/callback?code=c1&state=s1"},
         std::vector<std::string>{"orvityping://auth/callback?code=c1&state=s1"}},
        {{"/p", "ORVITYPING://auth/callback#frag"}, std::vector<std::string>{"orvityping://auth/callback#frag"}},
        {{"/p", "OrviTyping://settings/x"}, std::vector<std::string>{"orvityping://settings/x"}},
        {{"/p", "orvityping://auth/callback", "--show"}, std::nullopt},
        {{"orvityping://auth/callback"}, std::nullopt},
        {{"/p"}, std::nullopt},
        {{}, std::nullopt},
        {{"/p", "--settings"}, std::nullopt},
        {{"/p", "not a url"}, std::nullopt},
        {{"/p", "https://example.com/orvityping://auth"}, std::nullopt},
        {{"/p", "orvitypingx://auth/callback"}, std::nullopt},
        // The parser wants a host; the bare scheme is the command line's business.
        {{"/p", "orvityping://"}, std::nullopt},
        {{"/p", "orvityping://auth/call back"}, std::nullopt},
        {{"/p", std::string("orvityping://a\0b", 16)}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new object for each case, started without a link, so a link taken earlier cannot show
        // up as the current one of a refused list.
        DeepLinks links({kProgramScheme}, {"/p"});
        std::vector<std::string> heard;
        links.set_listener([&](const std::string& payload) { heard.push_back(payload); });
        std::string shown;
        // The brackets show where each argument begins and ends, which matters for arguments with
        // spaces and for empty lists.
        for (auto& a : c.args) shown += "[" + a + "]";

        EXPECT_EQ(links.handle_arguments(c.args), c.link.has_value()) << shown;
        EXPECT_EQ(links.current(), c.link) << shown;
        if (c.link) {
            // Stops the test before heard[0] is read from an empty vector.
            ASSERT_EQ(heard.size(), 1u) << shown;
            auto payload = json::parse(heard[0]);
            ASSERT_TRUE(payload.ok());
            EXPECT_EQ(*payload, Json(*c.link)) << shown;
        } else {
            EXPECT_TRUE(heard.empty()) << shown;
        }
    }
}

TEST(DeepLinks, StartLinksAreCurrentUntilALaterStartBringsOne) {
    // The second scheme is registered in mixed case. It is later found as "OTHER-scheme" and
    // matched in a link as "other-scheme", so case does not count on either side.
    DeepLinks started({"orvityping", "Other-Scheme"}, {"/p", "orvityping://auth/callback?code=1"});
    const Links start = std::vector<std::string>{"orvityping://auth/callback?code=1"};
    EXPECT_EQ(started.start_urls(), start);
    EXPECT_EQ(started.current(), start);
    EXPECT_TRUE(started.is_registered_scheme("OTHER-scheme"));

    // A list without a link keeps the current one.
    EXPECT_FALSE(started.handle_arguments({"/p", "--show"}));
    EXPECT_EQ(started.current(), start);
    EXPECT_TRUE(started.handle_arguments({"/p", "other-scheme://x/y"}));
    EXPECT_EQ(started.current(), Links(std::vector<std::string>{"other-scheme://x/y"}));
    // Only current() follows later starts; start_urls() keeps what the first argument list
    // brought.
    EXPECT_EQ(started.start_urls(), start);

    DeepLinks plain({kProgramScheme}, {"/p", "--hidden"});
    // No link is reported as nullopt and not as an empty list.
    EXPECT_EQ(plain.start_urls(), std::nullopt);
    EXPECT_EQ(plain.current(), std::nullopt);
}

TEST(DeepLinks, ParseUrlNormalisesTheSchemeAndRefusesNonUrls) {
    auto url = parse_url("ORVITYPING://auth/callback?code=a%20b&state=s");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "orvityping");
    // Only the scheme changes: the escape %20 stays encoded and is not turned into a space.
    EXPECT_EQ(url->normalized, "orvityping://auth/callback?code=a%20b&state=s");
    // A colon alone is not enough: "orvityping:no-slashes" lacks the "//", and "://auth" has
    // nothing before the colon.
    for (const char* bad : {"", "plain words", "/absolute/path", "orvityping:no-slashes", "://auth"})
        EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(DesktopEntry, ExecQuotesTheExecutableByTheDesktopEntryRules) {
    struct Case {
        std::string path;
        std::string exec;
    };
    // The expected lines are raw strings, so their backslashes stand in the entry as shown. Two
    // layers of escaping add up: quoting puts a backslash before a quote, backtick, dollar sign or
    // backslash, and the entry's string rules then double every backslash. One backslash in the
    // path therefore becomes four, and "$" becomes two backslashes and "$". A percent sign is
    // doubled so that it is not read as a field code like the closing %u, which stays outside the
    // quotes.
    const std::vector<Case> cases = {
        {"/usr/bin/orvi-daruza", R"("/usr/bin/orvi-daruza" %u)"},
        {"/opt/Orvi Daruza/orvi's app", R"("/opt/Orvi Daruza/orvi's app" %u)"},
        {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`" %u)"},
        {"/opt/a\"b", R"("/opt/a\\"b" %u)"},
        {"/opt/back\\slash", R"("/opt/back\\\\slash" %u)"},
        {"/opt/100%/run", R"("/opt/100%%/run" %u)"},
        {"/opt/Grüße/run", R"("/opt/Grüße/run" %u)"},
    };
    for (const auto& c : cases) {
        auto exec = desktop_exec_line(c.path);
        ASSERT_TRUE(exec.ok()) << c.path << ": " << exec.error();
        EXPECT_EQ(*exec, c.exec) << c.path;
    }
    // Control characters and bytes that are not valid UTF-8 are refused, not escaped; the umlauts
    // above pass because they are valid UTF-8.
    for (const char* bad : {"/opt/new\nline", "/opt/tab\tx", "/opt/\xff"})
        EXPECT_FALSE(desktop_exec_line(bad).ok()) << bad;
}

TEST(DesktopEntry, RegistrarWritesTheHandlerEntryAndSetsItAsDefault) {
    orvi::testing::TempDir temp;
    platform::SimulatedEnvironment env;
    env.set("XDG_DATA_HOME", (temp / "data").string());
    env.set("HOME", (temp / "home").string());
    std::vector<std::pair<std::string, std::string>> defaults;
    Status default_result;
    // The callback captures default_result by reference, so assigning to it later changes what the
    // next registration gets. The scheme arrives as a view and is copied into a string to outlive
    // the call.
    DesktopEntrySchemeRegistrar registrar(env, [&](const std::string& name, std::string_view scheme) {
        defaults.emplace_back(name, std::string(scheme));
        return default_result;
    });

    ASSERT_TRUE(registrar.register_scheme("orvityping", "/opt/Orvi Daruza/orvi-daruza").ok());
    const auto entry_path = temp / "data" / "applications" / "de.orvi.typing-orvityping.desktop";
    auto text = files::read_file(entry_path);
    ASSERT_TRUE(text.ok()) << text.error();
    // The whole text is compared, so the order of the keys, the semicolon after the MIME type and
    // the final newline all count.
    EXPECT_EQ(*text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Orvi Daruza\n"
              "Exec=\"/opt/Orvi Daruza/orvi-daruza\" %u\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "MimeType=x-scheme-handler/orvityping;\n");
    ASSERT_EQ(defaults.size(), 1u);
    // The default setter is given the entry's file name, without its folder.
    EXPECT_EQ(defaults[0], (std::pair<std::string, std::string>{"de.orvi.typing-orvityping.desktop", "orvityping"}));

    // A later start from elsewhere rewrites the entry; a failing default tool is reported.
    default_result = fail("xdg-mime failed with status 3");
    auto again = registrar.register_scheme("orvityping", "/usr/bin/orvi-daruza");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "xdg-mime failed with status 3");
    // The new entry is in place although the registration failed, so a failing default tool does
    // not undo the write.
    EXPECT_NE(files::read_file(entry_path)->find("Exec=\"/usr/bin/orvi-daruza\" %u\n"), std::string::npos);

    // Without XDG_DATA_HOME the entry goes below HOME; without either it cannot be written.
    env.unset("XDG_DATA_HOME");
    EXPECT_EQ(*registrar.applications_folder(), temp / "home" / ".local" / "share" / "applications");
    env.unset("HOME");
    EXPECT_FALSE(registrar.register_scheme("orvityping", "/usr/bin/orvi-daruza").ok());
    env.set("HOME", (temp / "home").string());
    EXPECT_FALSE(registrar.register_scheme("bad scheme", "/usr/bin/orvi-daruza").ok());
}

// The desktop's tool runs beside the caller: the registration returns while the tool still runs,
// and the tool's failure reaches the failure handler instead of the caller.
TEST(DesktopEntry, BackgroundSetterReturnsBeforeTheToolEndsAndHandsOnItsFailure) {
    orvi::testing::TempDir temp;
    platform::SimulatedEnvironment env;
    env.set("XDG_DATA_HOME", (temp / "data").string());
    // Guards released, runs and failures, which the tool and the failure handler touch while the
    // test thread may be using them. All of these are declared before the setter that uses them,
    // so they are destroyed after it.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    int runs = 0;
    std::vector<std::string> failures;
    BackgroundHandlerSetter background(
        [&](const std::string& name, std::string_view scheme) -> Status {
            std::unique_lock<std::mutex> lk(m);
            // Waiting gives up the mutex, which lets the test take it to set released. The
            // predicate also covers a tool that starts only after the notification.
            cv.wait(lk, [&] { return released; });
            ++runs;
            return fail("xdg-mime failed with status 4 for " + name + " " + std::string(scheme));
        },
        [&](const std::string& failure) {
            // The tool's own lock ended when it returned its failure, so taking the same mutex
            // here cannot deadlock.
            std::lock_guard<std::mutex> lk(m);
            failures.push_back(failure);
        });
    // The lambda refers to the setter instead of holding a copy, so the wait() below covers the
    // work started through the registrar.
    DesktopEntrySchemeRegistrar registrar(
        env, [&](const std::string& name, std::string_view scheme) { return background(name, scheme); });

    // Succeeds although the tool is bound to fail. Were the tool run within this call, the test
    // would hang, as released is set only further down.
    ASSERT_TRUE(registrar.register_scheme("orvityping", "/usr/bin/orvi-daruza").ok());  // the tool still waits
    EXPECT_TRUE(std::filesystem::exists(temp / "data" / "applications" / "de.orvi.typing-orvityping.desktop"));
    {
        // This lock has to end before the next registration, because the waiting tool needs the
        // mutex to wake up and finish.
        std::lock_guard<std::mutex> lk(m);
        EXPECT_EQ(runs, 0);
        released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(registrar.register_scheme("orvityping", "/usr/bin/orvi-daruza").ok());  // waits for the first
    // Both runs must be over before the results are read. The lock is taken only afterwards, since
    // holding it during the wait would block the tool and the failure handler.
    background.wait();
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(failures, std::vector<std::string>(2, "xdg-mime failed with status 4 for "
                                                    "de.orvi.typing-orvityping.desktop orvityping"));
}

TEST(DesktopEntry, SimulatedRegistrarRemembersTheLatestRegistrationAndFailsOnRequest) {
    SimulatedUrlSchemeRegistrar registrar;
    ASSERT_TRUE(registrar.register_scheme("OrviTyping", "/a").ok());
    ASSERT_TRUE(registrar.register_scheme("orvityping", "/b").ok());
    registrar.fail_with("Access is denied. (os error 5)");
    auto failed = registrar.register_scheme("orvityping", "/c");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Access is denied. (os error 5)");
    EXPECT_EQ(registrar.calls(), 3);
    // Both spellings fall under one lowercase key, where "/b" replaced "/a". The failed third call
    // is counted but leaves the registration alone.
    EXPECT_EQ(registrar.registrations(), (std::map<std::string, std::filesystem::path>{{"orvityping", "/b"}}));
}

}  // namespace
}  // namespace orvi::shell
