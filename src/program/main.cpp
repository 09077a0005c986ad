// Process entry: the program with its desktop backend (GTK and WebKit are linked here only).
#include "program/run.hpp"
#include "shell/desktop/desktop_shell.hpp"

int main(int argc, char** argv) { return orvi::program::program_main(argc, argv, orvi::shell::make_desktop_backend); }
