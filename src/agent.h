// One rank's debugging, from start-up to the end of the process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "HTTPSClient.h"
#include "corvel_client.h"
#include "debug_channel.h"
#include "server.h"
#include "trace_pool.h"
#include "utils_process.h"

namespace agent {

class Agent {
 public:
  static constexpr int LLDB_SERVER_PORT_BASE = 10000;
  static constexpr int PORT_NUM_PER_RANK = 40;
  static constexpr int LLDB_SERVER_COMMUNICATE_TIMEOUT = 5;  // seconds
  static constexpr int EXIT_TIMEOUT = 60;                    // seconds
  static constexpr int EXIT_INTERVAL = 3;                    // seconds
  static constexpr size_t BUFFER_CAPACITY = 100;
  static constexpr const char* SOCKET_FILE = "server.sock";
  static constexpr size_t BATCH_LIMIT = 256;
  static constexpr int ATTEMPT_TIMES = 3;
  static constexpr std::chrono::milliseconds ATTEMPT_INTERVAL{500};
  static constexpr int MPI_ERROR_FLAG_NUM = 74;
  // What the reporters' last passes may take, in all, at the end of the
  // process.
  static constexpr std::chrono::seconds REPORTERS_EXIT_TIMEOUT{10};

  Agent() = default;
  ~Agent();  // kills the debug server, if one still runs
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Start-up: true when the run may follow. Failures are logged (to standard
  // error, since the log is not open yet).
  bool initialize();
  // The run: local master services, debug server launch, wait, drain.
  void run();
  // The end of the process, after the linger: waits for the peers still
  // connected to the collection socket, then gives the reporters'
  // last passes REPORTERS_EXIT_TIMEOUT; past it the process exits at once
  // (status 0) instead of returning. Otherwise stops the threads that this
  // agent started, in an order that lets nothing outlive what it uses.
  void shutdown();

  // Installs the SIGINT/SIGTERM reaction (quit) for the rest of the process.
  // Throws std::system_error when it cannot (the signals are then left as
  // they were).
  void add_signal_handlers();
  void quit(int signum);
  // Kills the debug server if one was started. Thread-safe.
  void clear_env();

  // Debug server launch: true when a debug server runs after its start
  // window. Sends exactly one rank status report.
  bool launch_workload();
  // 10000 + 40 * local rank + count when that port is free, else -1.
  static int get_lldb_server_port(int count);
  // The command words for one start attempt; empty when attach mode fails
  // (already logged and reported).
  std::vector<std::string> init_lldb_server_cmd(const std::string& path, int port);
  // The debug server's environment, as "NAME=value" words.
  std::vector<std::string> build_lldb_server_env() const;

  // Empties and re-creates the rank directory with permissions 0700. False
  // (with an ERROR line) when it cannot be made so.
  bool make_work_directory();

  // Mode "web", local master: hands the server's address and the velkor
  // directory to the web module, then probes the server. False (after two
  // ERROR lines) when either fails.
  bool web_startup_check(const std::string& velkor_path);
  // Up to ATTEMPT_TIMES empty group-info posts, ATTEMPT_INTERVAL after each
  // failed one; true at the first accepted post.
  bool try_to_connect_corvel();

  // Local master services. Creation binds the collection socket and makes
  // the buffers (false, logged, when the socket cannot be made); the start
  // runs the collection server thread and the two reporters.
  bool create_local_master_services();
  void start_uds_server();
  void start_report();
  // The drain: waits, EXIT_INTERVAL seconds at a time, until the trace pool
  // is empty or `timeout` seconds have passed. Returns at once without one.
  void check_trace_pool(int timeout);

  // Reads a record "k1:v1;k2:v2" into an object of texts.
  static Json parse_trace(std::string_view trace);
  // One pass of each reporter. None throws: a pass that fails logs an ERROR
  // line and loses its batch.
  void report_group_info();
  void report_deadlock_info();
  void report_status_once();
  // The status pass without that guard: what it throws reaches the caller
  // (fuzz targets look for exactly that).
  void status_pass();
  // Reporter loops: a pass, then a pause, until the end of the process.
  void report();
  void report_start_status();

  std::shared_ptr<TracePool> buffer;
  std::shared_ptr<TextList> status_buffer;
  std::shared_ptr<TextList> deadlock_buffer;
  std::unique_ptr<AgentServer> uds_server;

  std::string root_dir;
  std::string work_directory;
  std::optional<int> lldb_server_port;
  std::unique_ptr<CorvelClient> corvel;

 private:
  bool launch_mode() const;
  // --secure-debug: loads the debug channel module with the rank's TLS
  // material. False, after one ERROR line and the status-2 report, when
  // either cannot be loaded.
  bool load_debug_channel();
  // Waits for the debug server to end; in launch mode then waits for the
  // workload when the debug server ended cleanly (a debugger detached), and
  // ends whatever else it left behind.
  void wait_for_debug_server();

  // Pauses of a reporter: true when the agent is shutting down.
  bool pause_or_stop(std::chrono::seconds pause);
  // A reporter's end, after its last pass.
  void reporter_done();

  std::shared_ptr<HTTPSClient> web_module_;
  std::unique_ptr<SignalThread> signal_thread_;
  std::thread uds_server_thread;
  std::thread report_thread;
  std::thread thread;  // status reporter
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;   // guarded by stop_mu_
  int reporters_done_ = 0;  // guarded by stop_mu_
  std::mutex process_mu_;
  std::unique_ptr<Process> lldb_server_process;  // guarded by process_mu_
  ProcessWatch workload_;  // launch mode: what the debug server launched
  // --secure-debug only; used by the main thread. Its module is never
  // unloaded: the TLS libraries it brought stay until the process ends.
  std::unique_ptr<DebugChannel> debug_channel_;
};

// The program: parses, checks, runs one Agent, lingers; returns the exit
// status.
int agent_entry(int argc, char** argv);

}  // namespace agent
