// The tool's side of the terminal and the process: binary standard streams,
// Ctrl-C, whether standard error is a terminal, names made safe to print,
// and checking that standard output took what was written to it.
#ifndef KESTRANE_TOOLS_CONSOLE_H
#define KESTRANE_TOOLS_CONSOLE_H

#include <atomic>
#include <string>

namespace kestrane_tool {

// Standard input and output carry bytes, never text (Windows).
void UseBinaryStandardStreams();

// The flag that Ctrl-C (and SIGTERM, SIGHUP) sets while a run catches it.
// The second Ctrl-C is the system's: it stops the process at once.
std::atomic<bool>& Interrupted();
void CatchInterrupts();
void ReleaseInterrupts();

bool StandardErrorIsTerminal();

// A name as it can be printed: control characters and backslashes written
// as ls -b writes them ("\n", "\t", "\033", "\\"), so that no name can
// split a line or reach the terminal as an escape sequence.
std::string Printable(const std::string& name);

// "kestrane: TEXT" on standard error.
void Say(const std::string& text);

// status, or 1 when standard output could not take what was written (a
// full device, a closed pipe where SIGPIPE is ignored), said with its cause.
int CheckStandardOutput(int status);

}  // namespace kestrane_tool

#endif
