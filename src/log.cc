// A logger of our own: the line format and the routing before and after the
// log is opened are particular to the agent, and a printf-style interface
// lets the compiler check every format string.
#include "log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace agent {
namespace {

std::mutex g_mu;
bool g_configured = false;  // guarded by g_mu for writes; read racily only as a hint
int g_file_fd = -1;         // guarded by g_mu
bool g_console = false;     // guarded by g_mu
Level g_file_level = Level::INFO;
// Lowest level that reaches any sink; read without the lock on every record.
std::atomic<int> g_min_level{static_cast<int>(Level::WARNING)};

thread_local std::string t_thread_name;

const char* level_name(Level level) {
  switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
  }
  return "INFO";
}

// "src/server.cc" -> "server"
std::string module_name(const char* file) {
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  const char* dot = std::strrchr(base, '.');
  return dot ? std::string(base, dot) : std::string(base);
}

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

std::string format_message(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return fmt;
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string timestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + len, sizeof buf - len, ",%03d", static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

}  // namespace

void set_thread_name(const std::string& name) { t_thread_name = name; }

const std::string& thread_name() {
  if (t_thread_name.empty()) {
    t_thread_name = gettid() == getpid() ? "MainThread" : "Thread-" + std::to_string(gettid());
  }
  return t_thread_name;
}

bool config_logging(const std::string& file_path, bool debug) {
  // Never through a link: whatever a link at the log's path points to is
  // left alone.
  int fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  const int err = errno;
  std::lock_guard<std::mutex> lock(g_mu);
  if (fd < 0) {
    std::string msg = "Failed to open log file " + file_path + ": " +
                      (err == ELOOP ? "it is a symbolic link" : std::strerror(err)) + "\n";
    write_all(STDERR_FILENO, msg);
    return false;
  }
  if (g_file_fd >= 0) ::close(g_file_fd);
  g_file_fd = fd;
  g_console = debug;
  g_file_level = debug ? Level::DEBUG : Level::INFO;
  g_configured = true;
  g_min_level = static_cast<int>(g_file_level);
  return true;
}

void reset_logging_for_test() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_file_fd >= 0) ::close(g_file_fd);
  g_file_fd = -1;
  g_console = false;
  g_file_level = Level::INFO;
  g_configured = false;
  g_min_level = static_cast<int>(Level::WARNING);
}

bool log_enabled(Level level) { return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed); }

void log_record(Level level, const char* file, const char* func, int line,
                const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = format_message(fmt, ap);
  va_end(ap);

  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_configured) {
    if (level >= Level::WARNING) write_all(STDERR_FILENO, msg + "\n");
    return;
  }
  std::string out = timestamp() + "] [" + level_name(level) + "] [processID:" +
                    std::to_string(getpid()) + "] [" + thread_name() + "] [" +
                    module_name(file) + ":" + func + ":" + std::to_string(line) + "] " + msg +
                    "\n";
  if (g_console) write_all(STDOUT_FILENO, out);
  if (g_file_fd >= 0 && level >= g_file_level) write_all(g_file_fd, out);
}

}  // namespace agent
