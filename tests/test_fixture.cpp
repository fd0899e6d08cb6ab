// The fixture helpers themselves: the wrapper around real programs never
// lets an operand reach outside the root, and the root snapshot tells what
// changed.
#include "kedoseam.h"
#include "kedotest.h"

#include <filesystem>
#include <string>
#include <vector>

using namespace kedotest;
namespace fs = std::filesystem;

namespace {

// A file beside the fixture root, outside it: what a wrong operand would hit.
std::string make_victim()
{
    std::string victim = fs::path(root()).parent_path().string() + "/victim-" + fs::path(root()).filename().string();
    fs::remove_all(victim);
    fs::create_directories(victim);
    write_file("/../" + fs::path(victim).filename().string() + "/keep", "keep\n");
    return victim;
}

}  // namespace

TEST(MappedProgram, RefusesOperandsThatAreRelativeOrLeaveTheRoot)
{
    install_mapped_program("/bin/rm", "/bin/rm");
    std::string victim = make_victim();
    std::string name = fs::path(victim).filename().string();
    // A link inside the root whose target is the directory outside it.
    fs::create_symlink(victim, at("/out"));
    make_dir("/in");
    fs::create_symlink(root() + "/in", at("/in-link"));
    write_file("/in/a", "a\n");

    struct Case {
        std::vector<std::string> argv;
        const char* why;
    };
    const Case refused[] = {
        {{"/bin/rm", "-rf", "keep"}, "relative operand"},
        {{"/bin/rm", "-f", "../" + name + "/keep"}, "relative operand climbing"},
        {{"/bin/rm", "-rf", "/in/a", "/.."}, "the root's parent"},
        {{"/bin/rm", "-f", "/../" + name + "/keep"}, "'..' out of the root"},
        {{"/bin/rm", "-f", "/in/../../" + name + "/keep"}, "'..' below a directory"},
        {{"/bin/rm", "-f", "/out/keep"}, "a link leading out"},
        {{"/bin/rm", "-rf", "/out/."}, "a link leading out, last component '.'"},
        {{"/bin/rm", "-f", "--", "-keep"}, "after --, a relative operand"},
        {{"/bin/rm", "--interactive=never", "/in/a", "--no-preserve-root=/"}, "an option holding a '/'"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(kedo::run(c.argv), 126);
        EXPECT_TRUE(fs::exists(victim + "/keep"));
        EXPECT_TRUE(exists("/in/a")) << "a refused run runs nothing, not even its good operands";
    }

    // Absolute operands inside the root, also through a link that stays in it.
    EXPECT_EQ(kedo::run({"/bin/rm", "-f", "--", "/in-link/a", "/in/missing"}), 0);
    EXPECT_FALSE(exists("/in/a"));
    EXPECT_TRUE(fs::exists(victim + "/keep"));
    fs::remove_all(victim);
}

TEST(MappedProgram, LeadingPlainOperandsPassAsTheyAre)
{
    install_mapped_program("/bin/chown", "/bin/chown", 1);
    install_mapped_program("/bin/cp", "/bin/cp");
    write_file("/f", "x\n", 0600);
    EXPECT_EQ(kedo::run({"/bin/chown", "0:0", "/f"}), 0);
    EXPECT_EQ(kedo::run({"/bin/chown", "0:0", "f"}), 126);
    EXPECT_EQ(kedo::run({"/bin/cp", "0:0", "/f"}), 126);
    EXPECT_EQ(kedo::run({"/bin/cp", "/f", "/g"}), 0);
    EXPECT_EQ(read_file("/g"), "x\n");
}

TEST(RootSnapshot, NamesChangedFilesAddedLinesAndNewTraceLines)
{
    write_file("/etc/a.conf", "x=1\ny=2\n");
    write_file("/etc/b.conf", "same\n");
    write_file("/etc/gone", "g\n");
    kedo::trace_line("commands", "before");
    RootSnapshot before;
    EXPECT_TRUE(before.changed_files().empty());

    write_file("/etc/a.conf", "x=1\ny=3\ny=3\n");
    write_file("/etc/b.conf", "same\n", 0600);
    fs::remove(at("/etc/gone"));
    write_file("/etc/new", "n\n");
    kedo::trace_line("commands", "after one\nline two");
    kedo::trace_line("calls", "kill 1 15");

    EXPECT_EQ(before.changed_files(),
              (std::vector<std::string>{"/etc/a.conf", "/etc/b.conf", "/etc/gone", "/etc/new"}));
    EXPECT_EQ(before.added_lines("/etc/a.conf"), (std::vector<std::string>{"y=3", "y=3"}));
    EXPECT_EQ(before.removed_lines("/etc/a.conf"), (std::vector<std::string>{"y=2"}));
    EXPECT_EQ(before.new_trace("commands"), (std::vector<std::string>{traced("after one\nline two")}));
    EXPECT_EQ(before.new_trace("commands"), (std::vector<std::string>{"after one#012line two"}));
    EXPECT_EQ(before.new_trace("calls"), (std::vector<std::string>{"kill 1 15"}));
}
