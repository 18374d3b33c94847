// Rank identity from the launcher's environment, and the reported pid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "utils.h"

namespace agent {
namespace {

const char* const kRankVars[] = {"OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID",
                                 "OMPI_COMM_WORLD_RANK",       "MPI_RANKID",      "PMI_RANK",
                                 "PMIX_RANK",                  "PMI_ID",
                                 "SLURM_PROCID"};

class RankTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : kRankVars) {
      if (const char* v = std::getenv(var)) saved_[var] = v;
      unsetenv(var);
    }
  }
  void TearDown() override {
    for (const char* var : kRankVars) unsetenv(var);
    for (const auto& [var, value] : saved_) setenv(var.c_str(), value.c_str(), 1);
    ATTACH_PID = -1;
  }
  static void set_only(const std::map<std::string, std::string>& env) {
    for (const char* var : kRankVars) unsetenv(var);
    for (const auto& [var, value] : env) setenv(var.c_str(), value.c_str(), 1);
  }
  static std::string describe(const std::map<std::string, std::string>& env) {
    std::string out = "env:";
    for (const auto& [var, value] : env) out += " " + var + "='" + value + "'";
    return out;
  }

 private:
  std::map<std::string, std::string> saved_;
};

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
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "\t0\n"}, {"OMPI_COMM_WORLD_RANK", "-2"}}, 0, -2},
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.env));
    set_only(c.env);
    EXPECT_EQ(get_local_master(), c.local_master);
    EXPECT_EQ(is_local_master(), c.is_local_master);
  }
  EXPECT_TRUE(is_master_rank(std::nullopt));
  EXPECT_TRUE(is_master_rank(0));
  EXPECT_FALSE(is_master_rank(2));
}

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

}  // namespace
}  // namespace agent
