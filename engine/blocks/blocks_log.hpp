// Messages of the shared blocks. Graph builders report a rejected input by logging and
// returning no tensor; the caller turns that into a status.
#pragma once

// Level 1 information, 2 warning, 3 error, 4 debug.
void blocks_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
