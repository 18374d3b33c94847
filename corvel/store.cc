/*
 * Keeps tasks, ranks, traces and deadlock records in an SQLite database. One writer connection is
 * used under write_mu_, and a pool of reader connections is taken and given back around each read.
 * Every write runs in one immediate transaction and bumps version_ only when it succeeds. Prepared
 * statements are cached per connection and reset and unbound by Stmt after each use, so the next
 * user starts clean. Readers that read several tables wrap them in one transaction, so the counts
 * and rows they return come from one snapshot.
 */
#include "store.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace corvel {
namespace {

using Json = nlohmann::ordered_json;

// How long a connection waits on a locked database before a statement fails as busy.
constexpr int BUSY_TIMEOUT_MS = 10000;
// Caps how many deadlock rows task() returns, newest first.
constexpr int DEADLOCKS_SHOWN = 1000;
// give_back keeps at most this many idle readers; any further one is destroyed, which closes its
// connection.
constexpr size_t MAX_IDLE_READERS = 8;

// Every statement uses IF NOT EXISTS, so running the schema on an existing file changes nothing.
// deadlocks.task_id may be NULL because a record from a node with no known rank is still kept.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS tasks(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  first_seen REAL NOT NULL,
  last_activity REAL NOT NULL);
CREATE TABLE IF NOT EXISTS ranks(
  task_id INTEGER NOT NULL REFERENCES tasks(id),
  rank INTEGER NOT NULL,
  node TEXT NOT NULL,
  port INTEGER,
  pid INTEGER NOT NULL,
  status INTEGER NOT NULL,
  msg TEXT NOT NULL,
  first_seen REAL NOT NULL,
  last_seen REAL NOT NULL,
  state TEXT NOT NULL,
  state_since REAL NOT NULL,
  exit_status INTEGER,
  reason TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(task_id, rank)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS ranks_node ON ranks(node, rank, last_seen);
CREATE TABLE IF NOT EXISTS unranked(
  id INTEGER PRIMARY KEY,
  task_id INTEGER NOT NULL REFERENCES tasks(id),
  node TEXT NOT NULL,
  pid INTEGER NOT NULL,
  msg TEXT NOT NULL,
  seen REAL NOT NULL);
CREATE TABLE IF NOT EXISTS traces(
  id INTEGER PRIMARY KEY,
  task_id INTEGER NOT NULL REFERENCES tasks(id),
  node TEXT NOT NULL,
  received REAL NOT NULL,
  fields TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS traces_task ON traces(task_id, id);
CREATE TABLE IF NOT EXISTS trace_stats(
  task_id INTEGER NOT NULL REFERENCES tasks(id),
  rank INTEGER NOT NULL,
  call TEXT NOT NULL,
  count INTEGER NOT NULL,
  total_us INTEGER NOT NULL,
  PRIMARY KEY(task_id, rank, call)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS deadlocks(
  id INTEGER PRIMARY KEY,
  task_id INTEGER REFERENCES tasks(id),
  node TEXT NOT NULL,
  rank INTEGER,
  received REAL NOT NULL,
  fields TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS deadlocks_task ON deadlocks(task_id, id);
)sql";

// The statements, each prepared once per connection.
namespace sql {
// IMMEDIATE takes the write lock when the transaction starts, so a competing writer waits at BEGIN
// under the busy timeout instead of failing partway through.
const char* const BEGIN = "BEGIN IMMEDIATE";
const char* const COMMIT = "COMMIT";
const char* const ROLLBACK = "ROLLBACK";
// ?2 sets both times on insert. On conflict, last_activity only moves forward, so a post with an
// older receive time does not set it back. RETURNING yields the id in either case.
const char* const TASK_UPSERT =
    "INSERT INTO tasks(name, first_seen, last_activity) VALUES(?1, ?2, ?2) "
    "ON CONFLICT(name) DO UPDATE SET last_activity = max(last_activity, ?2) RETURNING id";
const char* const TASK_TOUCH = "UPDATE tasks SET last_activity = max(last_activity, ?2) WHERE id = ?1";
const char* const RANK_GET =
    "SELECT node, port, pid, state FROM ranks WHERE task_id = ?1 AND rank = ?2";
// A new report of a rank resets its state, state_since, exit status and reason. first_seen is not
// in the update list, so it keeps its first value.
const char* const RANK_UPSERT =
    "INSERT INTO ranks(task_id, rank, node, port, pid, status, msg, first_seen, last_seen, state, "
    "state_since, exit_status, reason) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9, ?8, NULL, ?10) "
    "ON CONFLICT(task_id, rank) DO UPDATE SET node = ?3, port = ?4, pid = ?5, status = ?6, "
    "msg = ?7, last_seen = ?8, state = ?9, state_since = ?8, exit_status = NULL, reason = ?10";
const char* const RANK_SEEN =
    "UPDATE ranks SET last_seen = ?3, msg = ?4 WHERE task_id = ?1 AND rank = ?2";
const char* const UNRANKED_ADD =
    "INSERT INTO unranked(task_id, node, pid, msg, seen) VALUES(?1, ?2, ?3, ?4, ?5)";
const char* const TRACE_ADD =
    "INSERT INTO traces(task_id, node, received, fields) VALUES(?1, ?2, ?3, ?4)";
const char* const TRACE_STAT =
    "INSERT INTO trace_stats(task_id, rank, call, count, total_us) VALUES(?1, ?2, ?3, 1, ?4) "
    "ON CONFLICT(task_id, rank, call) DO UPDATE SET count = count + 1, total_us = total_us + ?4";
// Keeps the newest ?2 traces of a task. With ?2 = 3 and ids 1 to 5, OFFSET 3 finds id 2, so ids 1
// and 2 go. With no more than ?2 rows the subquery is NULL and nothing is deleted.
const char* const TRACE_PRUNE =
    "DELETE FROM traces WHERE task_id = ?1 AND id <= (SELECT id FROM traces WHERE task_id = ?1 "
    "ORDER BY id DESC LIMIT 1 OFFSET ?2)";
// A record is assigned to the task whose rank of this number on this node was seen most recently.
const char* const DEADLOCK_TASK_BY_RANK =
    "SELECT task_id FROM ranks WHERE node = ?1 AND rank = ?2 ORDER BY last_seen DESC LIMIT 1";
const char* const DEADLOCK_TASK_BY_NODE =
    "SELECT task_id FROM ranks WHERE node = ?1 ORDER BY last_seen DESC LIMIT 1";
const char* const DEADLOCK_ADD =
    "INSERT INTO deadlocks(task_id, node, rank, received, fields) VALUES(?1, ?2, ?3, ?4, ?5)";
const char* const DEADLOCK_PRUNE =
    "DELETE FROM deadlocks WHERE task_id = ?1 AND id <= (SELECT id FROM deadlocks WHERE "
    "task_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)";
// The rank is addressed by task name. An unknown task or rank matches no row, which set_state
// reports through sqlite3_changes.
const char* const STATE_SET =
    "UPDATE ranks SET state = ?3, state_since = ?4, exit_status = ?5, reason = ?6 "
    "WHERE rank = ?2 AND task_id = (SELECT id FROM tasks WHERE name = ?1)";
const char* const RECOVER_LIST =
    "SELECT t.name, r.rank, r.node, r.port FROM ranks r JOIN tasks t ON t.id = r.task_id "
    "WHERE r.state IN ('reported', 'connecting') AND r.port IS NOT NULL";
// Ranks that a debugger was holding, running or watching stopped are marked lost, with the reason
// in words.
const char* const RECOVER_LOST =
    "UPDATE ranks SET state = 'lost', state_since = ?1, "
    "reason = 'the service stopped without detaching' "
    "WHERE state IN ('held', 'running', 'stopped')";
const char* const TASKS =
    "SELECT id, name, first_seen, last_activity FROM tasks ORDER BY last_activity DESC, name";
const char* const TASK_BY_NAME =
    "SELECT id, name, first_seen, last_activity FROM tasks WHERE name = ?1";
const char* const STATE_COUNTS =
    "SELECT state, count(*) FROM ranks WHERE task_id = ?1 GROUP BY state";
// Ranks that reported status 2, plus entries that came without a rank.
const char* const FAILED_COUNT =
    "SELECT (SELECT count(*) FROM ranks WHERE task_id = ?1 AND status = 2) + "
    "(SELECT count(*) FROM unranked WHERE task_id = ?1)";
const char* const DEADLOCK_COUNT = "SELECT count(*) FROM deadlocks WHERE task_id = ?1";
// coalesce turns the sum over no rows into 0.
const char* const TRACE_COUNT =
    "SELECT coalesce(sum(count), 0) FROM trace_stats WHERE task_id = ?1";
const char* const KEPT_TRACE_COUNT = "SELECT count(*) FROM traces WHERE task_id = ?1";
const char* const RANK_ROWS =
    "SELECT rank, node, port, pid, status, msg, state, exit_status, reason, first_seen, "
    "last_seen, state_since FROM ranks WHERE task_id = ?1 ORDER BY rank";
const char* const RANK_ROWS_IN_STATE =
    "SELECT rank, node, port, pid, status, msg, state, exit_status, reason, first_seen, "
    "last_seen, state_since FROM ranks WHERE task_id = (SELECT id FROM tasks WHERE name = ?1) "
    "AND state = ?2 ORDER BY rank";
const char* const UNRANKED_ROWS =
    "SELECT node, pid, msg, seen FROM unranked WHERE task_id = ?1 ORDER BY id";
const char* const DEADLOCK_ROWS =
    "SELECT id, node, rank, received, fields FROM deadlocks WHERE task_id = ?1 "
    "ORDER BY id DESC LIMIT ?2";
// The largest id per rank is that rank's newest record, since ids grow with arrival. Records
// without a rank are left out.
const char* const DEADLOCK_NEWEST_PER_RANK =
    "SELECT id, node, rank, received, fields FROM deadlocks WHERE id IN (SELECT max(id) FROM "
    "deadlocks WHERE task_id = (SELECT id FROM tasks WHERE name = ?1) AND rank IS NOT NULL "
    "GROUP BY rank) ORDER BY rank";
const char* const CALL_STATS =
    "SELECT call, sum(count), sum(total_us) FROM trace_stats WHERE task_id = ?1 "
    "GROUP BY call ORDER BY call";
const char* const RANK_STATS =
    "SELECT rank, sum(count), sum(total_us) FROM trace_stats WHERE task_id = ?1 "
    "GROUP BY rank ORDER BY rank";
}  // namespace sql

// A prepared statement in use: reset and unbound when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3_stmt* s) : s_(s) {}
  // Resetting lets the cached statement be stepped again by the next get. Clearing bindings makes
  // any parameter the next user leaves unbound NULL, which DEADLOCK_ADD relies on.
  ~Stmt() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as
    // std::string(state_name(...)) can be bound safely.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // An empty optional binds NULL.
  Stmt& bind(int i, std::optional<int> v) {
    if (v) return bind(i, *v);
    sqlite3_bind_null(s_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }
  bool null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
  int i32(int c) const { return sqlite3_column_int(s_, c); }
  double real(int c) const { return sqlite3_column_double(s_, c); }
  // A NULL column gives an empty string. The byte count is used, so the text is not cut at an
  // embedded zero.
  std::string text(int c) const {
    const auto* p = sqlite3_column_text(s_, c);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(s_, c)))
             : std::string();
  }
  // Null for a NULL column, otherwise the column read as an int.
  std::optional<int> opt_int(int c) const {
    return null(c) ? std::nullopt : std::optional<int>(i32(c));
  }

 private:
  sqlite3_stmt* s_;
};

// Keeps the fields' order. A repeated key keeps its first position but takes the later value.
// Invalid UTF-8 is replaced instead of making dump throw.
std::string fields_json(const Fields& f) {
  Json j = Json::object();
  for (const auto& [k, v] : f) j[k] = v;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Fields fields_from_json(const std::string& text) {
  Fields out;
  // Parses without exceptions. Text that is not a JSON object yields no fields, and a non-string
  // value is kept as an empty string.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it)
    out.emplace_back(it.key(), it.value().is_string() ? it.value().get<std::string>() : "");
  return out;
}

// Null unless the whole text is a base-10 number within long long range; strtoll sets errno on
// overflow.
std::optional<int64_t> number(const std::string* text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text->c_str(), &end, 10);
  if (*end != '\0' || errno != 0) return std::nullopt;
  return v;
}

// The states in which a rank's debug server is being followed or is about to be.
bool live(const std::string& state) {
  return state == "reported" || state == "connecting" || state == "held" ||
         state == "running" || state == "stopped";
}

}  // namespace

// One SQLite connection opened without SQLite's own mutex, so only one thread may use it at a
// time. The writer is used under write_mu_, and each reader is held by one caller between
// take_reader and give_back.
struct Store::Conn {
  sqlite3* db = nullptr;
  // Keyed by the pointer, not the text: the sql constants always hit the same entry.
  std::unordered_map<const char*, sqlite3_stmt*> stmts;
  std::string error;

  ~Conn() {
    // Statements are finalized before the connection is closed.
    for (auto& [sql, s] : stmts) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
  // The statement for `text` (one of the constants above), prepared on first
  // use. Throws std::runtime_error when it cannot be prepared.
  Stmt get(const char* text) {
    auto it = stmts.find(text);
    if (it == stmts.end()) {
      sqlite3_stmt* s = nullptr;
      // SQLITE_PREPARE_PERSISTENT because these statements are kept for the life of the
      // connection.
      if (sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
      it = stmts.emplace(text, s).first;
    }
    return Stmt(it->second);
  }
  // For statements without parameters. Throws on any result other than done or a row.
  void run(const char* text) {
    Stmt s = get(text);
    int rc = s.step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
  }
  // Also accepts SQLITE_OK, for results that are not from a step.
  void check(int rc) {
    if (rc != SQLITE_DONE && rc != SQLITE_ROW && rc != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
  }
};

// A read-only store gets one reader in its pool and no writer, and does not run the schema. A
// read-write store creates the schema through its writer.
std::unique_ptr<Store> Store::open(const std::string& path, Mode mode, std::string* error) {
  std::unique_ptr<Store> store(new Store());
  store->path_ = path;
  store->mode_ = mode;
  if (mode == Mode::read_only) {
    auto c = store->open_conn(error);
    if (!c) return nullptr;
    store->readers_.push_back(std::move(c));
    return store;
  }
  store->writer_ = store->open_conn(error);
  if (!store->writer_) return nullptr;
  char* msg = nullptr;
  if (sqlite3_exec(store->writer_->db, SCHEMA, nullptr, nullptr, &msg) != SQLITE_OK) {
    *error = "cannot create the schema in " + path + ": " + (msg ? msg : "unknown error");
    sqlite3_free(msg);
    return nullptr;
  }
  return store;
}

std::unique_ptr<Store::Conn> Store::open_conn(std::string* error) {
  auto c = std::make_unique<Conn>();
  // Without SQLITE_OPEN_CREATE a missing file is an error in read-only mode. There, writes are
  // refused by query_only below.
  const int flags = (mode_ == Mode::read_only ? SQLITE_OPEN_READWRITE
                                              : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path_.c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    *error = "cannot open " + path_ + ": " + (c->db ? sqlite3_errmsg(c->db) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_busy_timeout(c->db, BUSY_TIMEOUT_MS);
  // WAL lets readers read while the writer writes. foreign_keys is a per-connection setting, so
  // every connection sets it.
  const char* pragmas = mode_ == Mode::read_only
                            ? "PRAGMA query_only = ON; PRAGMA foreign_keys = ON;"
                            : "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                              "PRAGMA foreign_keys = ON;";
  char* msg = nullptr;
  if (sqlite3_exec(c->db, pragmas, nullptr, nullptr, &msg) != SQLITE_OK) {
    *error = "cannot use " + path_ + ": " + (msg ? msg : "unknown error");
    sqlite3_free(msg);
    return nullptr;
  }
  return c;
}

Store::~Store() = default;

// Takes an idle reader under the lock, or else opens a new connection outside the lock. Throws
// when it cannot be opened.
std::unique_ptr<Store::Conn> Store::take_reader() {
  {
    std::lock_guard<std::mutex> lock(readers_mu_);
    if (!readers_.empty()) {
      auto c = std::move(readers_.back());
      readers_.pop_back();
      return c;
    }
  }
  std::string error;
  auto c = open_conn(&error);
  if (!c) throw std::runtime_error(error);
  return c;
}

void Store::give_back(std::unique_ptr<Conn> c) {
  std::lock_guard<std::mutex> lock(readers_mu_);
  if (readers_.size() < MAX_IDLE_READERS) readers_.push_back(std::move(c));
}

// The whole post goes in one transaction. Its targets are appended to *connect only after the
// commit, and any failure rolls back, sets *error and returns false.
bool Store::apply(const Post& post, std::vector<RankTarget>* connect, std::string* error) {
  if (mode_ != Mode::read_write) {
    *error = "the store is read-only";
    return false;
  }
  std::vector<RankTarget> found;
  std::lock_guard<std::mutex> lock(write_mu_);
  Conn& c = *writer_;
  try {
    c.run(sql::BEGIN);
    try {
      // Creates the task on first mention or moves its last_activity forward, and returns its id.
      auto task_id = [&](const std::string& name) {
        Stmt s = c.get(sql::TASK_UPSERT);
        s.bind(1, name).bind(2, post.received);
        c.check(s.step());
        return s.i64(0);
      };
      if (const auto* info = std::get_if<RankInfo>(&post.payload)) {
        const int64_t task = task_id(info->task);
        for (const RankEntry& e : info->entries) {
          // An entry without a rank is kept apart in unranked.
          if (!e.rank) {
            Stmt s = c.get(sql::UNRANKED_ADD);
            s.bind(1, task).bind(2, post.node).bind(3, e.pid).bind(4, e.msg).bind(5, post.received);
            c.check(s.step());
            continue;
          }
          // A repeated report of a debug server already followed changes
          // nothing but the time it was last seen.
          bool same = false;
          {
            Stmt s = c.get(sql::RANK_GET);
            s.bind(1, task).bind(2, *e.rank);
            // A report counts as repeated only for status 1 from the same node, port and pid while
            // the rank is in a live state. Then only last_seen and msg change, so the state is
            // kept and the rank is not handed over again.
            if (s.step() == SQLITE_ROW)
              same = e.status == 1 && s.text(0) == post.node && s.opt_int(1) == e.port &&
                     s.i64(2) == e.pid && live(s.text(3));
          }
          if (same) {
            Stmt s = c.get(sql::RANK_SEEN);
            s.bind(1, task).bind(2, *e.rank).bind(3, post.received).bind(4, e.msg);
            c.check(s.step());
            continue;
          }
          // Otherwise the rank starts over: reported for status 1, failed for any other status
          // with its message as the reason.
          Stmt s = c.get(sql::RANK_UPSERT);
          s.bind(1, task).bind(2, *e.rank).bind(3, post.node).bind(4, e.port).bind(5, e.pid)
              .bind(6, e.status).bind(7, e.msg).bind(8, post.received)
              .bind(9, std::string(state_name(e.status == 1 ? ProcessState::reported
                                                            : ProcessState::failed)))
              .bind(10, e.status == 1 ? std::string() : e.msg);
          c.check(s.step());
          // Only status 1 ranks are returned for following, with the node and port to reach them
          // at.
          if (e.status == 1) found.push_back({{info->task, *e.rank}, {post.node, *e.port}});
        }
      } else if (const auto* info = std::get_if<GroupInfo>(&post.payload)) {
        const int64_t task = task_id(info->task);
        for (const Fields& f : info->traces) {
          {
            Stmt s = c.get(sql::TRACE_ADD);
            s.bind(1, task).bind(2, post.node).bind(3, post.received).bind(4, fields_json(f));
            c.check(s.step());
          }
          const std::string* op = field(f, "operation");
          // A trace without a rank counts under rank -1, one without an operation under "?", and a
          // missing or negative duration as 0.
          const int64_t rank = number(field(f, "rank")).value_or(-1);
          const int64_t duration = std::max<int64_t>(0, number(field(f, "duration_us")).value_or(0));
          Stmt s = c.get(sql::TRACE_STAT);
          s.bind(1, task).bind(2, rank).bind(3, op ? *op : std::string("?")).bind(4, duration);
          c.check(s.step());
        }
        // Pruning runs only when this post added traces.
        if (!info->traces.empty()) {
          Stmt s = c.get(sql::TRACE_PRUNE);
          s.bind(1, task).bind(2, keep_records_.load());
          c.check(s.step());
        }
      } else if (const auto* info = std::get_if<DeadlockInfo>(&post.payload)) {
        std::vector<int64_t> touched;
        // The local master sends a node's records newest first; they are kept
        // in the order they were made, so that a larger id is a newer record.
        for (auto it = info->records.rbegin(); it != info->records.rend(); ++it) {
          const Fields& f = *it;
          const auto rank = number(field(f, "rank"));
          std::optional<int64_t> task;
          if (rank) {
            Stmt s = c.get(sql::DEADLOCK_TASK_BY_RANK);
            s.bind(1, post.node).bind(2, *rank);
            if (s.step() == SQLITE_ROW) task = s.i64(0);
          }
          // When no rank matches, the node's most recently seen rank decides the task. With
          // neither, task_id stays NULL through the cleared binding.
          if (!task) {
            Stmt s = c.get(sql::DEADLOCK_TASK_BY_NODE);
            s.bind(1, post.node);
            if (s.step() == SQLITE_ROW) task = s.i64(0);
          }
          Stmt s = c.get(sql::DEADLOCK_ADD);
          if (task) s.bind(1, *task);
          s.bind(2, post.node);
          // Only a rank within int range is stored. Any other leaves the column NULL, and
          // newest_deadlocks then skips the record.
          if (rank && *rank >= 0 && *rank <= 0x7fffffff) s.bind(3, *rank);
          s.bind(4, post.received).bind(5, fields_json(f));
          c.check(s.step());
          if (task) touched.push_back(*task);
        }
        // Each task named by the post is touched and pruned once, however many of its records
        // arrived.
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        for (int64_t task : touched) {
          {
            Stmt s = c.get(sql::TASK_TOUCH);
            s.bind(1, task).bind(2, post.received);
            c.check(s.step());
          }
          Stmt s = c.get(sql::DEADLOCK_PRUNE);
          s.bind(1, task).bind(2, keep_records_.load());
          c.check(s.step());
        }
      }
      c.run(sql::COMMIT);
    } catch (...) {
      // Any failure undoes the whole post, then the error is rethrown to the outer handler, which
      // turns it into *error.
      sqlite3_exec(c.db, sql::ROLLBACK, nullptr, nullptr, nullptr);
      throw;
    }
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  // The version advances only when a post was committed.
  ++version_;
  connect->insert(connect->end(), found.begin(), found.end());
  return true;
}

// False for a read-only store, for a task or rank that has no row, or when the update fails.
bool Store::set_state(const StateChange& change) {
  if (mode_ != Mode::read_write) return false;
  std::lock_guard<std::mutex> lock(write_mu_);
  Conn& c = *writer_;
  try {
    Stmt s = c.get(sql::STATE_SET);
    s.bind(1, change.key.task).bind(2, change.key.rank)
        .bind(3, std::string(state_name(change.state))).bind(4, change.at)
        .bind(5, change.exit_status).bind(6, change.reason);
    c.check(s.step());
    if (sqlite3_changes(c.db) == 0) return false;
  } catch (const std::exception&) {
    return false;
  }
  ++version_;
  return true;
}

// Lists the ranks to follow again before marking as lost those a debugger had attached. The update
// leaves reported and connecting ranks unchanged, so the list matches what stays followable.
std::vector<RankTarget> Store::recover(double now) {
  std::vector<RankTarget> out;
  if (mode_ != Mode::read_write) return out;
  std::lock_guard<std::mutex> lock(write_mu_);
  Conn& c = *writer_;
  try {
    {
      Stmt s = c.get(sql::RECOVER_LIST);
      while (s.step() == SQLITE_ROW) out.push_back({{s.text(0), s.i32(1)}, {s.text(2), s.i32(3)}});
    }
    Stmt s = c.get(sql::RECOVER_LOST);
    s.bind(1, now);
    c.check(s.step());
  } catch (const std::exception&) {
  }
  ++version_;
  return out;
}

namespace {

// row holds id, name, first_seen and last_activity in columns 0 to 3. The rank total is the sum of
// the per-state counts.
TaskSummary summary_of(Store::Conn& c, Stmt& row) {
  TaskSummary t;
  const int64_t id = row.i64(0);
  t.name = row.text(1);
  t.first_seen = row.real(2);
  t.last_activity = row.real(3);
  {
    Stmt s = c.get(sql::STATE_COUNTS);
    s.bind(1, id);
    while (s.step() == SQLITE_ROW) {
      t.states[s.text(0)] = s.i32(1);
      t.ranks += s.i32(1);
    }
  }
  auto count = [&](const char* q) {
    Stmt s = c.get(q);
    s.bind(1, id);
    // A count query that returns no row gives 0.
    return s.step() == SQLITE_ROW ? s.i64(0) : 0;
  };
  t.failed = static_cast<int>(count(sql::FAILED_COUNT));
  t.deadlocks = static_cast<int>(count(sql::DEADLOCK_COUNT));
  t.traces = count(sql::TRACE_COUNT);
  t.kept_traces = count(sql::KEPT_TRACE_COUNT);
  return t;
}

// The column order here must match the select lists of RANK_ROWS and RANK_ROWS_IN_STATE.
RankRow rank_row(Stmt& s) {
  RankRow r;
  r.rank = s.i32(0);
  r.node = s.text(1);
  r.port = s.opt_int(2);
  r.pid = s.i64(3);
  r.status = s.i32(4);
  r.msg = s.text(5);
  r.state = s.text(6);
  r.exit_status = s.opt_int(7);
  r.reason = s.text(8);
  r.first_seen = s.real(9);
  r.last_seen = s.real(10);
  r.state_since = s.real(11);
  return r;
}

}  // namespace

std::vector<TaskSummary> Store::tasks() {
  auto c = take_reader();
  std::vector<TaskSummary> out;
  {
    // One read transaction, so every summary comes from the same snapshot even while the writer
    // commits.
    c->run("BEGIN");
    {
      Stmt s = c->get(sql::TASKS);
      while (s.step() == SQLITE_ROW) out.push_back(summary_of(*c, s));
    }
    c->run("COMMIT");
  }
  give_back(std::move(c));
  return out;
}

std::optional<TaskView> Store::task(const std::string& name) {
  auto c = take_reader();
  std::optional<TaskView> out;
  // The task row and all its lists are read in one transaction, so they agree with one another.
  // With no task of that name the result is null.
  c->run("BEGIN");
  {
    Stmt s = c->get(sql::TASK_BY_NAME);
    s.bind(1, name);
    if (s.step() == SQLITE_ROW) {
      out.emplace();
      const int64_t id = s.i64(0);
      out->summary = summary_of(*c, s);
      {
        Stmt r = c->get(sql::RANK_ROWS);
        r.bind(1, id);
        while (r.step() == SQLITE_ROW) out->ranks.push_back(rank_row(r));
      }
      {
        Stmt r = c->get(sql::UNRANKED_ROWS);
        r.bind(1, id);
        while (r.step() == SQLITE_ROW)
          out->unranked.push_back({r.text(0), r.i64(1), r.text(2), r.real(3)});
      }
      {
        Stmt r = c->get(sql::DEADLOCK_ROWS);
        // Newest first, at most DEADLOCKS_SHOWN rows.
        r.bind(1, id).bind(2, DEADLOCKS_SHOWN);
        while (r.step() == SQLITE_ROW)
          out->deadlocks.push_back(
              {r.i64(0), r.text(1), r.opt_int(2), r.real(3), fields_from_json(r.text(4))});
      }
      {
        Stmt r = c->get(sql::CALL_STATS);
        r.bind(1, id);
        while (r.step() == SQLITE_ROW) out->calls.push_back({r.text(0), r.i64(1), r.i64(2)});
      }
      {
        Stmt r = c->get(sql::RANK_STATS);
        r.bind(1, id);
        while (r.step() == SQLITE_ROW) out->rank_stats.push_back({r.i32(0), r.i64(1), r.i64(2)});
      }
    }
  }
  c->run("COMMIT");
  give_back(std::move(c));
  return out;
}

// One statement, so no explicit transaction is needed for a consistent read.
std::vector<DeadlockRow> Store::newest_deadlocks(const std::string& task) {
  auto c = take_reader();
  std::vector<DeadlockRow> out;
  {
    Stmt r = c->get(sql::DEADLOCK_NEWEST_PER_RANK);
    r.bind(1, task);
    while (r.step() == SQLITE_ROW)
      out.push_back({r.i64(0), r.text(1), r.opt_int(2), r.real(3), fields_from_json(r.text(4))});
  }
  give_back(std::move(c));
  return out;
}

std::vector<RankRow> Store::ranks_in_state(const std::string& task, ProcessState state) {
  auto c = take_reader();
  std::vector<RankRow> out;
  {
    Stmt s = c->get(sql::RANK_ROWS_IN_STATE);
    s.bind(1, task).bind(2, std::string(state_name(state)));
    while (s.step() == SQLITE_ROW) out.push_back(rank_row(s));
  }
  give_back(std::move(c));
  return out;
}

// ------------------------------------------------------------ state names

const char* state_name(ProcessState s) {
  switch (s) {
    case ProcessState::reported: return "reported";
    case ProcessState::connecting: return "connecting";
    case ProcessState::held: return "held";
    case ProcessState::running: return "running";
    case ProcessState::stopped: return "stopped";
    case ProcessState::exited: return "exited";
    case ProcessState::lost: return "lost";
    case ProcessState::unreachable: return "unreachable";
    case ProcessState::detached: return "detached";
    case ProcessState::failed: return "failed";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

// The inverse of state_name, by linear search. A name it does not produce, "unknown" included,
// gives null.
std::optional<ProcessState> state_from_name(const std::string& name) {
  for (auto s : {ProcessState::reported, ProcessState::connecting, ProcessState::held,
                 ProcessState::running, ProcessState::stopped, ProcessState::exited,
                 ProcessState::lost, ProcessState::unreachable, ProcessState::detached,
                 ProcessState::failed})
    if (name == state_name(s)) return s;
  return std::nullopt;
}

}  // namespace corvel
