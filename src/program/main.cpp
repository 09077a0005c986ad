// Process entry: the program with its desktop backend (GTK and WebKit are linked here only).
#include "app/app.hpp"
#include "program/detail/run.hpp"
#include "shell/desktop/desktop_shell.hpp"

namespace {

// Runs before the initialisers of every library: some of them start threads as they load, and a
// thread that met the default action of SIGTERM first would end the process on the spot.
void catch_exit_signals_first(int, char**, char**) { orvi::app::catch_exit_signals(); }

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const kCatchExitSignalsFirst)(int, char**, char**) =
    catch_exit_signals_first;

int main(int argc, char** argv) { return orvi::program::program_main(argc, argv, orvi::shell::make_desktop_backend); }
