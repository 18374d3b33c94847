// The attach-mode lookup: --node-pids as given (the word "HOST" stands for
// this machine's host name), local rank 1, one debug server command built.
// Whatever the text, the lookup gives either the attach command or one
// failure report, and never crashes or throws.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent.h"
#include "command_line.h"
#include "corvel_client.h"
#include "fuzz_support.h"
#include "utils.h"

namespace {

// Counts the payloads; accepts them all.
class CountingClient : public agent::CorvelClient {
 public:
  CountingClient() : CorvelClient("127.0.0.1", "8443", "", "fuzz-task") {}
  bool post_to_corvel(const std::string& /*interface*/, const agent::Json& data) override {
    ++posts;
    const agent::Json& entry = data.at("rank_info_list").at(0);
    FUZZ_CHECK(entry.at("status") == 2 && entry.at("port") == "");
    return true;
  }
  int posts = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::quiet_logging();
  static const std::string host = [] {
    ::setenv("OMPI_COMM_WORLD_LOCAL_RANK", "1", 1);
    ::setenv("OMPI_COMM_WORLD_RANK", "1", 1);
    return get_hostname();
  }();

  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t at = text.find("HOST"); at != std::string::npos; at = text.find("HOST", at))
    text.replace(at, 4, host), at += host.size();

  CommandLine::reset();
  CommandLine::node_pids = text;
  ATTACH_PID = -1;
  Agent agent;
  auto client = std::make_unique<CountingClient>();
  CountingClient* counted = client.get();
  agent.corvel = std::move(client);

  const std::vector<std::string> cmd = agent.init_lldb_server_cmd("/x", 10000);
  if (text == "unknown") {  // launch mode
    FUZZ_CHECK(cmd.size() == 4 && counted->posts == 0);
  } else if (cmd.empty()) {
    FUZZ_CHECK(counted->posts == 1 && ATTACH_PID == -1);
  } else {
    FUZZ_CHECK(counted->posts == 0);
    FUZZ_CHECK(cmd.size() == 5 && cmd[0] == "/x/lldb-server" && cmd[1] == "g" &&
               cmd[2] == "0.0.0.0:10000" && cmd[3] == "--attach" && check_pid(cmd[4]));
  }
  CommandLine::reset();
  ATTACH_PID = -1;
  return 0;
}
