// How long the application window's call takes while the pill floods the headless channel with
// its costliest frames within the limits (40 objects of 10,000 members each) over 1, 4 and 16
// sockets; the row with no flooding socket is the reference of the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/detail/random.hpp"
#include "shell/headless/detail/headless_shell.hpp"

namespace {

using namespace orvi;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string token_of(const shell::WindowInfo & info) {
    const std::string marker = "#orvi-token=";
    const auto at = info.address.find(marker);
    return at == std::string::npos ? std::string() : info.address.substr(at + marker.size());
}

// A page's channel over blocking calls.
class Page {
public:
    Page(std::uint16_t port, const std::string & token) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        ws_.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type & req) { req.set(beast::http::field::origin, origin); }));
        ws_.read_message_max(16 * 1024 * 1024);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ipc?token=" + token);
        read();  // hello
    }
    void send(const std::string & text) {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }
    std::string read() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    void close() {
        beast::error_code ec;
        ws_.next_layer().close(ec);
    }

private:
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_{ioc_};
};

std::string costly_frame() {
    std::string object = "{";
    for (int i = 0; i < 10'000; ++i) object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    object += "}";
    std::string list = "[" + object;
    for (int i = 1; i < 40; ++i) list += "," + object;
    return R"({"type":"invoke","id":1,"cmd":"who","args":{"a":)" + list + "]}}";
}

void BM_OtherWindowCallUnderFlood(benchmark::State & state) {
    const auto flooding = static_cast<int>(state.range(0));
    const auto root = std::filesystem::temp_directory_path() / ("orvi-bench-flood-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    std::ofstream(root / "index.html") << "<!doctype html>";
    std::ofstream(root / "pill.html") << "<!doctype html>";
    platform::SystemRandom random;
    shell::HeadlessShell shell(shell::HeadlessShellConfig{root, random});
    for (const char * label : {"main", "pill"}) {
        shell::WindowSpec spec;
        spec.label = label;
        spec.url = std::string(label) == "pill" ? "pill.html" : "index.html";
        if (!shell.create_window(spec).ok()) return state.SkipWithError("no window");
    }
    if (!shell.start().ok()) return state.SkipWithError("no server");
    shell.set_invoke_handler([](shell::Invocation inv) {
        inv.reply.resolve(inv.window_label);
        return true;
    });
    std::thread loop([&] { shell.run(); });

    const std::string frame = costly_frame();
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Page>> pills;
    std::vector<std::thread> floods;
    for (int i = 0; i < flooding; ++i)
        pills.push_back(std::make_unique<Page>(shell.port(), token_of(*shell.window("pill"))));
    for (auto & pill : pills) {
        floods.emplace_back([&, p = pill.get()] {
            try {
                while (!stop.load()) {
                    p->send(frame);
                    p->read();
                }
            } catch (const std::exception &) {}
        });
    }
    // The flood is under way before the first measured call.
    std::this_thread::sleep_for(std::chrono::milliseconds(flooding ? 1500 : 0));
    Page main(shell.port(), token_of(*shell.window("main")));
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        main.send(R"({"type":"invoke","id":7,"cmd":"who"})");
        benchmark::DoNotOptimize(main.read());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Each flood thread ends after the answer it waits for.
    stop = true;
    for (auto & t : floods) t.join();
    for (auto & pill : pills) pill->close();
    main.close();
    shell.exit(0);
    loop.join();
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_OtherWindowCallUnderFlood)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace
