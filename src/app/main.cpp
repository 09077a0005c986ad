// Process entry.
#include "app/run.hpp"

int main(int argc, char** argv) { return orvi::app::program_main(argc, argv); }
