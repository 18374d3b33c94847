// The console's allowlist, on lines as a user types them and as LLDB 16
// resolves them (SBCommandInterpreter::ResolveCommand).
#include <gtest/gtest.h>

#include "console.h"

namespace corvel {
namespace {

// The cases show runs of spaces and tabs separating words, and single, double and backtick quotes
// grouping words and being removed. A backslash escapes the next character both inside double
// quotes and outside quotes. A blank line gives no words, while '' gives one empty word.
TEST(ConsoleWords, SplitsAsLldbDoes) {
  EXPECT_EQ(console_words("frame   variable\t'a b' \"c\\\"d\" e\\ f `g h`"),
            (std::vector<std::string>{"frame", "variable", "a b", "c\"d", "e f", "g h"}));
  EXPECT_TRUE(console_words("  ").empty());
  EXPECT_EQ(console_words("p ''"), (std::vector<std::string>{"p", ""}));
}

// Each case pairs the typed line with the form LLDB resolves it to. Inspection and stepping
// commands pass. Commands that reach the host's shell, scripts, files, settings, launch, kill,
// detach, list, gui or quit are refused, as are options like -o, -C, -P, -l and -r and long option
// names not given in short form. A line whose resolved form is empty counts as unknown.
TEST(ConsoleCheck, RunsLookingAndDrivingAndRefusesTheHost) {
  static const struct {
    const char* line;
    const char* resolved;
    bool ok;
    // An empty error_part matches any refusal text, because find("") returns 0; the "bt; script"
    // case relies on this.
    const char* error_part;  // a piece of the refusal
  } cases[] = {
      {"bt", "_regexp-bt", true, ""},
      {"bt 5", "_regexp-bt 5", true, ""},
      {"bt all", "_regexp-bt all", true, ""},
      {"thread backtrace -c 3", "thread backtrace -c 3", true, ""},
      {"f 1", "frame select 1", true, ""},
      {"frame select -r -1", "frame select -r -1", true, ""},
      {"up", "_regexp-up", true, ""},
      {"down 2", "_regexp-down 2", true, ""},
      {"v token", "frame variable token", true, ""},
      {"frame variable -L -T argc", "frame variable -L -T argc", true, ""},
      {"p token + 1", "expression -- token + 1", true, ""},
      {"po obj", "expression -O  -- obj", true, ""},
      {"expression -f x -- rank", "expression -f x -- rank", true, ""},
      {"expression rank", "expression rank", true, ""},
      {"re r rip", "register read rip", true, ""},
      {"c", "process continue", true, ""},
      {"process interrupt", "process interrupt", true, ""},
      {"x/4x &token", "memory read --gdb-format=4x &token", true, ""},
      {"di -n main", "disassemble -n main", true, ""},
      {"t 2", "thread select 2", true, ""},
      {"thread list", "thread list", true, ""},
      {"n", "thread step-over", true, ""},
      {"b hang_ring.c:17", "_regexp-break hang_ring.c:17", true, ""},
      {"br s -f a.c -l 3 -c 'rank == 2'", "breakpoint set -f a.c -l 3 -c 'rank == 2'", true, ""},
      {"image list", "target modules list", true, ""},
      // The host's shell, scripts, files and settings.
      {"script print(1)", "script print(1)", false, "'script print(1)' is not available"},
      {"platform shell id", "platform shell id", false, "'platform shell' is not available"},
      {"sh id", "platform shell -h   -- id", false, "not available"},
      {"command source /tmp/x", "command source /tmp/x", false, "not available"},
      {"command script import os", "command script import os", false, "not available"},
      {"command alias ls platform shell ls", "command alias ls platform shell ls", false,
       "not available"},
      {"settings set target.x 1", "settings set target.x 1", false, "not available"},
      {"log enable lldb all -f /tmp/x", "log enable lldb all -f /tmp/x", false, "not available"},
      {"target create /bin/sh", "target create /bin/sh", false, "not available"},
      {"r", "process launch -c/bin/bash --", false, "not available"},
      {"plugin load /tmp/x.so", "plugin load /tmp/x.so", false, "not available"},
      {"kill", "process kill", false, "not available"},
      {"detach", "process detach", false, "not available"},
      {"l main.c:1", "_regexp-list main.c:1", false, "not available"},
      {"gui", "gui", false, "not available"},
      {"q", "quit", false, "not available"},
      // Options that reach the host, or that cannot be checked exactly.
      {"memory read -o /tmp/f 0x1000", "memory read -o /tmp/f 0x1000", false,
       "option -o of 'memory read'"},
      {"br s -n main -C 'platform shell id'", "breakpoint set -n main -C 'platform shell id'",
       false, "option -C"},
      {"br s -P mod.Cls", "breakpoint set -P mod.Cls", false, "option -P"},
      {"br s --command x -n main", "breakpoint set --command x -n main", false, "short form"},
      {"br s -command x", "breakpoint set -command x", false, "short form"},
      {"b -C x main", "_regexp-break -C x main", false, "b takes"},
      {"expression -l python -- 1", "expression -l python -- 1", false, "option -l"},
      {"expression -r", "expression -r", false, "option -r"},
      {"p", "expression --", false, "an expression is needed"},
      {"bt; script", "_regexp-bt; script", false, ""},
      {"bt\nscript print(1)", "_regexp-bt", false, "control characters"},
      {"nosuch", "", false, "not a command the console knows"},
      {"", "", false, "no command"},
  };
  for (const auto& c : cases) {
    // The typed line is checked along with the resolved one. In "bt\nscript print(1)" the resolved
    // text is harmless, but the newline in the typed line still causes a refusal.
    const ConsoleCheck r = check_console_command(c.line, c.resolved);
    EXPECT_EQ(r.ok, c.ok) << c.line << ": " << r.error;
    // A passing command must run exactly as resolved, not as typed; for example, "po obj" runs
    // with the resolved spacing kept.
    if (c.ok) EXPECT_EQ(r.run, c.resolved) << c.line;
    else EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.line << ": " << r.error;
  }
}

}  // namespace
}  // namespace corvel
