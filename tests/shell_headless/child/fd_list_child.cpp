// Stands in for a program the application starts (xdg-open, xdg-mime, pactl): writes the
// descriptors it was started with, one a line, to the file named by ORVI_FD_REPORT, and answers
// a mute query as pactl does.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    std::string list;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            if (std::atoi(entry->d_name) == own) continue;
            list += entry->d_name;
            list += '\n';
        }
        ::closedir(dir);
    }
    if (const char* report = std::getenv("ORVI_FD_REPORT")) {
        const std::string partial = std::string(report) + ".part";
        if (FILE* out = std::fopen(partial.c_str(), "w")) {
            std::fputs(list.c_str(), out);
            std::fclose(out);
            std::rename(partial.c_str(), report);
        }
    }
    if (argc > 1 && std::string(argv[1]) == "get-sink-mute") std::puts("Mute: no");
    return 0;
}
