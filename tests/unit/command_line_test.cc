// The agent's command line: options first, then the workload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"

namespace agent {
namespace {

using Words = std::vector<std::string>;

// Each word is wrapped in single quotes so that empty words and words with spaces stay visible in
// traces; for example, {"-a", ""} shows as '-a' ''.
std::string join(const Words& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + ("'" + w + "'");
  return out;
}

// Expected parse result; unset optionals are expected absent.
struct Parsed {
  // The positional initialisers in the tables fill these members in declaration order: workload,
  // ip, port, task_name, debug, deadlock_interval, mode, node_pids. Designated initialisers must
  // also follow this order, so reordering the members breaks both. The defaults are what an absent
  // option should leave: optionals unset, empty interval and mode, node_pids "unknown" and both
  // flags false.
  Words workload = {};
  std::optional<std::string> ip = {}, port = {}, task_name = {};
  bool debug = false;
  std::string deadlock_interval = "";
  std::string mode = "";
  std::string node_pids = "unknown";
  bool secure_debug = false;
};

// The parser reads short options with attached or separate values and long options with "=" or a
// separate value. It accepts unambiguous prefixes and groups of short flags, where the option that
// takes a value swallows the rest of the group ("-dmweb"). The last repeat wins, and a word
// starting with '-' is taken as a value only when it reads as a number ("-5", "-1.5").
TEST(ParseAgentArgsTest, AcceptedCommandLines) {
  const struct {
    Words args;
    Parsed want;
  } cases[] = {
      {{"-m", "cli"}, {.mode = "cli"}},
      {{"-a", "1.2.3.4", "-p", "5", "-n", "task", "-d", "-t", "10", "-m", "web",
        "--node-pids=1,2", "/bin/app", "x"},
       {{"/bin/app", "x"}, "1.2.3.4", "5", "task", true, "10", "web", "1,2"}},
      // Attached short values, "=" and separate long values.
      {{"-a1.2.3.4", "-p5", "-ntask", "-t10", "-mcli", "/bin/app"},
       {{"/bin/app"}, "1.2.3.4", "5", "task", false, "10", "cli"}},
      {{"--address=1.2.3.4", "--port", "5", "--task-name=t", "--debug", "--deadlock-interval",
        "20", "--mode=web", "--node-pids", "7", "/w"},
       {{"/w"}, "1.2.3.4", "5", "t", true, "20", "web", "7"}},
      // Unambiguous prefixes of long options.
      {{"--addr", "1.2.3.4", "--task", "n", "--po=9", "--deb", "--dead=15", "--mo", "cli",
        "--node", "3", "/w"},
       {{"/w"}, "1.2.3.4", "9", "n", true, "15", "cli", "3"}},
      // The secure debug flag, whole or shortened; the short forms that name
      // one option without it still do with it.
      {{"--secure-debug", "-m", "cli", "/w"},
       {.workload = {"/w"}, .mode = "cli", .secure_debug = true}},
      {{"--s", "--t", "n", "--deb", "--dea", "12", "-m", "cli"},
       {.task_name = "n", .debug = true, .deadlock_interval = "12", .mode = "cli",
        .secure_debug = true}},
      {{"-m", "cli", "/w", "--secure-debug"},
       {.workload = {"/w", "--secure-debug"}, .mode = "cli"}},
      // Grouped short flags.
      {{"-dt", "10", "-m", "cli"}, {.debug = true, .deadlock_interval = "10", .mode = "cli"}},
      {{"-dm", "cli"}, {.debug = true, .mode = "cli"}},
      {{"-dmweb"}, {.debug = true, .mode = "web"}},
      // The last of a repeated option wins.
      {{"-p", "1", "--port=2", "-p3", "-m", "web", "-m", "cli"}, {.port = "3", .mode = "cli"}},
      // A negative number may be a value taken from the next word.
      {{"-t", "-5", "-m", "cli"}, {.deadlock_interval = "-5", .mode = "cli"}},
      {{"--port", "-1.5", "-m", "cli"}, {.port = "-1.5", .mode = "cli"}},
      // Everything from the first plain word on is the workload, unchanged.
      {{"-m", "cli", "/bin/app", "-a", "x", "-h", "--help", "-m", "web", "--"},
       {.workload = {"/bin/app", "-a", "x", "-h", "--help", "-m", "web", "--"}, .mode = "cli"}},
      {{"-m", "cli", "app", "-d"}, {.workload = {"app", "-d"}, .mode = "cli"}},
      // "--" is not a separator: it is the workload's first word.
      {{"-m", "cli", "--", "/bin/app", "-a"},
       {.workload = {"--", "/bin/app", "-a"}, .mode = "cli"}},
      {{"-m", "cli", "--"}, {.workload = {"--"}, .mode = "cli"}},
      {{"-d", "-m", "web", "--", "-m", "cli"},
       {.workload = {"--", "-m", "cli"}, .debug = true, .mode = "web"}},
      // Values themselves are not checked here.
      {{"-a", "", "-n", "", "--node-pids=", "-m", "cli"},
       {.ip = "", .task_name = "", .mode = "cli", .node_pids = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("args: " + join(c.args));
    CommandLine::Values v;
    // Debug starts opposite to the expected value, so a parser that never writes debug fails; the
    // other fields start from the defaults of a fresh Values.
    v.debug = !c.want.debug;  // must be overwritten
    std::string error;
    // ASSERT ends the whole test at the first rejected command line, not just this case, since
    // comparing the fields of a failed parse would add only noise.
    ASSERT_TRUE(parse_agent_args(c.args, &v, &error)) << error;
    EXPECT_EQ(v.workload, c.want.workload);
    // The parser fills corvel_ip and corvel_port, while ProcessArgsTest shows that the stored
    // statics are named ip and port.
    EXPECT_EQ(v.corvel_ip, c.want.ip);
    EXPECT_EQ(v.corvel_port, c.want.port);
    EXPECT_EQ(v.task_name, c.want.task_name);
    EXPECT_EQ(v.debug, c.want.debug);
    EXPECT_EQ(v.deadlock_interval, c.want.deadlock_interval);
    EXPECT_EQ(v.mode, c.want.mode);
    EXPECT_EQ(v.node_pids, c.want.node_pids);
    EXPECT_EQ(v.secure_debug, c.want.secure_debug);
  }
}

// Mode is required and must be given before the workload, and only lowercase "cli" or "web" is
// accepted. An option that needs a value fails when the next word is missing, is another option or
// is "--". The words -h and --help are refused rather than answered. Prefixes that fit two
// options, and flags given "=value", are errors.
TEST(ParseAgentArgsTest, UsageErrors) {
  const struct {
    Words args;
    const char* error;  // text the error must contain
  } cases[] = {
      {{}, "-m/--mode"},
      {{"-a", "1.2.3.4", "/bin/app"}, "-m/--mode"},
      {{"/bin/app", "-m", "cli"}, "-m/--mode"},  // after the workload it is not an option
      {{"-m", "gui"}, "gui"},
      {{"--mode=CLI"}, "CLI"},
      {{"-m"}, "-m/--mode"},
      {{"-m", "cli", "-p"}, "-p/--port"},
      {{"-m", "cli", "--task-name"}, "-n/--task-name"},
      {{"-m", "cli", "--node-pids"}, "--node-pids"},
      {{"-a", "-p", "5", "-m", "cli"}, "-a/--address"},
      {{"-m", "cli", "-t", "--debug"}, "-t/--deadlock-interval"},
      {{"-m", "cli", "--port", "-x"}, "-p/--port"},
      {{"-n", "--", "-m", "cli"}, "-n/--task-name"},
      {{"-m", "cli", "-h"}, "-h"},
      {{"-h", "-m", "cli"}, "-h"},
      {{"-m", "cli", "--help"}, "--help"},
      {{"-m", "cli", "-x", "/bin/app"}, "-x"},
      {{"-m", "cli", "--bogus=1"}, "--bogus"},
      {{"-m", "cli", "--de", "/bin/app"}, "ambiguous"},
      {{"-m", "cli", "--d=20"}, "ambiguous"},
      {{"-m", "cli", "--debug=yes"}, "-d/--debug"},
      {{"-m", "cli", "--secure-debug=yes"}, "--secure-debug: ignored explicit argument 'yes'"},
      {{"-m", "cli", "--sec=1"}, "--secure-debug: ignored explicit argument '1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("args: " + join(c.args));
    CommandLine::Values v;
    std::string error;
    // Only a piece of the error is compared, so wording around the named option may change here;
    // the next test pins whole messages.
    EXPECT_FALSE(parse_agent_args(c.args, &v, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << "error: " << error;
  }
}

// The error names the word at fault, also inside a group of short options
// and after an earlier option that took its value with "=".
TEST(ParseAgentArgsTest, UsageErrorsNameTheWordAtFault) {
  // Inside a group, a letter after -d is read as another short option, so "-dh" and "-dxm" name -h
  // and -x as unrecognized. A '-' or '=' after -d makes the rest of the word -d's explicit
  // argument ('-a', '=1'). When two words are at fault, the earlier one is named: --debug=yes
  // before -d- reports 'yes'.
  const struct {
    Words args;
    const char* error;  // the whole error text
  } cases[] = {
      {{"--address=1.2.3.4", "-hd", "-m", "cli", "/x"}, "unrecognized arguments: -h"},
      {{"--address=1.2.3.4", "-dh", "-m", "cli", "/x"}, "unrecognized arguments: -h"},
      {{"-a", "1.2.3.4", "-dxm", "cli", "/x"}, "unrecognized arguments: -x"},
      {{"-m", "cli", "-d-a", "1.2.3.4", "/x"},
       "argument -d/--debug: ignored explicit argument '-a'"},
      {{"-m", "cli", "--debug=yes", "-d-", "/x"},
       "argument -d/--debug: ignored explicit argument 'yes'"},
      {{"-m", "cli", "--debug", "-d-", "/x"}, "argument -d/--debug: ignored explicit argument '-'"},
      {{"-m", "cli", "-d=1", "/x"}, "argument -d/--debug: ignored explicit argument '=1'"},
      {{"-m", "cli", "-=", "/x"}, "unrecognized arguments: -="},
      {{"--port=1", "--bogus", "-m", "cli"}, "unrecognized arguments: --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("args: " + join(c.args));
    CommandLine::Values v;
    std::string error;
    EXPECT_FALSE(parse_agent_args(c.args, &v, &error));
    // The whole message is compared, including the "argument " and "unrecognized arguments: "
    // prefixes.
    EXPECT_EQ(error, c.error);
  }
}

// "--de" fits both --debug and --deadlock-interval, and the error must list both candidates;
// "--deb" and "--dea" resolve because each fits only one.
TEST(ParseAgentArgsTest, AmbiguousPrefixNamesBothOptions) {
  CommandLine::Values v;
  std::string error;
  ASSERT_FALSE(parse_agent_args({"--de", "-m", "cli"}, &v, &error));
  EXPECT_NE(error.find("--debug"), std::string::npos) << error;
  EXPECT_NE(error.find("--deadlock-interval"), std::string::npos) << error;
}

class ProcessArgsTest : public testing::Test {
 protected:
  // The cases below run in a loop with no reset between them, so their expectations hold only if
  // process_args overwrites every stored value, making absent ones unset again.
  void TearDown() override { CommandLine::reset(); }
};

// The cases show process_args returning true only when a workload is present and address, port,
// task name and node_pids are all non-empty. Empty values are still stored: -a "" leaves ip as ""
// and returns false. Interval, debug and secure debug are optional.
TEST_F(ProcessArgsTest, StoresValuesAndReportsCompleteness) {
  // Expected values are those of `full` unless a case says otherwise.
  const Words full = {"-a", "1.2.3.4", "-p", "5", "-n", "task", "-m", "cli", "/bin/app"};
  // The interval stays "" because full has no -t, and node_pids and secure_debug take the defaults
  // of Parsed.
  const Parsed stored = {{"/bin/app"}, "1.2.3.4", "5", "task", false, "", "cli"};
  // The helper copies stored and applies one change, so each case states only how its result
  // differs from that of full.
  auto with = [&](auto change) {
    Parsed p = stored;
    change(p);
    return p;
  };
  const struct {
    Words args;
    bool complete;
    Parsed want;
  } cases[] = {
      {full, true, stored},
      {{"-d", "-t", "20", "--node-pids=1,2", "--secure-debug", "-a", "1.2.3.4", "-p", "5", "-n",
        "task", "-m", "cli", "/bin/app"},
       true,
       with([](Parsed& p) {
         p.debug = true;
         p.deadlock_interval = "20";
         p.node_pids = "1,2";
         p.secure_debug = true;
       })},
      {{"-a", "1.2.3.4", "-p", "5", "-n", "task", "-m", "cli"}, false,
       with([](Parsed& p) { p.workload = {}; })},
      {{"-p", "5", "-n", "task", "-m", "cli", "/bin/app"}, false,
       with([](Parsed& p) { p.ip.reset(); })},
      {{"-a", "1.2.3.4", "-n", "task", "-m", "cli", "/bin/app"}, false,
       with([](Parsed& p) { p.port.reset(); })},
      {{"-a", "1.2.3.4", "-p", "5", "-m", "cli", "/bin/app"}, false,
       with([](Parsed& p) { p.task_name.reset(); })},
      // An earlier empty value is overridden.
      {{"-a", "", "-a", "1.2.3.4", "-p", "5", "-n", "task", "-m", "cli", "/bin/app"}, true,
       stored},
      {{"-a", "", "-p", "5", "-n", "task", "-m", "cli", "/w"}, false,
       with([](Parsed& p) {
         p.ip = "";
         p.workload = {"/w"};
       })},
      {{"-a", "1.2.3.4", "-p", "", "-n", "task", "-m", "cli", "/w"}, false,
       with([](Parsed& p) {
         p.port = "";
         p.workload = {"/w"};
       })},
      {{"-a", "1.2.3.4", "-p", "5", "-n", "", "-m", "cli", "/w"}, false,
       with([](Parsed& p) {
         p.task_name = "";
         p.workload = {"/w"};
       })},
      {{"--node-pids=", "-a", "1.2.3.4", "-p", "5", "-n", "task", "-m", "cli", "/bin/app"}, false,
       with([](Parsed& p) { p.node_pids = ""; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("args: " + join(c.args));
    CommandLine::Values v;
    std::string error;
    ASSERT_TRUE(parse_agent_args(c.args, &v, &error)) << error;
    // The return value and every stored static are checked after the same single call.
    EXPECT_EQ(CommandLine::process_args(v), c.complete);
    EXPECT_EQ(CommandLine::workload, c.want.workload);
    EXPECT_EQ(CommandLine::ip, c.want.ip);
    EXPECT_EQ(CommandLine::port, c.want.port);
    EXPECT_EQ(CommandLine::task_name, c.want.task_name);
    EXPECT_EQ(CommandLine::debug, c.want.debug);
    EXPECT_EQ(CommandLine::deadlock_interval, c.want.deadlock_interval);
    EXPECT_EQ(CommandLine::mode, c.want.mode);
    EXPECT_EQ(CommandLine::node_pids, c.want.node_pids);
    EXPECT_EQ(CommandLine::secure_debug, c.want.secure_debug);
  }
}

// The defaults come from the parse with only the required options, and the given mode is stored as
// it stands.
TEST_F(ProcessArgsTest, Defaults) {
  CommandLine::Values v;
  std::string error;
  ASSERT_TRUE(parse_agent_args({"-a", "1.2.3.4", "-p", "5", "-n", "t", "-m", "web", "/w"}, &v,
                               &error))
      << error;
  EXPECT_TRUE(CommandLine::process_args(v));
  EXPECT_EQ(CommandLine::node_pids, "unknown");
  EXPECT_EQ(CommandLine::deadlock_interval, "");
  EXPECT_FALSE(CommandLine::debug);
  EXPECT_FALSE(CommandLine::secure_debug);
  EXPECT_EQ(CommandLine::mode, "web");
}

TEST(ProcessCommandLineDeathTest, UsageErrorExitsWithStatus2) {
  // The argument strings are static char arrays because argv needs non-const char pointers. The
  // array ends with a null pointer like main's argv, and argc 3 does not count it.
  static char prog[] = "agent", opt[] = "-m", bad[] = "gui";
  char* argv[] = {prog, opt, bad, nullptr};
  // EXPECT_EXIT runs the call in a child process. The regex must match stderr from its start: a
  // "usage: agent" line, then an "agent: error:" line naming the bad mode "gui". Exit status 2
  // marks a usage error.
  EXPECT_EXIT(process_command_line("agent", "MPI debugging agent", 3, argv),
              testing::ExitedWithCode(2), "^usage: agent\nagent: error: [^\n]*gui");
}

}  // namespace
}  // namespace agent
