// Shared by the fuzz targets: quiet logging and a check that stops the run.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "corvel_client.h"
#include "log.h"

namespace agent::fuzz {

// Log records are formatted as in the agent but written to /dev/null, so
// that the logging paths run without flooding the fuzzer's output.
inline void quiet_logging() {
  static const bool configured = config_logging("/dev/null", false);
  (void)configured;
}

// Levels of arrays and objects, counted without recursion: the targets'
// own measure of depth, kept apart from the code under test.
inline size_t nesting(const Json& value) {
  size_t deepest = 0;
  std::vector<std::pair<const Json*, size_t>> pending = {{&value, 1}};
  while (!pending.empty()) {
    auto [v, level] = pending.back();
    pending.pop_back();
    if (!v->is_array() && !v->is_object()) continue;
    if (level > deepest) deepest = level;
    for (const Json& child : *v) pending.emplace_back(&child, level + 1);
  }
  return deepest;
}

}  // namespace agent::fuzz

// A property that must hold for every input; a failure is reported as a
// crash, with the input saved by libFuzzer.
#define FUZZ_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "FUZZ_CHECK failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)
