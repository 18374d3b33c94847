#include "agent.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "command_line.h"
#include "constant.h"
#include "log.h"
#include "restful_client.h"
#include "rpc_client.h"
#include "utils.h"
#include "utils_checks.h"

extern char** environ;

namespace agent {
namespace {

constexpr const char* LD_PRELOAD = "LD_PRELOAD";

// The linger after main; overridable for tests only.
std::chrono::milliseconds linger_duration() {
  auto v = to_integer(get_env("AGENT_TEST_LINGER_SECONDS"));
  if (v && *v >= 0) return std::chrono::seconds(*v);
  return std::chrono::seconds(Agent::EXIT_TIMEOUT * 5);
}

std::string rank_dir_name(long rank) { return "rank" + std::to_string(rank); }

std::string trim(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Overwrites a secret in place; volatile stores are not optimised away.
void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = '0';
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

Agent::~Agent() { clear_env(); }

void Agent::add_signal_handlers() {
  signal_thread_ = std::make_unique<SignalThread>([this](int signum) {
    set_thread_name("SignalHandler");
    quit(signum);
  });
}

void Agent::quit(int signum) {
  LOG_WARNING("Recieved signal[%d]", signum);
  clear_env();
  // Also a workload that a debugger detached from and left running.
  if (launch_mode()) workload_.kill_all();
}

void Agent::clear_env() {
  std::lock_guard<std::mutex> lock(process_mu_);
  if (lldb_server_process) lldb_server_process->kill(SIGKILL);
}

bool Agent::initialize() {
  try {
    add_signal_handlers();
  } catch (const std::exception& e) {
    LOG_ERROR("Failed to set up the signal handling: %s", e.what());
    return false;
  }
  std::string root_error;
  root_dir = get_work_directory(&root_error);
  if (root_dir.empty()) {
    // Every path of the agent hangs off the root; a guess (such as the
    // working directory) would scatter rank directories where they do not
    // belong.
    LOG_ERROR("Failed to find the agent root: %s", root_error.c_str());
    return false;
  }

  const bool master = is_local_master();
  std::string server_path;
  if (!master) {
    auto local_master = get_local_master();
    if (!local_master) {
      // Without a local master the socket cannot be named, so the status
      // report has no road; say so instead of waiting for ever.
      auto global = get_global_rank();
      if (!global)
        LOG_ERROR("failed to get global rank: cannot find the local master of local rank %ld",
                  get_local_rank().value_or(0));
      else
        LOG_ERROR("failed to find the local master: global rank %ld is below local rank %ld",
                  *global, get_local_rank().value_or(0));
      return false;
    }
    server_path = join_path(join_path(root_dir, rank_dir_name(*local_master)), SOCKET_FILE);
  }
  const std::string velkor_path = join_path(root_dir, "velkor");

  const bool web = CommandLine::mode == "web";
  try {
    if (web) {
      if (master) {
        std::string error;
        web_module_ = HTTPSClient::load(join_path(root_dir, HTTPSClient::LIBRARY_FILE), &error);
        if (!web_module_) {
          LOG_ERROR("%s", error.c_str());
          return false;
        }
      }
      corvel = std::make_unique<RestfulClient>(*CommandLine::ip, *CommandLine::port, server_path,
                                               *CommandLine::task_name, web_module_);
    } else {
      corvel = std::make_unique<RpcClient>(*CommandLine::ip, *CommandLine::port, server_path,
                                           *CommandLine::task_name, velkor_path);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("%s", e.what());
    return false;
  }
  if (web && master && !web_startup_check(velkor_path)) return false;

  auto global_rank = get_global_rank();
  if (!global_rank) {
    corvel->update_rank_info(nullptr, "failed to get global rank", 2);
    return false;
  }
  work_directory = join_path(root_dir, rank_dir_name(*global_rank));
  if (!make_work_directory()) {
    corvel->update_rank_info("", "failed to create rank directory " + work_directory, 2);
    return false;
  }
  if (!config_logging(join_path(work_directory, "agent.log"), CommandLine::debug)) {
    corvel->update_rank_info("", "failed to open the log in " + work_directory, 2);
    return false;
  }
  if (master && !create_local_master_services()) return false;
  return true;
}

bool Agent::web_startup_check(const std::string& velkor_path) {
  const int port = static_cast<int>(to_integer(CommandLine::port).value_or(0));
  if (!web_module_->SetInfo(*CommandLine::ip, port, velkor_path + "/") ||
      !try_to_connect_corvel()) {
    LOG_ERROR("%s", std::string(MPI_ERROR_FLAG_NUM, '-').c_str());
    LOG_ERROR("Failed to access the corvel server.");
    return false;
  }
  return true;
}

bool Agent::try_to_connect_corvel() {
  for (int attempt = 0; attempt < ATTEMPT_TIMES; ++attempt) {
    if (corvel->update_group_info()) return true;
    sleep_fully(ATTEMPT_INTERVAL);
  }
  return false;
}

bool Agent::create_local_master_services() {
  buffer = std::make_shared<TracePool>(BUFFER_CAPACITY);
  status_buffer = std::make_shared<TextList>();
  deadlock_buffer = std::make_shared<TextList>();
  try {
    uds_server = std::make_unique<AgentServer>(join_path(work_directory, SOCKET_FILE), buffer,
                                               status_buffer, deadlock_buffer);
  } catch (const std::exception& e) {
    LOG_ERROR("Failed to create the collection socket: %s", e.what());
    corvel->update_rank_info("", std::string("failed to create the collection socket: ") +
                                     e.what(), 2);
    return false;
  }
  return true;
}

void Agent::start_uds_server() {
  uds_server_thread = std::thread([this] {
    set_thread_name("uds_server");
    uds_server->start();
  });
}

void Agent::start_report() {
  report_thread = std::thread([this] {
    set_thread_name("report");
    report();
  });
  thread = std::thread([this] {
    set_thread_name("status_report");
    report_start_status();
  });
}

bool Agent::pause_or_stop(std::chrono::seconds pause) {
  std::unique_lock<std::mutex> lock(stop_mu_);
  return stop_cv_.wait_for(lock, pause, [this] { return stopping_; });
}

void Agent::reporter_done() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  ++reporters_done_;
  stop_cv_.notify_all();
}

namespace {

// Runs one reporter pass. Whatever it throws (allocation failure included)
// costs only that pass's batch, taken out of its buffer already: the
// reporter goes on with its next pass.
template <typename Pass>
void guarded_pass(const char* what, Pass&& pass) noexcept {
  try {
    pass();
    return;
  } catch (const std::exception& e) {
    try {
      LOG_ERROR("The %s pass failed and its batch is lost: %s", what, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      LOG_ERROR("The %s pass failed and its batch is lost: unknown error", what);
    } catch (...) {
    }
  }
}

}  // namespace

Json Agent::parse_trace(std::string_view trace) {
  Json result = Json::object();
  std::string_view text = trim_text(trace);
  size_t start = 0;
  for (;;) {
    size_t semi = text.find(';', start);
    std::string_view field = trim_text(text.substr(start, semi - start));
    size_t colon = field.find(':');
    if (colon != std::string_view::npos && field.find(':', colon + 1) == std::string_view::npos) {
      // operator[] keeps an existing key in its first place.
      result[std::string(field.substr(0, colon))] = std::string(field.substr(colon + 1));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return result;
}

void Agent::report_group_info() {
  guarded_pass("group info", [this] {
    Json list = Json::array();
    while (buffer->size() > 0 && list.size() < BATCH_LIMIT)
      list.push_back(parse_trace(buffer->pop()));
    if (!list.empty()) corvel->update_group_info(list);
  });
}

void Agent::report_deadlock_info() {
  guarded_pass("deadlock info", [this] {
    Json list = Json::array();
    while (deadlock_buffer->size() > 0 && list.size() < BATCH_LIMIT) {
      Json param = parse_trace(deadlock_buffer->pop_newest());
      if (log_enabled(Level::DEBUG)) LOG_DEBUG("trace_param is %s", json_text(param).c_str());
      list.push_back(std::move(param));
    }
    if (!list.empty()) corvel->update_deadlock_info(list);
  });
}

namespace {

// The values that leave a batch's task name open.
bool is_empty_value(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         ((v.is_array() || v.is_object()) && v.empty());
}

}  // namespace

void Agent::report_status_once() {
  guarded_pass("status", [this] { status_pass(); });
}

void Agent::status_pass() {
  Json batch = Json::object();
  batch[AgentConstants::TASK_NAME] = "";
  batch[AgentConstants::RANK_INFO_LIST] = Json::array();
  Json& entries = batch[AgentConstants::RANK_INFO_LIST];
  while (status_buffer->size() > 0 && entries.size() < BATCH_LIMIT) {
    const std::string body_str = status_buffer->pop_newest();
    LOG_DEBUG("body_str is %s", body_str.c_str());
    // One entry may hold several reports written back to back.
    std::istringstream in(body_str);
    for (;;) {
      in >> std::ws;
      if (in.peek() == std::char_traits<char>::eof()) break;
      Json msg;
      try {
        in >> msg;
      } catch (const Json::exception& e) {
        LOG_ERROR("Skipped a status message that is not JSON: %s", e.what());
        break;
      }
      if (json_depth(msg) > MAX_JSON_DEPTH) {
        LOG_ERROR("Skipped a status message nested deeper than %zu levels", MAX_JSON_DEPTH);
        continue;
      }
      if (!msg.is_object()) {
        LOG_ERROR("Skipped a status message that is not a JSON object: %s",
                  json_text(msg).c_str());
        continue;
      }
      if (is_empty_value(batch[AgentConstants::TASK_NAME])) {
        auto it = msg.find(AgentConstants::TASK_NAME);
        batch[AgentConstants::TASK_NAME] = it != msg.end() ? *it : Json(nullptr);
      }
      auto list = msg.find(AgentConstants::RANK_INFO_LIST);
      if (list != msg.end() && list->is_array())
        for (auto& e : *list) entries.push_back(e);
    }
  }
  if (!entries.empty()) corvel->batch_update_rank_info(batch);
}

void Agent::report() {
  for (;;) {
    report_group_info();
    report_deadlock_info();
    if (pause_or_stop(std::chrono::seconds(1))) break;
  }
  // Last passes at the end of the process hand on what arrived meanwhile;
  // no peer is connected any more, so the buffers only shrink.
  while (buffer->size() > 0 || deadlock_buffer->size() > 0) {
    report_group_info();
    report_deadlock_info();
  }
  reporter_done();
}

void Agent::report_start_status() {
  for (;;) {
    report_status_once();
    if (pause_or_stop(std::chrono::seconds(5))) break;
  }
  while (status_buffer->size() > 0) report_status_once();
  reporter_done();
}

void Agent::check_trace_pool(int timeout) {
  const int limit = timeout / EXIT_INTERVAL;
  for (int count = 0; buffer && buffer->size() > 0 && count < limit; ++count)
    sleep_fully(std::chrono::seconds(EXIT_INTERVAL));
}

bool Agent::make_work_directory() {
  delete_dir(work_directory);
  const int err = make_directories(work_directory);
  struct stat st;
  if (::lstat(work_directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    LOG_ERROR("Failed to create the rank directory %s: %s", work_directory.c_str(),
              err ? std::strerror(err) : "a file that is not a directory is in the way");
    return false;
  }
  if (::chmod(work_directory.c_str(), 0700) != 0) {
    LOG_ERROR("Failed to set the permissions of %s: %s", work_directory.c_str(),
              std::strerror(errno));
    return false;
  }
  return true;
}

void Agent::run() {
  if (uds_server) {
    start_uds_server();
    start_report();
  }
  if (!launch_workload()) return;
  wait_for_debug_server();
  clear_env();
  check_trace_pool(EXIT_TIMEOUT);
}

void Agent::wait_for_debug_server() {
  Process* p;
  {
    std::lock_guard<std::mutex> lock(process_mu_);
    p = lldb_server_process.get();
  }
  if (!p) return;
  const int status = p->wait();
  // No connection outlives its debug server, and the port is free again.
  if (debug_channel_) debug_channel_->stop();
  if (!launch_mode()) return;
  // A debug server that ends by itself after a detach (or when its client
  // goes away) leaves the workload running: it belongs to the job, so it is
  // waited for, not killed. A signal to the agent still ends it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    LOG_INFO("The debug server has ended; waiting for the workload it leaves running.");
    workload_.wait_all();
  }
  kill_remaining_children();
}

void Agent::shutdown() {
  if (uds_server) {
    // Peers still connected hold the end back; so do those that connect
    // while we wait.
    uds_server->wait_for_connections();
    uds_server->stop();
    if (uds_server_thread.joinable()) uds_server_thread.join();
    uds_server->wait_for_connections();
  }
  const int reporters = (report_thread.joinable() ? 1 : 0) + (thread.joinable() ? 1 : 0);
  bool finished;
  {
    std::unique_lock<std::mutex> lock(stop_mu_);
    stopping_ = true;
    stop_cv_.notify_all();
    // The reporters' last passes get REPORTERS_EXIT_TIMEOUT in all: a post
    // that never returns must not keep the process alive.
    finished = stop_cv_.wait_for(lock, REPORTERS_EXIT_TIMEOUT,
                                 [&] { return reporters_done_ >= reporters; });
  }
  if (!finished) {
    LOG_ERROR("The reporters did not finish their last pass within %lld seconds; exiting without "
              "them",
              static_cast<long long>(REPORTERS_EXIT_TIMEOUT.count()));
    // A reporter still uses the report client and the buffers: end the
    // process here, after what destruction would do outside of them. The
    // log is written unbuffered, so nothing of it is lost.
    clear_env();
    uds_server.reset();  // removes the socket file
    std::_Exit(0);
  }
  if (report_thread.joinable()) report_thread.join();
  if (thread.joinable()) thread.join();
  signal_thread_.reset();
}

bool Agent::launch_mode() const { return CommandLine::node_pids == AgentConstants::UNKNOWN; }

int Agent::get_lldb_server_port(int count) {
  // A local rank reaches INT32_MAX: the sum is made in 64 bits, and a port
  // past the last TCP port counts as busy.
  const long long port = LLDB_SERVER_PORT_BASE +
                         static_cast<long long>(PORT_NUM_PER_RANK) * get_local_rank().value_or(0) +
                         count;
  if (port > 65535 || check_port_is_used(static_cast<int>(port), "localhost")) {
    LOG_INFO("lldb-server port %lld is in used, try again.", port);
    return -1;
  }
  return static_cast<int>(port);
}

std::vector<std::string> Agent::build_lldb_server_env() const {
  // Keep the agent's order of variables; replace or drop the ones we set.
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  auto find = [&](const std::string& name) {
    for (auto it = vars.begin(); it != vars.end(); ++it)
      if (it->first == name) return it;
    return vars.end();
  };
  auto set = [&](const std::string& name, const std::string& value) {
    auto it = find(name);
    if (it != vars.end())
      it->second = value;
    else
      vars.emplace_back(name, value);
  };

  std::string preload = get_env(LD_PRELOAD).value_or("");
  void* probe = ::dlopen("libstdc++.so.6.0.30", RTLD_NOW | RTLD_LOCAL);
  if (probe) {
    ::dlclose(probe);
  } else {
    preload += ":" + join_path(root_dir, "libstdc++.so");
  }
  preload += ":" + join_path(root_dir, "libqarvo.so");
  set(LD_PRELOAD, preload);
  auto master = get_local_master();
  set("ROOT_DIR", join_path(root_dir, rank_dir_name(master.value_or(0))));
  set("DYLD_INSERT_LIBRARIES", "/dev/null");
  set("DEADLOCK_INTERVAL", CommandLine::deadlock_interval);

  auto lib_path = find("LD_LIBRARY_PATH");
  if (lib_path != vars.end()) {
    std::string value = lib_path->second;
    vars.erase(lib_path);
    if (!value.empty()) {
      std::vector<std::string> entries;
      size_t start = 0;
      for (;;) {
        size_t colon = value.find(':', start);
        std::string entry = trim(value.substr(start, colon - start));
        if (!entry.empty()) entries.push_back(entry);
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
      std::string rest;
      for (size_t i = 1; i < entries.size(); ++i) rest += (i > 1 ? ":" : "") + entries[i];
      vars.emplace_back("LD_LIBRARY_PATH", rest);
    }
  }

  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::vector<std::string> Agent::init_lldb_server_cmd(const std::string& path, int port) {
  const std::string server = join_path(path, "lldb-server");
  std::vector<std::string> head = {server, "g"};
  if (CommandLine::secure_debug) {
    // The debug server serves the descriptor it is given and no port; the
    // address is a placeholder that its command line needs before "--" (or
    // it takes the program for the address).
    head.insert(head.end(), {"--fd", std::to_string(Process::PASSED_FD), "unused:0"});
  } else {
    head.push_back("0.0.0.0:" + std::to_string(port));
  }
  if (launch_mode()) {
    std::vector<std::string> cmd = head;
    cmd.push_back("--");
    cmd.insert(cmd.end(), CommandLine::workload.begin(), CommandLine::workload.end());
    return cmd;
  }

  Json node_pids;
  try {
    node_pids = Json::parse(CommandLine::node_pids);
  } catch (const Json::exception& e) {  // parse_error, or out_of_range for numbers like 1e400
    LOG_ERROR("Failed to decode node_pids: %s.", e.what());
    corvel->update_rank_info("", e.what(), 2);
    return {};
  }
  if (json_depth(node_pids) > MAX_JSON_DEPTH) {
    LOG_ERROR("Failed to decode node_pids: nested deeper than %zu levels.", MAX_JSON_DEPTH);
    corvel->update_rank_info("", "node_pids is nested too deeply", 2);
    return {};
  }
  LOG_INFO("Attach mode, node_pids: %s", json_text(node_pids).c_str());

  const std::string host = get_hostname();
  if (host.empty()) {
    LOG_ERROR("Failed to get hostname.");
    corvel->update_rank_info("", "Failed to get hostname.", 2);
    return {};
  }
  const long index = get_local_rank().value_or(0);
  std::string lookup_error;
  const Json* element = nullptr;
  if (!node_pids.is_object() || !node_pids.contains(host)) {
    lookup_error = "no process ids for host '" + host + "'";
  } else {
    const Json& pids = node_pids[host];
    if (!pids.is_array() || index < 0 || static_cast<size_t>(index) >= pids.size())
      lookup_error = "local rank " + std::to_string(index) + " is out of range for host '" +
                     host + "'";
    else
      element = &pids[static_cast<size_t>(index)];
  }
  if (!element) {
    LOG_ERROR("Failed to get attach pid: %s.", lookup_error.c_str());
    corvel->update_rank_info("", lookup_error, 2);
    return {};
  }
  if (!element->is_string() || !check_pid(element->get<std::string>())) {
    LOG_ERROR("Attach pid is invalid: %s.", json_text(*element).c_str());
    corvel->update_rank_info("", "Attach pid is invalid.", 2);
    return {};
  }
  const std::string pid_text = element->get<std::string>();
  auto pid = to_integer(pid_text);
  ATTACH_PID = pid ? *pid : -1;
  std::vector<std::string> cmd = head;
  cmd.insert(cmd.end(), {"--attach", pid_text});
  return cmd;
}

bool Agent::load_debug_channel() {
  const std::string velkor = join_path(root_dir, "velkor");
  const std::string module = join_path(root_dir, DEBUG_CHANNEL_FILE);
  std::string error;
  DebugChannelEntry entry = nullptr;
  // Never closed: see debug_channel_.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = "cannot load " + module + ": " + (why ? why : "unknown error");
  } else {
    entry = reinterpret_cast<DebugChannelEntry>(::dlsym(handle, DEBUG_CHANNEL_ENTRY));
    if (!entry) error = module + " does not export " + DEBUG_CHANNEL_ENTRY;
  }
  if (entry) {
    DebugChannelSetup setup;
    setup.cert_dir = velkor;
    setup.peer_address = CommandLine::ip.value_or("");
    setup.log_enabled = &log_enabled;
    setup.log_record = &log_record;
    setup.set_thread_name = &set_thread_name;
    setup.key_password =
        decrypt_key_password(join_path(velkor, AgentConstants::KEY_PASSWD_PATH),
                             join_path(root_dir, "libnuvark_crypto.so"));
    debug_channel_.reset(entry(setup, &error));
    wipe(setup.key_password);
  }
  if (!debug_channel_) {
    LOG_ERROR("Failed to load TLS material for the debug channel: %s.", error.c_str());
    corvel->update_rank_info("", "failed to load TLS material for the debug channel", 2);
    return false;
  }
  return true;
}

bool Agent::launch_workload() {
  const std::vector<std::string> env = build_lldb_server_env();
  if (launch_mode()) become_subreaper();
  if (CommandLine::secure_debug && !load_debug_channel()) return false;

  std::string error_output;
  for (int count = 0; count < PORT_NUM_PER_RANK; ++count) {
    const int port = get_lldb_server_port(count);
    if (port < 0) continue;
    // With the debug channel the agent listens on the port, and the debug
    // server gets one end of a socket pair instead.
    Fd listener, agent_end, server_end;
    if (CommandLine::secure_debug) {
      std::string listen_error;
      listener.reset(listen_on_port(port, &listen_error));
      if (!listener.valid()) {  // taken since the probe
        LOG_INFO("lldb-server port %d is in used, try again.", port);
        continue;
      }
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        const std::string why =
            std::string("cannot create the debug server's socket pair: ") + std::strerror(errno);
        LOG_ERROR("Failed to launch lldbserver: %s.", why.c_str());
        corvel->update_rank_info("", why, 2);
        return false;
      }
      agent_end.reset(pair[0]);
      server_end.reset(pair[1]);
    }
    std::vector<std::string> cmd = init_lldb_server_cmd(root_dir, port);
    if (cmd.empty()) return false;

    std::string spawn_error;
    std::unique_ptr<Process> started =
        Process::spawn(cmd, env, &spawn_error, server_end.valid() ? server_end.get() : -1);
    server_end.reset();  // the debug server has its own
    if (!started) {
      LOG_ERROR("Failed to launch lldbserver: %s.", spawn_error.c_str());
      corvel->update_rank_info("", spawn_error, 2);
      return false;
    }
    Process* p = started.get();
    {
      std::lock_guard<std::mutex> lock(process_mu_);
      lldb_server_process = std::move(started);
    }
    // Served from the start, as a debug server listening itself would be.
    std::string serve_error;
    if (CommandLine::secure_debug &&
        !debug_channel_->serve(listener.release(), agent_end.release(), &serve_error)) {
      p->kill(SIGKILL);
      p->wait();
      if (launch_mode()) kill_remaining_children();
      LOG_ERROR("Failed to launch lldbserver: %s.", serve_error.c_str());
      corvel->update_rank_info("", serve_error, 2);
      return false;
    }
    std::string out, err, wait_error;
    const Process::WaitResult waited = p->wait_for_exit(
        std::chrono::seconds(LLDB_SERVER_COMMUNICATE_TIMEOUT), &out, &err, &wait_error);
    if (waited == Process::WaitResult::kRunning) {
      p->start_draining();
      if (launch_mode()) workload_.add_children_of(p->pid());
      LOG_INFO("Success to launch lldbserver, cmd: %s.", join_words(cmd).c_str());
      corvel->update_rank_info(port, "", 1);
      lldb_server_port = port;
      return true;
    }
    if (debug_channel_) debug_channel_->stop();
    if (waited == Process::WaitResult::kFailed) {
      // Whether it runs cannot be told, so it is no start.
      p->kill(SIGKILL);
      if (launch_mode()) kill_remaining_children();
      LOG_ERROR("Failed to launch lldbserver: %s.", wait_error.c_str());
      corvel->update_rank_info("", wait_error, 2);
      return false;
    }
    // The debug server ended within its window; whatever it launched goes too.
    if (launch_mode()) kill_remaining_children();
    if (!err.empty()) {
      LOG_ERROR("Failed to launch lldbserver: %s.", escape_bytes(err).c_str());
      error_output = err;
      break;
    }
  }
  corvel->update_rank_info("", error_output, 2);
  return false;
}

int agent_entry(int argc, char** argv) {
  // A send to a vanished peer must fail with an error, never end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  // Inherited as ignored (some process managers do that), SIGCHLD would make
  // the kernel reap our children, and no start window could see its debug
  // server end.
  ::signal(SIGCHLD, SIG_DFL);
  set_thread_name("MainThread");

  std::unique_ptr<Agent> agent;
  [&] {
    if (!process_command_line("agent", "Per-rank debugging companion for MPI jobs", argc, argv))
      return;
    if (!pre_check_for_agent_input()) return;
    agent = std::make_unique<Agent>();
    if (!agent->initialize()) return;
    agent->run();
  }();

  sleep_fully(linger_duration());
  if (agent) agent->shutdown();
  agent.reset();
  return 0;
}

}  // namespace agent
