// The process's one logger, "agent".
//
// Before config_logging() runs, records of level WARNING and above go to
// standard error as the bare message text, one line each; lower levels are
// dropped. Afterwards every record goes to the file sink (INFO and up, or
// DEBUG and up with the debug flag) and, with the debug flag, also to
// standard output, in the line format
//   2026-12-15 17:06:11,123] [INFO] [processID:42] [MainThread] [agent:run:12] text
//
// Thread-safe: every record is written to each sink as one whole line under
// a lock, so records of several threads never interleave.
#pragma once

#include <string>

namespace agent {

enum class Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

// Adds the sinks. Returns false (and writes a line to standard error) when
// the log file cannot be opened, a symbolic link at its path included;
// records then keep going to standard error.
bool config_logging(const std::string& file_path, bool debug);

// True when a record of `level` would reach at least one sink. Lets callers
// skip building costly arguments.
bool log_enabled(Level level);

void log_record(Level level, const char* file, const char* func, int line,
                const char* fmt, ...) __attribute__((format(printf, 5, 6)));

// Name of the calling thread as it appears in log lines ("MainThread" for
// the thread that runs main).
void set_thread_name(const std::string& name);
const std::string& thread_name();

// Test hook: forget the sinks so that a test can configure logging again.
void reset_logging_for_test();

}  // namespace agent

// The unit a record names is the source file's base name without its
// extension, unless the file defines AGENT_LOG_SOURCE before including this
// header.
#ifndef AGENT_LOG_SOURCE
#define AGENT_LOG_SOURCE __FILE__
#endif

#define AGENT_LOG(level, ...)                                                      \
  do {                                                                             \
    if (::agent::log_enabled(level))                                               \
      ::agent::log_record(level, AGENT_LOG_SOURCE, __func__, __LINE__, __VA_ARGS__); \
  } while (0)

#define LOG_DEBUG(...) AGENT_LOG(::agent::Level::DEBUG, __VA_ARGS__)
#define LOG_INFO(...) AGENT_LOG(::agent::Level::INFO, __VA_ARGS__)
#define LOG_WARNING(...) AGENT_LOG(::agent::Level::WARNING, __VA_ARGS__)
#define LOG_ERROR(...) AGENT_LOG(::agent::Level::ERROR, __VA_ARGS__)
