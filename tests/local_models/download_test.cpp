// Package downloads against a model hub on loopback that speaks real byte ranges.
#include "fixture.hpp"
#include "support/small_disk.hpp"

namespace orvi::local_models::testing {
namespace {

using http::testing::Gate;
using http::testing::LoopbackServer;
using http::testing::ServerConnection;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kModel = LocalModelId::Canary180mFlash;
constexpr const char* kModelText = "canary-180m-flash";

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
    explicit Hub(std::string body) : body_(std::move(body)) {}

    std::string body_;
    bool ranges = true;
    std::optional<std::size_t> cut_first_after;  // the first response ends its connection early
    std::optional<std::string> content_range;    // replaces the right Content-Range of a 206
    std::string extra;                           // sent after the body
    int status = 200;
    Gate* hold = nullptr;  // the body waits here after `hold_after` bytes
    std::size_t hold_after = 0;

    std::vector<std::string> range_headers() {
        std::lock_guard lock(mutex_);
        return ranges_;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

private:
    void serve(ServerConnection& c) {
        auto request = c.read_request();
        if (!request) return;
        bool first;
        {
            std::lock_guard lock(mutex_);
            ranges_.push_back(request->header("range"));
            first = ranges_.size() == 1;
        }
        std::size_t offset = 0;
        const std::string range = request->header("range");
        if (ranges && range.rfind("bytes=", 0) == 0) offset = std::stoul(range.substr(6));
        std::string head;
        std::string payload;
        if (status != 200) {
            head = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Length: 0\r\n";
        } else if (offset > 0) {
            payload = body_.substr(offset) + extra;
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: " +
                   content_range.value_or("bytes " + std::to_string(offset) + "-" + std::to_string(body_.size() - 1) +
                                          "/" + std::to_string(body_.size())) +
                   "\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
        } else {
            payload = body_ + extra;
            head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
        }
        if (!c.send(head + "Connection: close\r\n\r\n")) return;
        std::size_t limit = payload.size();
        if (first && cut_first_after) limit = std::min(limit, *cut_first_after);
        std::size_t sent = 0;
        if (hold && hold_after < limit) {
            if (!c.send(std::string_view(payload).substr(0, hold_after))) return;
            hold->wait(std::chrono::seconds(20));
            sent = hold_after;
        }
        c.send(std::string_view(payload).substr(sent, limit - sent));
    }

    std::mutex mutex_;
    std::vector<std::string> ranges_;
    LoopbackServer server_{[this](ServerConnection& c) { serve(c); }};
};

class Download : public ManagerFixture {
protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        override_catalog_file(kModel, "model.gguf", body_.size(), digest::sha256_hex(body_));
        manager(PersistedState{}, hub_.base());
    }
    Result<LocalModelsSnapshot> download(bool activate = false) {
        return runtime_.block_on(local_models_download(shared(), kModelText, activate));
    }
    fs::path model_file() const { return package_file_path(root(), spec_of(kModel)); }
    fs::path part_file() const { return partial_download_path(root(), spec_of(kModel)); }
    std::uint64_t part_size() const { return fs::exists(part_file()) ? fs::file_size(part_file()) : 0; }
    LocalModelsSnapshot now() { return *snapshot_local_models(*shared()); }

    const std::string body_ = random_bytes(3 * 1024 * 1024 + 123, 11);
    Hub hub_{body_};
};

TEST_F(Download, ResumesAfterACutConnectionThenVerifiesInstallsAndSelects) {
    hub_.cut_first_after = 1536 * 1024;
    const fs::path model_folder = root() / kModelText;
    fs::create_directories(model_folder / "0000000000000000000000000000000000000000");
    ASSERT_TRUE(files::write_file(model_folder / "notes.txt", "kept").ok());

    auto cut = download(true);
    ASSERT_FALSE(cut.ok());
    EXPECT_THAT(cut.error(), StartsWith("Modelldownload wurde unterbrochen: "));
    const std::uint64_t kept = part_size();
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 1536u * 1024);
    EXPECT_EQ(package(now(), kModel).error, cut.error());
    EXPECT_FALSE(package(now(), kModel).installed);
    EXPECT_FALSE(now().enabled);

    auto resumed = download(true);
    ASSERT_TRUE(resumed.ok()) << resumed.error();
    EXPECT_EQ(hub_.range_headers().back(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(read_bytes(model_file()), body_);
    EXPECT_FALSE(fs::exists(part_file()));
    EXPECT_TRUE(resumed->enabled);
    EXPECT_EQ(resumed->selected_model_id, kModelText);
    EXPECT_FALSE(package(*resumed, kModel).downloading);
    EXPECT_EQ(package(*resumed, kModel).error, std::nullopt);
    EXPECT_EQ(state().verified_mtimes.count(kModelText), 1u);
    EXPECT_THAT(read_bytes(root() / kStateFileName), HasSubstr(R"("selectedModelId":"canary-180m-flash")"));
    // Older revisions go, other files in the model's folder stay.
    EXPECT_FALSE(fs::exists(model_folder / "0000000000000000000000000000000000000000"));
    EXPECT_TRUE(fs::exists(model_folder / "notes.txt"));
    // Progress reached the windows while the job ran, in revision order.
    bool progress_seen = false;
    std::uint64_t last_revision = 0;
    for (const auto& e : events()) {
        EXPECT_GT(e.revision, last_revision);
        last_revision = e.revision;
        if (package(e, kModel).downloading && package(e, kModel).downloaded_bytes >= 1024 * 1024) progress_seen = true;
    }
    EXPECT_TRUE(progress_seen);
}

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

TEST_F(Download, AResumeAtAnotherOffsetIsRefusedAndThePartialFileStays) {
    fs::create_directories(part_file().parent_path());
    ASSERT_TRUE(files::write_file(part_file(), body_.substr(0, 1000)).ok());
    hub_.content_range = "bytes 5-99/100";
    auto refused = download();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Server lieferte einen unpassenden Fortsetzungsbereich");
    EXPECT_EQ(part_size(), 1000u);
}

TEST_F(Download, NothingThatFailsTheCatalogueEverCountsAsAModel) {
    struct Case {
        const char* name;
        std::function<void(Hub&)> setup;
        std::string expected;
        bool partial_kept;
    };
    const std::string size = std::to_string(body_.size());
    const Case cases[] = {
        {"short body", [&](Hub& h) { h.body_ = body_.substr(0, 1000); },
         "Modelldownload ist unvollstaendig: 1000 von " + size + " Byte", true},
        {"long body", [](Hub& h) { h.extra = "trailing bytes"; }, "Modelldownload ist groesser als der Katalogeintrag", true},
        {"other content", [&](Hub& h) { h.body_ = random_bytes(body_.size(), 99); }, "SHA256 des Modellpakets stimmt nicht",
         false},
        {"error status", [](Hub& h) { h.status = 404; }, "Modelldownload antwortete mit HTTP 404 Not Found", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root() / kModelText);
        Hub& hub = hub_;
        hub.body_ = body_;
        hub.extra.clear();
        hub.status = 200;
        c.setup(hub);
        auto refused = download(true);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), c.expected);
        EXPECT_FALSE(fs::exists(model_file()));
        EXPECT_EQ(fs::exists(part_file()), c.partial_kept);
        EXPECT_FALSE(now().enabled);
        EXPECT_EQ(package(now(), kModel).error, c.expected);
        EXPECT_EQ(local_models_select(*shared(), kModelText).error(),
                  "Das Modell muss zuerst vollständig heruntergeladen werden");
    }
}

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

TEST_F(Download, APartialFileLargerThanThePackageStartsOver) {
    fs::create_directories(part_file().parent_path());
    ASSERT_TRUE(files::write_file(part_file(), body_ + "more").ok());
    auto done = download();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(hub_.range_headers().front(), "");
    EXPECT_EQ(read_bytes(model_file()), body_);
}

TEST_F(Download, CancelEndsTheTransferAtOnceAndKeepsThePartialFile) {
    Gate gate;
    hub_.hold = &gate;
    hub_.hold_after = 1200 * 1024;
    std::promise<Result<LocalModelsSnapshot>> finished;
    auto outcome = finished.get_future();
    auto run = [](std::shared_ptr<LocalModelManager> m, std::promise<Result<LocalModelsSnapshot>> p) -> runtime::Task<void> {
        p.set_value(co_await local_models_download(m, kModelText, true));
    };
    runtime_.spawn(run(shared(), std::move(finished)));
    ASSERT_TRUE(orvi::testing::eventually([&] {
        for (const auto& e : events()) {
            if (package(e, kModel).downloaded_bytes >= 1024 * 1024) return true;
        }
        return false;
    }));
    EXPECT_EQ(now().activating_model_id, kModelText);
    EXPECT_EQ(runtime_.block_on(local_models_download(shared(), kModelText, false)).error(),
              "Dieses Modell wird bereits heruntergeladen");
    ASSERT_TRUE(local_models_cancel_download(*shared(), kModelText).ok());
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);  // the hub still holds
    gate.open();
    auto reply = outcome.get();
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_FALSE(package(*reply, kModel).downloading);
    EXPECT_EQ(package(*reply, kModel).error, std::nullopt);
    EXPECT_FALSE(reply->enabled);
    EXPECT_GE(part_size(), 1024u * 1024);
    EXPECT_FALSE(fs::exists(model_file()));
}

TEST_F(Download, AFullDiskIsTheWritersErrorAndThePartialFileGoes) {
    fs::create_directories(part_file().parent_path());
    fs::create_symlink("/dev/full", part_file());
    auto refused = download();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Modelldownload konnte nicht gespeichert werden: No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(model_file()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(part_file())));
}

TEST_F(Download, ADiskThatFillsUpGetsItsSpaceBackAndTheNextDownloadStartsOver) {
    orvi::testing::SmallDisk disk(root() / kModelText, 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::uint64_t empty = disk.available();
    auto refused = download(true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Modelldownload konnte nicht gespeichert werden: No space left on device (os error 28)");
    EXPECT_EQ(package(now(), kModel).error, refused.error());
    EXPECT_FALSE(fs::exists(part_file()));
    EXPECT_EQ(disk.available(), empty) << "nothing of the download is left on the disk";
    EXPECT_FALSE(now().enabled);
    // With room for the package the download starts from the first byte.
    disk.unmount();
    auto done = download(true);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(hub_.range_headers().back(), "");
    EXPECT_EQ(read_bytes(model_file()), body_);
}

}  // namespace
}  // namespace orvi::local_models::testing
