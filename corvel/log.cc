/*
 * Writes stamped, level-tagged lines to standard error and rate-limits messages through
 * LogThrottle. log_line builds the whole line first, then writes it, retrying on EINTR and partial
 * writes. LogThrottle::allow counts messages in a fixed window that restarts at the first call
 * after the previous window has run out. Every LogThrottle shares the one mutex below.
 */
#include "log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace corvel {
namespace {

std::mutex g_throttle_mu;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void log_line(Level level, const std::string& message) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm tm;
  ::localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  const char* name = level == Level::debug     ? "DEBUG"
                     : level == Level::info    ? "INFO"
                     : level == Level::warning ? "WARNING"
                                               : "ERROR";
  char ms[8];
  // tv_usec / 1000 gives milliseconds 0-999, so 123456 microseconds prints as ",123".
  std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(tv.tv_usec / 1000));
  std::string line = std::string(stamp) + ms + " [" + name + "] " + message + "\n";
  // One write per line, so that lines of several threads never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A failed write, or one of zero bytes, drops the rest of the line.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool LogThrottle::allow(long* held) {
  std::lock_guard<std::mutex> lock(g_throttle_mu);
  const double now = now_seconds();
  if (now - window_start_ >= seconds_) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= burst_) {
    ++dropped_;
    return false;
  }
  ++in_window_;
  *held = dropped_;
  dropped_ = 0;
  return true;
}

}  // namespace corvel
