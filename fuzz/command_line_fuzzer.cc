// The agent's command line: the input split at NUL bytes into words, parsed
// as the process arguments are, then checked as at start-up.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_support.h"
#include "utils_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::quiet_logging();
  std::vector<std::string> args;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (p < end) {
    const char* nul = std::find(p, end, '\0');
    args.emplace_back(p, nul);
    p = nul + (nul < end ? 1 : 0);
  }

  CommandLine::Values values;
  std::string error;
  const bool parsed = parse_agent_args(args, &values, &error);
  if (!parsed) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(error.empty());
  FUZZ_CHECK(values.mode && (*values.mode == "cli" || *values.mode == "web"));
  // The workload is the tail of the words, unchanged.
  FUZZ_CHECK(values.workload.size() <= args.size());
  FUZZ_CHECK(std::equal(values.workload.begin(), values.workload.end(),
                        args.end() - static_cast<long>(values.workload.size())));

  CommandLine::reset();
  if (CommandLine::process_args(values)) pre_check_for_agent_input();
  CommandLine::reset();
  return 0;
}
