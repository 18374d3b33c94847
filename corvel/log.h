// The service's log: one line per message on standard error, prefixed with
// the local time and the level. Safe to call from any thread; lines never
// interleave.
#pragma once

#include <string>

namespace corvel {

enum class Level { debug, info, warning, error };

void log_line(Level level, const std::string& message);
inline void log_info(const std::string& m) { log_line(Level::info, m); }
inline void log_warning(const std::string& m) { log_line(Level::warning, m); }
inline void log_error(const std::string& m) { log_line(Level::error, m); }

// Lets at most `burst` messages of one kind through per `seconds`, and says
// how many were held back when the next one passes. Thread-safe.
class LogThrottle {
 public:
  LogThrottle(int burst, double seconds) : burst_(burst), seconds_(seconds) {}
  // True when a message may be logged now; *held is then the number of
  // messages dropped since the last one that passed.
  bool allow(long* held);

 private:
  const int burst_;
  const double seconds_;
  double window_start_ = 0;  // guarded by a mutex inside allow()
  int in_window_ = 0;
  long dropped_ = 0;
};

}  // namespace corvel
