// One status entry as the collection server files it (any text), merged by
// a pass of the status reporter into the batch it posts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent.h"
#include "constant.h"
#include "corvel_client.h"
#include "fuzz_support.h"
#include "trace_pool.h"

namespace {

// Accepts and keeps every payload.
class KeepingClient : public agent::CorvelClient {
 public:
  KeepingClient() : CorvelClient("127.0.0.1", "8443", "", "fuzz-task") {}
  bool post_to_corvel(const std::string& interface, const agent::Json& data) override {
    posts.emplace_back(interface, agent::json_text(data));
    return true;
  }
  std::vector<std::pair<std::string, std::string>> posts;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::quiet_logging();
  Agent agent;
  auto client = std::make_unique<KeepingClient>();
  KeepingClient* posted = client.get();
  agent.corvel = std::move(client);
  agent.status_buffer = std::make_shared<TextList>();
  agent.status_buffer->append(std::string(reinterpret_cast<const char*>(data), size));

  agent.status_pass();  // must not throw
  FUZZ_CHECK(agent.status_buffer->size() == 0);
  FUZZ_CHECK(posted->posts.size() <= 1);
  for (const auto& [interface, text] : posted->posts) {
    FUZZ_CHECK(interface == AgentConstants::RANK_INFO_URL);
    const Json batch = Json::parse(text);
    FUZZ_CHECK(batch.is_object() && batch.size() == 2);
    FUZZ_CHECK(batch.begin().key() == AgentConstants::TASK_NAME);
    const Json& list = batch.at(AgentConstants::RANK_INFO_LIST);
    FUZZ_CHECK(list.is_array() && !list.empty());
  }
  return 0;
}
