// The report flow: a decoded post is kept in the store, and every rank it
// reports with a debug server is handed to the debugger side to follow;
// what the debugger side sees goes back into the store. Plain values in,
// plain values out: with a stand-in Follower this runs without a debugger.
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <optional>
#include <string>

#include "ranks.h"
#include "records.h"
#include "store.h"

namespace corvel {

class Service {
 public:
  // Neither is owned; both must outlive the Service.
  Service(Store& store, Follower& follower) : store_(store), follower_(follower) {}

  // Keeps one post (all of it or nothing) and starts following the ranks it
  // reports. False with *error set when it could not be stored.
  bool accept(const Post& post, std::string* error);
  // Hands ranks that a previous run left unconnected to the follower.
  void recover(double now);
  // Continues the task's ranks held at entry; returns how many.
  int release(const std::string& task) { return follower_.release(task); }
  // Lets go of every rank; the job runs on.
  void shutdown() { follower_.detach_all(); }
  // The hang report of a task: the stacks the debugger side reads from its
  // ranks, what the store knows of the others (exited, failed, never
  // connected) and the newest deadlock record of each rank. Null when there
  // is no such task. Blocks for up to options.limit.
  struct HangReport {
    report::Report report;
    double taken_at = 0;  // seconds since the epoch
    double seconds = 0;   // how long it took
    bool keep_stopped = false;
  };
  std::optional<HangReport> hang_report(const std::string& task, const SampleOptions& options);
  // Records what the debugger side saw.
  void state_changed(const StateChange& change) { store_.set_state(change); }

  Store& store() { return store_; }

 private:
  Store& store_;
  Follower& follower_;
};

}  // namespace corvel
