#include "platform/detail/platform.hpp"

namespace orvi::platform {

Platform& system_platform() {
    // Never destroyed: threads that outlive main (the log writer) may still use it at exit.
    static auto* env = new ProcessEnvironment();
    static auto* folders = new XdgKnownFolders(*env);
    static auto* process = new CurrentProcess();
    static auto* platform =
        new Platform{*folders, system_random(), *env, *process, system_wall_clock(), system_monotonic_clock()};
    return *platform;
}

SimulatedPlatform::SimulatedPlatform(std::filesystem::path root, std::uint64_t seed)
    : folders_(root),
      random_(seed),
      process_(4242, root / "bin" / "orvi-daruza"),
      platform_{folders_, random_, env_, process_, clock_, clock_.monotonic()} {}

}  // namespace orvi::platform
