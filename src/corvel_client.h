// The report client: builds the three payloads and hands each, with the name
// of its destination, to post_to_corvel, which a transport fills in.
//
// Thread-safe: the update operations only read fields set in the
// constructor; each builds its payload in its own storage.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace agent {

using Json = nlohmann::ordered_json;

// The wire text of a payload: no line breaks, ", " and ": " separators, keys
// in insertion order, pure ASCII (\u escapes with lowercase hex, surrogate
// pairs above U+FFFF, "/" unescaped). Bytes that are not valid UTF-8 in a
// string are replaced by U+FFFD instead of failing.
std::string json_text(const Json& value);

// Deepest nesting that values from outside (status messages, --node-pids)
// may have. Copying and writing a value recurse once per level, so deeper
// ones are refused before either happens.
constexpr size_t MAX_JSON_DEPTH = 128;
// Levels of arrays and objects in a value (0 for a scalar), counted without
// recursion.
size_t json_depth(const Json& value);

class CorvelClient {
 public:
  CorvelClient(std::string ip, std::string port, std::string server_path, std::string task_name);
  virtual ~CorvelClient() = default;
  CorvelClient(const CorvelClient&) = delete;
  CorvelClient& operator=(const CorvelClient&) = delete;

  // One rank entry: lldb_server_port is a number, "" or null.
  bool update_rank_info(const Json& lldb_server_port, const std::string& msg, int status = 1);
  bool batch_update_rank_info(const Json& data);
  bool update_deadlock_info(const Json& data);
  // Posts {"task_name": ..., "group_info_list": list or ""}.
  bool update_group_info(const std::optional<Json>& body_list = std::nullopt);

  // Delivers one payload to `interface`. The base delivers nothing and
  // returns false.
  virtual bool post_to_corvel(const std::string& interface, const Json& data);

  const std::string ip;
  const std::string port;
  const std::string server_path;
  const std::string task_name;

 protected:
  std::string rank_info_interface;
  std::string group_info_interface;
  std::string deadlock_info_interface;
};

}  // namespace agent
