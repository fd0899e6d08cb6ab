// Test fixture helpers: every test runs against a fresh fixture root.
//
// The test main creates one base directory per test program and, before each
// test, a fresh root below it; KEDO_ROOT points there and the library's
// cached state is dropped.  A test never touches the machine's own files.
#ifndef KEDOTEST_H
#define KEDOTEST_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kedotest {

// The current fixture root (a machine path).
const std::string& root();
// Machine path of a logical path under the root.
std::string at(const std::string& logical);
// Writes a file under the root (parents created), with the given mode.
void write_file(const std::string& logical, const std::string& content, unsigned mode = 0644);
// Reads a file under the root; empty when it does not exist.
std::string read_file(const std::string& logical);
bool exists(const std::string& logical);
unsigned file_mode(const std::string& logical);
void make_dir(const std::string& logical);
// Installs an executable shell script at a logical program path, e.g.
// install_program("/usr/bin/net", "echo ok\nexit 0\n").
void install_program(const std::string& logical, const std::string& script_body);
// Installs a wrapper at a logical program path that runs a real program of
// the machine with every absolute operand moved under the root, e.g.
// install_mapped_program("/bin/cp", "/bin/cp"): cp then copies fixture files.
void install_mapped_program(const std::string& logical, const std::string& host);
// Makes a real program of the machine available at a logical path under the
// root (a symbolic link), e.g. link_program("/bin/dd", "/bin/dd").
void link_program(const std::string& logical, const std::string& host);
// Lines of a trace file ("commands", "calls", "syslog").
std::vector<std::string> trace(const std::string& name);
// Removes a trace file.
void clear_trace(const std::string& name);
// Runs `body` in a process of its own (for tests of processes that contend)
// and returns its pid; the process ends with body's result as exit status.
pid_t start_process(const std::function<int()>& body);
// Waits for a process started so: its exit status, 128 + the signal that
// killed it, or -1.
int wait_process(pid_t pid);

}  // namespace kedotest

#endif  // KEDOTEST_H
