/*
 * Ties the store to the debugger side. A post is stored first, and only the ranks the store says
 * need following are handed to the follower. A hang report reads the task's rank list from the
 * store, asks the follower for stacks, and fills in from the store's rows any rank the follower
 * could not describe. It then adds the newest deadlock record of each rank and passes both to
 * report::make_report.
 */
#include "service.h"

#include <chrono>
#include <cstdlib>

namespace corvel {

bool Service::accept(const Post& post, std::string* error) {
  std::vector<RankTarget> targets;
  // apply appends targets only after its transaction commits, so a rejected post starts no
  // following.
  if (!store_.apply(post, &targets, error)) return false;
  for (const RankTarget& t : targets) follower_.follow(t.key, t.endpoint);
  return true;
}

void Service::recover(double now) {
  // Store::recover returns ranks still reported or connecting with a known port; each is handed to
  // the follower again.
  for (const RankTarget& t : store_.recover(now)) follower_.follow(t.key, t.endpoint);
}

namespace {

double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Null for a missing, empty, non-numeric or longer-than-11-character field, or one outside int
// range: "12x" fails at the 'x', and "-2147483648" (11 characters) parses.
std::optional<int> int_field(const Fields& f, const char* key) {
  const std::string* v = field(f, key);
  if (!v || v->empty() || v->size() > 11) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(v->c_str(), &end, 10);
  if (*end || n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace

std::optional<Service::HangReport> Service::hang_report(const std::string& task,
                                                        const SampleOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  HangReport out;
  out.taken_at = now_epoch();
  out.keep_stopped = options.keep_stopped;
  // The rank list first, so that a rank reported meanwhile is not half in.
  auto view = store_.task(task);
  if (!view) return std::nullopt;
  std::map<int, report::RankSample> samples = follower_.sample(task, options);
  report::Input input;
  for (const RankRow& row : view->ranks) {
    auto it = samples.find(row.rank);
    report::RankSample s;
    if (it != samples.end()) s = std::move(it->second);
    s.rank = row.rank;
    // The store's row fills in a rank the follower did not return, or one it saw exit without an
    // exit status.
    if (it == samples.end() || (s.status == report::RankStatus::exited && !s.exit_status)) {
      // What the store knows of a rank the debugger side did not read.
      if (row.state == "exited") {
        s.status = report::RankStatus::exited;
        s.exit_status = row.exit_status;
        // The store's reason is shown only when no exit status is known.
        if (!row.exit_status) s.note = row.reason;
      } else if (it == samples.end()) {
        s.status = report::RankStatus::not_read;
        if (row.state == "failed")
          s.note = "no debug server (the agent reported: " + (row.msg.empty() ? "no reason" : row.msg) + ")";
        else
          s.note = "no debugger connection (" + row.state +
                   (row.reason.empty() ? "" : ": " + row.reason) + ")";
      }
    }
    input.ranks.push_back(std::move(s));
  }
  for (const DeadlockRow& d : store_.newest_deadlocks(task)) {
    const std::string* call = field(d.fields, "call");
    // A record without a rank or call cannot be tied to a stack, so it is skipped.
    if (!d.rank || !call) continue;
    report::WaitRecord r;
    r.rank = *d.rank;
    r.call = *call;
    r.peer = int_field(d.fields, "peer");
    r.tag = int_field(d.fields, "tag");
    r.comm = int_field(d.fields, "comm");
    r.waited_s = int_field(d.fields, "waited_s");
    // Store ids grow with arrival order, so the row id serves as the record's sequence number.
    r.seq = d.id;
    input.records.push_back(std::move(r));
  }
  out.report = report::make_report(input);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

}  // namespace corvel
