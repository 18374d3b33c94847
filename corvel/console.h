// What a rank's console on the page may run. The console is for looking
// at a rank and driving it (backtraces, frames, variables, expressions in
// the rank's own process, registers, memory, disassembly, threads,
// breakpoints, continue and interrupt). LLDB's interpreter can do much
// more, and some of it runs on the machine of the service itself: a
// script interpreter, shell commands, reading or writing its files
// (command source, log files, memory read --outfile, breakpoint commands).
// None of that is the console's job, so a command is run only when its
// command words, after LLDB has resolved aliases and abbreviations, are on
// an allowlist, and each of its options is one that the allowlist names
// for that command.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace corvel {

struct ConsoleCheck {
  bool ok = false;
  std::string run;    // the line to hand to LLDB when ok
  std::string error;  // why not, when not ok
};

// `line` is what the user typed; `resolved` is LLDB's expansion of it
// (SBCommandInterpreter::ResolveCommand), or empty when it could not be
// resolved. LLDB's regular-expression commands (bt, up, down, b) do not
// resolve further; they are checked here by their arguments.
ConsoleCheck check_console_command(const std::string& line, const std::string& resolved);

// Splits a command line into words as LLDB does: blanks separate words,
// quotes (" ' `) group them, a backslash escapes the next character outside
// single quotes. Quotes are removed.
std::vector<std::string> console_words(const std::string& line);

}  // namespace corvel
