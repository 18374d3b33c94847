/*
 * Checks the agent's command-line values before anything runs. Small predicates each test one
 * shape: digits only, task name, dotted IPv4, path characters, absolute path, or shell fragments.
 * The pre_check_* wrappers turn a failed predicate into a ValidationError carrying the user-facing
 * message. pre_check_for_agent_input runs five wrappers in a fixed order over CommandLine, logs
 * the first thrown message and returns false. Absent optional values are checked as empty strings,
 * so a missing task name, port or address fails, while an empty deadlock interval passes.
 */
#include "utils_checks.h"

#include <algorithm>

#include "command_line.h"
#include "log.h"

namespace agent {
namespace {

// Matched as plain substrings anywhere in the parameters, so "a;b" is rejected even inside quotes.
const char* const SHELL_CMD_INVALID_PARAMS[] = {";", "|", "`", "$", "&&", "||", ">", "<"};
// The scan stops at this many bytes, so any longer path is reported as containing an invalid
// character.
constexpr size_t MAX_PATH_CHARS = 4096;

bool is_path_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || c == '.' || c == '/';
}

// Value of a digits-only text, saturated so that huge numbers stay huge.
unsigned long long digits_value(const std::string& digits) {
  unsigned long long v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Clamp keeps v at most 1e9 before the next multiply, so nothing overflows; "99999999999"
    // yields 1000000000, above every limit compared against here.
    if (v > 1000000000ULL) return 1000000000ULL;
  }
  return v;
}

}  // namespace

// "" is false and "007" is true; signs, spaces and decimal points all fail.
bool check_param_is_natural_integer(const std::string& param) {
  return !param.empty() &&
         std::all_of(param.begin(), param.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The two patterns below are matched by hand rather than with std::regex:
// every rank checks its command line, and the regex engine would bring some
// 70 KiB of code and the set-up of the C++ locale into every one of them.

// [a-zA-Z0-9_+\-()][a-zA-Z0-9_+\-().]{0,63}
bool check_task_name_is_valid(const std::string& task_name) {
  const auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '+' || c == '-' || c == '(' || c == ')';
  };
  // Size counts bytes. Only the first byte may not be '.', so ".a" fails while "a.b" and "a."
  // pass.
  return !task_name.empty() && task_name.size() <= 64 && name_char(task_name.front()) &&
         std::all_of(task_name.begin() + 1, task_name.end(),
                     [&](char c) { return c == '.' || name_char(c); });
}

// (?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)
// Each of the four parts is thus one to three digits of value 255 at most,
// leading zeros allowed.
bool check_ip_validate(const std::string& ip_address) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i == ip_address.size() || ip_address[i] != '.') return false;
      ++i;
    }
    unsigned value = 0;
    size_t digits = 0;
    while (i < ip_address.size() && digits < 3 && ip_address[i] >= '0' && ip_address[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(ip_address[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || value > 255) return false;
  }
  // Leftover text, such as a trailing space or a fifth part in "1.2.3.4.5", rejects the address.
  return i == ip_address.size();
}

bool pre_check_path_is_contains_invalid_character(const std::string& path) {
  size_t run = 0;
  while (run < path.size() && run < MAX_PATH_CHARS &&
         is_path_char(static_cast<unsigned char>(path[run])))
    ++run;
  // True means rejected: either a byte outside [A-Za-z0-9_./-] was met, or the path is longer than
  // MAX_PATH_CHARS.
  return run != path.size();
}

bool check_path_is_valid(const std::string& path) {
  // Any "./" substring rejects, which covers "/a/./b", "/a/../b" and also "/a./b".
  return !path.empty() && path[0] == '/' && path.find("../") == std::string::npos &&
         path.find("./") == std::string::npos;
}

bool check_shell_command_params_is_valid(const std::string& params) {
  for (const char* fragment : SHELL_CMD_INVALID_PARAMS)
    if (params.find(fragment) != std::string::npos) return false;
  return true;
}

bool check_workload_is_valid(const std::string& workload) {
  const char* ws = " \t\n\v\f\r";
  size_t b = workload.find_first_not_of(ws);
  // An all-whitespace workload goes to check_path_is_valid(""), which is always false.
  if (b == std::string::npos) return check_path_is_valid("");
  size_t e = workload.find_last_not_of(ws);
  std::string text = workload.substr(b, e - b + 1);
  // Splits at the first space only. For example, "/bin/run -n 4" gives program "/bin/run" and
  // params "-n 4".
  size_t space = text.find(' ');
  std::string program = text.substr(0, space);
  std::string params = space == std::string::npos ? "" : text.substr(space + 1);
  return check_path_is_valid(program) && check_shell_command_params_is_valid(params);
}

void pre_check_deadlock_interval(const std::string& deadlock_interval) {
  if (deadlock_interval.empty()) return;
  // digits_value saturates, so a huge digit string compares as too large instead of wrapping into
  // the range.
  if (!check_param_is_natural_integer(deadlock_interval) ||
      digits_value(deadlock_interval) < MIN_DEADLOCK_INTERVAL ||
      digits_value(deadlock_interval) > MAX_DEADLOCK_INTERVAL)
    throw ValidationError("Invalid lock wait timeout. Enter an integer ranging from 10 to 60.");
}

void pre_check_task_name(const std::string& task_name) {
  if (task_name.empty() || !check_task_name_is_valid(task_name))
    throw ValidationError(
        "The task name can contain 1 to 64 characters, including only letters, digits, and "
        "special characters _-+.() and cannot start with a period (.).");
}

void pre_check_ssh_port(const std::string& ssh_port) {
  if (!check_param_is_natural_integer(ssh_port) || digits_value(ssh_port) < MIN_SSH_PORT ||
      digits_value(ssh_port) > MAX_SSH_PORT)
    throw ValidationError("Invalid port number. Enter an integer ranging from 1 to 65535.");
}

void pre_check_ip_address(const std::string& ip_address) {
  if (!check_ip_validate(ip_address))
    throw ValidationError("Invalid IPv4 address format. Expected: x.x.x.x (0-255 per segment)");
}

void pre_check_workload(const std::vector<std::string>& workload) {
  if (workload.empty()) throw ValidationError("Workload is empty or type error.");
  const std::string& program = workload.front();
  if (program.empty()) throw ValidationError("Workload cannot be empty");
  // Only the first element is checked. A space is not a path character, so a program with
  // arguments in this element fails here first.
  if (pre_check_path_is_contains_invalid_character(program))
    throw ValidationError("Workload contains invalid characters");
  if (!check_workload_is_valid(program))
    throw ValidationError(
        "Invalid workload. An absolute path should be input and the parameter cannot contain "
        "double vertical bars (||), double ampersands (&&), or the characters ;|`$><");
}

bool pre_check_for_agent_input() {
  try {
    // This order decides which message is logged when several values are bad.
    pre_check_deadlock_interval(CommandLine::deadlock_interval);
    pre_check_task_name(CommandLine::task_name.value_or(""));
    pre_check_ssh_port(CommandLine::port.value_or(""));
    pre_check_ip_address(CommandLine::ip.value_or(""));
    pre_check_workload(CommandLine::workload);
  } catch (const std::exception& e) {
    LOG_ERROR("%s", e.what());
    return false;
  }
  return true;
}

}  // namespace agent
