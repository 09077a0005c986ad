/*
 * Formats a message into a fixed 1024-byte buffer, cutting longer ones, and prints it to stderr.
 */
#include "blocks/blocks_log.hpp"

#include <cstdarg>
#include <cstdio>

void blocks_log(int level, const char* format, ...) {
  (void)level;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "%s\n", text);
}
