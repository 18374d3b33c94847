// Status entries as the collection server files them, merged by passes of
// the status reporter into the batches it posts. The input is cut at the
// byte 0x1e into entries (filed oldest first), each of any text (status
// messages written back to back, or anything else).
//
// The batches must hold every element of every message's "rank_info_list"
// exactly once: entries newest first, messages of an entry in their order,
// elements in theirs; a new batch once 256 are gathered before an entry; the
// task name of the first message with a non-empty one. The model reads the
// messages of an entry as a JSON stream reader does: one value after another
// until the end or the first text that is not JSON.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent.h"
#include "corvel_client.h"
#include "fuzz_support.h"
#include "trace_pool.h"

namespace {

using agent::Json;
using agent::fuzz::nesting;

constexpr size_t kBatchLimit = 256;
constexpr size_t kMaxDepth = 128;

// Accepts and keeps every payload.
class KeepingClient : public agent::CorvelClient {
 public:
  KeepingClient() : CorvelClient("127.0.0.1", "8443", "", "fuzz-task") {}
  bool post_to_corvel(const std::string& interface, const Json& data) override {
    posts.emplace_back(interface, data);
    return true;
  }
  std::vector<std::pair<std::string, Json>> posts;
};

// The status messages of one filed entry that count: JSON objects of the
// allowed depth, in their order.
std::vector<Json> messages_of(const std::string& entry) {
  std::vector<Json> out;
  std::istringstream in(entry);
  for (;;) {
    in >> std::ws;
    if (in.peek() == std::char_traits<char>::eof()) return out;
    Json value;
    try {
      in >> value;
    } catch (const Json::exception&) {
      return out;
    }
    if (value.is_object() && nesting(value) <= kMaxDepth) out.push_back(std::move(value));
  }
}

bool is_empty_name(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  return (v.is_array() || v.is_object()) && v.empty();
}

// The batches that passes over `entries` (oldest first) must post, in order.
std::vector<Json> expected_batches(const std::vector<std::string>& entries) {
  std::vector<Json> batches;
  size_t left = entries.size();  // entries[0, left) are still filed
  while (left > 0) {
    Json name = "";
    Json list = Json::array();
    while (left > 0 && list.size() < kBatchLimit) {
      for (const Json& message : messages_of(entries[--left])) {
        if (is_empty_name(name)) {
          const auto it = message.find("task_name");
          name = it != message.end() ? *it : Json(nullptr);
        }
        const auto elements = message.find("rank_info_list");
        if (elements != message.end() && elements->is_array())
          for (const Json& e : *elements) list.push_back(e);
      }
    }
    if (list.empty()) continue;
    Json batch = Json::object();
    batch["task_name"] = std::move(name);
    batch["rank_info_list"] = std::move(list);
    batches.push_back(std::move(batch));
  }
  return batches;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::quiet_logging();
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (size_t start = 0;;) {
    const size_t cut = input.find('\x1e', start);
    entries.push_back(input.substr(start, cut == std::string::npos ? cut : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }

  Agent agent;
  auto client = std::make_unique<KeepingClient>();
  KeepingClient* posted = client.get();
  agent.corvel = std::move(client);
  agent.status_buffer = std::make_shared<TextList>();
  for (const auto& entry : entries) agent.status_buffer->append(entry);

  // Each pass takes at least one entry; none may throw.
  for (size_t pass = 0; pass < entries.size() && agent.status_buffer->size() > 0; ++pass)
    agent.status_pass();
  FUZZ_CHECK(agent.status_buffer->size() == 0);

  const std::vector<Json> want = expected_batches(entries);
  FUZZ_CHECK(posted->posts.size() == want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    FUZZ_CHECK(posted->posts[i].first ==
               "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/");
    const Json& batch = posted->posts[i].second;
    FUZZ_CHECK(batch.is_object() && batch.size() == 2 && batch.begin().key() == "task_name");
    FUZZ_CHECK(batch == want[i]);
    // What is posted can be written out.
    FUZZ_CHECK(Json::parse(json_text(batch)).at("rank_info_list").size() ==
               want[i].at("rank_info_list").size());
  }
  return 0;
}
