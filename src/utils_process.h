// Child processes started without a shell, and the signal-waiting thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils_fd.h"

namespace agent {

// A child started with posix_spawn: standard output and error piped to us,
// standard input shared, no other descriptor inherited (but the one it is
// explicitly given), default signal
// dispositions and an empty signal mask.
//
// kill() may be called from any thread at any time, also after the child
// was reaped (it then does nothing); every other method belongs to the
// thread that started the child. The destructor kills and reaps the child.
class Process {
 public:
  // The descriptor number at which the child finds `pass_fd`.
  static constexpr int PASSED_FD = 3;
  // Starts argv[0]. With `pass_fd` >= 0 the child also gets that descriptor,
  // as PASSED_FD; the caller keeps its own. On failure returns null and
  // sets *error to the system's description naming the program.
  static std::unique_ptr<Process> spawn(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, std::string* error,
                                        int pass_fd = -1);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  enum class WaitResult {
    kExited,   // the child ended and was reaped
    kRunning,  // it still ran when the time was up
    kFailed,   // the wait itself failed (*error says why); the child may run on
  };
  // Waits up to `timeout` for the child to end, appending what it writes to
  // *out and *err meanwhile.
  [[nodiscard]] WaitResult wait_for_exit(std::chrono::milliseconds timeout, std::string* out,
                                         std::string* err, std::string* error);
  // Reads and discards the pipes on a thread of the Process's own from now
  // on, so that a chatty child never blocks on a full pipe.
  void start_draining();
  // Waits without a time limit for the child to end and reaps it; returns
  // the wait status. Safe to call again once reaped.
  int wait();
  // Sends `sig` unless the child has been reaped already.
  void kill(int sig = SIGKILL);
  bool reaped() const { return reaped_; }

 private:
  Process() = default;
  void reap_now(int status);

  pid_t pid_ = -1;
  Fd pidfd_;
  Fd out_, err_;
  std::atomic<bool> reaped_{false};
  int status_ = 0;
  Fd drain_stop_;  // eventfd that ends the drain thread
  std::thread drain_thread_;
};

// Makes the calling process a child subreaper, so that orphans of its
// descendants become its children.
bool become_subreaper();
// Kills (SIGKILL) and reaps every remaining child of the calling process,
// including orphans reparented to it, until none is left.
void kill_remaining_children();

// Processes that another process started and that may outlive it (the
// workload of a debug server), followed through pidfds opened while they
// were known, so that a later signal or wait never reaches a reused pid.
// kill_all() may be called from any thread at any time; add_children_of()
// and wait_all() belong to one thread.
class ProcessWatch {
 public:
  // Follows every current child of `parent` from now on.
  void add_children_of(pid_t parent);
  // Sends `sig` to every followed process that has not ended.
  void kill_all(int sig = SIGKILL);
  // Waits without a time limit until every followed process has ended.
  void wait_all();

 private:
  std::mutex mu_;
  std::vector<Fd> fds_;  // guarded by mu_
};

// Turns SIGINT and SIGTERM into calls of `handler(signum)` on a thread of
// its own. The constructor blocks both signals in the calling thread (and
// so in every thread that it creates afterwards); call it before any other
// thread exists. No other signal is touched.
class SignalThread {
 public:
  // Throws std::system_error when its descriptors cannot be made.
  explicit SignalThread(std::function<void(int)> handler);
  ~SignalThread();  // stops the thread; the signals stay blocked
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  std::function<void(int)> handler_;
  Fd signals_;  // signalfd of SIGINT and SIGTERM
  Fd stop_;     // eventfd: written once to end the thread
  std::thread thread_;
};

// Sleeps for the whole duration, whatever signals arrive.
void sleep_fully(std::chrono::milliseconds duration);

}  // namespace agent
