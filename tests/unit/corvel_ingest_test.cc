// Decoding of what the agents post: the agent's own XML-RPC documents and
// payload texts are accepted; every kind of bad input is refused with a
// reason and yields no post.
#include <gtest/gtest.h>

#include "corvel_client.h"
#include "ingest.h"
#include "rpc_client.h"

namespace corvel {
namespace {

class IngestTest : public ::testing::Test {
 protected:
  // The suite sets up ingest once, before any test decodes a call.
  static void SetUpTestSuite() { init_ingest(); }
};

// This builds a call whose method is "corvel" and whose two string parameters are the function
// name and the payload text, the shape the bad-call cases below test against.
std::string rpc(const std::string& func, const std::string& text) {
  return agent::xmlrpc_request("corvel", func, text);
}

TEST_F(IngestTest, TheAgentsOwnCallsDecode) {
  const std::string payload =
      R"({"task_name": "mpi_task", "rank_info_list": [{"port": 10000, "rank": 3, "pid": 321, )"
      R"("status": 1, "msg": ""}, {"port": "", "rank": 4, "pid": 322, "status": 2, )"
      R"("msg": "Failed \u00e9"}, {"port": null, "rank": null, "pid": 9, "status": 2, )"
      R"("msg": "failed to get global rank"}]})";
  // The second and third arguments of decode_rpc become the post's node and received time, not
  // anything read from the document.
  Decoded d = decode_rpc(rpc("rank_info", payload), "10.0.0.7", 42.0);
  ASSERT_TRUE(d.post) << d.error;
  EXPECT_EQ(d.post->node, "10.0.0.7");
  EXPECT_EQ(d.post->received, 42.0);
  const auto& info = std::get<RankInfo>(d.post->payload);
  EXPECT_EQ(info.task, "mpi_task");
  ASSERT_EQ(info.entries.size(), 3u);
  EXPECT_EQ(info.entries[0].rank, 3);
  EXPECT_EQ(info.entries[0].port, 10000);
  EXPECT_EQ(info.entries[0].pid, 321);
  EXPECT_EQ(info.entries[1].port, std::nullopt);
  EXPECT_EQ(info.entries[1].msg, "Failed \xc3\xa9");
  EXPECT_EQ(info.entries[2].rank, std::nullopt);

  // Every value in a group_info entry must be a string, so "rank": "0" passes where 1 would be
  // refused. An empty object is kept as an empty trace.
  d = decode_rpc(rpc("group_info", R"({"task_name": "t", "group_info_list": [{"operation": "MPI_Send", "rank": "0", "duration_us": "12"}, {}]})"),
                 "n", 1);
  ASSERT_TRUE(d.post) << d.error;
  const auto& g = std::get<GroupInfo>(d.post->payload);
  ASSERT_EQ(g.traces.size(), 2u);
  EXPECT_EQ(*field(g.traces[0], "duration_us"), "12");
  EXPECT_TRUE(g.traces[1].empty());

  // Only an empty string may stand in for the list; another string such as "x" is refused.
  d = decode_rpc(rpc("group_info", R"({"task_name": "t", "group_info_list": ""})"), "n", 1);
  ASSERT_TRUE(d.post) << d.error;  // the web-mode probe
  EXPECT_TRUE(std::get<GroupInfo>(d.post->payload).traces.empty());

  // A deadlock payload is a bare JSON array of objects, not an object with a task name.
  d = decode_rpc(rpc("deadlock", R"([{"rank": "1", "call": "MPI_Recv", "peer": "0"}])"), "n", 1);
  ASSERT_TRUE(d.post) << d.error;
  EXPECT_EQ(*field(std::get<DeadlockInfo>(d.post->payload).records[0], "call"), "MPI_Recv");
}

// A value with no type element is read as a string, as XML-RPC prescribes, so a hand-written call
// without string tags decodes.
TEST_F(IngestTest, BareTextValuesAreStrings) {
  Decoded d = decode_rpc(
      "<?xml version=\"1.0\"?><methodCall><methodName>corvel</methodName><params>"
      "<param><value>deadlock</value></param><param><value>[]</value></param>"
      "</params></methodCall>",
      "n", 1);
  EXPECT_TRUE(d.post) << d.error;
}

// Each case checks that the right fault code and a reason phrase come back. A document with a
// DOCTYPE is refused as an invalid request even though its entities are only declared, and a
// request cut to 60 characters counts as malformed XML.
TEST_F(IngestTest, BadCallsAreRefusedWithTheirReason) {
  const std::string ok_payload = R"([])";
  static const struct {
    const char* name;
    std::string body;
    // The expected fault code is also the number that must appear as "fault N" in the error the
    // agent's own parser reports.
    int fault;
    const char* says;
  } cases[] = {
      {"not XML", "{\"a\": 1}", FAULT_PARSE, "malformed XML"},
      {"truncated", rpc("deadlock", "[]").substr(0, 60), FAULT_PARSE, "malformed XML"},
      {"empty", "", FAULT_PARSE, "malformed XML"},
      {"other root", "<?xml version=\"1.0\"?><methodResponse/>", FAULT_INVALID_REQUEST,
       "not a methodCall"},
      {"DTD with entities",
       "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
       "<methodCall><methodName>corvel</methodName></methodCall>",
       FAULT_INVALID_REQUEST, "document type"},
      {"other method", agent::xmlrpc_request("system.listMethods", "a", "b"), FAULT_NO_METHOD,
       "unknown method 'system.listMethods'"},
      {"one parameter",
       "<methodCall><methodName>corvel</methodName><params><param><value><string>deadlock"
       "</string></value></param></params></methodCall>",
       FAULT_INVALID_PARAMS, "two string parameters"},
      {"integer parameter",
       "<methodCall><methodName>corvel</methodName><params><param><value><string>deadlock"
       "</string></value></param><param><value><int>4</int></value></param></params>"
       "</methodCall>",
       FAULT_INVALID_PARAMS, "two string parameters"},
      {"unknown function", rpc("rank_infos", "{}"), FAULT_INVALID_PARAMS,
       "unknown function 'rank_infos'"},
      {"payload not JSON", rpc("deadlock", "[{"), FAULT_INVALID_PARAMS, "malformed JSON"},
  };
  for (const auto& c : cases) {
    Decoded d = decode_rpc(c.body, "n", 1);
    EXPECT_FALSE(d.post) << c.name;
    EXPECT_EQ(d.fault, c.fault) << c.name << ": " << d.error;
    EXPECT_NE(d.error.find(c.says), std::string::npos) << c.name << ": " << d.error;
    // The fault document itself is well-formed XML-RPC that the agent reads.
    bool truth = true;
    std::string error;
    // The refusal goes back through rpc_fault. The agent's response parser must return false and
    // report the code, which shows the fault document is one the agent can read.
    EXPECT_FALSE(agent::xmlrpc_parse_response(rpc_fault(d.fault, d.error), &truth, &error));
    EXPECT_NE(error.find("fault " + std::to_string(c.fault)), std::string::npos) << error;
  }
}

// Only the failing field is named, and the whole post is refused. The cases cover a port of 70000
// (above 65535), a pid of 1.5, a status other than the integers 1 or 2, and a missing or null msg.
// They also cover nesting past the depth limit and a lone 0xff byte, which is never valid UTF-8.
TEST_F(IngestTest, BadPayloadsAreRefusedWhole) {
  static const struct {
    Function f;
    const char* text;
    const char* says;
  } cases[] = {
      {Function::rank_info, R"([1, 2])", "not an object"},
      {Function::rank_info, R"({"rank_info_list": []})", "task_name is missing"},
      {Function::rank_info, R"({"task_name": ".hidden", "rank_info_list": []})", "valid task name"},
      {Function::rank_info, R"({"task_name": "a/b", "rank_info_list": []})", "valid task name"},
      {Function::rank_info, R"({"task_name": 7, "rank_info_list": []})", "valid task name"},
      {Function::rank_info, R"({"task_name": "t", "rank_info_list": {}})", "must be an array"},
      // One bad entry spoils the whole post: nothing of it is kept.
      {Function::rank_info,
       R"({"task_name": "t", "rank_info_list": [{"port": 10000, "rank": 0, "pid": 1, "status": 1, "msg": ""}, {"port": 10000, "rank": "1", "pid": 1, "status": 1, "msg": ""}]})",
       "rank_info_list[1].rank"},
      {Function::rank_info,
       R"({"task_name": "t", "rank_info_list": [{"port": 70000, "rank": 0, "pid": 1, "status": 1, "msg": ""}]})",
       ".port"},
      {Function::rank_info,
       R"({"task_name": "t", "rank_info_list": [{"port": 1, "rank": 0, "pid": 1.5, "status": 1, "msg": ""}]})",
       ".pid"},
      {Function::rank_info,
       R"({"task_name": "t", "rank_info_list": [{"port": 1, "rank": 0, "pid": 1, "status": 3, "msg": ""}]})",
       ".status"},
      {Function::rank_info,
       R"({"task_name": "t", "rank_info_list": [{"port": 1, "rank": 0, "pid": 1, "status": true, "msg": ""}]})",
       ".status"},
      {Function::rank_info,
       R"({"task_name": "t", "rank_info_list": [{"port": "", "rank": 0, "pid": 1, "status": 1, "msg": ""}]})",
       "needs a rank and a port"},
      {Function::rank_info,
       R"({"task_name": "t", "rank_info_list": [{"port": 1, "rank": 0, "pid": 1, "status": 1}]})",
       "no \"msg\""},
      {Function::rank_info,
       R"({"task_name": "t", "rank_info_list": [{"port": 1, "rank": 0, "pid": 1, "status": 1, "msg": null}]})",
       ".msg"},
      {Function::group_info, R"({"task_name": "t"})", "group_info_list is missing"},
      {Function::group_info, R"({"task_name": "t", "group_info_list": [{"rank": 1}]})",
       "not a string"},
      {Function::group_info, R"({"task_name": "t", "group_info_list": "x"})", "array or"},
      {Function::deadlock, R"({"rank": "1"})", "not an array"},
      {Function::deadlock, R"([{"rank": "1"}, [1]])", "deadlock[1] is array"},
      {Function::deadlock, R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])",
       "nested deeper"},
      {Function::deadlock, "[\"\xff\"]", "malformed JSON"},
  };
  for (const auto& c : cases) {
    Post post;
    std::string error;
    // Only the false result and the reason are checked here; the post's contents are not inspected
    // after a refusal.
    EXPECT_FALSE(decode_payload(c.f, c.text, &post, &error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
  }
}

// The same rule is used as the agent's task-name check: 1 to 64 characters of letters, digits and
// _-+.(), with no leading period. Spaces, newlines and bytes outside ASCII are refused.
TEST_F(IngestTest, TaskNamesFollowTheAgentsRule) {
  EXPECT_TRUE(valid_task_name("hang_hunt+2(b)-c.d"));
  EXPECT_TRUE(valid_task_name(std::string(64, 'a')));
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string(".a"),
                          std::string("a b"), std::string("a\n"), std::string("caf\xc3\xa9")})
    EXPECT_FALSE(valid_task_name(bad)) << bad;
}

// The flag starts false, so the test can tell that parsing rpc_success really wrote the boolean
// true.
TEST_F(IngestTest, SuccessIsTheValueTrueToTheAgent) {
  bool truth = false;
  std::string error;
  ASSERT_TRUE(agent::xmlrpc_parse_response(rpc_success(), &truth, &error)) << error;
  EXPECT_TRUE(truth);
}

}  // namespace
}  // namespace corvel
