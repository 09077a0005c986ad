// A loopback peer whose replies a test's script writes: each request is recorded with its index
// from 0, one request a connection, so a streamed reply ends where the script stops writing.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.hpp"

namespace orvi::http::testing {

class ScriptedPeer {
public:
    using Script = std::function<void(ServerConnection&, const ServerRequest&, int index)>;

    explicit ScriptedPeer(Script script)
        : script_(std::move(script)), server_([this](ServerConnection& connection) { serve(connection); }) {}

    std::string address(std::string_view path) const { return server_.url(path); }

    std::vector<ServerRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve(ServerConnection& connection) {
        if (auto request = connection.read_request()) {
            int index;
            {
                std::lock_guard lock(mutex_);
                index = static_cast<int>(requests_.size());
                requests_.push_back(*request);
            }
            script_(connection, *request, index);
        }
    }

    Script script_;
    std::mutex mutex_;
    std::vector<ServerRequest> requests_;
    LoopbackServer server_;
};

}  // namespace orvi::http::testing
