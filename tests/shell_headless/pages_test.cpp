// Page and asset protocol of the headless shell, over real loopback requests.
#include "support.hpp"

namespace orvi::shell::test {
namespace {

using Pages = ShellFixture;

TEST_F(Pages, HtmlCarriesThePolicyAndEveryResponseTheSafetyHeaders) {
    // The configured policy (309 characters), with this shell's command channel added.
    const std::string configured =
        "default-src 'self'; img-src 'self' asset: http://asset.localhost data: blob:; media-src 'self' asset: "
        "http://asset.localhost data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; worker-src 'self' "
        "blob:; connect-src 'self' ipc: http://ipc.localhost http://asset.localhost https: http://localhost:*";
    // The policy is joined from three literals, so a space lost at a seam would be easy to miss;
    // the length stops the test before it compares against a broken text.
    ASSERT_EQ(configured.size(), 309u);
    // The policy ends in its connect-src list, so the appended address joins that list: the page
    // may open a WebSocket back to this server. The port is read from the running shell.
    const std::string csp = configured + " ws://127.0.0.1:" + std::to_string(shell->port());

    auto page = fetch(shell->port(), "/index.html?mode=settings");
    EXPECT_EQ(page.result_int(), 200u);
    EXPECT_EQ(page.body(), "<!doctype html><title>index</title>");
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(page["Content-Security-Policy"], csp);

    auto script = fetch(shell->port(), "/assets/x.js");
    EXPECT_EQ(script.result_int(), 200u);
    EXPECT_EQ(script.body(), "console.log('x');");
    EXPECT_EQ(script[http::field::content_type], "text/javascript; charset=utf-8");
    // Reading a missing header through [] gives an empty string, so only the count tells an absent
    // policy from an empty one.
    EXPECT_EQ(script.count("Content-Security-Policy"), 0u);

    // The 404 is in the list because an error must carry these headers too, not just a served
    // file.
    for (const auto& response : {page, script, fetch(shell->port(), "/missing.html")}) {
        EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(response[http::field::cache_control], "no-store");
    }

    auto head = fetch(shell->port(), "/pill.html", http::verb::head);
    EXPECT_EQ(head.result_int(), 200u);
    EXPECT_EQ(head[http::field::content_length], "34");
    EXPECT_TRUE(head.body().empty());

    EXPECT_EQ(fetch(shell->port(), "/index.html", http::verb::post).result_int(), 405u);
}

TEST_F(Pages, TheBareOriginSaysWhichAddressToOpenAndHoldsNoToken) {
    // Both windows exist before the request, so there are live tokens that the page could give
    // away.
    create("main");
    create("pill");
    auto page = fetch(shell->port(), "/");
    EXPECT_EQ(page.result_int(), 200u);
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(page["Content-Security-Policy"], "default-src 'none'; style-src 'unsafe-inline'");
    EXPECT_NE(page.body().find("application window:"), std::string::npos);
    EXPECT_EQ(page.body().find("<script"), std::string::npos);
    for (const char* label : {"main", "pill"}) EXPECT_EQ(page.body().find(token(label)), std::string::npos) << label;
    EXPECT_EQ(page.body().find("orvi-token"), std::string::npos);
    // Only the bare path: the index page is not served in its place.
    EXPECT_EQ(fetch(shell->port(), "/?x=1").body(), page.body());
    EXPECT_EQ(fetch(shell->port(), "/", http::verb::post).result_int(), 405u);
}

TEST_F(Pages, PathsOutsideTheWebRootAreRefused) {
    // The spellings cover plain and percent-encoded dots (%2e), encoded slashes (%2f), a doubled
    // leading slash, a symlink, an encoded zero byte (%00) and an escape that is not hex (%zz).
    const char* refused[] = {
        "/missing.html",
        "/assets",                        // a folder
        "/../secret.html",
        "/assets/../../secret.html",
        "/%2e%2e/secret.html",
        "/assets/%2E%2E/%2e%2e/secret.html",
        "/assets%2f..%2f..%2fsecret.html",
        "//etc/passwd",
        "/%2fetc%2fpasswd",
        "/escape.html",                   // symlink to a file outside
        "/index.html%00.js",
        "/%zz",
    };
    for (const char* target : refused) {
        auto response = fetch(shell->port(), target);
        // Both 404 and 400 count as a refusal. The body checks then make sure no file came along
        // with it; "root:" is how /etc/passwd usually begins.
        EXPECT_TRUE(response.result_int() == 404u || response.result_int() == 400u) << target << " " << response.result_int();
        EXPECT_EQ(response.body().find("SECRET"), std::string::npos) << target;
        EXPECT_EQ(response.body().find("root:"), std::string::npos) << target;
    }
    // Encoded characters that stay inside are fine.
    EXPECT_EQ(fetch(shell->port(), "/assets/%78.js").result_int(), 200u);
}

// Asset requests with one window, main, and one allowed folder, tree.audio(); the rest of the tree
// stays out of scope until a test adds to it.
class Assets : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        create("main");
        shell->allow_asset_folder(tree.audio().string());
    }
    // Turns a whole path into one URL segment: slashes are encoded too, so "/a b" becomes
    // "%2Fa%20b". Bytes are read as unsigned char because std::isalnum is undefined for negative
    // values other than EOF, and so that %02X gives two digits for bytes above 127.
    static std::string encode(const std::string& path) {
        std::string out;
        for (unsigned char c : path) {
            if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out.push_back(static_cast<char>(c));
            else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return out;
    }
    // The path is not normalised and encode() keeps dots, so a ".." in a test's path reaches the
    // server, which has to resolve it. The token is appended unescaped and must hold only
    // characters that a query can carry.
    std::string target(const fs::path& file, const std::string& token) {
        return "/asset/" + encode(file.string()) + "?token=" + token;
    }
    Response get(const fs::path& file, const std::vector<std::pair<http::field, std::string>>& headers = {}) {
        return fetch(shell->port(), target(file, token("main")), http::verb::get, headers);
    }
};

TEST_F(Assets, ServesOnlyTheScopeToWindowTokens) {
    struct Case {
        fs::path file;
        std::string token;  // "" means main's token
        unsigned status;
    };
    const std::string wrong(64, 'a');
    // A ".." is judged by where it leads: sub/../a.ogg stays in the folder and gives 200, while
    // ../outside/secret.ogg leaves it and gives 403. A missing file inside the scope is 404.
    const Case cases[] = {
        {tree.audio() / "a.ogg", "", 200},
        {tree.audio() / "sub" / "b.wav", "", 200},
        {tree.audio() / "sub" / ".." / "a.ogg", "", 200},
        {tree.root / "outside" / "secret.ogg", "", 403},
        {tree.audio() / ".." / "outside" / "secret.ogg", "", 403},
        {tree.audio() / "link.ogg", "", 403},  // symlink out of the scope
        {tree.root / "secret.html", "", 403},
        {tree.audio() / "missing.ogg", "", 404},
        {tree.audio() / "a.ogg", wrong, 401},
        {tree.audio() / "a.ogg", "short", 401},
    };
    for (const auto& c : cases) {
        // this-> is needed: the new local is already in scope in its own initialiser and hides the
        // fixture's token().
        const std::string token = c.token.empty() ? this->token("main") : c.token;
        auto response = fetch(shell->port(), target(c.file, token));
        EXPECT_EQ(response.result_int(), c.status) << c.file;
        EXPECT_EQ(response[http::field::accept_ranges], "bytes") << c.file;
        if (c.status != 200) {
            EXPECT_EQ(response.body().find("SECRET"), std::string::npos) << c.file;
        }
    }
    // The table cannot leave the token out, as its empty entry stands for main's, so the request
    // without the parameter is made here.
    EXPECT_EQ(fetch(shell->port(), "/asset/" + encode((tree.audio() / "a.ogg").string())).result_int(), 401u);

    auto whole = get(tree.audio() / "a.ogg");
    EXPECT_EQ(whole.body(), tree.audio_bytes);
    EXPECT_EQ(whole[http::field::content_type], "audio/ogg");
    EXPECT_EQ(get(tree.audio() / "sub" / "b.wav")[http::field::content_type], "audio/wav");
}

// Every request names this loopback server in its Host, as the channel's upgrade must: a
// foreign name resolving here (DNS rebinding) reads neither pages nor assets.
TEST_F(Assets, EveryRequestChecksTheHost) {
    const std::string port = std::to_string(shell->port());
    const std::string asset = target(tree.audio() / "a.ogg", token("main"));
    struct Case {
        std::string target;
        http::verb method;
        unsigned allowed;  // the answer under a proper Host
    };
    // Statuses other than 200 are listed on purpose: a foreign Host must turn the 404, 405 and 400
    // into 403 as well, so the Host has to be judged ahead of the path, the method and the
    // upgrade.
    const Case cases[] = {
        {"/index.html", http::verb::get, 200},  {"/assets/x.js", http::verb::get, 200},
        {"/pill.html", http::verb::head, 200},  {"/missing.html", http::verb::get, 404},
        {"/index.html", http::verb::post, 405}, {"/ipc?token=" + token("main"), http::verb::get, 400},
        {asset, http::verb::get, 200},
    };
    for (const auto& c : cases) {
        for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port}) {
            EXPECT_EQ(fetch(shell->port(), c.target, c.method, {{http::field::host, host}}).result_int(), c.allowed)
                << c.target << " " << host;
        }
        const std::vector<std::string> foreign{"rebind.invalid:" + port, "127.0.0.1",         "localhost",
                                               "127.0.0.1:1",            "127.0.0.2:" + port, ""};
        for (const std::string& host : foreign) {
            auto response = fetch(shell->port(), c.target, c.method, {{http::field::host, host}});
            EXPECT_EQ(response.result_int(), 403u) << c.target << " " << host;
            EXPECT_EQ(response.body().find("index"), std::string::npos) << c.target << " " << host;
            EXPECT_EQ(response.body().find(tree.audio_bytes.substr(0, 16)), std::string::npos) << c.target;
        }
        // A request naming no host at all, or an empty one written bare, is refused alike.
        const auto foreign_answer = fetch(shell->port(), c.target, c.method, {{http::field::host, foreign.front()}});
        const std::string request_line = std::string(http::to_string(c.method)) + " " + c.target;
        // HTTP/1.0 does not require a Host header, yet a request without one gets the same 403 as
        // under 1.1. The body must also match the one for a foreign name, so the answer does not
        // tell the cases apart.
        for (const std::string& head : {request_line + " HTTP/1.1\r\n\r\n", request_line + " HTTP/1.0\r\n\r\n",
                                        request_line + " HTTP/1.1\r\nHost:\r\n\r\n"}) {
            auto response = fetch_raw(shell->port(), head);
            EXPECT_EQ(response.result_int(), 403u) << head;
            EXPECT_EQ(response.body(), foreign_answer.body()) << head;
        }
    }
}

TEST_F(Assets, ByteRanges) {
    struct Case {
        std::string range;
        unsigned status;
        std::uint64_t first, last;  // for 206
    };
    // The file has 1000 bytes, 0 to 999, and both ends are inclusive. An end past it is cut back,
    // so 995-5000 gives 995 to 999. A suffix counts from the end: -5 starts at 1000 - 5 = 995, and
    // -5000 takes the whole file but still as 206. A start at 1000 or a suffix of no bytes leaves
    // nothing to send, hence 416.
    const Case cases[] = {
        {"bytes=0-9", 206, 0, 9},
        {"bytes=990-", 206, 990, 999},
        {"bytes=-5", 206, 995, 999},
        {"bytes=995-5000", 206, 995, 999},
        {"bytes=-5000", 206, 0, 999},
        {"bytes=999-999", 206, 999, 999},
        {"bytes=1000-", 416, 0, 0},
        {"bytes=-0", 416, 0, 0},
        {"bytes=5-2", 200, 0, 999},      // malformed: ignored
        {"bytes=0-1,5-6", 200, 0, 999},  // several ranges: whole file
    };
    for (const auto& c : cases) {
        auto response = get(tree.audio() / "a.ogg", {{http::field::range, c.range}});
        EXPECT_EQ(response.result_int(), c.status) << c.range;
        EXPECT_EQ(response[http::field::accept_ranges], "bytes");
        if (c.status == 206) {
            EXPECT_EQ(response.body(), tree.audio_bytes.substr(c.first, c.last - c.first + 1)) << c.range;
            EXPECT_EQ(response[http::field::content_range],
                      "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000") << c.range;
        } else if (c.status == 416) {
            EXPECT_EQ(response[http::field::content_range], "bytes */1000") << c.range;
        } else {
            EXPECT_EQ(response.body(), tree.audio_bytes) << c.range;
        }
    }
}

TEST_F(Assets, FoldersAddedLaterAndDestroyedTokens) {
    auto secret = tree.root / "outside" / "secret.ogg";
    // This request fails on scope alone: the same file and token succeed once the folder is added,
    // with the shell still running.
    EXPECT_EQ(get(secret).result_int(), 403u);
    shell->allow_asset_folder((tree.root / "outside").string());
    EXPECT_EQ(get(secret).body(), "SECRET-AUDIO");

    const std::string old = token("main");
    ASSERT_TRUE(shell->destroy_window("main").ok());
    // The file exists and its folder is still allowed, so the 401 comes from the token, which
    // ended with its window.
    EXPECT_EQ(fetch(shell->port(), target(secret, old)).result_int(), 401u);
}

}  // namespace
}  // namespace orvi::shell::test
