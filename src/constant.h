// Fixed names that several units share.
#pragma once

namespace agent {

// Fixed strings that the agent's units share: the keys task_name, rank_info_list and
// group_info_list of report payloads; the file names of the client certificate, its key, the CA
// bundle and the key password; three short function names; and the report paths. Each path is
// AGENT_ROOT_URL followed by its own segment and a trailing slash. UNKNOWN is a placeholder value.
struct AgentConstants {
  static constexpr const char* TASK_NAME = "task_name";
  static constexpr const char* RANK_INFO_LIST = "rank_info_list";
  static constexpr const char* GROUP_INFO_LIST = "group_info_list";
  static constexpr const char* CLIENT_PEM = "debugger_client.pem";
  static constexpr const char* CLIENT_KEY = "client.key";
  static constexpr const char* CA_PEM = "debugger_ca.pem";
  static constexpr const char* KEY_PASSWD_PATH = "client_passwd";
  static constexpr const char* RANK_INFO_FUNC = "rank_info";
  static constexpr const char* GROUP_INFO_FUNC = "group_info";
  static constexpr const char* DEADLOCK_INFO_FUNC = "deadlock";
  static constexpr const char* AGENT_ROOT_URL =
      "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";
  static constexpr const char* RANK_INFO_URL =
      "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/";
  static constexpr const char* GROUP_INFO_URL =
      "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/";
  static constexpr const char* DEADLOCK_INFO_URL =
      "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/deadlock/";
  static constexpr const char* UNKNOWN = "unknown";
};

}  // namespace agent
