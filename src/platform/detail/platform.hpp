// The platform facilities the core uses, bundled so that a test can hand in simulated ones.
#pragma once

#include <filesystem>
#include <memory>

#include "base/time.hpp"
#include "platform/detail/environment.hpp"
#include "platform/detail/known_folders.hpp"
#include "platform/detail/process.hpp"
#include "platform/detail/random.hpp"

namespace orvi::platform {

struct Platform {
    KnownFolders& folders;
    RandomSource& random;
    Environment& env;
    ProcessIdentity& process;
    const WallClock& wall_clock;
    const MonotonicClock& monotonic_clock;
};

// The real facilities of this machine; lives as long as the process.
Platform& system_platform();

// Deterministic facilities below one folder, for tests.
class SimulatedPlatform {
public:
    explicit SimulatedPlatform(std::filesystem::path root, std::uint64_t seed = 7);
    Platform& get() { return platform_; }
    SimulatedKnownFolders& folders() { return folders_; }
    SimulatedEnvironment& env() { return env_; }
    SeededRandom& random() { return random_; }
    ManualClock& clock() { return clock_; }

private:
    SimulatedKnownFolders folders_;
    SeededRandom random_;
    SimulatedEnvironment env_;
    SimulatedProcess process_;
    ManualClock clock_;
    Platform platform_;
};

}  // namespace orvi::platform
