// The name-taking functions of the core library over the hostile-input
// corpus: each entry gets the function's own result or a refusal (0xd00);
// no file changes beyond the function's own rewrite, no program runs beyond
// the expected argument vector, and no record spills onto a second line.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedofilehelp.h"
#include "kedohash.h"
#include "kedohostile.h"
#include "kedolist.h"
#include "kedoproc.h"
#include "kedosection.h"
#include "kedoseam.h"
#include "kedosys.h"
#include "kedotest.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

constexpr int kErrParam = 0xd00;
using Lines = std::vector<std::string>;

std::string key_value(const char* file, const std::string& key)
{
    char buf[512] = "";
    return KLIBFileGetKeyValue(file, key.c_str(), buf, sizeof buf, 0) > 0 ? std::string(buf) : std::string("(none)");
}

// Every new syslog record is one line that starts with its priority.
void expect_one_line_records(const RootSnapshot& before)
{
    for (const auto& line : before.new_trace("syslog"))
        EXPECT_TRUE(!line.empty() && line[0] >= '0' && line[0] <= '9' && line.find(' ') != std::string::npos)
            << "syslog line: " << line;
}

// A refusal: -1 (or the function's failure value) with 0xd00, nothing changed.
void expect_refused(int rc, int failure, const RootSnapshot& before)
{
    EXPECT_EQ(rc, failure);
    EXPECT_EQ(KLIBErrGet(), kErrParam);
    EXPECT_EQ(before.changed_files(), Lines{});
}

PKLIBSZHASH one_pair(const char* key, const char* value)
{
    PKLIBSZHASH hash = PshKLIBSzHashAlloc(0);
    KLIBSzHashSetValue(&hash, key, value);
    return hash;
}

}  // namespace

// Key files: a hostile key is stored as one line and reads back, or is
// refused; a hostile value always reads back unless it breaks the line.
TEST(HostileNames, KeySetters)
{
    const char* file = "/etc/hostile.conf";
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        write_file(file, "a=\"1\"\n");
        const char* name = h.value.c_str();

        RootSnapshot before;
        int rc = KLIBFileSetKeyValue(file, name, "v", nullptr);
        if (rc == -1) {
            expect_refused(rc, -1, before);
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(before.changed_files(), Lines{file});
            EXPECT_EQ(before.added_lines(file), Lines{h.value + "=v"});
            EXPECT_EQ(before.removed_lines(file), Lines{});
            EXPECT_EQ(key_value(file, h.value), "v");
        }
        if (h.breaks(kHostileLine) || std::strchr(name, '=')) {
            EXPECT_EQ(rc, -1) << "a key that cannot be read back";
        }

        RootSnapshot before_value;
        rc = KLIBFileSetKeyValue(file, "k", name, "%s=\"%s\"\n");
        if (h.breaks(kHostileLine)) {
            expect_refused(rc, -1, before_value);
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(before_value.added_lines(file), Lines{"k=\"" + h.value + "\""});
            EXPECT_EQ(key_value(file, "k"), h.value);
        }
        EXPECT_EQ(key_value(file, "a"), "1");

        // The same rules hold for the variants that add or replace a key.
        RootSnapshot before_ex;
        rc = KLIBFileSetKeyValueEx(file, "k", name, nullptr);
        if (h.breaks(kHostileLine))
            expect_refused(rc, -1, before_ex);
        else
            EXPECT_EQ(before_ex.removed_lines(file).size(), 1u);
        EXPECT_EQ(before.new_trace("commands"), Lines{});
        EXPECT_EQ(before.new_trace("calls"), Lines{});
        expect_one_line_records(before);
    }
}

// Section files: a hostile section or key name is stored as one header or
// pair line that reads back as itself, or is refused; the neighbouring
// section is never touched.
TEST(HostileNames, SectionSetters)
{
    const char* file = "/etc/hostile.smb";
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        write_file(file, "[keep]\n\tpath=/volume1/keep\n");
        const char* name = h.value.c_str();

        RootSnapshot before;
        int rc = KLIBFileSetSectionValue(file, name, "path", "/x", nullptr);
        if (rc == -1) {
            EXPECT_TRUE(h.breaks(kHostileLine) || std::strchr(name, ']')) << "refused without cause";
            expect_refused(rc, -1, before);
        } else {
            EXPECT_FALSE(h.breaks(kHostileLine));
            EXPECT_EQ(before.changed_files(), Lines{file});
            EXPECT_EQ(before.removed_lines(file), Lines{});
            EXPECT_EQ(before.added_lines(file), (Lines{"[" + h.value + "]", "path=/x"}));
            PKLIBSZHASH got = PshKLIBSzHashAlloc(0);
            EXPECT_EQ(KLIBFileGetSection(file, name, &got), 1);
            const char* value = SzKLIBSzHashGetValue(got, "path");
            EXPECT_STREQ(value ? value : "(none)", "/x");
            KLIBSzHashFree(got);
        }

        // A hostile key and value in a section of a plain name.
        write_file(file, "[keep]\n\tpath=/volume1/keep\n");
        RootSnapshot before_key;
        rc = KLIBFileSetSectionValue(file, "s", name, "v", nullptr);
        if (rc == -1) {
            EXPECT_TRUE(h.breaks(kHostileLine) || name[0] == '=' || std::strchr(name, '=')) << "refused without cause";
            expect_refused(rc, -1, before_key);
        } else {
            EXPECT_EQ(before_key.added_lines(file).size(), 2u);
            PKLIBSZHASH got = PshKLIBSzHashAlloc(0);
            EXPECT_EQ(KLIBFileGetSection(file, "s", &got), 1);
            const char* value = SzKLIBSzHashGetValue(got, name);
            EXPECT_STREQ(value ? value : "(none)", "v");
            KLIBSzHashFree(got);
        }

        // Adding and renaming a section under a hostile name.
        write_file(file, "[keep]\n\tpath=/volume1/keep\n[s]\n\tpath=/s\n");
        PKLIBSZHASH pair = one_pair("path", "/y");
        RootSnapshot before_add;
        rc = ErrKLIBFileAddSection(file, name, pair, nullptr);
        if (rc == -1)
            expect_refused(rc, -1, before_add);
        else
            EXPECT_EQ(before_add.added_lines(file), (Lines{"[" + h.value + "]", "path=/y"}));
        write_file(file, "[keep]\n\tpath=/volume1/keep\n[s]\n\tpath=/s\n");
        RootSnapshot before_rename;
        rc = ErrKLIBFileSetSection(file, "s", name, pair, nullptr);
        if (rc == -1)
            expect_refused(rc, -1, before_rename);
        else
            EXPECT_EQ(before_rename.added_lines(file), (Lines{"[" + h.value + "]", "path=/y"}));
        KLIBSzHashFree(pair);

        PKLIBSZLIST names = PslKLIBSzListAlloc(0);
        ASSERT_GE(KLIBFileEnumSection(file, &names), 1);
        EXPECT_STREQ(SzKLIBSzListGet(names, 0), "keep");
        KLIBSzListFree(names);
        EXPECT_EQ(before.new_trace("commands"), Lines{});
        expect_one_line_records(before);
    }
}

// Programs get a hostile word as one argument of their vector, recorded
// as it is; process searches run ps alone and signal only pids it listed.
TEST(HostileNames, ProcessHelpers)
{
    install_program("/usr/bin/args", "printf '%s|' \"$#\" \"$@\" > \"$KEDO_ROOT/args.out\"\n");
    install_program("/bin/ps", "echo '  PID TTY STAT TIME COMMAND'\n"
                               "echo '  100 ?   S    0:00 /usr/sbin/smbd -D'\n"
                               "echo '  200 ?   S    0:00 nmbd'\n");
    kedo::set_fake_sleep(true);
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        const char* name = h.value.c_str();
        RootSnapshot before;
        EXPECT_EQ(KLIBExecWait("/usr/bin/args", name, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(read_file("/args.out"), "1|" + h.value + "|");
        EXPECT_EQ(before.new_trace("commands"), Lines{traced("/usr/bin/args " + h.value)});
        EXPECT_EQ(before.changed_files(), Lines{"/args.out"});

        RootSnapshot before_ps;
        int pids[4] = {};
        int found = KLIBProcGetPidsByName(name, pids, 4);
        if (found < 0) {
            EXPECT_EQ(KLIBErrGet(), kErrParam);
        }
        EXPECT_EQ(before_ps.new_trace("commands"), found < 0 ? Lines{} : Lines{"/bin/ps -awx"});
        int killed = KLIBProcKillByName(name, 0);
        EXPECT_EQ(killed, found);
        for (const auto& call : before_ps.new_trace("calls"))
            EXPECT_TRUE(call == "kill 100 15" || call == "kill 200 15" || call == "kill 100 9" || call == "kill 200 9")
                << call;
        for (const auto& command : before_ps.new_trace("commands"))
            EXPECT_EQ(command, "/bin/ps -awx");
        EXPECT_EQ(BlKLIBProcIsRunningByName(name), found > 0 ? TRUE : FALSE);
        EXPECT_EQ(before_ps.changed_files(), Lines{});
        expect_one_line_records(before);
    }
    kedo::set_fake_sleep(false);
}

// Interface requests: a name the kernel could never accept is refused
// before any request; any other reaches the request as it is.
TEST(HostileNames, InterfaceAndPrinterQueries)
{
    write_file("/.fixture/netif", "lo 0x49 127.0.0.1 255.0.0.0 -\neth0 0x1043 10.0.0.2 255.255.255.0 -\n");
    struct in_addr addr, mask;
    inet_pton(AF_INET, "10.0.0.9", &addr);
    inet_pton(AF_INET, "255.255.255.0", &mask);
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        const char* name = h.value.c_str();
        bool impossible = h.breaks(kHostileLine | kHostileControl | kHostileLength) ||
                          std::strchr(name, '/') != nullptr;
        RootSnapshot before;
        struct in_addr got_addr = {}, got_mask = {};
        EXPECT_EQ(KLIBNetGetIfAddr(name, &got_addr, &got_mask), 0);
        if (impossible) {
            EXPECT_EQ(KLIBErrGet(), kErrParam);
        }
        EXPECT_EQ(KLIBNetIfUp(name), 0);
        EXPECT_EQ(KLIBNetRestartIf(name), 0);
        EXPECT_EQ(before.new_trace("calls"), Lines{}) << "no set request for an interface that is not there";

        int rc = KLIBNetSetIfAddr(name, &addr, &mask);
        if (impossible) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(KLIBErrGet(), kErrParam);
            EXPECT_EQ(before.new_trace("calls"), Lines{});
        } else {
            EXPECT_EQ(before.new_trace("calls"),
                      (Lines{"SIOCSIFADDR " + h.value + " AF_INET 10.0.0.9", "SIOCSIFNETMASK " + h.value + " AF_INET 255.255.255.0"}));
        }

        // The printer is one component under /dev/usb: no device, or refused.
        RootSnapshot before_printer;
        EXPECT_EQ(KEDOResetPrinter(name), -1);
        if (std::strchr(name, '/') || h.breaks(kHostileLength)) {
            EXPECT_EQ(KLIBErrGet(), kErrParam);
        }
        EXPECT_EQ(before_printer.new_trace("calls"), Lines{});
        EXPECT_EQ(before.changed_files(), Lines{});
        EXPECT_EQ(before.new_trace("commands"), Lines{});
        expect_one_line_records(before);
    }
}
