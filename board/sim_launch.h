// How host programs (plugsim, the test fixture, the benchmarks) start plugd
// on a simulated board.  Two environment variables let them start another
// plugd, such as the board's own build under user-mode emulation:
//   PLUGD_EXE       the plugd program to run instead of the default one
//   PLUGD_LAUNCHER  words put before it, e.g. "qemu-mips -L /usr/mips-linux-gnu"
// scripts/target-test.sh sets both.
#pragma once
#include <string>
#include <vector>

// $PLUGD_EXE when set and not empty, else `fallback`.
std::string sim_plugd_program(const std::string& fallback);

// The command line for `program`: the launcher's words (the first one looked
// up in PATH when it has no '/'), then `program`.  Built before fork, so that
// the child only calls execve.
std::vector<std::string> sim_plugd_command(const std::string& program);
