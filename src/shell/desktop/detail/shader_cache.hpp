// Mesa's shader cache kept from a full disk. Mesa (what draws the web views' pages on the GPU,
// and on the CPU where there is none) maps its cache's index file after only setting its
// length: the file's blocks are taken when a page of it is first written, and on a full disk
// that write kills the process with SIGBUS, at every load again, which leaves every window
// blank. The index is given its blocks before anything draws; where the disk has no room for
// them the cache is switched off for this process and its web processes, which then compile
// their shaders anew (and read and write no cache file) until the next start.
#pragma once

namespace orvi::shell::desktop {

// Before anything draws or starts a web process: both read the cache's switches once.
void keep_shader_cache_from_full_disk();
// Logs why the cache was switched off, once the diagnostics log is open (at the shell's start);
// nothing when it is on or was logged already.
void log_shader_cache_note();

}  // namespace orvi::shell::desktop
