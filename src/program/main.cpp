// Process entry.
#include "program/run.hpp"

int main(int argc, char** argv) { return orvi::program::program_main(argc, argv); }
