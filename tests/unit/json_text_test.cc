// The wire text of payloads, and the payloads the report client builds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "corvel_client.h"
#include "utils.h"

namespace agent {
namespace {

// json_text keeps members in insertion order ("z" comes first), puts ", " between items and ": "
// after each key, writes empty containers as {} and [], and writes a 64-bit integer in full.
TEST(JsonTextTest, Layout) {
  Json obj = Json::object();
  obj["z"] = 1;
  obj["a"] = Json::array({1, 2});
  obj["m"] = nullptr;
  obj["t"] = true;
  obj["f"] = false;
  obj["neg"] = -7;
  obj["o"] = Json::object();
  obj["e"] = Json::array();
  obj["nested"] = Json::object({{"k", Json::array({Json::object({{"x", "y"}})})}});
  EXPECT_EQ(json_text(obj),
            R"({"z": 1, "a": [1, 2], "m": null, "t": true, "f": false, "neg": -7, "o": {}, )"
            R"("e": [], "nested": {"k": [{"x": "y"}]}})");
  EXPECT_EQ(json_text(Json("s")), R"("s")");
  EXPECT_EQ(json_text(Json(nullptr)), "null");
  // 12345678901 does not fit in 32 bits.
  EXPECT_EQ(json_text(Json(12345678901LL)), "12345678901");
}

TEST(JsonTextTest, Strings) {
  static const struct {
    const char* label;
    std::string raw;
    const char* text;
  } cases[] = {
      {"plain", "abc /x", R"("abc /x")"},
      {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete", "\x7f", R"("\u007f")"},
      {"two-byte", "\xc3\xa9", R"("\u00e9")"},
      {"three-byte", "\xe2\x82\xac\xef\xbf\xbf", R"("\u20ac\uffff")"},
      {"four-byte", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"highest", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"bad lead bytes", "\xc0\xc1\xf5\xff", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"overlong", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated", "x\xe2\x82", R"("x\ufffd\ufffd")"},
      {"cut by ascii", "\xe2\x82z", R"("\ufffd\ufffdz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(json_text(Json(c.raw)), c.text);
    // Keys are written the same way.
    Json obj = Json::object();
    obj[c.raw] = 0;
    EXPECT_EQ(json_text(obj), std::string("{") + c.text + ": 0}");
  }
}

// Records each payload instead of sending it.
class RecordingClient : public CorvelClient {
 public:
  // "mpi_task" is the task_name in every payload below.
  RecordingClient() : CorvelClient("127.0.0.1", "8080", "/srv", "mpi_task") {}
  // Records the interface and the wire text instead of sending, and answers true, so every update
  // call in these tests reports success.
  bool post_to_corvel(const std::string& interface, const Json& data) override {
    posts.emplace_back(interface, json_text(data));
    return true;
  }
  std::vector<std::pair<std::string, std::string>> posts;
};

// The interfaces the updates post to, as post_to_corvel receives them.
const char kRankUrl[] = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/";
const char kGroupUrl[] = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/";
const char kDeadlockUrl[] = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/deadlock/";
const char* const kGlobalRankVars[] = {"OMPI_COMM_WORLD_RANK", "MPI_RANKID", "SLURM_PROCID"};

class CorvelPayloadTest : public testing::Test {
 protected:
  // Clears the global rank variables so that the rank comes from each test alone, and sets
  // ATTACH_PID so that every payload's pid is 321; TearDown undoes both.
  void SetUp() override {
    for (const char* var : kGlobalRankVars) {
      if (const char* v = std::getenv(var)) saved_.emplace_back(var, v);
      unsetenv(var);
    }
    ATTACH_PID = 321;
  }
  // Restores only the variables that were set before SetUp, so unset ones stay unset.
  void TearDown() override {
    ATTACH_PID = -1;
    for (const char* var : kGlobalRankVars) unsetenv(var);
    for (const auto& [var, value] : saved_) setenv(var.c_str(), value.c_str(), 1);
  }

  RecordingClient client_;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// An integer port is written as a number, an empty string as "", and null as null; rank 0 comes
// from OMPI_COMM_WORLD_RANK, and with it unset the rank is null.
TEST_F(CorvelPayloadTest, RankInfo) {
  setenv("OMPI_COMM_WORLD_RANK", "0", 1);
  EXPECT_TRUE(client_.update_rank_info(10000, "", 1));
  EXPECT_TRUE(client_.update_rank_info("", "launch failed", 3));
  unsetenv("OMPI_COMM_WORLD_RANK");
  EXPECT_TRUE(client_.update_rank_info(nullptr, "failed to get global rank", 2));
  const std::vector<std::pair<std::string, std::string>> want = {
      {kRankUrl,
       R"({"task_name": "mpi_task", "rank_info_list": [{"port": 10000, "rank": 0, "pid": 321, )"
       R"("status": 1, "msg": ""}]})"},
      {kRankUrl,
       R"({"task_name": "mpi_task", "rank_info_list": [{"port": "", "rank": 0, "pid": 321, )"
       R"("status": 3, "msg": "launch failed"}]})"},
      {kRankUrl,
       R"({"task_name": "mpi_task", "rank_info_list": [{"port": null, "rank": null, "pid": 321, )"
       R"("status": 2, "msg": "failed to get global rank"}]})"},
  };
  EXPECT_EQ(client_.posts, want);
}

// With no argument or an empty array, the group list is sent as an empty string; deadlock data
// goes out as given, keeping "b" before "a"; a batch goes to the rank URL unchanged.
TEST_F(CorvelPayloadTest, GroupDeadlockAndBatch) {
  const Json groups = Json::array({Json::object({{"group", 1}, {"ranks", Json::array({0, 1})}})});
  const Json deadlock = Json::array({Json::object({{"b", "x"}, {"a", 2}}), "t"});
  const Json batch = Json::object(
      {{"task_name", "mpi_task"}, {"rank_info_list", Json::array({Json::object({{"rank", 4}})})}});
  EXPECT_TRUE(client_.update_group_info());
  EXPECT_TRUE(client_.update_group_info(Json::array()));
  EXPECT_TRUE(client_.update_group_info(groups));
  EXPECT_TRUE(client_.update_deadlock_info(deadlock));
  EXPECT_TRUE(client_.batch_update_rank_info(batch));
  const std::string empty_groups = R"({"task_name": "mpi_task", "group_info_list": ""})";
  const std::vector<std::pair<std::string, std::string>> want = {
      {kGroupUrl, empty_groups},
      {kGroupUrl, empty_groups},
      {kGroupUrl,
       R"({"task_name": "mpi_task", "group_info_list": [{"group": 1, "ranks": [0, 1]}]})"},
      {kDeadlockUrl, R"([{"b": "x", "a": 2}, "t"])"},
      {kRankUrl, R"({"task_name": "mpi_task", "rank_info_list": [{"rank": 4}]})"},
  };
  EXPECT_EQ(client_.posts, want);
}

TEST(CorvelClientTest, BaseDeliversNothing) {
  CorvelClient client("127.0.0.1", "8080", "/srv", "mpi_task");
  EXPECT_FALSE(client.update_group_info());
  EXPECT_FALSE(client.update_deadlock_info(Json::array()));
}

}  // namespace
}  // namespace agent
