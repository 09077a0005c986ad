// What a program the application starts inherits: its standard streams only, never the
// loopback server's port, a window's channel or any other descriptor of the application.
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/detail/audio_sessions.hpp"
#include "platform/detail/opener.hpp"
#include "shell/detail/deep_links.hpp"
#include "support/eventually.hpp"
#include "support/test_paths.hpp"

namespace orvi::shell::test {
namespace {

// The local port of a socket descriptor; 0 for any other descriptor.
std::uint16_t local_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET) return 0;
    return ntohs(address.sin_port);
}

// The descriptors of this process open on the given local port.
std::vector<int> descriptors_on_port(std::uint16_t port) {
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (local_port(fd) == port) out.push_back(fd);
    }
    return out;
}

class Spawned : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        fs::create_directories(bin());
        for (const char* name : {"xdg-open", "xdg-mime", "pactl"})
            fs::create_symlink(testing::paths::fd_list_child, bin() / name);
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        ::setenv("PATH", (bin().string() + ":" + saved_path_).c_str(), 1);
        // One descriptor opened without close-on-exec, as a library might.
        ASSERT_EQ(::pipe(bare_), 0);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("ORVI_FD_REPORT");
        ::close(bare_[0]);
        ::close(bare_[1]);
        ShellFixture::TearDown();
    }
    fs::path bin() const { return tree.root / "bin"; }

    // What the child started by `start` inherited.
    std::string inherited(const std::string& name, const std::function<void()>& start) {
        const fs::path report = tree.root / (name + ".fds");
        ::setenv("ORVI_FD_REPORT", report.c_str(), 1);
        start();
        EXPECT_TRUE(testing::eventually([&] { return fs::exists(report); })) << name << " did not run";
        std::ifstream in(report);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string saved_path_;
    int bare_[2] = {-1, -1};
};

TEST_F(Spawned, ChildrenGetOnlyTheirStandardStreams) {
    create("main");
    auto page = open("main");
    const auto server_fds = descriptors_on_port(shell->port());
    // The listening socket and the page's connection.
    ASSERT_GE(server_fds.size(), 2u);
    for (int fd : server_fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "server descriptor " << fd;

    struct Case {
        const char* name;
        std::function<void()> start;
    };
    const Case cases[] = {
        {"xdg-open",
         [] { EXPECT_TRUE(platform::XdgOpener(testing::paths::fd_list_child).open("https://example.org/").ok()); }},
        {"xdg-mime", [] { EXPECT_TRUE(run_xdg_mime_default("orvi-daruza.desktop", "orvi").ok()); }},
        {"pactl",
         [] {
             auto volume = platform::open_desktop_audio_sessions()->default_render_volume();
             ASSERT_TRUE(volume.ok());
             auto muted = volume.value()->muted();
             ASSERT_TRUE(muted.ok()) << muted.error();
             EXPECT_FALSE(muted.value());
         }},
    };
    for (const Case& c : cases) EXPECT_EQ(inherited(c.name, c.start), "0\n1\n2\n") << c.name;
}

}  // namespace
}  // namespace orvi::shell::test
