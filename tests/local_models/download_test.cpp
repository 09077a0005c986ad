// Package downloads against a model hub on loopback that speaks real byte ranges.
#include <future>

#include "base/managed_state.hpp"
#include "diagnostics/detail/diagnostics_log.hpp"
#include "fixture.hpp"
#include "platform/detail/platform.hpp"
#include "support/logged_records.hpp"
#include "support/small_disk.hpp"

namespace orvi::local_models::testing {
namespace {

using http::testing::Gate;
using http::testing::LoopbackServer;
using http::testing::ServerConnection;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The same model twice: the catalogue functions take the id, the commands take the text.
constexpr auto kModel = LocalModelId::Canary180mFlash;
constexpr const char* kModelText = "canary-180m-flash";

// A simple linear generator whose unsigned arithmetic wraps. The same seed gives the same bytes on
// every run, and another seed gives other content of the same size. The top byte is used because
// the low bits of such a generator repeat quickly.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    for (auto& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Serves `body` at any path; one response per connection.
class Hub {
public:
    // The settings below are read by the server's handler without the lock, so set them before the
    // request they are meant for. The lock covers only what the handler records.
    explicit Hub(std::string body) : body_(std::move(body)) {}

    std::string body_;
    // When false, a Range header is ignored and the whole body is sent with a 200.
    bool ranges = true;
    // Counts bytes of the body after any resume offset, not positions in the file.
    std::optional<std::size_t> cut_first_after;  // the first response ends its connection early
    std::optional<std::string> content_range;    // replaces the right Content-Range of a 206
    // Included in the Content-Length, so the response is complete but longer than the package.
    std::string extra;                           // sent after the body
    // Anything but 200 is answered with an empty body.
    int status = 200;
    // The body waits here after `hold_after` bytes; shared, so a handler still waking from it
    // after the test has ended reads a gate that is still there.
    std::shared_ptr<Gate> hold;
    std::size_t hold_after = 0;
    // Has no effect unless cut_first_after is set.
    bool cut_every = false;  // every response ends its connection after `cut_first_after` bytes
    // The file's address redirects this many times through /cdn/<n>/ before the file comes.
    int redirects = 0;
    // Used only when redirects is at least 1.
    std::optional<std::string> redirect_to;  // a Location of its own for the first hop

    // One entry for each request, redirected hops included, and an empty text where no Range was
    // sent. An empty list therefore means that the hub was not asked at all.
    std::vector<std::string> range_headers() {
        std::lock_guard lock(mutex_);
        return ranges_;
    }
    std::vector<std::string> targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

private:
    // Handles one connection: records the request, redirects it while hops remain, and otherwise
    // sends the body, whole or from the requested offset, with the configured cut or hold applied.
    void serve(ServerConnection& c) {
        auto request = c.read_request();
        if (!request) return;
        bool first;
        {
            std::lock_guard lock(mutex_);
            ranges_.push_back(request->header("range"));
            targets_.push_back(request->target);
        }
        const std::string& target = request->target;
        int hop = 0;
        // "/cdn/2/file" gives 2, as stoi stops at the slash. Any other address is hop 0. With two
        // redirects the path goes from the file's address to /cdn/1/file and then to /cdn/2/file,
        // where 2 is no longer below the limit.
        if (target.rfind("/cdn/", 0) == 0) hop = std::stoi(target.substr(5));
        if (hop < redirects) {
            const std::string location = hop == 0 && redirect_to ? *redirect_to : "/cdn/" + std::to_string(hop + 1) + "/file";
            c.send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // Counted after the redirects, so a redirect does not use up the response that is to
            // be cut.
            first = ++bodies_ == 1;
        }
        std::size_t offset = 0;
        const std::string range = request->header("range");
        // "bytes=5000-" gives 5000, as stoul stops at the dash.
        if (ranges && range.rfind("bytes=", 0) == 0) offset = std::stoul(range.substr(6));
        std::string head;
        std::string payload;
        if (status != 200) {
            head = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Length: 0\r\n";
        } else if (offset > 0) {
            payload = body_.substr(offset) + extra;
            // For the 3145851-byte body resumed at 5000 the range reads "bytes
            // 5000-3145850/3145851": the last position is included, hence the minus one.
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: " +
                   content_range.value_or("bytes " + std::to_string(offset) + "-" + std::to_string(body_.size() - 1) +
                                          "/" + std::to_string(body_.size())) +
                   "\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
        } else {
            payload = body_ + extra;
            head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
        }
        if (!c.send(head + "Connection: close\r\n\r\n")) return;
        // The header has already promised the full payload, so ending earlier looks to the client
        // like a lost connection, not like a short file.
        std::size_t limit = payload.size();
        if ((first || cut_every) && cut_first_after) limit = std::min(limit, *cut_first_after);
        std::size_t sent = 0;
        // The local copy keeps the gate alive for the whole wait. A hold point at or past the cut
        // has no effect.
        if (const std::shared_ptr<Gate> gate = hold; gate && hold_after < limit) {
            if (!c.send(std::string_view(payload).substr(0, hold_after))) return;
            // Bounded, so that a test which fails before opening the gate does not leave the
            // handler waiting for good.
            gate->wait(std::chrono::seconds(20));
            sent = hold_after;
        }
        c.send(std::string_view(payload).substr(sent, limit - sent));
    }

    std::mutex mutex_;
    std::vector<std::string> ranges_;
    std::vector<std::string> targets_;
    int bodies_ = 0;
    // Declared last: it starts when the members its handler uses exist, and it is destroyed before
    // they are.
    LoopbackServer server_{[this](ServerConnection& c) { serve(c); }};
};

using orvi::testing::logged_records;

class Download : public ManagerFixture {
protected:
    // Gives the catalogue row the size and digest of the hub's body, so downloads go through the
    // real checks, and points the manager at the hub.
    void SetUp() override {
        ManagerFixture::SetUp();
        override_catalog_file(kModel, "model.gguf", body_.size(), digest::sha256_hex(body_));
        manager(PersistedState{}, hub_.base());
    }
    Result<LocalModelsSnapshot> download(bool activate = false) {
        return runtime_.block_on(local_models_download(shared(), kModelText, activate));
    }
    // A download under way on the runtime; its answer comes through the future.
    std::future<Result<LocalModelsSnapshot>> start_download(bool activate) {
        std::promise<Result<LocalModelsSnapshot>> finished;
        auto outcome = finished.get_future();
        // The coroutine may outlive this function, so everything it needs comes in as a parameter
        // by value and is kept in its frame. The lambda captures nothing, because captures would
        // end with the lambda itself.
        auto run = [](std::shared_ptr<LocalModelManager> m, std::promise<Result<LocalModelsSnapshot>> p,
                      bool activate) -> runtime::Task<void> {
            p.set_value(co_await local_models_download(m, kModelText, activate));
        };
        runtime_.spawn(run(shared(), std::move(finished), activate));
        return outcome;
    }
    // The windows have heard a wait for `why`: still downloading, no speed (and, when asked, the
    // partial file there).
    bool heard_a_wait(DownloadWait why, bool with_partial = true) {
        for (const auto& e : events()) {
            const auto& p = package(e, kModel);
            if (p.downloading && (!with_partial || p.partial_bytes > 0) && p.bytes_per_second == 0 && p.waiting == why)
                return true;
        }
        return false;
    }
    // The last event of a running download says it waits for nothing.
    bool heard_the_wait_end() {
        // One copy for both iterators, since each call to events gives its own list.
        const std::vector<LocalModelsSnapshot> heard = events();
        for (auto e = heard.rbegin(); e != heard.rend(); ++e) {
            const auto& p = package(*e, kModel);
            // Walking backwards, the first event of a running download decides, and older waits do
            // not matter.
            if (p.downloading) return !p.waiting.has_value();
        }
        return false;
    }
    fs::path model_file() const { return package_file_path(root(), spec_of(kModel)); }
    fs::path part_file() const { return partial_download_path(root(), spec_of(kModel)); }
    // A missing file and an empty one both give 0.
    std::uint64_t part_size() const { return fs::exists(part_file()) ? fs::file_size(part_file()) : 0; }
    LocalModelsSnapshot now() { return *snapshot_local_models(*shared()); }
    // The model's entry as the windows get it.
    OrderedJson entry() {
        const OrderedJson snapshot = local_models_snapshot_value(now());
        for (const auto& p : snapshot["packages"]) {
            if (p["id"] == kModelText) return p;
        }
        return OrderedJson();
    }
    // The text "null" stands for no error kind, so that tests can compare plain strings.
    std::string error_kind() {
        const OrderedJson e = entry();
        return e["errorKind"].is_null() ? "null" : e["errorKind"].get<std::string>();
    }

    // Must come before the hub, which is initialised from it. The hub keeps its own copy, so a
    // test can change what is served while this stays the expected content.
    const std::string body_ = random_bytes(3 * 1024 * 1024 + 123, 11);
    Hub hub_{body_};
};

TEST_F(Download, ResumesAfterACutConnectionThenVerifiesInstallsAndSelects) {
    // Cut at half of 3 MiB. The default manager makes no second try of its own, so the first
    // download fails and leaves its bytes for the second.
    hub_.cut_first_after = 1536 * 1024;
    const fs::path model_folder = root() / kModelText;
    fs::create_directories(model_folder / "0000000000000000000000000000000000000000");
    ASSERT_TRUE(files::write_file(model_folder / "notes.txt", "kept").ok());

    auto cut = download(true);
    ASSERT_FALSE(cut.ok());
    EXPECT_THAT(cut.error(), StartsWith("Modelldownload wurde unterbrochen: "));
    // The file's real length, not the cut position, is what the next request must ask for.
    const std::uint64_t kept = part_size();
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 1536u * 1024);
    EXPECT_EQ(package(now(), kModel).error, cut.error());
    EXPECT_EQ(error_kind(), "network");
    EXPECT_FALSE(package(now(), kModel).installed);
    EXPECT_FALSE(now().enabled);

    auto resumed = download(true);
    ASSERT_TRUE(resumed.ok()) << resumed.error();
    // The open range asks for everything from the first missing byte.
    EXPECT_EQ(hub_.range_headers().back(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(read_bytes(model_file()), body_);
    EXPECT_FALSE(fs::exists(part_file()));
    EXPECT_TRUE(resumed->enabled);
    EXPECT_EQ(resumed->selected_model_id, kModelText);
    EXPECT_FALSE(package(*resumed, kModel).downloading);
    EXPECT_EQ(package(*resumed, kModel).error, std::nullopt);
    EXPECT_EQ(error_kind(), "null");
    EXPECT_EQ(entry()["bytesPerSecond"], 0) << "no speed once the download is over";
    EXPECT_EQ(state().verified_mtimes.count(kModelText), 1u);
    EXPECT_THAT(read_bytes(root() / kStateFileName), HasSubstr(R"("selectedModelId":"canary-180m-flash")"));
    // Older revisions go, other files in the model's folder stay.
    EXPECT_FALSE(fs::exists(model_folder / "0000000000000000000000000000000000000000"));
    EXPECT_TRUE(fs::exists(model_folder / "notes.txt"));
    // Progress reached the windows while the job ran, in revision order.
    // Progress reached the windows while the job ran, in revision order, with a speed.
    bool progress_seen = false;
    std::uint64_t last_revision = 0;
    for (const auto& e : events()) {
        // Strictly rising: no event may arrive twice or out of order.
        EXPECT_GT(e.revision, last_revision);
        last_revision = e.revision;
        const auto& p = package(e, kModel);
        // One event must show at least 1 MiB received together with a speed while the download is
        // still running.
        if (p.downloading && p.downloaded_bytes >= 1024 * 1024 && p.bytes_per_second > 0) progress_seen = true;
        if (!p.downloading) {
            EXPECT_EQ(p.bytes_per_second, 0u);
        }
    }
    EXPECT_TRUE(progress_seen);
}

TEST_F(Download, AFailureReachesTheLogWithTheConnectionsOwnWords) {
    (void)logged_records();  // installed before the download logs
    hub_.cut_first_after = 2000;
    auto cut = download();
    ASSERT_FALSE(cut.ok());
    // What follows the fixed prefix is the connection's own message, which must also appear in the
    // log.
    const std::string detail = cut.error().substr(std::string("Modelldownload wurde unterbrochen: ").size());
    ASSERT_FALSE(detail.empty());
    bool logged = false;
    for (const Json& r : logged_records()) {
        // Checked first, because value() throws on JSON that is not an object.
        if (!r.is_object() || r.value("module", "") != "local_models") continue;
        const std::string message = r.value("message", "");
        if (message.find("download failed (network)") == std::string::npos) continue;
        logged = message.find(detail) != std::string::npos && r["fields"].value("host", "") == "127.0.0.1";
    }
    EXPECT_TRUE(logged) << "no record names the failure: " << detail;
}

// The partial file holds seven wrong bytes, so the request asks for "bytes=7-". The answer is a
// 200 with the whole body, which must replace those bytes; appending it would give a file seven
// bytes too long.
TEST_F(Download, AServerWithoutRangesSendsTheWholeFileAgain) {
    hub_.ranges = false;
    fs::create_directories(part_file().parent_path());
    ASSERT_TRUE(files::write_file(part_file(), "garbage").ok());
    ASSERT_EQ(part_size(), 7u);
    auto done = download();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(hub_.range_headers().front(), "bytes=7-");
    EXPECT_EQ(read_bytes(model_file()), body_);
    EXPECT_FALSE(done->enabled);  // without activation the selection stays
}

// The request asks from 1000 but the answer claims to start at 5. Appending it would damage the
// file, so it is refused. The 1000 bytes already there are still good and stay for a later try.
TEST_F(Download, AResumeAtAnotherOffsetIsRefusedAndThePartialFileStays) {
    fs::create_directories(part_file().parent_path());
    ASSERT_TRUE(files::write_file(part_file(), body_.substr(0, 1000)).ok());
    hub_.content_range = "bytes 5-99/100";
    auto refused = download();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Server lieferte einen unpassenden Fortsetzungsbereich");
    EXPECT_EQ(error_kind(), "server");
    EXPECT_EQ(part_size(), 1000u);
}

// Whatever goes wrong, no model file appears, nothing gets selected, and selecting the model by
// hand is refused as well.
TEST_F(Download, NothingThatFailsTheCatalogueEverCountsAsAModel) {
    struct Case {
        const char* name;
        // Changes the hub after the loop has put it back to its normal settings.
        std::function<void(Hub&)> setup;
        std::string expected;
        bool partial_kept;
        std::string kind;
    };
    const std::string size = std::to_string(body_.size());
    // A short body keeps its 1000 bytes for a resume. Wrong content of the right size is deleted,
    // since there is nothing left to fetch that could repair it. With an error status or a refused
    // redirect nothing was written.
    const Case cases[] = {
        {"short body", [&](Hub& h) { h.body_ = body_.substr(0, 1000); },
         "Modelldownload ist unvollstaendig: 1000 von " + size + " Byte", true, "server"},
        {"long body", [](Hub& h) { h.extra = "trailing bytes"; }, "Modelldownload ist groesser als der Katalogeintrag", true,
         "server"},
        {"other content", [&](Hub& h) { h.body_ = random_bytes(body_.size(), 99); }, "SHA256 des Modellpakets stimmt nicht",
         false, "verification"},
        {"error status", [](Hub& h) { h.status = 404; }, "Modelldownload antwortete mit HTTP 404 Not Found", false, "server"},
        {"endless redirects", [](Hub& h) { h.redirects = 100; },
         "Modelldownload fehlgeschlagen: more than 10 redirects", false, "server"},
        {"a redirect to plain http elsewhere", [](Hub& h) {
             // Needed for redirect_to to be used at all: the hub redirects only while the hop is
             // below this number.
             h.redirects = 1;
             h.redirect_to = "http://example.invalid/f";
         },
         "Modelldownload fehlgeschlagen: redirect to plain http refused (example.invalid)", false, "server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a partial file; otherwise it would resume from what the case
        // before left behind.
        fs::remove_all(root() / kModelText);
        Hub& hub = hub_;
        hub.body_ = body_;
        hub.extra.clear();
        hub.status = 200;
        hub.redirects = 0;
        hub.redirect_to.reset();
        c.setup(hub);
        auto refused = download(true);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), c.expected);
        EXPECT_FALSE(fs::exists(model_file()));
        EXPECT_EQ(fs::exists(part_file()), c.partial_kept);
        EXPECT_FALSE(now().enabled);
        EXPECT_EQ(package(now(), kModel).error, c.expected);
        EXPECT_EQ(error_kind(), c.kind);
        EXPECT_EQ(local_models_select(*shared(), kModelText).error(),
                  "Das Modell muss zuerst vollständig heruntergeladen werden");
    }
}

// The partial file already has the full size, so only its digest is checked before it becomes the
// model. The hub must not see a single request.
TEST_F(Download, ACompleteVerifiedPartialFileIsInstalledWithoutTheNetwork) {
    fs::create_directories(part_file().parent_path());
    ASSERT_TRUE(files::write_file(part_file(), body_).ok());
    auto done = download();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(hub_.range_headers().empty());
    EXPECT_TRUE(package(*done, kModel).installed);
    // Installed already: with activation the download only selects.
    auto selected = download(true);
    ASSERT_TRUE(selected.ok());
    EXPECT_TRUE(selected->enabled);
    EXPECT_TRUE(hub_.range_headers().empty());
}

// Four bytes too many cannot be the beginning of the right file, so it is dropped and the request
// carries no Range.
TEST_F(Download, APartialFileLargerThanThePackageStartsOver) {
    fs::create_directories(part_file().parent_path());
    ASSERT_TRUE(files::write_file(part_file(), body_ + "more").ok());
    auto done = download();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(hub_.range_headers().front(), "");
    EXPECT_EQ(read_bytes(model_file()), body_);
}

// The hub sends 1200 KiB and then falls silent. That is enough for an event with 1 MiB received,
// and it leaves the client waiting for bytes that do not come when the cancel arrives.
TEST_F(Download, CancelEndsTheTransferAtOnceAndKeepsThePartialFile) {
    auto gate = std::make_shared<Gate>();
    hub_.hold = gate;
    hub_.hold_after = 1200 * 1024;
    auto outcome = start_download(true);
    ASSERT_TRUE(orvi::testing::eventually([&] {
        for (const auto& e : events()) {
            if (package(e, kModel).downloaded_bytes >= 1024 * 1024) return true;
        }
        return false;
    }));
    EXPECT_EQ(now().activating_model_id, kModelText);
    // While the first download runs, a second one for the same model is refused at once.
    EXPECT_EQ(runtime_.block_on(local_models_download(shared(), kModelText, false)).error(),
              "Dieses Modell wird bereits heruntergeladen");
    ASSERT_TRUE(local_models_cancel_download(*shared(), kModelText).ok());
    // The answer must be ready before the gate opens, so it is the cancel that ended the wait and
    // not the arrival of more data.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);  // the hub still holds
    gate->open();
    auto reply = outcome.get();
    // A cancel is not a failure: the reply is a normal snapshot without an error, and nothing is
    // selected.
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_FALSE(package(*reply, kModel).downloading);
    EXPECT_EQ(package(*reply, kModel).error, std::nullopt);
    EXPECT_FALSE(reply->enabled);
    EXPECT_GE(part_size(), 1024u * 1024);
    EXPECT_FALSE(fs::exists(model_file()));
}

TEST_F(Download, AFullDiskIsTheWritersErrorAndThePartialFileGoes) {
    fs::create_directories(part_file().parent_path());
    // Every write to /dev/full fails with "no space left", which gives a full disk without filling
    // one.
    fs::create_symlink("/dev/full", part_file());
    auto refused = download();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Modelldownload konnte nicht gespeichert werden: No space left on device (os error 28)");
    EXPECT_EQ(error_kind(), "diskFull");
    EXPECT_FALSE(fs::exists(model_file()));
    // symlink_status looks at the link itself, so this checks that the link is gone without
    // following it to the device.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part_file())));
}

// A package larger than the disk's free space is refused before its request: nothing is written,
// and the windows learn what it needs and what is free. With room the download goes ahead.
TEST_F(Download, APackageLargerThanTheFreeSpaceIsRefusedBeforeAnyByteIsWritten) {
    orvi::testing::SmallDisk disk(root() / kModelText, 1024 * 1024);
    // Not every machine lets a test mount a disk, so the test is skipped there rather than failed.
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::uint64_t free = disk.available();
    // The package alone is not enough: 32 MiB must stay free on top. Here that makes 3145851 +
    // 33554432 = 36700283 bytes, against a disk of 1 MiB.
    const std::uint64_t needed = body_.size() + 32ull * 1024 * 1024;
    auto refused = download(true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Nicht genug Speicherplatz fuer das Modellpaket: " + std::to_string(needed) +
                                   " Byte noetig, " + std::to_string(free) + " Byte frei");
    EXPECT_EQ(package(now(), kModel).error, refused.error());
    EXPECT_EQ(error_kind(), "diskFull");
    EXPECT_EQ(entry()["errorNeededBytes"], needed);
    EXPECT_EQ(entry()["errorFreeBytes"], free);
    EXPECT_TRUE(hub_.targets().empty()) << "nothing was asked of the hub";
    EXPECT_FALSE(fs::exists(part_file()));
    EXPECT_EQ(disk.available(), free) << "nothing of the download is on the disk";
    EXPECT_FALSE(now().enabled);
    // With room for the package the download starts from the first byte; the refusal is gone.
    disk.unmount();
    auto done = download(true);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(hub_.range_headers().back(), "");
    EXPECT_EQ(read_bytes(model_file()), body_);
    EXPECT_TRUE(entry()["errorNeededBytes"].is_null());
}

TEST_F(Download, TheFileIsFetchedWhereTheHubRedirectsItAlsoWhenResuming) {
    // One redirect ends at /cdn/1/file and two end at /cdn/2/file. The hub sends relative
    // addresses, so they are resolved against the host that sent them.
    for (int hops : {1, 2}) {
        SCOPED_TRACE(hops);
        fs::remove_all(root() / kModelText);
        hub_.redirects = hops;
        auto done = download();
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(read_bytes(model_file()), body_);
        EXPECT_EQ(hub_.targets().back(), "/cdn/" + std::to_string(hops) + "/file");
    }
    // A resume: the range goes along every hop and the content host's 206 is appended.
    fs::remove_all(root() / kModelText);
    fs::create_directories(part_file().parent_path());
    ASSERT_TRUE(files::write_file(part_file(), body_.substr(0, 5000)).ok());
    // The hub's record runs through the whole test, so the requests of the resume are counted from
    // here.
    const std::size_t before = hub_.range_headers().size();
    auto resumed = download();
    ASSERT_TRUE(resumed.ok()) << resumed.error();
    EXPECT_EQ(read_bytes(model_file()), body_);
    const auto ranges = hub_.range_headers();
    // Two redirects are still set, so the resume makes three requests: the file's address and two
    // hops.
    ASSERT_EQ(ranges.size(), before + 3);
    for (std::size_t i = before; i < ranges.size(); ++i) EXPECT_EQ(ranges[i], "bytes=5000-");
}

TEST_F(Download, AConnectionLostMidBodyIsTriedAgainFromWhereItStopped) {
    // The old manager goes first, before another is set up with other pauses over the same folder.
    manager_.reset();
    // Three pauses mean up to three further tries, four requests in all.
    manager(PersistedState{}, hub_.base(), {1ms, 1ms, 1ms});
    hub_.cut_first_after = 1536 * 1024;
    auto done = download(true);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(read_bytes(model_file()), body_);
    const auto ranges = hub_.range_headers();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "");
    EXPECT_THAT(ranges[1], StartsWith("bytes="));
    // A second try from 0 would also give the right file, so the offset has to be checked
    // separately.
    EXPECT_NE(ranges[1], "bytes=0-");
    EXPECT_TRUE(done->enabled);
    EXPECT_EQ(package(*done, kModel).error, std::nullopt);

    // A hub that always drops: the tries are bounded and the last failure is the model's error.
    fs::remove_all(root() / kModelText);
    // The hub's first response has long been sent, so cutting just that one would no longer have
    // an effect.
    hub_.cut_every = true;
    hub_.cut_first_after = 1000;
    const std::size_t before = hub_.range_headers().size();
    auto refused = download();
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), StartsWith("Modelldownload wurde unterbrochen: "));
    EXPECT_EQ(hub_.range_headers().size(), before + 4);
    EXPECT_EQ(error_kind(), "network");
    // The four requests start at 0, 1000, 2000 and 3000 and add 1000 bytes each.
    EXPECT_EQ(part_size(), 4000u) << "each try went on where the last stopped";

    // Nothing to reach at all: the same, without a byte.
    manager_.reset();
    fs::remove_all(root() / kModelText);
    std::uint16_t closed_port = 0;
    ::close(http::testing::loopback_listener(1, &closed_port));
    // The listener was opened just to get a port and closed again, so connections to it are
    // refused. The single pause gives one more try, and with it a wait to be heard.
    manager(PersistedState{}, "http://127.0.0.1:" + std::to_string(closed_port), {1ms});
    auto unreachable = download();
    ASSERT_FALSE(unreachable.ok());
    EXPECT_THAT(unreachable.error(), StartsWith("Modelldownload fehlgeschlagen: "));
    EXPECT_EQ(error_kind(), "network");
    // No byte ever arrived, so the event is accepted without a partial file.
    EXPECT_TRUE(heard_a_wait(DownloadWait::Connection, false)) << "the pause before the second try was not told";
    EXPECT_TRUE(entry()["waitingFor"].is_null()) << "an ended download waits for nothing";
}

TEST_F(Download, OfflineTheDownloadWaitsForTheNetworkAndResumesWhenItIsBack) {
    auto online = std::make_shared<std::atomic<bool>>(false);
    // Set before the new manager is made, which takes it over. The probe shares ownership of the
    // flag and can be asked from any thread.
    network_ = [online] { return online->load(); };
    manager_.reset();
    manager(PersistedState{}, hub_.base(), {});  // no tries of its own: only the offline wait resumes
    hub_.cut_first_after = 1536 * 1024;
    auto outcome = start_download(true);
    // Cut off while offline: it waits, and the windows read why.
    ASSERT_TRUE(orvi::testing::eventually([&] { return heard_a_wait(DownloadWait::Network); }));
    // Still running 200 ms after the wait was announced, with no further request made in the
    // meantime.
    EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "it gave up offline";
    EXPECT_EQ(hub_.range_headers().size(), 1u);
    EXPECT_EQ(entry()["waitingFor"], "network");
    online->store(true);
    // A generous limit: the test needs the download to go on, not to do so quickly.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto done = outcome.get();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(read_bytes(model_file()), body_);
    const auto ranges = hub_.range_headers();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_THAT(ranges[1], StartsWith("bytes="));
    EXPECT_NE(ranges[1], "bytes=0-") << "resumed from the partial file";
    EXPECT_TRUE(heard_the_wait_end()) << "the windows were not told that the body came again";

    // Offline for longer than the wait: the lost connection is the model's error.
    online->store(false);
    // Like the probe, the limit must be set before the manager is made.
    reconnect_limit_ = std::chrono::milliseconds(30);
    manager_.reset();
    fs::remove_all(root() / kModelText);
    manager(PersistedState{}, hub_.base(), {});
    // Every response is cut, as the first one was used up above.
    hub_.cut_every = true;
    hub_.cut_first_after = 1000;
    auto refused = download();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(error_kind(), "network");
}

// The pause before the next try is five minutes, but the answer must come within 20 seconds, so
// only the cancel can have ended it.
TEST_F(Download, CancelEndsTheWaitBeforeTheNextTry) {
    manager_.reset();
    manager(PersistedState{}, hub_.base(), {std::chrono::minutes(5)});
    hub_.cut_every = true;
    hub_.cut_first_after = 100 * 1024;
    auto outcome = start_download(false);
    ASSERT_TRUE(orvi::testing::eventually([&] { return heard_a_wait(DownloadWait::Connection); }));
    EXPECT_EQ(entry()["waitingFor"], "connection");
    ASSERT_TRUE(local_models_cancel_download(*shared(), kModelText).ok());
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto reply = outcome.get();
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_FALSE(package(*reply, kModel).downloading);
    EXPECT_EQ(package(*reply, kModel).error, std::nullopt);
    // The cancelled pause must not be followed by another request.
    EXPECT_EQ(hub_.range_headers().size(), 1u);
    // What arrived before the cut stays on disk for a later download.
    EXPECT_EQ(part_size(), 100u * 1024);
}

}  // namespace
}  // namespace orvi::local_models::testing
