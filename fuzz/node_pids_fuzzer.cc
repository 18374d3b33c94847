// The attach-mode lookup: --node-pids as given (the word "HOST" stands for
// this machine's host name), local rank 1, one debug server command built.
// Whatever the text, the lookup never crashes or throws, and it gives the
// attach command exactly when the host's array holds a valid pid text at
// index 1 (the local rank), with that text; otherwise one failure report.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent.h"
#include "command_line.h"
#include "corvel_client.h"
#include "fuzz_support.h"
#include "utils.h"

namespace {

using agent::Json;
using agent::fuzz::nesting;

constexpr size_t kLocalRank = 1;

// Counts the payloads; accepts them all.
class CountingClient : public agent::CorvelClient {
 public:
  CountingClient() : CorvelClient("127.0.0.1", "8443", "", "fuzz-task") {}
  bool post_to_corvel(const std::string& /*interface*/, const Json& data) override {
    ++posts;
    const Json& entry = data.at("rank_info_list").at(0);
    FUZZ_CHECK(entry.at("status") == 2 && entry.at("port") == "");
    return true;
  }
  int posts = 0;
};

// The pid text the lookup must take, or nothing when it must refuse.
std::optional<std::string> expected_pid(const std::string& text, const std::string& host) {
  const Json map = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (map.is_discarded() || nesting(map) > 128 || !map.is_object()) return std::nullopt;
  const auto pids = map.find(host);
  if (pids == map.end() || !pids->is_array() || pids->size() <= kLocalRank) return std::nullopt;
  const Json& element = (*pids)[kLocalRank];
  if (!element.is_string()) return std::nullopt;
  const std::string& pid = element.get_ref<const std::string&>();
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
      pid.find_first_not_of('0') == std::string::npos)
    return std::nullopt;
  return pid;
}

// The value of a digit text, or -1 when it does not fit a long.
long value_or_minus_one(const std::string& digits) {
  long value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (value > (LONG_MAX - d) / 10) return -1;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::quiet_logging();
  static const std::string host = [] {
    ::setenv("OMPI_COMM_WORLD_LOCAL_RANK", std::to_string(kLocalRank).c_str(), 1);
    ::setenv("OMPI_COMM_WORLD_RANK", "1", 1);
    char name[HOST_NAME_MAX + 1] = {};
    FUZZ_CHECK(::gethostname(name, sizeof name - 1) == 0);
    return std::string(name);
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
  if (text == "unknown") {  // launch mode, with no workload words
    FUZZ_CHECK(cmd == (std::vector<std::string>{"/x/lldb-server", "g", "0.0.0.0:10000", "--"}));
    FUZZ_CHECK(counted->posts == 0 && ATTACH_PID == -1);
  } else if (const auto pid = expected_pid(text, host)) {
    FUZZ_CHECK(cmd == (std::vector<std::string>{"/x/lldb-server", "g", "0.0.0.0:10000",
                                                "--attach", *pid}));
    FUZZ_CHECK(counted->posts == 0);
    FUZZ_CHECK(ATTACH_PID == value_or_minus_one(*pid));
  } else {
    FUZZ_CHECK(cmd.empty());
    FUZZ_CHECK(counted->posts == 1 && ATTACH_PID == -1);
  }
  CommandLine::reset();
  ATTACH_PID = -1;
  return 0;
}
