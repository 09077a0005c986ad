// The engine's compute threads wait for each other by spinning, so on a shared machine a run
// on every processor crawls. This program keeps to two of the processors it may use (threads
// made later inherit the mask), as the engine's own test programs count for two. Which pair
// follows from the process id, so that test processes run side by side spread out.
#include <sched.h>
#include <unistd.h>

namespace {

const bool kPinned = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    const int count = CPU_COUNT(&allowed);
    const int pairs = count / 2 > 0 ? count / 2 : 1;
    const int skip = static_cast<int>(::getpid() % pairs) * 2;
    cpu_set_t two;
    CPU_ZERO(&two);
    int seen = 0, taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (seen++ < skip) continue;
        CPU_SET(cpu, &two);
        ++taken;
    }
    return taken > 0 && sched_setaffinity(0, sizeof two, &two) == 0;
}();

}  // namespace
