#include "ranks.h"

#include <lldb/API/LLDB.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "console.h"
#include "log.h"

namespace corvel {
namespace {

double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Signals that stop a rank so that it can be looked at; every other signal
// goes straight to the process without stopping it (the job must not hang
// on a SIGUSR1 or a SIGTERM from its launcher).
bool keeps_stopping(const char* name) {
  static const char* const kept[] = {"SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGABRT",
                                     "SIGTRAP", "SIGSTOP", "SIGKILL"};
  for (const char* k : kept)
    if (name && std::strcmp(name, k) == 0) return true;
  return false;
}

std::string error_text(const lldb::SBError& e, const char* fallback) {
  const char* s = e.GetCString();
  return s && *s ? s : fallback;
}

// Why a stopped process stopped: the first thread with a stop reason.
std::string stop_reason(lldb::SBProcess& p) {
  const uint32_t n = p.GetNumThreads();
  for (uint32_t i = 0; i < n; ++i) {
    lldb::SBThread t = p.GetThreadAtIndex(i);
    if (!t.IsValid()) continue;
    const lldb::StopReason r = t.GetStopReason();
    if (r == lldb::eStopReasonNone || r == lldb::eStopReasonInvalid) continue;
    char buf[256] = "";
    t.GetStopDescription(buf, sizeof buf);
    return buf[0] ? buf : "stopped";
  }
  return "interrupted";
}

// Whether a stop has no cause of its own: no thread stopped for a
// breakpoint, watchpoint, exception or a signal other than SIGSTOP. An
// interrupt that meets LLDB while it steps over its own breakpoint in the
// dynamic loader (libraries loaded at start-up) can leave such a stop (a
// step's trace, the interrupt's own SIGSTOP) behind after the process is
// continued.
bool causeless_stop(lldb::SBProcess& p) {
  const int32_t sigstop = p.GetUnixSignals().GetSignalNumberFromName("SIGSTOP");
  const uint32_t n = p.GetNumThreads();
  for (uint32_t i = 0; i < n; ++i) {
    lldb::SBThread t = p.GetThreadAtIndex(i);
    if (!t.IsValid()) continue;
    switch (t.GetStopReason()) {
      case lldb::eStopReasonInvalid:
      case lldb::eStopReasonNone:
      case lldb::eStopReasonTrace:
      case lldb::eStopReasonPlanComplete:
        break;
      case lldb::eStopReasonSignal:
        if (static_cast<int64_t>(t.GetStopReasonDataAtIndex(0)) == sigstop) break;
        return false;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::string plain_connect_url(const Endpoint& e, std::string* /*error*/) {
  const bool v6 = e.node.find(':') != std::string::npos;
  return "connect://" + (v6 ? "[" + e.node + "]" : e.node) + ":" + std::to_string(e.port);
}

struct Ranks::Lldb {
  lldb::SBDebugger debugger;
  lldb::SBListener listener;
};

struct Ranks::Rank {
  RankKey key;
  Endpoint endpoint;
  std::timed_mutex mu;  // serialises everything done to this rank's process
  lldb::SBTarget target;
  lldb::SBProcess process;
  // Written under mu; read without it only to decide whether to follow anew.
  std::atomic<ProcessState> state{ProcessState::reported};
  std::atomic<bool> retired{false};  // replaced or let go
  // Set when the service continues the process, cleared by the running
  // event that follows: a stop event seen meanwhile is older than the
  // continue (its stop at entry) and says nothing about the present.
  bool awaiting_run = false;  // guarded by mu
  std::string output;                           // guarded by mu
  // Set when a hang report leaves the rank stopped: the stop event that
  // follows is the report's own and is already recorded.
  bool report_stop = false;  // guarded by mu
  // The process was last resumed by the service (after its stop at entry,
  // a release or a hang report), not by a console command: a stop without
  // a cause then is nobody's and the process is continued.
  bool service_resumed = false;  // guarded by mu
  std::atomic<bool> console_busy{false};  // a console command is queued or running
};

struct Ranks::SampleJob {
  std::shared_ptr<Rank> rank;
  SampleOptions options;
  std::chrono::steady_clock::time_point deadline;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // guarded by mu
  bool cancelled = false;  // guarded by mu: nobody waits for it any more
  report::RankSample result;  // guarded by mu once done
};

struct Ranks::ConsoleJob {
  std::shared_ptr<Rank> rank;
  std::string line;
  std::chrono::steady_clock::time_point deadline;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;          // guarded by mu
  lldb::SBProcess process;    // guarded by mu: set while the command runs
  ConsoleResult result;       // guarded by mu once done
};

Ranks::Ranks(RanksOptions options, Sink sink, ConnectUrl url)
    : options_(options), sink_(std::move(sink)), url_(std::move(url)), lldb_(new Lldb) {
  static std::once_flag once;
  std::call_once(once, [] { lldb::SBDebugger::Initialize(); });
  lldb_->debugger = lldb::SBDebugger::Create(false);
  lldb_->debugger.SetAsync(true);
  lldb_->listener = lldb::SBListener("corvel.ranks");
  // An interrupt that a rank does not answer must not hold its reader for
  // long (LLDB waits 20 s by default).
  lldb::SBDebugger::SetInternalVariable("target.process.interrupt-timeout", "5",
                                        lldb_->debugger.GetInstanceName());
  for (int i = 0; i < std::max(1, options_.connectors); ++i)
    connectors_.emplace_back([this] { connect_loop(); });
  for (int i = 0; i < std::max(1, options_.samplers); ++i)
    samplers_.emplace_back([this] { sample_loop(); });
  console_thread_ = std::thread([this] { console_loop(); });
  events_ = std::thread([this] { event_loop(); });
}

Ranks::~Ranks() {
  detach_all();
  lldb::SBDebugger::Destroy(lldb_->debugger);
}

void Ranks::emit(const std::shared_ptr<Rank>& rank, ProcessState state,
                 std::optional<int> exit_status, std::string reason) {
  rank->state = state;
  StateChange c;
  c.key = rank->key;
  c.state = state;
  c.exit_status = exit_status;
  c.reason = std::move(reason);
  c.at = now_epoch();
  sink_(c);
}

void Ranks::follow(const RankKey& key, const Endpoint& endpoint) {
  std::shared_ptr<Rank> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    auto it = ranks_.find(key);
    if (it != ranks_.end()) {
      const auto& r = it->second;
      const bool over = r->retired || r->state == ProcessState::exited ||
                        r->state == ProcessState::lost || r->state == ProcessState::unreachable ||
                        r->state == ProcessState::detached;
      if (!over && r->endpoint.node == endpoint.node && r->endpoint.port == endpoint.port) return;
      old = r;
    }
    auto rank = std::make_shared<Rank>();
    rank->key = key;
    rank->endpoint = endpoint;
    ranks_[key] = rank;
    queue_.push_back(rank);
  }
  queue_cv_.notify_one();
  if (old) {
    // Its agent started again: the old session is over.
    std::lock_guard<std::timed_mutex> rank_lock(old->mu);
    old->retired = true;
    if (old->process.IsValid() && old->process.GetState() != lldb::eStateExited &&
        old->process.GetState() != lldb::eStateDetached)
      old->process.Detach();
    if (old->target.IsValid()) lldb_->debugger.DeleteTarget(old->target);
  }
}

void Ranks::connect_loop() {
  for (;;) {
    std::shared_ptr<Rank> rank;
    {
      std::unique_lock<std::mutex> lock(mu_);
      queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      rank = queue_.front();
      queue_.pop_front();
    }
    connect(rank);
  }
}

void Ranks::connect(const std::shared_ptr<Rank>& rank) {
  {
    std::lock_guard<std::timed_mutex> lock(rank->mu);
    if (rank->retired) return;
    emit(rank, ProcessState::connecting, std::nullopt, "");
  }
  std::string last_error;
  double backoff = options_.first_backoff;
  lldb::SBTarget target;
  lldb::SBProcess process;
  for (int attempt = 1; attempt <= options_.connect_attempts; ++attempt) {
    const std::string url = url_(rank->endpoint, &last_error);
    if (url.empty()) {
      // last_error says why
    } else if (target = lldb_->debugger.CreateTarget(""); !target.IsValid()) {
      last_error = "cannot create a debugger target";
    } else {
      lldb::SBError error;
      process = target.ConnectRemote(lldb_->listener, url.c_str(), "gdb-remote", error);
      if (error.Success() && process.IsValid()) break;
      last_error = error_text(error, "the connection failed");
      process = lldb::SBProcess();
      lldb_->debugger.DeleteTarget(target);
      target = lldb::SBTarget();
    }
    if (attempt == options_.connect_attempts) break;
    std::unique_lock<std::mutex> lock(mu_);
    if (backoff_cv_.wait_for(lock, std::chrono::duration<double>(backoff),
                             [&] { return stopping_; }))
      return;
    backoff *= 2;
  }

  std::lock_guard<std::timed_mutex> lock(rank->mu);
  if (!process.IsValid()) {
    log_warning("rank " + std::to_string(rank->key.rank) + " of " + rank->key.task + " at " +
                plain_connect_url(rank->endpoint) + " is unreachable: " + last_error);
    emit(rank, ProcessState::unreachable, std::nullopt,
         last_error + " (" + std::to_string(options_.connect_attempts) + " attempts)");
    return;
  }
  rank->target = target;
  rank->process = process;
  {
    std::lock_guard<std::mutex> registry(mu_);
    by_process_[process.GetUniqueID()] = rank;
  }
  bool stopping;
  {
    std::lock_guard<std::mutex> registry(mu_);
    stopping = stopping_;
  }
  if (rank->retired || stopping) {
    process.Detach();
    emit(rank, ProcessState::detached, std::nullopt, "");
    return;
  }
  // ConnectRemote returns before the stop at entry has become the
  // process's public state; a continue sent meanwhile races that stop and
  // may be overtaken by it. Wait until the stop is public.
  const auto settle_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process.GetState() != lldb::eStateStopped &&
         std::chrono::steady_clock::now() < settle_deadline) {
    const lldb::StateType s = process.GetState();
    if (s == lldb::eStateExited || s == lldb::eStateDetached || s == lldb::eStateCrashed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Signals pass to the process without stopping it, but those of a crash.
  lldb::SBUnixSignals signals = process.GetUnixSignals();
  if (signals.IsValid()) {
    for (int32_t i = 0, n = signals.GetNumSignals(); i < n; ++i) {
      const int32_t signo = signals.GetSignalAtIndex(i);
      if (keeps_stopping(signals.GetSignalAsCString(signo))) continue;
      signals.SetShouldStop(signo, false);
      signals.SetShouldNotify(signo, false);
      signals.SetShouldSuppress(signo, false);
    }
  }
  if (options_.hold) {
    emit(rank, ProcessState::held, std::nullopt, "");
    return;
  }
  lldb::SBError error = process.Continue();
  rank->awaiting_run = error.Success();
  rank->service_resumed = true;
  if (error.Success())
    emit(rank, ProcessState::running, std::nullopt, "");
  else
    emit(rank, ProcessState::stopped, std::nullopt,
         "cannot continue: " + error_text(error, "unknown error"));
}

std::shared_ptr<Ranks::Rank> Ranks::find_by_process(uint32_t unique_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_process_.find(unique_id);
  return it == by_process_.end() ? nullptr : it->second;
}

void Ranks::event_loop() {
  lldb::SBEvent event;
  while (!events_stop_.load()) {
    if (!lldb_->listener.WaitForEvent(1, event) || !event.IsValid()) continue;
    if (!lldb::SBProcess::EventIsProcessEvent(event)) continue;
    lldb::SBProcess process = lldb::SBProcess::GetProcessFromEvent(event);
    if (!process.IsValid()) continue;
    auto rank = find_by_process(process.GetUniqueID());
    if (!rank) continue;  // not yet registered (its first stop) or let go
    std::lock_guard<std::timed_mutex> lock(rank->mu);
    if (rank->retired) continue;
    const uint32_t type = event.GetType();
    if (type & (lldb::SBProcess::eBroadcastBitSTDOUT | lldb::SBProcess::eBroadcastBitSTDERR)) {
      char buf[4096];
      for (size_t n; (n = process.GetSTDOUT(buf, sizeof buf)) > 0;) rank->output.append(buf, n);
      for (size_t n; (n = process.GetSTDERR(buf, sizeof buf)) > 0;) rank->output.append(buf, n);
      if (rank->output.size() > OUTPUT_TAIL)
        rank->output.erase(0, rank->output.size() - OUTPUT_TAIL);
    }
    if (!(type & lldb::SBProcess::eBroadcastBitStateChanged)) continue;
    switch (lldb::SBProcess::GetStateFromEvent(event)) {
      case lldb::eStateRunning:
      case lldb::eStateStepping:
        rank->awaiting_run = false;
        if (rank->state != ProcessState::running)
          emit(rank, ProcessState::running, std::nullopt, "");
        break;
      case lldb::eStateStopped:
      case lldb::eStateSuspended:
        if (rank->report_stop) {
          rank->report_stop = false;
          break;
        }
        if (rank->awaiting_run || lldb::SBProcess::GetRestartedFromEvent(event)) break;
        if (rank->service_resumed && rank->state == ProcessState::running &&
            causeless_stop(process)) {
          rank->awaiting_run = process.Continue().Success();
          if (rank->awaiting_run) break;
        }
        if (rank->state == ProcessState::running || rank->state == ProcessState::stopped)
          emit(rank, ProcessState::stopped, std::nullopt, stop_reason(process));
        break;
      case lldb::eStateCrashed:
        emit(rank, ProcessState::stopped, std::nullopt, "crashed: " + stop_reason(process));
        break;
      case lldb::eStateExited: {
        const char* d = process.GetExitDescription();
        const std::string description = d ? d : "";
        if (description.find("lost connection") != std::string::npos)
          emit(rank, ProcessState::lost, std::nullopt, description);
        else
          emit(rank, ProcessState::exited, process.GetExitStatus(), description);
        {
          std::lock_guard<std::mutex> registry(mu_);
          by_process_.erase(process.GetUniqueID());
        }
        lldb_->debugger.DeleteTarget(rank->target);
        rank->target = lldb::SBTarget();
        rank->process = lldb::SBProcess();
        break;
      }
      case lldb::eStateDetached:
        emit(rank, ProcessState::detached, std::nullopt, "");
        break;
      default:
        break;
    }
  }
}

int Ranks::release(const std::string& task) {
  std::vector<std::shared_ptr<Rank>> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return 0;
    for (auto it = ranks_.lower_bound(RankKey{task, INT32_MIN});
         it != ranks_.end() && it->first.task == task; ++it)
      held.push_back(it->second);
  }
  int released = 0;
  for (const auto& rank : held) {
    std::lock_guard<std::timed_mutex> lock(rank->mu);
    if (rank->retired || rank->state != ProcessState::held || !rank->process.IsValid()) continue;
    lldb::SBError error = rank->process.Continue();
    if (error.Success()) {
      rank->awaiting_run = true;
      rank->service_resumed = true;
      emit(rank, ProcessState::running, std::nullopt, "");
      ++released;
    } else {
      log_warning("cannot release rank " + std::to_string(rank->key.rank) + " of " + task +
                  ": " + error_text(error, "unknown error"));
    }
  }
  return released;
}

void Ranks::detach_all() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && connectors_.empty()) return;
    stopping_ = true;
  }
  queue_cv_.notify_all();
  backoff_cv_.notify_all();
  sample_cv_.notify_all();
  console_cv_.notify_all();
  for (auto& t : connectors_) t.join();
  connectors_.clear();
  for (auto& t : samplers_) t.join();
  samplers_.clear();
  if (console_thread_.joinable()) console_thread_.join();
  std::vector<std::shared_ptr<Rank>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [key, rank] : ranks_) all.push_back(rank);
  }
  int detached = 0;
  for (const auto& rank : all) {
    std::lock_guard<std::timed_mutex> lock(rank->mu);
    if (rank->retired) continue;
    rank->retired = true;
    if (!rank->process.IsValid()) continue;
    const lldb::StateType s = rank->process.GetState();
    if (s == lldb::eStateExited || s == lldb::eStateDetached || s == lldb::eStateInvalid) continue;
    lldb::SBError error = rank->process.Detach();
    if (error.Success()) {
      ++detached;
      emit(rank, ProcessState::detached, std::nullopt, "");
    } else {
      emit(rank, ProcessState::lost, std::nullopt,
           "cannot detach: " + error_text(error, "unknown error"));
    }
  }
  if (detached) log_info("detached from " + std::to_string(detached) + " ranks");
  events_stop_ = true;
  if (events_.joinable()) events_.join();
}

size_t Ranks::connected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return by_process_.size();
}

std::string Ranks::output(const RankKey& key) const {
  std::shared_ptr<Rank> rank;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = ranks_.find(key);
    if (it == ranks_.end()) return "";
    rank = it->second;
  }
  std::lock_guard<std::timed_mutex> lock(rank->mu);
  return rank->output;
}

std::shared_ptr<Ranks::Rank> Ranks::find(const RankKey& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ranks_.find(key);
  return it == ranks_.end() ? nullptr : it->second;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// Frames kept per thread: enough for any real stack, bounded for a runaway
// recursion.
constexpr uint32_t MAX_FRAMES = 512;

report::ThreadStack read_thread(lldb::SBThread& thread, lldb::pid_t pid) {
  report::ThreadStack t;
  t.id = thread.GetThreadID();
  t.main = t.id == pid;
  const uint32_t n = std::min(thread.GetNumFrames(), MAX_FRAMES);
  for (uint32_t i = 0; i < n; ++i) {
    lldb::SBFrame frame = thread.GetFrameAtIndex(i);
    if (!frame.IsValid()) continue;
    report::Frame f;
    if (const char* name = frame.GetFunctionName()) f.function = name;
    lldb::SBModule module = frame.GetModule();
    if (module.IsValid())
      if (const char* file = module.GetFileSpec().GetFilename()) f.module = file;
    lldb::SBLineEntry line = frame.GetLineEntry();
    if (line.IsValid()) {
      if (const char* file = line.GetFileSpec().GetFilename()) f.file = file;
      f.line = static_cast<int>(line.GetLine());
    }
    t.frames.push_back(std::move(f));
  }
  return t;
}

}  // namespace

std::map<int, report::RankSample> Ranks::sample(const std::string& task,
                                                const SampleOptions& options) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.limit));
  std::vector<std::shared_ptr<SampleJob>> jobs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return {};
    for (auto it = ranks_.lower_bound(RankKey{task, INT32_MIN});
         it != ranks_.end() && it->first.task == task; ++it) {
      if (it->second->retired) continue;
      auto job = std::make_shared<SampleJob>();
      job->rank = it->second;
      job->options = options;
      job->deadline = deadline;
      job->result.rank = it->first.rank;
      jobs.push_back(job);
      sample_queue_.push_back(job);
    }
  }
  sample_cv_.notify_all();
  std::map<int, report::RankSample> out;
  for (const auto& job : jobs) {
    std::unique_lock<std::mutex> lock(job->mu);
    // A moment past the limit for the readings that are just ending.
    job->cv.wait_until(lock, deadline + std::chrono::milliseconds(200), [&] { return job->done; });
    if (job->done) {
      out[job->result.rank] = job->result;
      continue;
    }
    job->cancelled = true;
    report::RankSample s;
    s.rank = job->result.rank;
    s.note = "no answer within " + seconds_text(options.limit) + " s";
    out[s.rank] = std::move(s);
  }
  return out;
}

void Ranks::sample_loop() {
  for (;;) {
    std::shared_ptr<SampleJob> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      sample_cv_.wait(lock, [&] { return stopping_ || !sample_queue_.empty(); });
      if (stopping_) return;
      job = sample_queue_.front();
      sample_queue_.pop_front();
    }
    {
      std::lock_guard<std::mutex> lock(job->mu);
      if (job->cancelled) continue;
    }
    sample_rank(*job);
    {
      std::lock_guard<std::mutex> lock(job->mu);
      job->done = true;
    }
    job->cv.notify_all();
  }
}

void Ranks::sample_rank(SampleJob& job) {
  report::RankSample& out = job.result;  // only this thread writes it until done
  Rank& rank = *job.rank;
  std::unique_lock<std::timed_mutex> lock(rank.mu, std::defer_lock);
  if (!lock.try_lock_until(job.deadline)) {
    out.note = "busy (a console command or another report holds it)";
    return;
  }
  lldb::SBProcess process = rank.process;
  if (rank.retired || !process.IsValid()) {
    const ProcessState st = rank.state;
    if (st == ProcessState::exited) {
      out.status = report::RankStatus::exited;  // the exit status is in the store
    } else {
      out.note = std::string("no debugger connection (") + state_name(st) + ")";
    }
    return;
  }
  lldb::StateType state = process.GetState();
  bool interrupted = false;
  if (state == lldb::eStateRunning || state == lldb::eStateStepping) {
    // Blocks until the stop (or LLDB's interrupt timeout); the stop event is
    // also handed on to the event loop, which finds it stale.
    lldb::SBError error = process.Stop();
    state = process.GetState();
    // On a loaded machine the stop may come after LLDB has given up
    // waiting for it: then the rank is stopped all the same, and is read and
    // continued as if the interrupt had gone well. A stop that comes later
    // still has no cause of its own, and the event loop continues the rank.
    if (state != lldb::eStateStopped) {
      out.note = "could not be interrupted: " + error_text(error, lldb::SBDebugger::StateAsCString(state));
      return;
    }
    interrupted = true;
  } else if (state == lldb::eStateStopped && rank.state == ProcessState::running &&
             rank.service_resumed && causeless_stop(process)) {
    // A stop nobody asked for that the event loop has not yet continued
    // (an earlier interrupt's late stop): read, then continued below.
    interrupted = true;
  } else if (state == lldb::eStateStopped) {
    out.note = rank.state == ProcessState::held ? "held at entry, before its first instruction"
                                                : "stopped: " + stop_reason(process);
  } else if (state == lldb::eStateExited) {
    out.status = report::RankStatus::exited;
    out.exit_status = process.GetExitStatus();
    return;
  } else {
    out.note = std::string("not readable in state ") + lldb::SBDebugger::StateAsCString(state);
    return;
  }
  out.status = report::RankStatus::sampled;
  const lldb::pid_t pid = process.GetProcessID();
  const uint32_t n = process.GetNumThreads();
  for (uint32_t i = 0; i < n; ++i) {
    lldb::SBThread thread = process.GetThreadAtIndex(i);
    if (thread.IsValid()) out.threads.push_back(read_thread(thread, pid));
  }
  if (!interrupted) return;
  if (job.options.keep_stopped) {
    rank.report_stop = true;
    emit(job.rank, ProcessState::stopped, std::nullopt, "interrupted for a hang report");
    return;
  }
  lldb::SBError error = process.Continue();
  rank.awaiting_run = error.Success();
  rank.service_resumed = true;
  if (error.Fail())
    emit(job.rank, ProcessState::stopped, std::nullopt,
         "interrupted for a hang report; cannot continue: " + error_text(error, "unknown error"));
}

ConsoleResult Ranks::console(const RankKey& key, const std::string& line, double limit) {
  ConsoleResult refused;
  auto rank = find(key);
  if (!rank) {
    refused.error = "no rank " + std::to_string(key.rank) + " in " + key.task;
    return refused;
  }
  if (rank->console_busy.exchange(true)) {
    refused.error = "a command is still running on this rank";
    return refused;
  }
  auto job = std::make_shared<ConsoleJob>();
  job->rank = rank;
  job->line = line;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(limit));
  job->deadline = deadline;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      rank->console_busy = false;
      refused.error = "the service is stopping";
      return refused;
    }
    console_queue_.push_back(job);
  }
  console_cv_.notify_all();
  std::unique_lock<std::mutex> lock(job->mu);
  if (job->cv.wait_until(lock, deadline, [&] { return job->done; })) return job->result;
  // An expression that runs on in the rank's process stops on an interrupt.
  if (job->process.IsValid()) job->process.SendAsyncInterrupt();
  if (job->cv.wait_for(lock, std::chrono::seconds(3), [&] { return job->done; })) {
    ConsoleResult r = job->result;
    r.ok = false;
    r.error = "stopped after " + seconds_text(limit) + " s: the rank was interrupted";
    return r;
  }
  ConsoleResult r;
  r.error = "no answer within " + seconds_text(limit) +
            " s; the command goes on, and the rank's console is busy until it ends";
  return r;
}

void Ranks::console_loop() {
  for (;;) {
    std::shared_ptr<ConsoleJob> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      console_cv_.wait(lock, [&] { return stopping_ || !console_queue_.empty(); });
      if (stopping_) {
        for (auto& j : console_queue_) j->rank->console_busy = false;
        console_queue_.clear();
        return;
      }
      job = console_queue_.front();
      console_queue_.pop_front();
    }
    run_console(*job);
    job->rank->console_busy = false;
    {
      std::lock_guard<std::mutex> lock(job->mu);
      job->done = true;
      job->process = lldb::SBProcess();
    }
    job->cv.notify_all();
  }
}

// Runs on the console thread only: LLDB's command interpreter is one per
// debugger, so commands for all ranks take their turn here.
void Ranks::run_console(ConsoleJob& job) {
  ConsoleResult result;
  Rank& rank = *job.rank;
  std::unique_lock<std::timed_mutex> lock(rank.mu, std::defer_lock);
  if (!lock.try_lock_until(job.deadline)) {
    result.error = "the rank is busy (a hang report is reading it)";
  } else if (rank.retired || !rank.process.IsValid()) {
    result.error = std::string("no debugger connection to this rank (") + state_name(rank.state) +
                   ")";
  } else {
    lldb::SBCommandInterpreter interpreter = lldb_->debugger.GetCommandInterpreter();
    lldb::SBCommandReturnObject resolved;
    interpreter.ResolveCommand(job.line.c_str(), resolved);
    const char* expansion = resolved.Succeeded() ? resolved.GetOutput() : nullptr;
    const ConsoleCheck check = check_console_command(job.line, expansion ? expansion : "");
    result.command = check.run;
    if (!check.ok) {
      result.error = check.error;
    } else {
      {
        std::lock_guard<std::mutex> jl(job.mu);
        job.process = rank.process;
      }
      rank.service_resumed = false;  // what the command does to the process is the user's
      // The rank's selected thread and frame, so that frame and thread
      // commands find them (a context of the process alone leaves them out).
      lldb_->debugger.SetSelectedTarget(rank.target);
      lldb::SBThread thread = rank.process.GetSelectedThread();
      lldb::SBFrame frame = thread.IsValid() ? thread.GetSelectedFrame() : lldb::SBFrame();
      lldb::SBExecutionContext context =
          frame.IsValid()    ? lldb::SBExecutionContext(frame)
          : thread.IsValid() ? lldb::SBExecutionContext(thread)
                             : lldb::SBExecutionContext(rank.process);
      lldb::SBCommandReturnObject ret;
      interpreter.HandleCommand(check.run.c_str(), context, ret, false);
      constexpr size_t MAX_OUTPUT = 256 * 1024;
      if (const char* o = ret.GetOutput()) result.output = o;
      if (const char* e = ret.GetError()) result.output += e;
      if (result.output.size() > MAX_OUTPUT) {
        result.output.resize(MAX_OUTPUT);
        result.output += "\n[output cut at 256 KiB]\n";
      }
      result.ok = ret.Succeeded();
      if (!result.ok && result.output.empty()) result.error = "the command failed";
    }
  }
  std::lock_guard<std::mutex> jl(job.mu);
  job.result = std::move(result);
}

}  // namespace corvel
