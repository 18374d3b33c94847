// The start-up probe of mode "web": up to three empty group-info posts, half
// a second apart, until the corvel server accepts one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent.h"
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

// A pause never ends early, however late it ends on a loaded machine; so the
// pauses are told apart by bounds of whole pauses: a gap between two posts
// holds one pause (at least 0.5 s, less than two), and the time after the
// last post holds one pause when the probe gave up, none when accepted.
TEST(WebProbe, RetriesHalfASecondApartUntilAccepted) {
  constexpr double kPause = 0.5;
  static const struct {
    const char* what;
    std::vector<bool> answers;
    bool connected;
    size_t posts;
  } cases[] = {
      {"accepted on the third post", {false, false, true}, true, 3},
      {"never accepted", {false, false, false, true}, false, 3},
      {"accepted at once", {true}, true, 1},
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
    const auto end = Clock::now();

    EXPECT_EQ(connected, c.connected);
    ASSERT_EQ(posted->posts.size(), c.posts);
    EXPECT_LT(seconds(posted->posts[0].at - start), kPause) << "a pause before the first post";
    for (size_t i = 0; i < posted->posts.size(); ++i) {
      SCOPED_TRACE("post " + std::to_string(i + 1));
      EXPECT_EQ(posted->posts[i].interface,
                "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/");
      EXPECT_EQ(posted->posts[i].text, expected_text);
      if (i > 0) {
        const double gap = seconds(posted->posts[i].at - posted->posts[i - 1].at);
        EXPECT_GE(gap, kPause);
        EXPECT_LT(gap, 2 * kPause);
      }
    }
    const double after_last = seconds(end - posted->posts.back().at);
    if (c.connected) {
      EXPECT_LT(after_last, kPause) << "a pause after the accepted post";
    } else {
      EXPECT_GE(after_last, kPause);
      EXPECT_LT(after_last, 2 * kPause);
    }
  }
}

}  // namespace
}  // namespace agent
