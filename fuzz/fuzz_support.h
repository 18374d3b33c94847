// Shared by the fuzz targets: quiet logging and a check that stops the run.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "log.h"

namespace agent::fuzz {

// Log records are formatted as in the agent but written to /dev/null, so
// that the logging paths run without flooding the fuzzer's output.
inline void quiet_logging() {
  static const bool configured = config_logging("/dev/null", false);
  (void)configured;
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
