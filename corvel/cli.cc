/*
 * Implements the corvel command line. corvel_main dispatches on argv[1]; each command parses its
 * words with parse() into Args, and bad input throws UsageError, which prints the usage and exits
 * 2. serve prepares the state directory, TLS contexts, an optional SecureChannel, the store,
 * Ranks, Service and two HttpServers. It writes DIR/ui with the page URL and token, then blocks in
 * sigwait until SIGINT or SIGTERM and tears down in order. status reads the store read-only;
 * release and hang-report read DIR/ui and POST to the running service's page listener with its
 * token.
 */
#include "cli.h"

#include <lldb/API/SBDebugger.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "channel.h"
#include "http_server.h"
#include "ingest.h"
#include "log.h"
#include "ranks.h"
#include "service.h"
#include "store.h"
#include "web.h"

namespace corvel {
namespace {

using Json = nlohmann::ordered_json;

// Printed for help, and after the message of every UsageError.
constexpr const char* USAGE =
    "usage: corvel serve --state DIR --tls DIR [--agents ADDR:PORT] [--ui ADDR:PORT] [--hold]\n"
    "                    [--cert FILE] [--key FILE] [--client-ca FILE] [--keep-records N]\n"
    "                    [--max-body BYTES] [--max-connections N] [--timeout SECONDS]\n"
    "                    [--secure-debug]\n"
    "       corvel status --state DIR [TASK]\n"
    "       corvel release --state DIR TASK\n"
    "       corvel hang-report --state DIR TASK [--keep-stopped] [--json]\n";

// Store file inside the state directory.
constexpr const char* DB_FILE = "corvel.db";
// Page file inside the state directory: serve writes the URL, token and port there, release and
// hang-report read it, and serve removes it on stop.
constexpr const char* UI_FILE = "ui";

// Thrown for a bad command line; corvel_main prints it with USAGE and returns 2.
struct UsageError {
  std::string message;
};

// Options of the form --name VALUE or --name=VALUE, flags, and positionals.
struct Args {
  // Option values by name, without dashes; parse() refuses a name given twice.
  std::map<std::string, std::string> values;
  // Flags in the order given; a repeat is kept, and flag() only tests presence.
  std::vector<std::string> flags;
  std::vector<std::string> positional;

  bool flag(const std::string& name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
  }
  std::optional<std::string> get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// Words before `first` are skipped. Any word not starting with --, and a bare --, is positional,
// so -x is positional too. --state=/s sets state to /s; --hold=1 throws; an unknown name throws.
Args parse(int argc, char** argv, int first, const std::vector<std::string>& with_value,
           const std::vector<std::string>& flags) {
  Args a;
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--", 0) != 0 || word == "--") {
      a.positional.push_back(word);
      continue;
    }
    std::string name = word.substr(2), value;
    bool inline_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      if (inline_value) throw UsageError{"--" + name + " takes no value"};
      a.flags.push_back(name);
    } else if (std::find(with_value.begin(), with_value.end(), name) != with_value.end()) {
      if (!inline_value) {
        if (i + 1 >= argc) throw UsageError{"--" + name + " needs a value"};
        // The next word becomes the value even if it starts with --: --state --hold sets state to
        // "--hold".
        value = argv[++i];
      }
      if (a.values.count(name)) throw UsageError{"--" + name + " is given twice"};
      a.values[name] = value;
    } else {
      throw UsageError{"unknown option --" + name};
    }
  }
  return a;
}

// An empty value counts as missing, so --state= throws.
std::string required(const Args& a, const std::string& name) {
  auto v = a.get(name);
  if (!v || v->empty()) throw UsageError{"--" + name + " is required"};
  return *v;
}

// The whole text must be a base-10 integer in [lo, hi]; errno catches overflow. "8443x" and ""
// fail, while "0" passes for a port.
long number(const std::string& text, const std::string& name, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || v < lo || v > hi)
    throw UsageError{"--" + name + " must be a number from " + std::to_string(lo) + " to " +
                     std::to_string(hi)};
  return v;
}

// Accepts only values above 0 and at most 3600; the negated test also rejects NaN.
double seconds(const std::string& text, const std::string& name) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end || !(v > 0 && v <= 3600))
    throw UsageError{"--" + name + " must be a number of seconds from 0 to 3600"};
  return v;
}

struct HostPort {
  std::string host;
  int port = 0;
};

HostPort host_port(const std::string& text, const std::string& name) {
  HostPort hp;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw UsageError{"--" + name + " must be ADDR:PORT"};
    hp.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw UsageError{"--" + name + " must be ADDR:PORT"};
    hp.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  hp.port = static_cast<int>(number(port, name, 0, 65535));
  return hp;
}

bool loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Avoids a doubled slash: /s/ and ui give /s/ui, and an empty dir gives the bare name.
std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// stat follows symlinks, so a link to a regular file counts.
bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes `text` to `path` with mode 0600, atomically.
bool write_private(const std::string& path, const std::string& text, std::string* error) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL and O_NOFOLLOW refuse an existing or linked .tmp; the unlink before clears one left by
  // an interrupted run.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  // A short write counts as failure; it is not retried.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // fsync before rename so the renamed file has its contents on disk; ok stays false if either
  // step failed.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  // rename replaces the old file in one step; on any failure the temporary file is removed.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A wildcard address is no place to connect to, so the host name is used, or localhost if none is
// readable. sizeof name - 1 leaves the last byte zero, so the name is terminated.
std::string url_host(const std::string& host) {
  if (host == "0.0.0.0" || host == "::" || host.empty()) {
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) == 0 && name[0]) return name;
    return "localhost";
  }
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Wall-clock seconds since the epoch, with fractions; the store's activity times are compared with
// it.
double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ------------------------------------------------------------------ serve

int serve(int argc, char** argv) {
  // Words from argv[2] on: the options and flags listed in USAGE for serve.
  const Args a = parse(argc, argv, 2,
                       {"state", "tls", "agents", "ui", "cert", "key", "client-ca",
                        "keep-records", "max-body", "max-connections", "timeout"},
                       {"hold", "secure-debug"});
  if (!a.positional.empty()) throw UsageError{"unexpected argument '" + a.positional[0] + "'"};
  const std::string state = required(a, "state");
  const std::string tls = a.get("tls").value_or("");
  // --tls may be left out only when all three file options are given; each of those overrides its
  // default file in the tls directory.
  if (tls.empty() && !(a.get("cert") && a.get("key") && a.get("client-ca")))
    throw UsageError{"--tls is required (or all of --cert, --key and --client-ca)"};
  const std::string cert = a.get("cert").value_or(join(tls, "server.pem"));
  const std::string key = a.get("key").value_or(join(tls, "server.key"));
  const std::string client_ca = a.get("client-ca").value_or(join(tls, "client_ca.pem"));
  // Defaults: agents on every address at port 8443, the page on loopback at 8470.
  const HostPort agents = host_port(a.get("agents").value_or("0.0.0.0:8443"), "agents");
  const HostPort ui = host_port(a.get("ui").value_or("127.0.0.1:8470"), "ui");
  // Keeps 10000 records when --keep-records is absent.
  const int64_t keep = a.get("keep-records") ? number(*a.get("keep-records"), "keep-records", 1,
                                                      100000000)
                                             : 10000;
  ServerLimits limits;
  if (auto v = a.get("max-body")) limits.max_body = number(*v, "max-body", 1024, 1L << 30);
  if (auto v = a.get("max-connections"))
    limits.max_connections = static_cast<int>(number(*v, "max-connections", 1, 100000));
  // One --timeout sets the I/O and handshake timeouts, and the connection timeout to six times it:
  // 5 gives 30 seconds.
  if (auto v = a.get("timeout")) {
    limits.io_timeout = seconds(*v, "timeout");
    limits.handshake_timeout = limits.io_timeout;
    limits.connection_timeout = std::max(limits.io_timeout, 6 * limits.io_timeout);
  }
  const bool hold = a.flag("hold");
  const bool secure_debug = a.flag("secure-debug");

  // The state directory holds the store and the access token: ours alone.
  struct stat st;
  // Only a directory made here gets mode 0700; an existing one is used as it is.
  if (::stat(state.c_str(), &st) != 0) {
    if (::mkdir(state.c_str(), 0700) != 0) {
      std::cerr << "corvel: cannot create the state directory " << state << ": "
                << std::strerror(errno) << "\n";
      return 1;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    std::cerr << "corvel: " << state << " is not a directory\n";
    return 1;
  }

  std::string error;
  // The agents' listener gets the client CA; the page's context below is built without one.
  SslCtxPtr agents_ctx = make_server_context(cert, key, client_ca, &error);
  if (!agents_ctx) {
    std::cerr << "corvel: " << error << "\n";
    return 1;
  }
  SslCtxPtr ui_ctx;
  // The page uses TLS unless it is bound to a loopback name.
  const bool ui_tls = !loopback(ui.host);
  if (ui_tls) {
    // Off this machine the token must not travel in the clear.
    ui_ctx = make_server_context(cert, key, "", &error);
    if (!ui_ctx) {
      std::cerr << "corvel: " << error << "\n";
      return 1;
    }
  }
  // Made before the debugger side and let go after it: detaching from a
  // rank goes through its relay.
  std::unique_ptr<SecureChannel> channel;
  // The relay sockets live in DIR/relay.
  if (secure_debug) {
    channel = SecureChannel::create(cert, key, client_ca, join(state, "relay"), &error);
    if (!channel) {
      std::cerr << "corvel: debug channel: " << error << "\n";
      return 1;
    }
  }
  // Read-write here; status opens the same file read-only.
  auto store = Store::open(join(state, DB_FILE), Store::Mode::read_write, &error);
  if (!store) {
    std::cerr << "corvel: " << error << "\n";
    return 1;
  }
  store->set_keep_records(keep);

  // Signals are taken by sigwait below; every thread made from here on
  // inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before this function starts any thread, so SIGINT and SIGTERM stay pending until
  // sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  init_ingest();
  // Ranks exists before Service, so its state-change callback goes through this pointer; changes
  // are dropped while it is null, before Service is made and after shutdown.
  Service* service_ptr = nullptr;
  RanksOptions ranks_options;
  ranks_options.hold = hold;
  // With --secure-debug, LLDB's URL for a rank is a relay socket the channel opens.
  ConnectUrl connect_url = plain_connect_url;
  if (channel)
    connect_url = [&channel](const Endpoint& e, std::string* why) { return channel->open(e, why); };
  // Declared after channel and store, so on any return it is destroyed before them.
  auto ranks = std::make_unique<Ranks>(
      ranks_options,
      [&service_ptr](const StateChange& c) {
        if (service_ptr) service_ptr->state_changed(c);
      },
      connect_url);
  Service service(*store, *ranks);
  service_ptr = &service;

  HttpServer agents_server(std::move(agents_ctx), limits);
  install_agent_routes(agents_server, [&service](const Post& p, std::string* e) {
    return service.accept(p, e);
  });
  // Returns the bound port, which is logged and written to DIR/ui; negative on failure with *error
  // set.
  const int agents_port = agents_server.bind(agents.host, agents.port, &error);
  if (agents_port < 0) {
    std::cerr << "corvel: agents' listener: " << error << "\n";
    ranks.reset();
    return 1;
  }
  ServerLimits ui_limits;
  // Its own small limits: 4 workers and 64 connections; the command-line limits apply only to the
  // agents' listener.
  ui_limits.workers = 4;
  ui_limits.max_connections = 64;
  HttpServer ui_server(std::move(ui_ctx), ui_limits);
  // A new token on every start; it goes to the page routes, DIR/ui and standard output.
  const std::string token = make_token();
  install_web_routes(ui_server, service, ranks.get(), WebOptions{token, hold});
  const int ui_port = ui_server.bind(ui.host, ui.port, &error);
  if (ui_port < 0) {
    std::cerr << "corvel: page listener: " << error << "\n";
    ranks.reset();
    return 1;
  }
  const std::string base = std::string(ui_tls ? "https" : "http") + "://" + url_host(ui.host) +
                           ":" + std::to_string(ui_port) + "/";
  const std::string url = base + "?token=" + token;
  Json ui_file;
  ui_file["url"] = url;
  ui_file["base"] = base;
  ui_file["token"] = token;
  ui_file["address"] = ui.host;
  ui_file["port"] = ui_port;
  ui_file["tls"] = ui_tls;
  // Recorded so ui_client can check the page's certificate against exactly this file.
  if (ui_tls) ui_file["certificate"] = cert;
  ui_file["agents"] = agents.host + ":" + std::to_string(agents_port);
  ui_file["pid"] = static_cast<int64_t>(::getpid());
  const std::string ui_path = join(state, UI_FILE);
  if (!write_private(ui_path, ui_file.dump(2) + "\n", &error)) {
    std::cerr << "corvel: " << error << "\n";
    ranks.reset();
    return 1;
  }

  // recover runs before either listener starts taking connections.
  service.recover(now_epoch());
  agents_server.start();
  ui_server.start();
  log_info("agents' listener on " + agents.host + ":" + std::to_string(agents_port) +
           " (mutual TLS)" + (hold ? "; new ranks are held at entry" : "") +
           (secure_debug ? "; debug channels over mutual TLS" : ""));
  log_info("page on " + base + " (the token is in " + ui_path + ")");
  std::cout << "corvel: page at " << url << std::endl;

  int sig = 0;
  // sigwait returns nonzero only on error; it is retried until a signal arrives.
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  log_info(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
           ": detaching from every rank; the job runs on");
  // Listeners stop first, so no new posts or page requests arrive. DIR/ui goes next, so clients
  // see the service as not running, then the service, Ranks and LLDB's global state.
  agents_server.stop();
  ui_server.stop();
  ::unlink(ui_path.c_str());
  service.shutdown();
  // Cleared so callbacks Ranks makes while it is destroyed no longer reach the service.
  service_ptr = nullptr;
  ranks.reset();
  // Called after Ranks is gone; the channel is destroyed later, at return.
  lldb::SBDebugger::Terminate();
  log_info("stopped");
  return 0;
}

// ----------------------------------------------------------------- status

std::string ago(double t) {
  // 0 or less means no activity: an empty cell. Below 2 min shows seconds, below 2 h minutes,
  // otherwise hours: 5400 s gives "90m ago".
  if (t <= 0) return "";
  const double d = now_epoch() - t;
  char buf[32];
  if (d < 120) std::snprintf(buf, sizeof buf, "%.0fs ago", std::max(0.0, d));
  else if (d < 7200) std::snprintf(buf, sizeof buf, "%.0fm ago", d / 60);
  else std::snprintf(buf, sizeof buf, "%.0fh ago", d / 3600);
  return buf;
}

// Each column is as wide as its widest cell, capped at 60. Longer cells show 57 characters and
// "...", control characters become spaces, columns are two spaces apart, and the last is not
// padded.
void print_table(const std::vector<std::string>& head,
                 const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width(head.size());
  for (size_t i = 0; i < head.size(); ++i) width[i] = head[i].size();
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size() && i < width.size(); ++i)
      width[i] = std::max(width[i], std::min<size_t>(r[i].size(), 60));
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      std::string c = cells[i];
      for (char& ch : c)
        if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
      if (c.size() > 60) c = c.substr(0, 57) + "...";
      out += c;
      if (i + 1 < cells.size()) out += std::string(width[i] - c.size() + 2, ' ');
    }
    std::cout << out << "\n";
  };
  line(head);
  for (const auto& r : rows) line(r);
}

// Reads the store directly, so it works whether or not the service runs.
int status(int argc, char** argv) {
  const Args a = parse(argc, argv, 2, {"state"}, {});
  const std::string state = required(a, "state");
  if (a.positional.size() > 1) throw UsageError{"at most one task name"};
  const std::string db = join(state, DB_FILE);
  // Checked first, so a missing store gets its own message naming the file.
  if (!is_file(db)) {
    std::cerr << "corvel: no store in " << state << " (" << DB_FILE << " is missing)\n";
    return 1;
  }
  std::string error;
  auto store = Store::open(db, Store::Mode::read_only, &error);
  if (!store) {
    std::cerr << "corvel: " << error << "\n";
    return 1;
  }
  // Store queries may throw; that is reported as an unreadable store, exit 1.
  try {
    if (a.positional.empty()) {
      std::vector<std::vector<std::string>> rows;
      for (const auto& t : store->tasks()) {
        // A state no rank is in counts 0.
        auto count = [&](const char* s) {
          auto it = t.states.find(s);
          return std::to_string(it == t.states.end() ? 0 : it->second);
        };
        rows.push_back({t.name, std::to_string(t.ranks), count("running"), count("held"),
                        count("exited"), std::to_string(t.failed), std::to_string(t.deadlocks),
                        ago(t.last_activity)});
      }
      if (rows.empty()) {
        std::cout << "no tasks\n";
        return 0;
      }
      print_table({"TASK", "RANKS", "RUNNING", "HELD", "EXITED", "FAILED", "DEADLOCKS",
                   "LAST ACTIVITY"},
                  rows);
      return 0;
    }
    auto view = store->task(a.positional[0]);
    if (!view) {
      std::cerr << "corvel: no task " << a.positional[0] << "\n";
      return 1;
    }
    std::vector<std::vector<std::string>> rows;
    // The port cell is empty when unknown, and the message column shows the reason when there is
    // one.
    for (const auto& r : view->ranks)
      rows.push_back({std::to_string(r.rank), r.node, r.port ? std::to_string(*r.port) : "",
                      std::to_string(r.pid), std::to_string(r.status), r.state,
                      r.exit_status ? std::to_string(*r.exit_status) : "",
                      !r.reason.empty() ? r.reason : r.msg});
    // Reports that carry no rank, shown as rank ?, status 2, state failed.
    for (const auto& u : view->unranked)
      rows.push_back({"?", u.node, "", std::to_string(u.pid), "2", "failed", "", u.msg});
    std::cout << "task " << view->summary.name << ": " << view->summary.ranks << " ranks, "
              << view->summary.failed << " failed reports, " << view->summary.deadlocks
              << " deadlock records, last activity " << ago(view->summary.last_activity)
              << "\n";
    print_table({"RANK", "NODE", "PORT", "PID", "STATUS", "STATE", "EXIT", "MESSAGE"}, rows);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "corvel: cannot read the store: " << e.what() << "\n";
    return 1;
  }
}

// ---------------------------------------------------------------- release

// A client of the running service's page listener, from DIR/ui. Null with
// a message on standard error when the service is not running.
struct UiClient {
  // Holds an httplib::SSLClient when the page uses TLS, else a plain client.
  std::unique_ptr<httplib::ClientImpl> client;
  std::string host;
  int port = 0;
};

// Wildcard addresses become loopback of the same family, since a wildcard listener also takes
// loopback connections.
std::optional<UiClient> ui_client(const std::string& state, double read_timeout) {
  const std::string path = join(state, UI_FILE);
  std::ifstream in(path);
  if (!in) {
    std::cerr << "corvel: the service is not running (no " << path << ")\n";
    return std::nullopt;
  }
  // Parses without throwing; bad text gives a discarded value, which is not an object.
  Json ui = Json::parse(in, nullptr, false);
  if (!ui.is_object() || !ui["port"].is_number_integer() || !ui["token"].is_string()) {
    std::cerr << "corvel: " << path << " is not a corvel page file\n";
    return std::nullopt;
  }
  UiClient c;
  c.host = ui.value("address", std::string("127.0.0.1"));
  if (c.host == "0.0.0.0") c.host = "127.0.0.1";
  if (c.host == "::") c.host = "::1";
  c.port = ui["port"].get<int>();
  if (ui.value("tls", false)) {
    auto ssl = std::make_unique<httplib::SSLClient>(c.host, c.port);
    // Trust exactly the service's own certificate.
    X509_STORE* trust = X509_STORE_new();
    if (!trust || X509_STORE_load_file(trust, ui.value("certificate", std::string()).c_str()) != 1) {
      std::cerr << "corvel: cannot load the service's certificate\n";
      X509_STORE_free(trust);
      return std::nullopt;
    }
    // PARTIAL_CHAIN lets the service's own certificate, not only a root CA, end the chain.
    X509_STORE_set_flags(trust, X509_V_FLAG_PARTIAL_CHAIN);
    ssl->set_ca_cert_store(trust);
    ssl->enable_server_certificate_verification(true);
    c.client = std::move(ssl);
  } else {
    c.client = std::make_unique<httplib::ClientImpl>(c.host, c.port);
  }
  c.client->set_connection_timeout(10);
  // 60 seconds for release, 120 for the hang report.
  c.client->set_read_timeout(static_cast<time_t>(read_timeout));
  // The page token goes as a bearer token on every request.
  c.client->set_bearer_token_auth(ui["token"].get<std::string>());
  return c;
}

// POSTs to the service; the parsed body of a 200 answer, or null with one
// line on standard error.
std::optional<Json> post(UiClient& c, const std::string& path, const std::string& task,
                         const char* what) {
  // A POST with no body; the request is fully described by its path.
  auto res = c.client->Post(path.c_str());
  if (!res) {
    std::cerr << "corvel: the service at " << c.host << ":" << c.port
              << " does not answer: " << httplib::to_string(res.error()) << "\n";
    return std::nullopt;
  }
  // Parsed before the status checks, so an error answer's "error" field can be shown.
  Json body = Json::parse(res->body, nullptr, false);
  // A 404 is reported as an unknown task.
  if (res->status == 404) {
    std::cerr << "corvel: no task " << task << "\n";
    return std::nullopt;
  }
  if (res->status != 200 || !body.is_object()) {
    std::cerr << "corvel: " << what << " failed: HTTP " << res->status << " "
              << (body.is_object() ? body.value("error", std::string()) : res->body) << "\n";
    return std::nullopt;
  }
  return body;
}

// The task name is checked before it becomes part of the URL path.
int release(int argc, char** argv) {
  const Args a = parse(argc, argv, 2, {"state"}, {});
  const std::string state = required(a, "state");
  if (a.positional.size() != 1) throw UsageError{"release takes one task name"};
  const std::string task = a.positional[0];
  if (!valid_task_name(task)) throw UsageError{"'" + task + "' is not a task name"};
  auto client = ui_client(state, 60);
  if (!client) return 1;
  auto body = post(*client, "/api/tasks/" + task + "/release", task, "release");
  if (!body) return 1;
  // The count comes from the answer's "released" field, 0 when absent.
  std::cout << "released " << body->value("released", 0) << " ranks of " << task << "\n";
  return 0;
}

// ------------------------------------------------------------ hang-report

int hang_report(int argc, char** argv) {
  const Args a = parse(argc, argv, 2, {"state"}, {"keep-stopped", "json"});
  const std::string state = required(a, "state");
  if (a.positional.size() != 1) throw UsageError{"hang-report takes one task name"};
  const std::string task = a.positional[0];
  if (!valid_task_name(task)) throw UsageError{"'" + task + "' is not a task name"};
  auto client = ui_client(state, 120);
  if (!client) return 1;
  std::string path = "/api/tasks/" + task + "/hang-report";
  // Asks the service to leave the ranks stopped after reading them.
  if (a.flag("keep-stopped")) path += "?keep_stopped=1";
  auto body = post(*client, path, task, "the hang report");
  if (!body) return 1;
  if (a.flag("json")) {
    std::cout << body->dump(2) << "\n";
    return 0;
  }
  // Prints a header such as "(3 of 4 ranks read in 1.25 s; ranks continued)", then the report
  // text.
  std::cout << "Hang report of " << task << " (" << body->value("ranks_read", 0) << " of "
            << body->value("ranks", 0) << " ranks read in " << std::fixed
            << std::setprecision(2) << body->value("seconds", 0.0) << " s; ranks "
            << (body->value("keep_stopped", false) ? "left stopped" : "continued") << ")\n\n"
            << body->value("text", std::string());
  return 0;
}

}  // namespace

// Returns 2 for usage errors, 1 for any other exception, otherwise the command's own code.
int corvel_main(int argc, char** argv) {
  try {
    if (argc < 2) throw UsageError{"a command is needed"};
    const std::string command = argv[1];
    if (command == "serve") return serve(argc, argv);
    if (command == "status") return status(argc, argv);
    if (command == "release") return release(argc, argv);
    if (command == "hang-report") return hang_report(argc, argv);
    if (command == "--help" || command == "-h" || command == "help") {
      std::cout << USAGE;
      return 0;
    }
    throw UsageError{"unknown command '" + command + "'"};
  } catch (const UsageError& e) {
    std::cerr << "corvel: " << e.message << "\n" << USAGE;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "corvel: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace corvel
