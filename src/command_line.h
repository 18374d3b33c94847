// The agent's command line: options first, then the workload.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace agent {

// Process-wide record of the option values. Written once by
// process_command_line() at the very start of the process, only read after.
struct CommandLine {
  static std::vector<std::string> workload;
  static std::optional<std::string> ip;
  static std::optional<std::string> port;
  static std::optional<std::string> task_name;
  static bool debug;
  static std::string deadlock_interval;  // "" when not given
  static std::string mode;               // "web" or "cli"
  static std::string node_pids;          // "unknown" when not given
  // The debug server serves only over the authenticated debug channel
  // (mutual TLS, relayed by the agent) instead of listening on the network.
  static bool secure_debug;

  // Parsed values as the parser holds them, before process_args stores them.
  struct Values {
    std::vector<std::string> workload;
    std::optional<std::string> corvel_ip;
    std::optional<std::string> corvel_port;
    std::optional<std::string> task_name;
    bool debug = false;
    std::string deadlock_interval;
    std::optional<std::string> mode;
    std::string node_pids = "unknown";
    bool secure_debug = false;
  };

  // Stores all values; true only when the command line is complete
  // (workload, address, port, task name, mode and node pids all non-empty).
  static bool process_args(const Values& values);

  static void reset();  // back to the values before parsing (tests)
};

// Parses args (without the program name). On a usage error returns false
// and sets *error to the text of the error line (without the program name).
bool parse_agent_args(const std::vector<std::string>& args, CommandLine::Values* values,
                      std::string* error);

// Parses the process arguments into CommandLine. A usage error writes
// "usage: <program>" and "<program>: error: ..." to standard error and ends
// the process with status 2. Returns CommandLine::process_args' result.
bool process_command_line(const std::string& program, const std::string& description, int argc,
                          char** argv);

}  // namespace agent
