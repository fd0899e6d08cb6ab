// Reading what a program writes: the one loop that runs a program with its
// standard output on a pipe, reads the pipe to its end and waits for the
// program.  The bytes kept are bounded, and so, when asked, is the time: a
// program that writes without end or never ends is killed rather than
// letting its caller grow or hang.
#ifndef KEDOPROCOUT_H
#define KEDOPROCOUT_H

#include "kedoseam.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kedo {

// The bytes of a process listing (ps) kept: far above any real one.
inline constexpr size_t kProcessListKeep = 4u << 20;

// What a program wrote on its standard output and how it ended.
struct ProgramOutput {
    std::string text;  // its output, at most the bytes asked for
    pid_t pid = -1;    // the program's pid (reaped)
    int status = 0;    // its raw wait status, as waitpid gives it
    bool cut = false;  // it wrote more than was kept: it was killed then
    bool late = false;  // it outran the time limit and was killed
    // The end as run() encodes it: the exit status, or 128 + the signal.
    int rc() const;
    // Complete: not cut, not late, exit status 0.
    bool ok() const { return !cut && !late && rc() == 0; }
};

// Runs argv (no shell, options as for run()) with its standard output on a
// pipe and reads the pipe to its end, keeping at most `keep` bytes: a
// program that writes more is killed (SIGKILL) at once and *cut set.  With
// `limit_ms` >= 0, a program that has not closed its output and ended
// within that many milliseconds is killed and *late set.  True when the
// program was started and waited for, whatever its exit status; false with
// errno when it could not be started or waited for.  A caller that lets
// the kernel reap its children still gets the status.
bool read_program(const std::vector<std::string>& argv, ProgramOutput* out, size_t keep, int limit_ms = -1,
                  const RunOptions& opt = {});

// The lines of a text, without their newlines; a last line without one
// counts too.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace kedo

#endif  // KEDOPROCOUT_H
