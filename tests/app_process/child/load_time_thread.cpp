// Preloaded into the program by its process tests: a library that starts a thread while it
// loads, as the web engine's library does. The thread has whatever signal mask the process had
// at that moment. With ORVI_TEST_LOAD_MARKER set, the loading also waits: it creates that file and
// goes on once "<marker>.go" exists (at most 30 s), so that a test can send a signal while the
// libraries load.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

void* idle(void*) {
    for (;;) pause();
    return nullptr;
}

__attribute__((constructor)) void start_at_load() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, idle, nullptr) == 0) pthread_detach(thread);
    const char* marker = std::getenv("ORVI_TEST_LOAD_MARKER");
    if (marker == nullptr || *marker == '\0') return;
    char go[4096];
    std::snprintf(go, sizeof go, "%s.go", marker);
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    for (int i = 0; i < 3000 && ::access(go, F_OK) != 0; ++i) {
        timespec pause_for{0, 10'000'000};
        nanosleep(&pause_for, nullptr);
    }
}

}  // namespace
