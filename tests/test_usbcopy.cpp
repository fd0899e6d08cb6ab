// USB copy from the front port: the front-port test, the registration with
// its space rule, the destination share with its default and reset, and
// the signals to brimd and the copy program (real helper processes of the
// test standing for them).
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohostile.h"
#include "kedoseam.h"
#include "kedotest.h"
#include "kedousbcopy.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kInfo[] = "/etc/kedoinfo.conf";
const char kApplying[] = "/tmp/usbdiskapplying";
const char kDisk[] = "/volumeUSB1/usbshare1";

std::string section(const std::string& name, const std::string& path)
{
    return "[" + name + "]\n\tpath=" + path + "\n\tguest ok=yes\n\twriteable=yes\n";
}

std::string key(const char* file, const char* k)
{
    char buf[512] = "";
    KLIBFileGetKeyValue(file, k, buf, sizeof buf, 0);
    return buf;
}

// The signal that ended a helper within `ms` milliseconds, 0 when it still
// runs (it is then ended and reaped).
int ended_by(int pid, int ms)
{
    int status = 0;
    for (int i = 0; i <= ms / 5; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        ::usleep(5000);
    }
    reap_sleeper(pid);
    return 0;
}

// Event numbers as the copy log stores them.
bool logged(uint32_t event)
{
    const std::string bytes = {static_cast<char>(event >> 24), static_cast<char>(event >> 16),
                               static_cast<char>(event >> 8), static_cast<char>(event)};
    return read_file("/var/log/kedocopy.log").find(bytes) != std::string::npos;
}

class UsbCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"/tmp", "/var/run", "/var/log", "/volume1/public", "/volume1/docs"})
            make_dir(d);
        write_file("/etc.defaults/kedoinfo.conf", "usbcopy=\"yes\"\n");
        write_file(kInfo, "hostname=\"nas\"\n");
        write_file("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=WG\n" + section("Public", "/volume1/public") +
                                                 section("docs", "/volume1/docs"));
        write_file("/etc/kedolog.conf", "copylogfile=\"/var/log/kedocopy.log\"\ncopylogfilesize_MAX=\"65536\"\n");
        install_program("/usr/kedo/bin/kedousbcam", "exit 0\n");
        link_proc();
    }
    // A helper under the program's name whose pid file names it.
    static int helper(const char* name, const char* pid_file)
    {
        int pid = start_sleeper(name);
        write_file(pid_file, std::to_string(pid) + "\n");
        return pid;
    }
    static int brimd() { return helper("brimd", "/var/run/brimd.pid"); }
    static KEDOUSBVOLINFO disk_info()
    {
        KEDOUSBVOLINFO info{};
        std::strcpy(info.szSharePath, kDisk);
        std::strcpy(info.szPath, kDisk);
        std::strcpy(info.szShareName, "usbshare1");
        return info;
    }
    // The destination's free bytes and the disk's used bytes (block size 1).
    static void space(uint64_t dest_free, uint64_t disk_used)
    {
        write_file("/.fixture/statfs", "/volume1 1 9000000 9000000 " + std::to_string(dest_free) + "\n" + kDisk +
                                           " 1 8000000 0 " + std::to_string(8000000 - disk_used) + "\n");
    }
};

TEST_F(UsbCopy, FrontPortByPortUnlessTheModelSaysNo)
{
    struct {
        const char* defaults;
        long port;
        int answer;
    } cases[] = {
        {"usbcopy=\"yes\"\n", 99, 1}, {"usbcopy=\"yes\"\n", 1, 0},   {"", 99, 1},
        {"", 2, 0},                   {"usbcopy=\"no\"\n", 99, 0},   {"usbcopy=\"maybe\"\n", 99, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.defaults) + std::to_string(c.port));
        write_file("/etc.defaults/kedoinfo.conf", c.defaults);
        KEDOUSB1 usb{};
        usb.port = c.port;
        EXPECT_EQ(USBCOPYIsDeviceAtFrontPort(&usb), c.answer);
    }
    EXPECT_EQ(USBCOPYIsDeviceAtFrontPort(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST_F(UsbCopy, SpaceRuleOnBothSidesOfEachBoundary)
{
    const uint64_t used = 5000000;
    struct {
        uint64_t free;
        int registered;    // USBCOPYRegisterDevice
        int at_plug;       // the signal it sends
        int at_set;        // the signal USBCopySetDestFolder sends afterwards
    } cases[] = {
        {used - 1, -1, 0, SIGUSR2},
        {used, 0, SIGUSR1, SIGUSR2},
        {used + 1, 0, SIGUSR1, SIGUSR1},
    };
    KEDOUSBVOLINFO info = disk_info();
    write_file(kInfo, "usbcopyfolder=\"Public\"\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free);
        write_file("/var/log/kedocopy.log", "");
        space(c.free, used);
        int pid = brimd();
        EXPECT_EQ(USBCOPYRegisterDevice("sdb", &info), c.registered);
        EXPECT_EQ(ended_by(pid, c.at_plug ? 2000 : 100), c.at_plug);
        EXPECT_EQ(logged(0x1250001a), c.registered < 0);
        EXPECT_EQ(key(kApplying, "usbcopydev"), "sdb");
        EXPECT_EQ(key(kApplying, "usbcopypath"), kDisk);
        pid = brimd();
        clear_trace("commands");
        EXPECT_EQ(USBCopySetDestFolder("docs"), 0);
        EXPECT_EQ(ended_by(pid, 2000), c.at_set);
        EXPECT_TRUE(trace("commands").empty());  // a registered disk: no detection
    }
    EXPECT_EQ(read_file(kInfo), "usbcopyfolder=\"docs\"\n");
}

TEST_F(UsbCopy, RegistrationFailures)
{
    KEDOUSBVOLINFO info = disk_info();
    space(10, 5);
    // The destination setting cannot be read.
    kedo::sys_unlink(kInfo);
    make_dir(kInfo);
    EXPECT_EQ(USBCOPYRegisterDevice("sdb", &info), -1);
    EXPECT_TRUE(logged(0x12600001));
    ::rmdir(at(kInfo).c_str());
    // The destination names no share (none: no "public" either).
    write_file("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=WG\n" + section("docs", "/volume1/docs"));
    write_file(kInfo, "usbcopyfolder=\"\"\n");
    EXPECT_EQ(USBCOPYRegisterDevice("sdb", &info), -1);
    EXPECT_TRUE(logged(0x1260001b));
    // A file system that cannot be asked: no event.
    write_file(kInfo, "usbcopyfolder=\"docs\"\n");
    write_file("/var/log/kedocopy.log", "");
    std::strcpy(info.szPath, "/volumeUSB9/none");
    EXPECT_EQ(USBCOPYRegisterDevice("sdb", &info), -1);
    EXPECT_EQ(read_file("/var/log/kedocopy.log"), "");
    // Bad arguments change nothing.
    RootSnapshot before;
    EXPECT_EQ(USBCOPYRegisterDevice(nullptr, &info), -1);
    EXPECT_EQ(USBCOPYRegisterDevice("sdb", nullptr), -1);
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        EXPECT_EQ(USBCOPYRegisterDevice(h.value.c_str(), &info), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    EXPECT_EQ(before.changed_files(), std::vector<std::string>{});
}

TEST_F(UsbCopy, BrimdIsSignalledOnlyThroughItsOwnPid)
{
    // The right program: signalled.
    int pid = brimd();
    EXPECT_EQ(USBCopySignalDaemon(SIGUSR2), 0);
    EXPECT_EQ(ended_by(pid, 2000), SIGUSR2);
    // A pid file naming a process of another name: nothing is sent.
    pid = helper("brimdx", "/var/run/brimd.pid");
    EXPECT_EQ(USBCopySignalDaemon(SIGUSR1), -1);
    EXPECT_EQ(ended_by(pid, 100), 0);
    // A pid of no process of ours: nothing sent, not even recorded.
    write_file("/var/run/brimd.pid", "4242\n");
    EXPECT_EQ(USBCopySignalDaemon(SIGUSR1), -1);
    EXPECT_TRUE(trace("calls").empty());
    // No pid: nothing to do.
    write_file("/var/run/brimd.pid", "\n");
    EXPECT_EQ(USBCopySignalDaemon(SIGUSR1), 0);
    kedo::sys_unlink("/var/run/brimd.pid");
    EXPECT_EQ(USBCopySignalDaemon(SIGUSR1), 0);
    // Another signal.
    EXPECT_EQ(USBCopySignalDaemon(SIGTERM), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    // Without usbcopy="yes" no signal is ever sent, the front port still counts.
    for (const char* defaults : {"", "usbcopy=\"no\"\n"}) {
        SCOPED_TRACE(defaults);
        write_file("/etc.defaults/kedoinfo.conf", defaults);
        pid = brimd();
        EXPECT_EQ(USBCopySignalDaemon(SIGUSR1), 0);
        EXPECT_EQ(USBCopySetDestFolder(""), 0);
        EXPECT_EQ(USBCopySetDestFolder("docs"), 0);
        space(10, 5);
        KEDOUSBVOLINFO info = disk_info();
        EXPECT_EQ(USBCOPYRegisterDevice("sdb", &info), 0);
        EXPECT_EQ(ended_by(pid, 100), 0);
    }
}

TEST_F(UsbCopy, DestinationDefaultsToPublicAndIsSetOnlyToShares)
{
    char buf[492] = "x";
    // Missing key: the share "public" as stored.
    ASSERT_EQ(USBCopyGetDestFolder(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Public");
    EXPECT_EQ(read_file(kInfo), "hostname=\"nas\"\nusbcopyfolder=\"Public\"\n");
    // A key naming a share that is gone: the default again.
    write_file(kInfo, "usbcopyfolder=\"gone\"\n");
    ASSERT_EQ(USBCopyGetDestFolder(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Public");
    // Empty is the setting "none" and stays.
    write_file(kInfo, "usbcopyfolder=\"\"\n");
    ASSERT_EQ(USBCopyGetDestFolder(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(read_file(kInfo), "usbcopyfolder=\"\"\n");
    // No "public" at all: none.
    write_file("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=WG\n" + section("docs", "/volume1/docs"));
    write_file(kInfo, "usbcopyfolder=\"gone\"\n");
    ASSERT_EQ(USBCopyGetDestFolder(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(CheckUsbDefaultFolderExist(buf, sizeof buf), 0);
    // Buffers.
    write_file(kInfo, "usbcopyfolder=\"docs\"\n");
    EXPECT_EQ(USBCopyGetDestFolder(buf, 4), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_EQ(USBCopyGetDestFolder(nullptr, 10), -1);
    EXPECT_EQ(CheckUsbDefaultFolderExist(buf, 7), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    // Set: only a share with a path, or none; nothing else is written.
    RootSnapshot before;
    EXPECT_EQ(USBCopySetDestFolder(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        EXPECT_EQ(USBCopySetDestFolder(h.value.c_str()), -1);
    }
    EXPECT_EQ(USBCopySetDestFolder("DOCS"), -1);  // section names are exact
    EXPECT_EQ(before.changed_files(), std::vector<std::string>{});
    EXPECT_TRUE(before.new_trace("commands").empty());
    // With no front-port disk the camera detection runs.
    ASSERT_EQ(USBCopySetDestFolder("docs"), 0);
    EXPECT_EQ(before.new_trace("commands"), std::vector<std::string>{"/usr/kedo/bin/kedousbcam --detect"});
    EXPECT_EQ(key(kInfo, "usbcopyfolder"), "docs");
    // None: brimd hears SIGUSR2.
    int pid = brimd();
    ASSERT_EQ(USBCopySetDestFolder(""), 0);
    EXPECT_EQ(ended_by(pid, 2000), SIGUSR2);
    EXPECT_EQ(read_file(kInfo), "usbcopyfolder=\"\"\n");
}

TEST_F(UsbCopy, ResetAfterAShareDeletionComparesExactly)
{
    struct {
        const char* deleted;
        const char* current;
        int result;
        const char* after;
    } cases[] = {
        {"public", "public", 1, ""},       // the default itself: none
        {"docs", "docs", 1, "Public"},     // another share: the default
        {"Public", "Public", 1, "Public"}, // not "public" exactly: the default, found without case
        {"docs", "Docs", 0, "keep"},
        {"docs", "other", 0, "keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.deleted) + " " + c.current);
        write_file(kInfo, "usbcopyfolder=\"keep\"\n");
        EXPECT_EQ(USBCopyResetShareFolder(c.deleted, c.current), c.result);
        EXPECT_EQ(key(kInfo, "usbcopyfolder"), c.after);
    }
    EXPECT_EQ(USBCopyResetShareFolder(nullptr, "a"), -1);
    EXPECT_EQ(USBCopyResetShareFolder("a", nullptr), -1);
}

TEST_F(UsbCopy, CopyProgramRunningAndCancel)
{
    const char* pid_file = "/var/run/kedousbcopy.pid";
    // No pid file, or no pid in it.
    EXPECT_EQ(USBCOPYIsCopyRunning(), -1);
    EXPECT_EQ(USBCOPYCancelTask(), 0);
    write_file(pid_file, "none\n");
    EXPECT_EQ(USBCOPYIsCopyRunning(), -1);
    EXPECT_EQ(USBCOPYCancelTask(), 0);
    // The copy program: running, and cancelled with SIGUSR2.
    int pid = helper("kedousbcopy", pid_file);
    EXPECT_EQ(USBCOPYIsCopyRunning(), 1);
    EXPECT_EQ(USBCOPYCancelTask(), 0);
    EXPECT_EQ(ended_by(pid, 2000), SIGUSR2);
    EXPECT_EQ(USBCOPYIsCopyRunning(), 0);
    EXPECT_EQ(USBCOPYCancelTask(), 0);
    // A pid file naming a process of another name: gone, never signalled.
    pid = helper("kedousbcopz", pid_file);
    EXPECT_EQ(USBCOPYIsCopyRunning(), 0);
    EXPECT_EQ(USBCOPYCancelTask(), 0);
    EXPECT_EQ(ended_by(pid, 100), 0);
    write_file(pid_file, "4242\n");
    EXPECT_EQ(USBCOPYCancelTask(), 0);
    EXPECT_TRUE(trace("calls").empty());
}

}  // namespace
