/*
 * Checks the updater from version comparison up to the commands a window calls. The first tests
 * call the pure functions directly; the UpdaterTest ones run against a loopback peer that serves a
 * manifest and a package signed with the fixture's own key. There a test calls publish() first,
 * then make_updater(), and passes what check() found to download_and_install(). The install tests
 * compare the executable's content with "old program" or with the package to tell whether anything
 * was written. The peer's request list is shared with its server thread and is read under its
 * mutex.
 */
#include "updater/detail/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "base/files.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "support/async_reply.hpp"
#include "support/fake_shell.hpp"
#include "updater/update_service.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/small_runtime.hpp"
#include "test_signer.hpp"
#include "support/eventually.hpp"

namespace orvi::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::LoopbackServer;
using http::testing::ServerConnection;
using testing::TestSigner;

// The expected value is the sign of the comparison, or nullopt when one side is not a full
// semantic version. Fields compare as numbers, so 2.10.0 beats 2.9.9 and beta.10 beats beta.2. A
// pre-release sorts below its release, a numeric identifier below a word, and build metadata does
// not count.
TEST(Versions, CompareAsSemanticVersions) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> expected;
    } cases[] = {
        {"2.1.0", "2.1.0", 0},        {"2.1.1", "2.1.0", 1},          {"2.10.0", "2.9.9", 1},
        {"v3.0.0", "2.99.99", 1},     {"2.1.0-beta.2", "2.1.0", -1},  {"2.1.0-beta.10", "2.1.0-beta.2", 1},
        {"2.1.0-1", "2.1.0-beta", -1}, {"2.1.0+build.7", "2.1.0", 0}, {"2.1", "2.1.0", std::nullopt},
        {"02.1.0", "2.1.0", std::nullopt}, {"2.1.0-", "2.1.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// Reading has three outcomes: an error, success with an update, and success with an empty optional
// when the manifest offers nothing newer.
TEST(Manifest, OffersOnlyANewerReleaseForThisPlatform) {
    const std::string manifest = R"({"version":"2.2.0","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://example.test/pkg","signature":"sig"}}})";
    auto newer = read_manifest(manifest, "2.1.0", kPlatformTarget);
    ASSERT_TRUE(newer.ok()) << newer.error();
    ASSERT_TRUE(newer->has_value());
    EXPECT_EQ((*newer)->version, "2.2.0");
    EXPECT_EQ((*newer)->current_version, "2.1.0");
    EXPECT_EQ((*newer)->notes, "Fixes");
    EXPECT_EQ((*newer)->url, "https://example.test/pkg");
    EXPECT_EQ((*newer)->signature, "sig");

    // An equal and an older offer are both a success without an update, so a window can tell "up
    // to date" from a failed check.
    for (const char* current : {"2.2.0", "2.3.0"}) {
        auto same = read_manifest(manifest, current, kPlatformTarget);
        ASSERT_TRUE(same.ok());
        EXPECT_FALSE(same->has_value()) << current;
    }

    struct Case {
        std::string body;
        const char* text;
    } errors[] = {
        {manifest, "was not found in the response platforms object"},  // read for another target below
        {"{\"version\":\"2.2.0\",\n \"platforms\": {", "at line 2 column"},
        {R"({"platforms":{}})", "could not fetch a valid release JSON from the remote"},
        {R"({"version":"2.2.0","platforms":{"linux-x86_64":{"url":"u"}}})", "lacks `url` or `signature`"},
    };
    // Case 0 reuses the valid manifest, whose only platform is linux-x86_64. Asking for
    // windows-x86_64 makes the platform lookup fail although 2.2.0 is newer than 2.1.0.
    for (std::size_t i = 0; i < std::size(errors); ++i) {
        auto read = read_manifest(errors[i].body, "2.1.0", i == 0 ? "windows-x86_64" : kPlatformTarget);
        ASSERT_FALSE(read.ok()) << errors[i].text;
        EXPECT_NE(read.error().find(errors[i].text), std::string::npos) << read.error();
    }
}

TEST(Config, ReadsThePluginSettingsAndRefusesPlainEndpoints) {
    auto config = config_from_plugin_settings(
        Json{{"endpoints", {"https://u.example/latest.json"}}, {"pubkey", "KEY"}}, "2.1.0", "/opt/orvi/orvi");
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->endpoints, std::vector<std::string>{"https://u.example/latest.json"});
    EXPECT_EQ(config->public_key, "KEY");
    // A missing endpoints member is an error when the settings are read, before an Updater exists.
    auto none = config_from_plugin_settings(Json{{"pubkey", "KEY"}}, "2.1.0", "/x");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "the updater does not have any endpoints set");

    EXPECT_FALSE(endpoint_refusal("https://u.example/latest.json"));
    EXPECT_FALSE(endpoint_refusal("http://127.0.0.1:8080/latest.json"));
    // With value_or(""), an address that was accepted by mistake gives a text without the phrase,
    // so the expectation fails instead of reading an empty optional.
    EXPECT_NE(endpoint_refusal("http://u.example/latest.json").value_or("").find("must use a secure protocol"),
              std::string::npos);
    EXPECT_NE(endpoint_refusal("latest.json").value_or("").find("relative url without a base"), std::string::npos);
}

TEST(Config, LoopbackOverrideReplacesEndpointAndKeyOnlyForLocalPeers) {
    const Json release{{"endpoints", {"https://u.example/latest.json"}}, {"pubkey", "RELEASE"}};
    // The endpoint decides whether the override applies. A key without a loopback endpoint changes
    // nothing, and a loopback endpoint without a key keeps the release key. The host must match as
    // a whole: 127.0.0.1.evil.example begins like a loopback address but is another host.
    struct Case {
        std::optional<std::string> endpoint;
        std::optional<std::string> key;
        bool applied;
        const char* expected_endpoint;
        const char* expected_key;
    } cases[] = {
        {"http://127.0.0.1:4567/latest.json", "TEST", true, "http://127.0.0.1:4567/latest.json", "TEST"},
        {"http://localhost:80/x.json", std::nullopt, true, "http://localhost:80/x.json", "RELEASE"},
        // Any other address leaves the release server and its key in place.
        {"https://evil.example/latest.json", "TEST", false, "https://u.example/latest.json", "RELEASE"},
        {"http://127.0.0.1.evil.example/latest.json", "TEST", false, "https://u.example/latest.json", "RELEASE"},
        {"file:///tmp/latest.json", "TEST", false, "https://u.example/latest.json", "RELEASE"},
        {std::nullopt, "TEST", false, "https://u.example/latest.json", "RELEASE"},
        {"", "TEST", false, "https://u.example/latest.json", "RELEASE"},
    };
    for (const auto& c : cases) {
        // The override edits the settings in place, so each case starts from a fresh copy of the
        // release settings.
        Json settings = release;
        EXPECT_EQ(apply_loopback_override(settings, c.endpoint, c.key), c.applied) << c.endpoint.value_or("none");
        EXPECT_EQ(settings["endpoints"], Json::array({c.expected_endpoint}));
        EXPECT_EQ(settings["pubkey"], c.expected_key);
    }
}

// A release peer: the manifest at /latest.json, the package at /pkg.
struct ReleasePeer {
    std::string manifest;
    std::string package;
    // The handler reads this for each manifest request, so a test can change the answer between
    // two checks.
    long manifest_status = 200;
    // Guards requests, which the server's handler fills while the test's thread reads it.
    std::mutex mutex;
    std::vector<http::testing::ServerRequest> requests;

    // Declared last because its handler uses the members above: they exist before the server
    // starts and are destroyed after it.
    LoopbackServer server{[this](ServerConnection& c) {
        // One connection may carry several requests; the loop ends when read_request() gives none.
        while (auto request = c.read_request()) {
            {
                // The block ends the lock before the answer is sent, so a slow package transfer
                // does not keep a test from reading the requests.
                std::lock_guard lock(mutex);
                requests.push_back(*request);
            }
            if (request->target == "/latest.json") {
                // The reason phrase is a fixed X, so one line serves whichever status the test has
                // set.
                c.send("HTTP/1.1 " + std::to_string(manifest_status) + " X\r\nContent-Length: " +
                       std::to_string(manifest.size()) + "\r\n\r\n" + manifest);
            } else if (request->target == "/pkg") {
                // The length announces the whole package before the pieces follow. For 20000 bytes
                // the loop sends four pieces of 4096 and a last one of 3616.
                c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\n\r\n");
                // In pieces, so that progress is reported more than once.
                for (std::size_t at = 0; at < package.size(); at += 4096) {
                    // substr() cuts the last piece at the end of the package, so the sent bytes
                    // add up to the announced length.
                    c.send(std::string_view(package).substr(at, 4096));
                    std::this_thread::sleep_for(1ms);
                }
            } else {
                c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            }
        }
    }};
};

// Holds one installation in a temporary folder: the executable, an empty package database, the
// signing key and the peer that offers the new package. Tests differ in what they pass to
// publish() and in the signature they make for it.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder stays empty unless a test writes a list into it, so by default no package
        // claims the executable.
        fs::create_directories(folder / "dpkg");
        executable = folder / "orvi-typing";
        ASSERT_TRUE(files::write_file(executable, "old program").ok());
        ::chmod(executable.c_str(), 0750);
        package.assign(20000, '\0');
        // The bytes run through all 251 values from 0 to 250 before they repeat: byte 1 is 31,
        // byte 9 is 279 % 251 = 28. Zero bytes among them would expose code that treats the
        // package as a C string, and a lost or swapped piece changes the content.
        for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 31 % 251);
    }

    // Sets what the peer serves from now on, so it must run before check(). The signature is
    // stored as given and not checked against the package, which lets a test publish a pair that
    // does not match.
    void publish(const std::string& version, const std::string& signature) {
        peer.package = package;
        peer.manifest = Json{{"version", version},
                             {"notes", "Better"},
                             {"pub_date", "2026-12-01T00:00:00Z"},
                             {"platforms", {{kPlatformTarget, {{"url", peer.server.url("/pkg")}, {"signature", signature}}}}}}
                            .dump();
    }

    // The updater made here runs as version 2.1.0, the version that the offers in these tests are
    // measured against.
    Updater make_updater() {
        // The key reaches the updater through the plugin settings, as the program's configuration holds it.
        Json settings{{"endpoints", {peer.server.url("/latest.json")}}, {"pubkey", signer.public_key_setting()}};
        auto config = config_from_plugin_settings(settings, "2.1.0", executable);
        // An ASSERT macro returns from the function without a value, so it cannot stand in a
        // function that returns an Updater.
        EXPECT_TRUE(config.ok());
        // Points the lookup at the fixture's folder, so packages installed on the machine that
        // runs the test have no influence.
        config->package_database = folder / "dpkg";
        return Updater(std::move(config).value(), *client);
    }

    // The task's own result (block_on folds a runtime failure into it).
    template <class T>
    auto run(runtime::Task<T> task) {
        // Blocks the test's thread until the task has ended, which keeps check and install in
        // strict order.
        return rt.block_on(std::move(task));
    }

    // An unreadable file gives a marker that equals neither the old program nor the package, so a
    // comparison fails with a readable value.
    std::string executable_text() { return files::read_file(executable).value_or("<missing>"); }

    orvi::testing::TempDir temp_;
    // Initialised from temp_, which therefore has to be declared before it.
    fs::path folder = temp_.path();
    fs::path executable;
    std::string package;
    TestSigner signer;
    // The runtime and the client are declared after the peer and so are destroyed before it.
    ReleasePeer peer;
    runtime::Runtime rt{orvi::testing::small_runtime()};
    std::shared_ptr<http::HttpClient> client = http::HttpClient::create().value();
};

TEST_F(UpdaterTest, SignedUpdateIsCheckedDownloadedAndInstalledInPlace) {
    publish("2.2.0", signer.sign_release(package, "2.2.0"));
    Updater updater = make_updater();
    // The caller's header has to reach the peer with the manifest request, which the recorded
    // request shows below.
    auto checked = run(updater.check({{"Authorization", "Bearer tok", http::HeaderPrivacy::Sensitive}}));
    ASSERT_TRUE(checked.ok()) << checked.error();
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ((*checked)->version, "2.2.0");
    EXPECT_EQ((*checked)->notes, "Better");
    {
        std::lock_guard lock(peer.mutex);
        // Exactly one request so far: check() reads the manifest and leaves the package to the
        // install.
        ASSERT_EQ(peer.requests.size(), 1u);
        EXPECT_EQ(peer.requests[0].header("authorization"), "Bearer tok");
    }

    std::vector<DownloadEvent> events;
    auto installed = run(updater.download_and_install(**checked, [&](const DownloadEvent& e) { events.push_back(e); }));
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(*installed, InstallOutcome::Installed);
    EXPECT_EQ(executable_text(), package);
    struct stat info {};
    ASSERT_EQ(::stat(executable.c_str(), &info), 0);
    // The mask drops the file type bits that stat() reports beside the permissions.
    EXPECT_EQ(info.st_mode & 07777, 0750u);  // the old file's mode is kept
    EXPECT_FALSE(fs::exists(executable.string() + ".update"));

    // Three is the least a download can report: the start, one piece and the end. The number of
    // Progress events depends on how the bytes arrive, so only their sum is fixed.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
    EXPECT_EQ(events.front().content_length, package.size());
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
    std::uint64_t sum = 0;
    // Skips the first and last event. Writing i + 1 < size() avoids subtracting from an unsigned
    // size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
        sum += events[i].chunk_length;
    }
    EXPECT_EQ(sum, package.size());
}

TEST_F(UpdaterTest, UnsignedOrTamperedPackageIsRefusedAndNothingChanges) {
    // Has its own key pair and another key id, so its signature is well formed but does not belong
    // to the configured key.
    TestSigner stranger({7, 7, 7, 7, 7, 7, 7, 7});
    std::string tampered = package;
    // Flips the lowest bit of one byte: byte 100 is 3100 % 251 = 88 and becomes 89. The signature
    // is made over this copy while the peer serves the unchanged package, which gives the same
    // mismatch as a package altered after signing.
    tampered[100] ^= 1;
    struct Case {
        const char* name;
        std::string signature;
        const char* text;
    } cases[] = {
        {"tampered package", signer.sign_release(tampered, "2.2.0"), "signature verification failed"},
        {"other key", stranger.sign_release(package, "2.2.0"), "untrusted signature"},
        {"no signature", "", "invalid encoding in minisign data"},
    };
    for (const auto& c : cases) {
        publish("2.2.0", c.signature);
        Updater updater = make_updater();
        auto checked = run(updater.check({}));
        // The check succeeds in every case, because the signature is only a string of the manifest
        // until the package has been downloaded.
        ASSERT_TRUE(checked.ok() && checked->has_value()) << c.name;
        auto installed = run(updater.download_and_install(**checked, {}));
        ASSERT_FALSE(installed.ok()) << c.name;
        EXPECT_NE(installed.error().find(c.text), std::string::npos) << c.name << ": " << installed.error();
        EXPECT_EQ(executable_text(), "old program") << c.name;
        EXPECT_FALSE(fs::exists(executable.string() + ".update")) << c.name;
    }
}

// The manifest is unsigned: only the version in the signature's trusted comment is the vendor's
// word. The running version is 2.1.0.
TEST_F(UpdaterTest, PackageSignedAsNoNewerOrAnotherVersionIsRefusedAndNothingChanges) {
    // The common start of the comments; each case appends its version field, or none.
    const std::string fields = "timestamp:1767225600\tfile:orvi-daruza";
    // All these signatures are valid for the package and the configured key, so the refusal can
    // come only from the signed comment. Two version fields are refused even though the first one
    // equals the manifest's version.
    struct Case {
        const char* name;
        const char* manifest_version;
        std::string comment;
        const char* text;
    } cases[] = {
        {"downgrade", "9.9.9", fields + "\tversion:1.0.0",
         "the update was refused: the package is signed as version 1.0.0, older than the running version 2.1.0"},
        {"same version", "9.9.9", fields + "\tversion:2.1.0",
         "the update was refused: the package is signed as version 2.1.0, the version already running"},
        {"same version, other build", "9.9.9", fields + "\tversion:v2.1.0+build.9",
         "the update was refused: the package is signed as version v2.1.0+build.9, the version already running"},
        {"comment without a version", "2.2.0", fields,
         "the update was refused: its signature's trusted comment names no version"},
        {"version field without a version", "2.2.0", fields + "\tversion:2.2",
         "the update was refused: its signature's trusted comment names no valid version (`2.2`)"},
        {"two versions", "2.2.0", fields + "\tversion:2.2.0\tversion:1.0.0",
         "the update was refused: its signature's trusted comment names more than one version"},
        {"comment version differs from the manifest's", "9.9.9", fields + "\tversion:2.2.0",
         "the update was refused: the package is signed as version 2.2.0, but the release manifest offers 9.9.9"},
    };
    for (const auto& c : cases) {
        // Most cases claim 9.9.9 or 2.2.0 in the manifest to get past check(), which compares the
        // manifest's version alone.
        publish(c.manifest_version, signer.sign(package, true, c.comment));
        Updater updater = make_updater();
        auto checked = run(updater.check({}));
        ASSERT_TRUE(checked.ok() && checked->has_value()) << c.name;
        auto installed = run(updater.download_and_install(**checked, {}));
        // Not an ASSERT: when a case installs by mistake, the checks below still report what
        // happened to the executable, and error() is read only if there is one.
        EXPECT_FALSE(installed.ok()) << c.name << ": installed";
        if (!installed.ok()) {
            EXPECT_EQ(installed.error(), c.text) << c.name;
        }
        EXPECT_TRUE(executable_text() == "old program") << c.name << ": the executable changed";
        EXPECT_FALSE(fs::exists(executable.string() + ".update")) << c.name;
        // Puts the old program back, so a case that did replace it cannot make the following ones
        // fail too.
        ASSERT_TRUE(files::write_file(executable, "old program").ok());
    }
}

// What the release signing writes (minisign's tab-separated fields, with "hashed" from newer
// minisign versions, or spaces as the test fixtures write them) installs when its version is the
// manifest's and newer than the running one.
TEST_F(UpdaterTest, ReleaseSignatureOfTheOfferedNewerVersionInstalls) {
    // The comment's version and the manifest's are compared as versions and not as text:
    // v3.0.0-beta.1 in the manifest matches 3.0.0-beta.1 in the comment. The place of the field
    // and the separator do not matter.
    struct Case {
        const char* name;
        const char* manifest_version;
        std::string comment;
    } cases[] = {
        {"release form", "2.2.0", TestSigner::release_comment("2.2.0")},
        {"hashed field", "2.2.0", "timestamp:1767225600\tfile:orvi-daruza\thashed\tversion:2.2.0"},
        {"spaces", "2.1.1", "timestamp:1 file:pkg version:2.1.1"},
        {"version first, manifest with a v", "v3.0.0-beta.1", "version:3.0.0-beta.1\ttimestamp:1"},
    };
    for (const auto& c : cases) {
        // The case before has replaced the executable, so it is reset; otherwise the final
        // comparison would hold without a new install.
        ASSERT_TRUE(files::write_file(executable, "old program").ok());
        publish(c.manifest_version, signer.sign(package, true, c.comment));
        Updater updater = make_updater();
        auto checked = run(updater.check({}));
        ASSERT_TRUE(checked.ok() && checked->has_value()) << c.name;
        auto installed = run(updater.download_and_install(**checked, {}));
        ASSERT_TRUE(installed.ok()) << c.name << ": " << installed.error();
        EXPECT_EQ(*installed, InstallOutcome::Installed) << c.name;
        EXPECT_TRUE(executable_text() == package) << c.name << ": the executable was not replaced";
    }
}

// The finding: a manifest claiming 9.9.9 for a package signed as 1.0.0. The window's install
// command answers the refusal, reports no progress past the download and changes nothing.
TEST_F(UpdaterTest, HostileManifestVersionIsRefusedThroughTheInstallCommand) {
    // The signature itself is valid; only the version it names contradicts the manifest.
    publish("9.9.9", signer.sign_release(package, "1.0.0"));
    orvi::testing::FakeShell shell;
    platform::SimulatedPlatform platform(folder / "platform");
    commands::Dispatcher dispatcher(commands::command_table(), commands::CommandContext{shell, platform.get(), &rt});
    auto call = [&](const std::string& cmd, Json args) {
        orvi::testing::AsyncReply reply;
        // dispatch() tells whether the command exists. The result comes later through the reply,
        // on which wait() blocks.
        EXPECT_TRUE(dispatcher.dispatch(shell::Invocation{cmd, std::move(args), "chat-1", reply.make()})) << cmd;
        return reply.wait(30s);
    };
    Updater made = make_updater();
    // The commands find the service in the shell's state, so it must be there before the first
    // call. It takes its configuration from an Updater so that it uses the same peer, key and
    // executable.
    shell.state().manage(std::make_shared<UpdateService>(made.config(), client));
    auto [found_ok, found] = call("updater_check", Json::object());
    ASSERT_TRUE(found_ok) << found.dump();
    EXPECT_EQ(found["version"], "9.9.9");  // the unsigned manifest's claim, until the package is read
    auto [installed_ok, installed] = call("updater_download_and_install", Json{{"handle", found["handle"]}});
    EXPECT_FALSE(installed_ok);
    EXPECT_EQ(installed, "the update was refused: the package is signed as version 1.0.0, older than the running "
                         "version 2.1.0");
    EXPECT_TRUE(executable_text() == "old program") << "the executable changed";
    EXPECT_FALSE(fs::exists(executable.string() + ".update"));
}

TEST_F(UpdaterTest, ProgramOfThePackageManagerIsReportedNotReplaced) {
    publish("2.2.0", signer.sign_release(package, "2.2.0"));
    // A package's list names one path per line. The executable's path among them marks it as owned
    // by the system's package manager.
    ASSERT_TRUE(files::write_file(folder / "dpkg" / "orvi-typing.list", "/.\n/usr\n" + executable.string() + "\n").ok());
    Updater updater = make_updater();
    auto checked = run(updater.check({}));
    ASSERT_TRUE(checked.ok() && checked->has_value());  // the update is still reported
    std::vector<DownloadEvent> events;
    auto installed = run(updater.download_and_install(**checked, [&](const DownloadEvent& e) { events.push_back(e); }));
    ASSERT_TRUE(installed.ok()) << installed.error();
    // A managed program is a successful outcome of its own and not an error, so the caller can
    // point the user to the package manager.
    EXPECT_EQ(*installed, InstallOutcome::ManagedBySystem);
    EXPECT_EQ(executable_text(), "old program");
    // No event at all, not even Started: the ownership is settled before the download is reported.
    EXPECT_TRUE(events.empty());
}

TEST_F(UpdaterTest, CommandsHandOutHandlesPerWindowAndSendProgressEvents) {
    publish("2.2.0", signer.sign_release(package, "2.2.0"));
    orvi::testing::FakeShell shell;
    platform::SimulatedPlatform platform(folder / "platform");
    commands::Dispatcher dispatcher(commands::command_table(), commands::CommandContext{shell, platform.get(), &rt});
    auto call = [&](const std::string& cmd, Json args, const std::string& label) {
        orvi::testing::AsyncReply reply;
        EXPECT_TRUE(dispatcher.dispatch(shell::Invocation{cmd, std::move(args), label, reply.make()})) << cmd;
        return reply.wait(30s);
    };

    // Asked before the service is in the shell's state, which must give an answer the window can
    // show.
    auto [no_service_ok, no_service] = call("updater_check", Json::object(), "chat-1");
    EXPECT_FALSE(no_service_ok);
    EXPECT_EQ(no_service, "the updater is not initialised");

    Updater made = make_updater();
    shell.state().manage(std::make_shared<UpdateService>(made.config(), client));
    auto [ok, found] = call("updater_check", Json{{"headers", {{"Authorization", "Bearer tok"}}}}, "chat-1");
    ASSERT_TRUE(ok) << found.dump();
    EXPECT_EQ(found["version"], "2.2.0");
    EXPECT_EQ(found["currentVersion"], "2.1.0");
    EXPECT_EQ(found["body"], "Better");
    const std::uint64_t handle = found["handle"].get<std::uint64_t>();

    // Neither the pill nor the controller window may ask; another window cannot install what
    // this one found.
    for (const char* window : {"pill", "main"}) {
        auto [refused_ok, refused] = call("updater_check", Json::object(), window);
        EXPECT_FALSE(refused_ok) << window;
        // Closing is refused as well. The handle stays valid, as the install from chat-1 further
        // down shows.
        auto [close_ok, close] = call("updater_close", Json{{"handle", handle}}, window);
        EXPECT_FALSE(close_ok) << window;
        auto [install_ok, install] = call("updater_download_and_install", Json{{"handle", handle}}, window);
        EXPECT_FALSE(install_ok) << window;
    }
    // chat-2 is a window of the permitted kind, so this refusal rests on the handle belonging to
    // chat-1.
    auto [foreign_ok, foreign] = call("updater_download_and_install", Json{{"handle", handle}}, "chat-2");
    EXPECT_FALSE(foreign_ok);
    EXPECT_EQ(executable_text(), "old program");

    auto [installed_ok, installed] = call("updater_download_and_install", Json{{"handle", handle}}, "chat-1");
    ASSERT_TRUE(installed_ok) << installed.dump();
    EXPECT_EQ(executable_text(), package);
    std::uint64_t sum = 0;
    std::vector<std::string> kinds;
    for (const auto& sent : shell.events()) {
        if (sent.event != "updater-download-progress") continue;
        EXPECT_EQ(sent.target.label, "chat-1");
        EXPECT_EQ(sent.payload["handle"], handle);
        const std::string kind = sent.payload["event"].get<std::string>();
        // Keeps a kind only when it differs from the one before. Started, Progress, Progress,
        // Finished becomes three entries, so the order can be compared without knowing the number
        // of pieces.
        if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
        if (kind == "Started") {
            EXPECT_EQ(sent.payload["data"]["contentLength"], package.size());
        } else if (kind == "Progress") {
            sum += sent.payload["data"]["chunkLength"].get<std::uint64_t>();
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"Started", "Progress", "Finished"}));
    EXPECT_EQ(sum, package.size());

    // Installing does not use up the handle; the window still closes it, and only then is it gone.
    auto [closed_ok, closed] = call("updater_close", Json{{"handle", handle}}, "chat-1");
    EXPECT_TRUE(closed_ok);
    auto [gone_ok, gone] = call("updater_download_and_install", Json{{"handle", handle}}, "chat-1");
    EXPECT_FALSE(gone_ok);
    EXPECT_EQ(gone, "the update is no longer available; check for updates again");
}

TEST_F(UpdaterTest, CheckFailuresCarryTheTextsTheFrontEndClassifies) {
    // This signature is never read, since the test only checks and does not install.
    publish("2.2.0", "sig");
    peer.manifest_status = 404;
    Updater updater = make_updater();
    auto missing = run(updater.check({}));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("http status client error (404)"), std::string::npos) << missing.error();

    peer.manifest_status = 200;
    peer.manifest = "{\"version\": 2.2.0}";
    auto broken = run(updater.check({}));
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().find("at line 1 column"), std::string::npos) << broken.error();

    // A peer that never answers: the check's limit ends it.
    std::atomic<bool> release{false};
    // Reads the request and then holds the connection open without an answer until the flag is
    // set. The flag is declared before the server and so outlives its handler.
    LoopbackServer silent([&](ServerConnection& c) {
        c.read_request();
        EXPECT_TRUE(orvi::testing::eventually([&] { return release.load(); }));
    });
    // Copies the working configuration, so the silent endpoint is the only difference.
    UpdaterConfig config = updater.config();
    config.endpoints = {silent.url("/latest.json")};
    Updater slow(config, *client);
    auto timed_out = run(slow.check({}, 300ms));
    // Set before the assertions: a failed ASSERT leaves the test at once, and the handler would
    // then go on waiting for the flag.
    release = true;
    ASSERT_FALSE(timed_out.ok());
    EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
}

}  // namespace
}  // namespace orvi::updater
