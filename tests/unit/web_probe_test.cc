// The start-up probe of mode "web": up to three empty group-info posts, half
// a second apart, until the corvel server accepts one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent.h"
#include "constant.h"
#include "corvel_client.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

struct Post {
  std::string interface;
  std::string text;
  Clock::time_point at;
};

// Answers from a script (false once it runs out) and records each payload.
class ScriptedClient : public CorvelClient {
 public:
  explicit ScriptedClient(std::vector<bool> answers)
      : CorvelClient("127.0.0.1", "8443", "", "probe-task"), answers_(std::move(answers)) {}

  bool post_to_corvel(const std::string& interface, const Json& data) override {
    posts.push_back({interface, json_text(data), Clock::now()});
    const size_t n = posts.size() - 1;
    return n < answers_.size() && answers_[n];
  }

  std::vector<Post> posts;

 private:
  std::vector<bool> answers_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(WebProbe, RetriesHalfASecondApartUntilAccepted) {
  static const struct {
    const char* what;
    std::vector<bool> answers;
    bool connected;
    size_t posts;
    double min_s, max_s;  // bounds of the whole probe
  } cases[] = {
      {"accepted on the third post", {false, false, true}, true, 3, 0.9, 1.6},
      {"never accepted", {false, false, false, true}, false, 3, 1.4, 2.1},
      {"accepted at once", {true}, true, 1, 0.0, 0.3},
  };
  const std::string expected_text = R"({"task_name": "probe-task", "group_info_list": ""})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Agent agent;
    auto client = std::make_unique<ScriptedClient>(c.answers);
    ScriptedClient* posted = client.get();
    agent.corvel = std::move(client);

    const auto start = Clock::now();
    const bool connected = agent.try_to_connect_corvel();
    const double elapsed = seconds(Clock::now() - start);

    EXPECT_EQ(connected, c.connected);
    ASSERT_EQ(posted->posts.size(), c.posts);
    EXPECT_GE(elapsed, c.min_s);
    EXPECT_LE(elapsed, c.max_s);
    for (size_t i = 0; i < posted->posts.size(); ++i) {
      SCOPED_TRACE("post " + std::to_string(i + 1));
      EXPECT_EQ(posted->posts[i].interface, AgentConstants::GROUP_INFO_URL);
      EXPECT_EQ(posted->posts[i].interface,
                "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/");
      EXPECT_EQ(posted->posts[i].text, expected_text);
      if (i > 0) {
        // Each refusal is followed by the half-second pause, not more.
        const double gap = seconds(posted->posts[i].at - posted->posts[i - 1].at);
        EXPECT_GE(gap, 0.45);
        EXPECT_LE(gap, 0.8);
      }
    }
  }
}

}  // namespace
}  // namespace agent
