// The set-up sequence: brings every service up once, in a fixed order, on the main thread
// before the event loop runs. Essential steps fail set-up (and so stop the program); the
// others only log and go on.
#pragma once

#include <cstdint>
#include <optional>

#include "base/json.hpp"
#include "base/result.hpp"
#include "recording_session/recording_session.hpp"

namespace orvi::app {
class Application;
}

namespace orvi::program {

using app::Application;

struct SetupOutcome {
    // Set-up stopped early because the first start carried "--quit"; the caller exits with 0.
    bool quit_requested = false;
    std::uint64_t setup_ms = 0;
    std::optional<std::uint64_t> database_open_ms;
};

Result<SetupOutcome> setup_app(Application& app);

// What the recording session reaches of the program (the delivery, the text actions, the
// application windows' gate, the audio import), each found when it is used.
recording_session::SessionReach session_reach(const Application& app);

// The local models' share of the exit path: the resource watchers end and the loaded model is
// released unless a job still holds it.
void stop_local_models(Application& app);

}  // namespace orvi::program
