// Checks of the command line's values, run before the agent does anything.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace agent {

constexpr int MIN_DEADLOCK_INTERVAL = 10;
constexpr int MAX_DEADLOCK_INTERVAL = 60;
constexpr int MIN_SSH_PORT = 1;
constexpr int MAX_SSH_PORT = 65535;

// A failed check; what() is the user-facing message.
class ValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool check_param_is_natural_integer(const std::string& param);
bool check_task_name_is_valid(const std::string& task_name);
bool check_ip_validate(const std::string& ip_address);
// True when the path is NOT acceptable.
bool pre_check_path_is_contains_invalid_character(const std::string& path);
bool check_workload_is_valid(const std::string& workload);
bool check_path_is_valid(const std::string& path);
bool check_shell_command_params_is_valid(const std::string& params);

// Each throws ValidationError with the user-facing message on failure.
void pre_check_deadlock_interval(const std::string& deadlock_interval);
void pre_check_task_name(const std::string& task_name);
void pre_check_ssh_port(const std::string& ssh_port);
void pre_check_ip_address(const std::string& ip_address);
void pre_check_workload(const std::vector<std::string>& workload);

// Runs the five checks on CommandLine in order; logs the first failure's
// message at ERROR and returns false, or returns true when all pass.
bool pre_check_for_agent_input();

}  // namespace agent
