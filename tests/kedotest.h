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
#include <map>
#include <string>
#include <vector>

namespace kedotest {

// The current fixture root (a machine path).
const std::string& root();
// Machine path of a logical path under the root.
std::string at(const std::string& logical);
// Writes a file under the root (parents created), with the given mode.
void write_file(const std::string& logical, const std::string& content, unsigned mode = 0644);
// The fixture clock (.fixture/time, which write_file may write as well):
// every process under the root reads this time from now() until it is
// cleared.  A test that changes the file by other means calls
// kedo::note_clock_change() afterwards.
void set_clock(long long seconds);
void clear_clock();
// Reads a file under the root; empty when it does not exist.
std::string read_file(const std::string& logical);
bool exists(const std::string& logical);
unsigned file_mode(const std::string& logical);
// Creates (cur nullptr) or changes the share `cur` through KEDOShareSet: a
// read-write, browseable share with no comment and empty lists (the error
// code cleared first).
int set_share(const char* cur, const std::string& name, const std::string& path);
// Drops what killed changes left: every change record and their directory,
// and the copies (.chg, .chgold, .tmp) beside each of `files`.
void drop_change_leftovers(const std::vector<std::string>& files);
void make_dir(const std::string& logical);
// Installs an executable shell script at a logical program path, e.g.
// install_program("/usr/bin/net", "echo ok\nexit 0\n").
void install_program(const std::string& logical, const std::string& script_body);
// Installs a wrapper at a logical program path that runs a real program of
// the machine with every absolute operand moved under the root, e.g.
// install_mapped_program("/bin/cp", "/bin/cp"): cp then copies fixture files.
// The wrapper refuses (status 126, nothing run) an operand that is relative
// or that leaves the root once the real path of its parent is resolved (a
// ".." or a symbolic link on the way out), and an option holding a '/'.
// "-" and everything that starts with '-' before a "--" pass as they are,
// and so do the first `plain_operands` operands (chown's owner:group).
void install_mapped_program(const std::string& logical, const std::string& host, int plain_operands = 0);
// Makes a real program of the machine available at a logical path under the
// root (a symbolic link), e.g. link_program("/bin/dd", "/bin/dd").
void link_program(const std::string& logical, const std::string& host);
// Writes a process into the root's /proc: /proc/<pid>/comm, cmdline (the
// arguments NUL-separated) and stat (with the state letter, 'S' running,
// 'Z' a zombie).
void add_process(int pid, const std::string& comm, const std::vector<std::string>& argv, char state = 'S');
// Makes the root's /proc the machine's own (a symbolic link), for tests
// that find real processes.
void link_proc();
// Starts a real process of the test that sleeps until it is signalled: it
// runs under `name` (its /proc comm) with the argument vector `argv` (argv[0]
// included; empty: just the name).  With `ignore_term` it ignores SIGTERM.
// Returns its pid; the test reaps it (reap_sleeper) or lets it end with the
// test program.
int start_sleeper(const std::string& name, const std::vector<std::string>& argv = {}, bool ignore_term = false);
// Kills (SIGKILL) and reaps a sleeper; true when it had already ended.
bool reap_sleeper(int pid);
// The build tree's ICU data directory ($KEDO_TEST_BUILD/icudata, which ctest
// sets): the appliance's kedo_ converters under <ICU data name>/, the list
// of what was made ("converters": converter and Encode table a line) and
// the generator that made them (kedo_ucm.pl).  Empty outside ctest.
std::string icu_build_data();
// Installs the build's kedo_ converters where the appliance keeps them, the
// root's /usr/lib/<ICU data name>/ (links to the built files), and drops the
// converters opened so far; false (with a test failure) when the build tree
// is not known or holds none.
bool install_icu_package();
// Lines of a trace file ("commands", "calls", "syslog").
std::vector<std::string> trace(const std::string& name);
// Removes a trace file.
void clear_trace(const std::string& name);
// The text a trace line holds for `text`, as the seams write it (control
// bytes as "#" and three octal digits).
std::string traced(const std::string& text);

// The files under the root at one moment, to tell afterwards what a call
// changed: every regular file and symbolic link outside .trace/ and the
// lock queue (contents and mode), and the length of each trace file.
//   RootSnapshot before;
//   KLIBFileSetKeyValue("/etc/a.conf", name, "1", nullptr);
//   EXPECT_EQ(before.changed_files(), std::vector<std::string>{"/etc/a.conf"});
//   EXPECT_EQ(before.added_lines("/etc/a.conf"), std::vector<std::string>{"x=\"1\""});
//   EXPECT_TRUE(before.new_trace("commands").empty());
class RootSnapshot {
public:
    RootSnapshot();
    // Logical paths created, removed or changed (contents, mode, link
    // target) since the snapshot, sorted; .trace/ is left out.
    std::vector<std::string> changed_files() const;
    // Lines of the file now that were not there at the snapshot (each
    // occurrence counts), in file order; and the lines gone since.
    std::vector<std::string> added_lines(const std::string& logical) const;
    std::vector<std::string> removed_lines(const std::string& logical) const;
    // Lines appended to .trace/<name> since the snapshot.
    std::vector<std::string> new_trace(const std::string& name) const;

private:
    struct Entry {
        std::string content;  // the link target for a symbolic link
        unsigned mode;
    };
    std::map<std::string, Entry> files_;
    std::map<std::string, size_t> traces_;  // lines of each trace file
};

// Runs `body` in a process of its own (for tests of processes that contend)
// and returns its pid; the process ends with body's result as exit status.
pid_t start_process(const std::function<int()>& body);
// Waits for a process started so: its exit status, 128 + the signal that
// killed it, or -1.
int wait_process(pid_t pid);
// Runs `body` in a child process killed just before its k-th rename, link,
// unlink, rmdir or sync (kedo::kill_arm): true when the kill came, false
// when body ended before its k-th such step (the sweep is over).
bool killed_at(unsigned long k, const std::function<int()>& body);
// The part of a long sweep that this run covers, so that ctest spreads one
// sweep over several entries: the environment variable `var` names
// "first-last" or "first-" (to the end); unset, the first `chunk` (0: all).
// *last 0 stands for the end.  False when the variable does not read so.
bool sweep_range(const char* var, unsigned long chunk, unsigned long* first, unsigned long* last);
// True when another process takes each of the lock requests (the bits of
// ErrKLIBFileLock, with time-out 0): nothing this process did left them held.
bool locks_free(const std::vector<int>& requests);

}  // namespace kedotest

#endif  // KEDOTEST_H
