#pragma once
// The program's one log: plain lines without levels. On the console each line starts with the time of
// day; once the log file is open, lines go only to the file with date and time.
#include <string>
#include <string_view>

// The formats are printf's as the GNU C library reads them ("%zu", "%lld"), on Windows too, where the
// build takes MinGW-w64's own printf family (__USE_MINGW_ANSI_STDIO) rather than the system's.
#ifdef _WIN32
#define VT_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define VT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

namespace vt {

void logLine(std::string_view message);
// printf-style formatting into a log line.
void logf(const char* fmt, ...) VT_PRINTF(1, 2);

// Prepares and opens the log file `name` in `dir` (rotating at 5 MiB to "<name>.old"). On success all
// later lines go to the file; on any failure logging stays on the console. Returns whether it opened.
bool openLogFile(const std::string& dir, const std::string& name);

// Flushes the log (before the process exits).
void flushLog();

// printf-style formatting into a string.
std::string strf(const char* fmt, ...) VT_PRINTF(1, 2);

}  // namespace vt
