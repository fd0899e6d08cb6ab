// What the benchmark programs share: a private root to run in, and the
// timing of a setter against the least a safe rewrite of the same bytes
// costs.
#ifndef KEDOBENCH_H
#define KEDOBENCH_H

#include <benchmark/benchmark.h>

#include <functional>
#include <initializer_list>
#include <string>

namespace kedobench {

// Makes a private root below KEDO_BENCH_DIR (or /tmp), which decides the
// file system the rewrites hit, with the given directories in it; runs the
// benchmarks there and removes the root.  Returns main's exit code.
int run_in_root(int argc, char** argv, std::initializer_list<const char*> dirs = {});

// The root made by run_in_root.
const std::string& root();

// The least a safe rewrite of a machine path costs: write text to a twin,
// fsync, rename onto target, fsync the directory.  False on any failure.
bool bare_rewrite(const std::string& twin, const std::string& target, const std::string& text);

// Runs set and a bare rewrite of text to host + ".bare" in turn in every
// iteration, so that the file system's drift over a run hits both alike;
// reports their mean times (set_us, bare_us) and their ratio (set_per_bare).
// set answers false on failure.
void set_against_bare(benchmark::State& state, const std::string& host, const std::string& text,
                      const std::function<bool()>& set);
// The same, with `reset` run untimed before each set (a deletion puts its
// file back, say).
void set_against_bare(benchmark::State& state, const std::string& host, const std::string& text,
                      const std::function<bool()>& set, const std::function<bool()>& reset);

}  // namespace kedobench

#endif  // KEDOBENCH_H
