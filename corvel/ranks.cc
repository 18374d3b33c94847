#include "ranks.h"

#include <lldb/API/LLDB.h>

#include <atomic>
#include <chrono>
#include <cstring>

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
  std::mutex mu;  // serialises everything done to this rank's process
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
};

Ranks::Ranks(RanksOptions options, Sink sink, ConnectUrl url)
    : options_(options), sink_(std::move(sink)), url_(std::move(url)), lldb_(new Lldb) {
  static std::once_flag once;
  std::call_once(once, [] { lldb::SBDebugger::Initialize(); });
  lldb_->debugger = lldb::SBDebugger::Create(false);
  lldb_->debugger.SetAsync(true);
  lldb_->listener = lldb::SBListener("corvel.ranks");
  for (int i = 0; i < std::max(1, options_.connectors); ++i)
    connectors_.emplace_back([this] { connect_loop(); });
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
    std::lock_guard<std::mutex> rank_lock(old->mu);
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
    std::lock_guard<std::mutex> lock(rank->mu);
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

  std::lock_guard<std::mutex> lock(rank->mu);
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
    std::lock_guard<std::mutex> lock(rank->mu);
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
        if (rank->awaiting_run || lldb::SBProcess::GetRestartedFromEvent(event)) break;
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
    std::lock_guard<std::mutex> lock(rank->mu);
    if (rank->retired || rank->state != ProcessState::held || !rank->process.IsValid()) continue;
    lldb::SBError error = rank->process.Continue();
    if (error.Success()) {
      rank->awaiting_run = true;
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
  for (auto& t : connectors_) t.join();
  connectors_.clear();
  std::vector<std::shared_ptr<Rank>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [key, rank] : ranks_) all.push_back(rank);
  }
  int detached = 0;
  for (const auto& rank : all) {
    std::lock_guard<std::mutex> lock(rank->mu);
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
  std::lock_guard<std::mutex> lock(rank->mu);
  return rank->output;
}

}  // namespace corvel
