// Child processes: the start window's wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "utils_process.h"

using namespace std::chrono_literals;

namespace agent {
namespace {

// With SIGCHLD ignored the kernel reaps a child on its own, and no wait can
// see its end: the wait must say so at once, never that the child runs on.
TEST(ProcessTest, WaitThatCannotSeeTheEndFails) {
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  std::string error;
  auto child = Process::spawn({"/bin/sh", "-c", "echo gone >&2; exit 3"}, {}, &error);
  ASSERT_TRUE(child) << error;
  std::string out, err;
  const Process::WaitResult result = child->wait_for_exit(10s, &out, &err, &error);
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(result, Process::WaitResult::kFailed);
  EXPECT_NE(error.find("No child processes"), std::string::npos) << error;
}

}  // namespace
}  // namespace agent
