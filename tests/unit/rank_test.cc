// Rank identity from the launcher's environment, the reported pid and the
// attach pid's check, the host name, and the port block.
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "log.h"
#include "utils.h"

namespace agent {
namespace {

// Every variable the rank lookups read; SetUp and set_only clear them all, so the environment the
// tests run in cannot leak into a case.
const char* const kRankVars[] = {"OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID",
                                 "OMPI_COMM_WORLD_RANK",       "MPI_RANKID",      "PMI_RANK",
                                 "PMIX_RANK",                  "PMI_ID",
                                 "SLURM_PROCID"};

class RankTest : public testing::Test {
 protected:
  // Saves what the launcher set so that TearDown can restore it.
  void SetUp() override {
    for (const char* var : kRankVars) {
      if (const char* v = std::getenv(var)) saved_[var] = v;
      unsetenv(var);
    }
  }
  void TearDown() override {
    for (const char* var : kRankVars) unsetenv(var);
    for (const auto& [var, value] : saved_) setenv(var.c_str(), value.c_str(), 1);
    // Back to -1, which makes get_pid report the process's own pid for the tests that follow.
    ATTACH_PID = -1;
  }
  // Clears every variable first, so a case sees exactly its own map and nothing left from the case
  // before.
  static void set_only(const std::map<std::string, std::string>& env) {
    for (const char* var : kRankVars) unsetenv(var);
    for (const auto& [var, value] : env) setenv(var.c_str(), value.c_str(), 1);
  }
  // Trace text for a case, listing its variables in the map's sorted order.
  static std::string describe(const std::map<std::string, std::string>& env) {
    std::string out = "env:";
    for (const auto& [var, value] : env) out += " " + var + "='" + value + "'";
    return out;
  }

 private:
  std::map<std::string, std::string> saved_;
};

// Each lookup parses only the first non-empty variable of its chain: a bad value there makes the
// rank absent even when a later variable holds a good one ("x" and "1.0" give none despite
// SLURM_LOCALID=3 and SLURM_PROCID=6). Surrounding whitespace, a leading + and leading zeros are
// accepted; whitespace alone, a bare sign, inner spaces and values outside 0 to 2147483647 are
// not.
TEST_F(RankTest, ResolvesChains) {
  const std::optional<long> none;
  const struct {
    std::map<std::string, std::string> env;
    std::optional<long> local, global;
  } cases[] = {
      {{}, none, none},
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "1"}, {"OMPI_COMM_WORLD_RANK", "5"}}, 1, 5},
      {{{"MPI_LOCALRANKID", "2"}, {"MPI_RANKID", "6"}}, 2, 6},
      {{{"SLURM_LOCALID", "3"}, {"SLURM_PROCID", "7"}}, 3, 7},
      // MPICH's hydra: PMI_RANK, also inside a Slurm allocation whose proxies
      // all run with SLURM_PROCID=0.
      {{{"MPI_LOCALRANKID", "1"}, {"PMI_RANK", "3"}}, 1, 3},
      {{{"SLURM_LOCALID", "0"}, {"PMI_RANK", "2"}, {"SLURM_PROCID", "0"}}, 0, 2},
      {{{"PMIX_RANK", "5"}, {"SLURM_PROCID", "0"}}, none, 5},
      {{{"MPI_RANKID", "4"}, {"PMI_RANK", "9"}, {"PMIX_RANK", "8"}}, none, 4},
      {{{"PMI_RANK", ""}, {"PMIX_RANK", "8"}}, none, 8},
      // hydra's -pmi-port mode gives the rank as PMI_ID only.
      {{{"MPI_LOCALRANKID", "1"}, {"PMI_ID", "3"}, {"SLURM_PROCID", "0"}}, 1, 3},
      {{{"PMIX_RANK", "2"}, {"PMI_ID", "3"}}, none, 2},
      // The first variable set wins; later ones are not read.
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "1"}, {"MPI_LOCALRANKID", "2"}, {"SLURM_LOCALID", "3"},
        {"OMPI_COMM_WORLD_RANK", "4"}, {"MPI_RANKID", "5"}, {"SLURM_PROCID", "6"}},
       1, 4},
      {{{"MPI_LOCALRANKID", "2"}, {"SLURM_LOCALID", "3"}, {"MPI_RANKID", "5"},
        {"SLURM_PROCID", "6"}},
       2, 5},
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "x"}, {"SLURM_LOCALID", "3"},
        {"OMPI_COMM_WORLD_RANK", "1.0"}, {"SLURM_PROCID", "6"}},
       none, none},
      // Empty text counts as unset.
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", ""}, {"SLURM_LOCALID", "3"}, {"OMPI_COMM_WORLD_RANK", ""},
        {"MPI_RANKID", ""}, {"SLURM_PROCID", "6"}},
       3, 6},
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", ""}, {"OMPI_COMM_WORLD_RANK", ""}}, none, none},
      // Integer forms.
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", " 7 "}, {"OMPI_COMM_WORLD_RANK", "+3"}}, 7, 3},
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "\t0\n"}, {"OMPI_COMM_WORLD_RANK", "2"}}, 0, 2},
      // A rank is 0 to INT32_MAX; other integers make it absent (and the
      // later variables of the chain are still not read).
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "2147483647"}, {"OMPI_COMM_WORLD_RANK", "+2147483647"}},
       2147483647, 2147483647},
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "2147483648"}, {"SLURM_LOCALID", "1"},
        {"OMPI_COMM_WORLD_RANK", "-2"}, {"SLURM_PROCID", "6"}},
       none, none},
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "-1"}, {"OMPI_COMM_WORLD_RANK", "9223372036854775807"}},
       none, none},
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "007"}, {"OMPI_COMM_WORLD_RANK", "+-1"}}, 7, none},
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", " "}, {"OMPI_COMM_WORLD_RANK", "-"}}, none, none},
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "1 2"}, {"OMPI_COMM_WORLD_RANK", "99999999999999999999"}},
       none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.env));
    set_only(c.env);
    EXPECT_EQ(get_local_rank(), c.local);
    EXPECT_EQ(get_global_rank(), c.global);
  }
}

// The local master is the global rank less the local rank, 13 − 5 = 8; with only a global rank it
// is that rank. is_local_master holds when the local rank is 0 or absent, whatever the global
// rank.
TEST_F(RankTest, LocalMaster) {
  const std::optional<long> none;
  const struct {
    std::map<std::string, std::string> env;
    std::optional<long> local_master;
    bool is_local_master;
  } cases[] = {
      {{}, none, true},
      {{{"OMPI_COMM_WORLD_RANK", "13"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "5"}}, 8, false},
      {{{"SLURM_PROCID", "13"}, {"MPI_LOCALRANKID", "0"}}, 13, true},
      {{{"OMPI_COMM_WORLD_RANK", "13"}}, 13, true},
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "1"}}, none, false},
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "0"}}, none, true},
      // A global rank below the local rank names no local master.
      {{{"OMPI_COMM_WORLD_RANK", "3"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "5"}}, none, false},
      {{{"OMPI_COMM_WORLD_RANK", "5"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "5"}}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.env));
    set_only(c.env);
    EXPECT_EQ(get_local_master(), c.local_master);
    EXPECT_EQ(is_local_master(), c.is_local_master);
  }
  // An absent rank and rank 0 both count as the master rank.
  EXPECT_TRUE(is_master_rank(std::nullopt));
  EXPECT_TRUE(is_master_rank(0));
  EXPECT_FALSE(is_master_rank(2));
}

// Any negative ATTACH_PID yields the process's own pid; 0 and positive values are returned as they
// are.
TEST_F(RankTest, PidIsAttachPidOnceSet) {
  const long own = static_cast<long>(getpid());
  static const struct {
    long attach_pid;
    bool own;  // expect our own pid
  } cases[] = {{-1, true}, {-5, true}, {0, false}, {321, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("ATTACH_PID=" + std::to_string(c.attach_pid));
    ATTACH_PID = c.attach_pid;
    EXPECT_EQ(get_pid(), c.own ? own : c.attach_pid);
  }
}

// Only digits are accepted, with no sign or space, and the value must lie in 1 to 2147483647;
// leading zeros do not count against the length, as the 32-digit 7 shows, but all-zero text is 0
// and fails.
TEST(CheckPidTest, PositiveDecimalThatFitsAPid) {
  static const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"1", true},           {"0042", true},        {"2147483647", true},
      {"0", false},          {"000", false},        {"", false},
      {"-1", false},         {"+1", false},         {" 1", false},
      {"12a", false},        {"2147483648", false}, {"99999999999999999999", false},
      {"00000000000000000000000000000007", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text: \"") + c.text + "\"");
    EXPECT_EQ(check_pid(c.text), c.valid);
  }
}

// The longest host name Linux allows has 64 characters. The name is set in a
// UTS namespace of the test's own thread.
TEST(HostnameTest, LongestNameIsReturnedWhole) {
  const std::string name(HOST_NAME_MAX, 'h');
  std::string got;
  int err = 0;
  // unshare on this thread gives only it a new UTS namespace, so the name set there leaves the
  // process's host name alone; both calls need privilege, and err carries the reason when they
  // fail.
  std::thread([&] {
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) {
      err = errno;
      return;
    }
    // Read on the same thread, so it sees the namespace's name.
    got = get_hostname();
  }).join();
  ASSERT_EQ(err, 0) << std::strerror(err);
  EXPECT_EQ(got, name);
}

// The port block of a local rank: ports past the last TCP port count as
// busy, and local ranks up to INT32_MAX are reckoned without overflow.
TEST_F(RankTest, PortsPastTheLastOfTheBlockCountAsBusy) {
  // A log of the test's own, since the ports tried are read back from its lines.
  char tmpl[] = "/tmp/agent_port_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string log = std::string(tmpl) + "/agent.log";
  reset_logging_for_test();
  ASSERT_TRUE(config_logging(log, false));
  static const struct {
    const char* local_rank;
    int count;
    const char* port;
  } cases[] = {
      {"1388", 16, "65536"},
      {"1389", 0, "65560"},
      {"2147483647", 39, "85899355919"},
  };
  // The expected ports fit 10000 + 40 × local rank + count: 10000 + 40 × 1388 + 16 = 65536, the
  // first past 65535, and 40 × 2147483647 alone is far beyond 32 bits; each case logs one such
  // port and gets -1.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("local rank ") + c.local_rank);
    ::setenv("OMPI_COMM_WORLD_LOCAL_RANK", c.local_rank, 1);
    EXPECT_EQ(Agent::get_lldb_server_port(c.count), -1);
  }
  // Ends logging before the log is read back.
  reset_logging_for_test();
  std::ifstream in(log);
  std::vector<std::string> ports;
  for (std::string line; std::getline(in, line);) {
    const std::string before = "] lldb-server port ";
    const size_t at = line.find(before);
    if (at != std::string::npos) ports.push_back(line.substr(at + before.size()));
  }
  std::vector<std::string> expected;
  // One line per case, in order, with the port text as logged.
  for (const auto& c : cases) expected.push_back(std::string(c.port) + " is in used, try again.");
  EXPECT_EQ(ports, expected);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace agent
