// Where a test program finds its helpers: its source folder (oracle scripts), child programs
// and fixtures. The build defines, for each test program, the constants it uses
// (orvi_test_paths in tests/CMakeLists.txt); a program that uses one its build does not
// define fails to link.
#pragma once

namespace orvi::testing::paths {

extern const char* const source_dir;           // tests/<folder> of an engine test program
extern const char* const gguf_writer;          // the gguf-writer command
extern const char* const settings_save_child;  // the settings saver the kill test stops
extern const char* const program;              // the program's own executable
extern const char* const load_time_thread;     // a library that starts a thread as it loads
extern const char* const db_fixtures;          // older database layouts as SQL scripts
extern const char* const db_child;             // the database writer the kill tests stop
extern const char* const fd_list_child;        // lists the descriptors it was started with

}  // namespace orvi::testing::paths
