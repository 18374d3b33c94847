#include "utils_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>

namespace agent {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Reads what is available on fd into *sink (may be null). Returns false at
// end of file or on an error other than "try again".
bool read_available(int fd, std::string* sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (sink) sink->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Children of `parent` as listed in /proc (orphans reparented to a
// subreaper included).
std::vector<pid_t> list_children(pid_t parent = ::getpid()) {
  std::vector<pid_t> out;
  const pid_t self = parent;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    // Read with plain calls: a stream would set up the C++ locale, some
    // hundreds of KiB in every rank, for this alone.
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    Fd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat.valid()) continue;
    char buf[512];  // the command name, in parentheses, is 16 bytes at most
    ssize_t n;
    do n = ::read(stat.get(), buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) continue;
    const std::string_view line(buf, static_cast<size_t>(n));
    size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 4 >= line.size()) continue;
    // After ") " come the state letter and the parent's pid.
    long ppid = std::strtol(std::string(line.substr(paren + 4, 24)).c_str(), nullptr, 10);
    if (ppid == self) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::unique_ptr<Process> Process::spawn(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, std::string* error,
                                        int pass_fd) {
  if (argv.empty()) {
    *error = "empty command";
    return nullptr;
  }
  // A copy above the standard descriptors and PASSED_FD: duplicated onto
  // PASSED_FD in the child after the pipes, it can collide with neither
  // (and a dup2 onto itself would keep its close-on-exec flag).
  Fd passed;
  if (pass_fd >= 0) {
    passed.reset(::fcntl(pass_fd, F_DUPFD_CLOEXEC, PASSED_FD + 1));
    if (!passed.valid()) {
      *error = std::strerror(errno);
      return nullptr;
    }
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);
  if (passed.valid()) posix_spawn_file_actions_adddup2(&actions, passed.get(), PASSED_FD);
  // Nothing else of ours reaches the child, whatever a library left open.
  posix_spawn_file_actions_addclosefrom_np(&actions, passed.valid() ? PASSED_FD + 1 : 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *error = std::string(std::strerror(rc)) + ": '" + argv[0] + "'";
    return nullptr;
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->pidfd_.reset(pidfd_open(pid));
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);
  p->out_ = std::move(out_r);
  p->err_ = std::move(err_r);
  return p;
}

Process::~Process() {
  if (!reaped_) {
    kill(SIGKILL);
    wait();
  }
  if (drain_thread_.joinable()) {
    uint64_t one = 1;
    if (::write(drain_stop_.get(), &one, sizeof one) < 0) {
      // The thread then ends at the pipes' end of file.
    }
    drain_thread_.join();
  }
}

void Process::reap_now(int status) {
  status_ = status;
  reaped_ = true;
}

Process::WaitResult Process::wait_for_exit(std::chrono::milliseconds timeout, std::string* out,
                                           std::string* err, std::string* error) {
  if (reaped_) return WaitResult::kExited;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  struct pollfd fds[3] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0},
                          {pidfd_.get(), POLLIN, 0}};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int wait_ms = static_cast<int>(std::max<long>(0, left.count()));
    if (!pidfd_.valid()) wait_ms = std::min(wait_ms, 50);  // no pidfd: poll the child
    int n = ::poll(fds, 3, wait_ms);
    if (n < 0 && errno != EINTR) {
      *error = std::string("cannot watch the process: ") + std::strerror(errno);
      return WaitResult::kFailed;
    }
    if (fds[0].revents && !read_available(fds[0].fd, out)) fds[0].fd = -1;
    if (fds[1].revents && !read_available(fds[1].fd, err)) fds[1].fd = -1;
    int status = 0;
    if ((fds[2].fd >= 0 && fds[2].revents) || !pidfd_.valid()) {
      pid_t r = ::waitpid(pid_, &status, pidfd_.valid() ? 0 : WNOHANG);
      if (r == pid_) {
        // What the child wrote before it ended is still in the pipes. A
        // grandchild may hold them open, so take only what is there now.
        if (fds[0].fd >= 0) read_available(fds[0].fd, out);
        if (fds[1].fd >= 0) read_available(fds[1].fd, err);
        reap_now(status);
        return WaitResult::kExited;
      }
      // ECHILD: the child is not ours to wait for (SIGCHLD ignored lets the
      // kernel reap it), so its end can never be seen.
      if (r < 0 && errno != EINTR) {
        *error = std::string("cannot wait for the process: ") + std::strerror(errno);
        return WaitResult::kFailed;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return WaitResult::kRunning;
  }
}

void Process::start_draining() {
  if (drain_thread_.joinable()) return;
  drain_stop_.reset(::eventfd(0, EFD_CLOEXEC));
  drain_thread_ = std::thread([this] {
    struct pollfd fds[3] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0},
                            {drain_stop_.get(), POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
      if (fds[2].revents) return;
      if (fds[0].revents && !read_available(fds[0].fd, nullptr)) fds[0].fd = -1;
      if (fds[1].revents && !read_available(fds[1].fd, nullptr)) fds[1].fd = -1;
    }
  });
}

int Process::wait() {
  if (reaped_) return status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  reap_now(status);
  return status;
}

void Process::kill(int sig) {
  if (reaped_) return;
  if (pidfd_.valid()) {
    pidfd_send_signal(pidfd_.get(), sig);  // ESRCH once reaped: harmless
  } else {
    ::kill(pid_, sig);
  }
}

bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

void kill_remaining_children() {
  // Bounded, so that a process that keeps forking cannot hold us here.
  for (int round = 0; round < 100; ++round) {
    std::vector<pid_t> children = list_children();
    if (children.empty()) break;
    for (pid_t c : children) ::kill(c, SIGKILL);
    for (pid_t c : children) {
      while (::waitpid(c, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void ProcessWatch::add_children_of(pid_t parent) {
  std::lock_guard<std::mutex> lock(mu_);
  for (pid_t child : list_children(parent)) {
    Fd fd(pidfd_open(child));
    if (fd.valid()) fds_.push_back(std::move(fd));
  }
}

void ProcessWatch::kill_all(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Fd& fd : fds_) pidfd_send_signal(fd.get(), sig);  // ESRCH once ended: harmless
}

void ProcessWatch::wait_all() {
  std::vector<struct pollfd> fds;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Fd& fd : fds_) fds.push_back({fd.get(), POLLIN, 0});
  }
  // A pidfd turns readable when its process ends, child or not.
  for (auto& p : fds) {
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
}

SignalThread::SignalThread(std::function<void(int)> handler) : handler_(std::move(handler)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The stop is an eventfd beside the signalfd, so that no signal of the
  // process is taken for it. Both exist before the signals are blocked: a
  // failure leaves them as they were.
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals_.valid()) throw std::system_error(errno, std::generic_category(), "signalfd");
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!stop_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  try {
    thread_ = std::thread([this] {
      struct pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents) return;
        if (!fds[0].revents) continue;
        struct signalfd_siginfo info;
        ssize_t n = ::read(signals_.get(), &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) handler_(static_cast<int>(info.ssi_signo));
      }
    });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
}

SignalThread::~SignalThread() {
  uint64_t one = 1;
  while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void sleep_fully(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(left);  // resumes after an interruption
  }
}

}  // namespace agent
