// The hot-plug entry points of USB disks: plug-in, removal, the sweep of
// vanished disks and the batch mount; bounded waits counted with fake
// sleeping, and the data of a busy disk surviving its removal.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohash.h"
#include "kedohostile.h"
#include "kedosata.h"
#include "kedoseam.h"
#include "kedosection.h"
#include "kedoshare.h"
#include "kedostorage.h"
#include "kedotest.h"
#include "kedousb.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace kedotest;
using kedotest::storage::share_path;
using kedotest::storage::StorageTest;

namespace {

constexpr uint64_t kSectors = 8192;

std::string device_lines(int bus, int dev)
{
    return "T:  Bus=0" + std::to_string(bus) + " Lev=01 Prnt=01 Port=01 Cnt=01 Dev#=  " + std::to_string(dev) +
           " Spd=480 MxCh= 0\nP:  Vendor=0781 ProdID=5567 Rev= 1.00\n"
           "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n";
}

class UsbPlug : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        kedo::set_fake_sleep(true);
        make_dir("/tmp");
        make_dir("/usr/kedo/etc");
        storage::install_fakes();
        install_program("/usr/kedo/bin/ups.sh", "exit 0\n");
        install_program("/usr/kedo/bin/kedousbcam", "echo detected\nexit 0\n");
        write_file("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=WG\n");
        write_file("/etc.defaults/kedoinfo.conf", "usbcopy=\"no\"\n");
        write_file("/proc/mdstat", "Personalities : [raid1]\n");
        write_file("/proc/bus/usb/devices", device_lines(1, 2) + device_lines(1, 3) + device_lines(1, 4));
    }
    void TearDown() override { kedo::set_fake_sleep(false); }

    static std::string dev(int disk) { return std::string("sd") + static_cast<char>('a' + disk); }
    static std::string path(int disk) { return "/usb/1/" + std::to_string(disk + 1); }
    static void disk(int d)
    {
        storage::add_disk(d, kSectors);
        storage::add_partition(d, 1, 2048, kSectors - 2048, "83");
    }
    static std::set<std::string> used()
    {
        char buf[1024] = "";
        KLIBFileGetKeyValue("/tmp/usbdiskapplying", "used", buf, sizeof buf, 0);
        std::set<std::string> out;
        std::stringstream in(buf);
        std::string item;
        while (std::getline(in, item, ','))
            out.insert(item);
        return out;
    }
    static std::string value(const char* file, const std::string& key)
    {
        char buf[256] = "";
        KLIBFileGetKeyValue(file, key.c_str(), buf, sizeof buf, 0);
        return buf;
    }
    static bool lock_free()
    {
        pid_t p = start_process([] { return ErrKLIBFileLock(KLIB_LOCK_USBIDMAP | 6, 0) == 0 ? 0 : 1; });
        return wait_process(p) == 0;
    }
    static bool share_writer_built()
    {
        KLIBErrSet(0);
        KEDOShareSet(1, nullptr, nullptr);
        return KLIBErrGet() != 0x2a00;
    }
    // What the tables say after any plug-in, removal or batch, whatever
    // failed on the way: no "init" left, the lock free, every mounted
    // number used, every used number bound to an attached disk's GUID, a
    // GUID bound to one number at most, and a USB share only over a
    // mounted number.
    static void expect_consistent()
    {
        EXPECT_EQ(read_file("/tmp/usbdiskapplying").find("\"init\""), std::string::npos)
            << read_file("/tmp/usbdiskapplying");
        EXPECT_TRUE(lock_free());
        std::set<std::string> mounted;
        std::stringstream mounts(read_file("/proc/mounts"));
        std::string line;
        while (std::getline(mounts, line)) {
            std::string dir = line.substr(line.find(' ') + 1);
            dir = dir.substr(0, dir.find(' '));
            if (dir.rfind("/volumeUSB", 0) == 0)
                mounted.insert(dir.substr(10, dir.find('/', 1) == std::string::npos ? std::string::npos
                                                                                   : dir.find('/', 1) - 10));
        }
        auto u = used();
        std::set<std::string> guids;
        std::stringstream tab(read_file("/tmp/usbguidtab"));
        while (std::getline(tab, line))
            guids.insert(line.substr(line.find("=\"") + 2, line.size() - line.find("=\"") - 3));
        for (const auto& m : mounted)
            EXPECT_EQ(u.count(m), 1u) << "mounted " << m;
        std::set<std::string> bound;
        for (const auto& n : u) {
            std::string g = value("/usr/kedo/etc/usbno_guid.map", n);
            EXPECT_EQ(guids.count(g), 1u) << "used " << n << " bound to " << g;
        }
        for (int n = 1; n <= 15; ++n) {
            std::string g = value("/usr/kedo/etc/usbno_guid.map", std::to_string(n));
            if (!g.empty()) {
                EXPECT_TRUE(bound.insert(g).second) << g << " bound twice";
            }
        }
        std::stringstream smb(read_file("/usr/kedo/etc/smb.conf"));
        std::set<std::string> shared;
        while (std::getline(smb, line)) {
            if (line.rfind("[usbshare", 0) == 0) {
                shared.insert(line.substr(9, line.size() - 10));
                EXPECT_EQ(mounted.count(line.substr(9, line.size() - 10)), 1u) << line;
            }
        }
        // And no disk mounted without its share.
        if (share_writer_built()) {
            for (const auto& m : mounted) {
                EXPECT_EQ(shared.count(m), 1u) << "mounted " << m << " without its share";
            }
        }
    }
    // Before each round of a fault sweep over a plug-in of sdb: nothing
    // mounted, no rows, shares or events, number 1 bound to another disk,
    // the runs counted from 0 and none failing.
    static void fresh_plugin()
    {
        storage::fail_at(0);
        storage::set_mounts("");
        std::filesystem::remove_all(at("/volumeUSB1"));
        for (const char* f : {"/tmp/usbtab", "/tmp/usbguidtab", "/tmp/usbdiskapplying",
                              "/usr/kedo/etc/share_right.map", "/var/log/kedosys.log"})
            ::unlink(at(f).c_str());
        write_file("/usr/kedo/etc/usbno_guid.map", "1=\"OTHER\"\n");
        write_file("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=WG\n");
        write_file("/.fixture/fakes/count", "0\n");
    }
    static std::vector<std::string> mounts_run(size_t from)
    {
        auto all = trace("commands");
        std::vector<std::string> out;
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].rfind("/bin/mount", 0) == 0)
                out.push_back(all[i]);
        return out;
    }
};

// Holds a lock (the usbidmap lock unless told) in another process until
// killed.
struct LockHolder {
    pid_t pid;
    explicit LockHolder(int bits = KLIB_LOCK_USBIDMAP)
    {
        int p[2];
        if (::pipe(p) != 0)
            std::abort();
        pid = start_process([p, bits] {
            if (ErrKLIBFileLock(bits | 6, 0) != 0)
                return 1;
            (void)!::write(p[1], "x", 1);
            ::pause();
            return 0;
        });
        char c;
        (void)!::read(p[0], &c, 1);
        ::close(p[0]);
        ::close(p[1]);
    }
    ~LockHolder()
    {
        ::kill(pid, SIGKILL);
        wait_process(pid);
    }
};

TEST_F(UsbPlug, PlugInWritesTheRowsTriesExt3FirstAndEndsInSuccess)
{
    disk(1);
    size_t from = trace("commands").size();
    ASSERT_EQ(KEDOUSBMount("sdb", path(1).c_str(), "G1"), 0);
    EXPECT_EQ(value("/tmp/usbtab", "sdb"), path(1));
    EXPECT_EQ(value("/tmp/usbguidtab", "sdb"), "G1");
    EXPECT_EQ(value("/tmp/usbdiskapplying", "sdb"), "success");
    auto m = mounts_run(from);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0], "/bin/mount -t ext3 /dev/sdb1 /volumeUSB1");
    EXPECT_EQ(used(), std::set<std::string>{"1"});
    EXPECT_TRUE(lock_free());
    if (!share_writer_built())
        GTEST_SKIP() << "KEDOShareSet is not available: the share of the plugged disk is not created";
    EXPECT_EQ(m.size(), 1u);
}

TEST_F(UsbPlug, PlugInRefusesBadArgumentsAndVanishedDisks)
{
    disk(1);
    size_t from = trace("commands").size();
    struct Case {
        const char *dev, *path, *guid;
        int err;
    };
    for (const Case& c : std::vector<Case>{{nullptr, "/usb/1/2", "G", 0xd00},
                                           {"sdb", nullptr, "G", 0xd00},
                                           {"sdb", "/usb/1/2", nullptr, 0xd00},
                                           {"sdz; touch x", "/usb/1/2", "G", 0xd00},
                                           {"sdz$(id)", "/usb/1/2", "G", 0xd00},
                                           {"../sda", "/usb/1/2", "G", 0xd00},
                                           {"sdb", "/usb/1/2", "G\"x", 0xd00},
                                           {"sdb", "/usb/1/2\nsda=x", "G", 0xd00},
                                           {"sdb", "/usb/1/9", "G", 0x2b00}}) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDOUSBMount(c.dev, c.path, c.guid), -1);
        EXPECT_EQ(KLIBErrGet(), c.err);
    }
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        EXPECT_EQ(KEDOUSBMount(h.value.c_str(), "/usb/1/2", "G"), -1);
        EXPECT_EQ(KEDOUSBUnMount(h.value.c_str()), -1);
    }
    EXPECT_EQ(trace("commands").size(), from);
    EXPECT_FALSE(exists("/tmp/usbtab"));
}

TEST_F(UsbPlug, RemovalFreesTheNumberAndRemovesTheRows)
{
    disk(1);
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", "sdb", path(1).c_str(), "%s=\"%s\"\n"), 1);
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbguidtab", "sdb", "G1", "%s=\"%s\"\n"), 1);
    ASSERT_EQ(KEDOUSBVolMount("sdb", "ext3", 0, nullptr), 0);
    write_file("/volumeUSB1/usbshare/keep.txt", "mine");
    ASSERT_EQ(KEDOUSBUnMount("sdb"), 0);
    EXPECT_EQ(read_file("/proc/mounts"), "");
    EXPECT_EQ(used(), std::set<std::string>{});
    EXPECT_EQ(value("/tmp/usbtab", "sdb"), "");
    EXPECT_EQ(value("/tmp/usbguidtab", "sdb"), "");
    EXPECT_EQ(read_file("/volumeUSB1/usbshare/keep.txt"), "mine");
    EXPECT_TRUE(lock_free());
    // Rows already gone: the removal says so.
    EXPECT_EQ(KEDOUSBUnMount("sdb"), -1);
    EXPECT_EQ(KEDOUSBUnMount(nullptr), -1);
}

TEST_F(UsbPlug, ABusyRemovalKeepsTheNumberAndTheData)
{
    disk(1);
    disk(2);
    for (int d : {1, 2}) {
        ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", dev(d).c_str(), path(d).c_str(), "%s=\"%s\"\n"), 1);
        ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbguidtab", dev(d).c_str(), "G", "%s=\"%s\"\n"), 1);
    }
    // Two attached disks with one GUID: the second gets its own number.
    ASSERT_EQ(KEDOUSBVolMount("sdb", "ext3", 0, nullptr), 0);
    int num = 0;
    ASSERT_EQ(KEDOUSBVolMount("sdc", "ext3", 0, &num), 0);
    EXPECT_EQ(num, 2);
    write_file("/volumeUSB1/usbshare/keep.txt", "mine");
    storage::set_status("umount", 1);
    size_t from = trace("commands").size();
    EXPECT_EQ(KEDOUSBUnMount("sdb"), -1);
    EXPECT_EQ(used(), (std::set<std::string>{"1", "2"}));
    EXPECT_EQ(read_file("/volumeUSB1/usbshare/keep.txt"), "mine");
    auto all = trace("commands");
    for (size_t i = from; i < all.size(); ++i) {
        EXPECT_EQ(all[i].find("sdc"), std::string::npos) << all[i];
        EXPECT_EQ(all[i].find("volumeUSB2"), std::string::npos) << all[i];
    }
    // A duplicate plug-in of the busy disk: its mount stays and its data
    // too, and it gets the share it lacked (never a second mount).
    from = trace("commands").size();
    ASSERT_EQ(KEDOUSBMount("sdb", path(1).c_str(), "G"), 0);
    EXPECT_EQ(mounts_run(from), std::vector<std::string>{});
    if (share_writer_built()) {
        EXPECT_EQ(share_path("usbshare1"), "/volumeUSB1/usbshare");
    }
    EXPECT_EQ(read_file("/volumeUSB1/usbshare/keep.txt"), "mine");
    EXPECT_NE(read_file("/proc/mounts").find("/dev/sdb1 /volumeUSB1 "), std::string::npos);
    EXPECT_NE(read_file("/proc/mounts").find("/dev/sdc1 /volumeUSB2 "), std::string::npos);
    EXPECT_TRUE(lock_free());
}

TEST_F(UsbPlug, RemovingAnUnmountedTwinNeverFreesTheMountedDisksNumber)
{
    disk(1);
    disk(2);
    for (int d : {1, 2}) {
        ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", dev(d).c_str(), path(d).c_str(), "%s=\"%s\"\n"), 1);
        ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbguidtab", dev(d).c_str(), "G", "%s=\"%s\"\n"), 1);
    }
    // sdb is mounted under 1; sdc, with the same GUID, holds 2 unmounted.
    ASSERT_EQ(KEDOUSBVolMount("sdb", "ext3", 0, nullptr), 0);
    int num = 0;
    ASSERT_EQ(KEDOUSBRegisterPostFixNumber("sdc", &num, nullptr, 0), 0);
    ASSERT_EQ(num, 2);
    // The GUID is bound to the number it was given last, and only to it.
    EXPECT_EQ(read_file("/usr/kedo/etc/usbno_guid.map"), "2=\"G\"\n");
    ASSERT_EQ(KEDOUSBDevNumGet("sdc", &num), 0);
    EXPECT_EQ(num, 2);
    ASSERT_EQ(KEDOUSBUnMount("sdc"), 0);
    EXPECT_EQ(used(), std::set<std::string>{"1"});  // 2 freed, 1 kept
    EXPECT_NE(read_file("/proc/mounts").find("/dev/sdb1 /volumeUSB1 "), std::string::npos);
    // So no third disk is handed 1 while sdb sits on it.
    EXPECT_NE(KEDOUSBFreeNumGet("sdc"), 1);
    EXPECT_TRUE(lock_free());
}

TEST_F(UsbPlug, SweepAndLockWaitsAreBounded)
{
    disk(1);
    disk(2);
    // sdb's row points at a device the kernel no longer lists: the
    // pull-out handling removes it, so the plug-in's sweep finds none.
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", "sdb", "/usb/1/9", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(KEDOUSBDeadDeviceSweep(), 1);
    EXPECT_EQ(value("/tmp/usbtab", "sdb"), "");
    unsigned long before = kedo::fake_sleep_count();
    ASSERT_EQ(KEDOUSBMount("sdc", path(2).c_str(), "G2"), 0);
    EXPECT_EQ(kedo::fake_sleep_count() - before, 0u);

    LockHolder holder;
    unsigned long long t0 = kedo::fake_sleep_total_us();
    KLIBErrSet(0);
    EXPECT_EQ(KEDOUSBMount("sdc", path(2).c_str(), "G2"), -1);
    EXPECT_EQ(KLIBErrGet(), 0x400);
    unsigned long long waited = kedo::fake_sleep_total_us() - t0;
    EXPECT_GE(waited, 101ULL * 5 * 1000000);
    EXPECT_LE(waited, 102ULL * 5 * 1000000 + 10 * 1000000);
    t0 = kedo::fake_sleep_total_us();
    EXPECT_EQ(KEDOUSBUnMount("sdc"), -1);
    EXPECT_EQ(kedo::fake_sleep_total_us() - t0, 510ULL * 1000000);
    EXPECT_EQ(value("/tmp/usbtab", "sdc"), path(2));
}

TEST_F(UsbPlug, BatchMountsNumberedDisksFirstAndRunsTheOtherDevices)
{
    disk(1);
    disk(2);
    write_file("/usr/kedo/etc/usbno_guid.map", "3=\"GB\"\n");
    write_file("/tmp/usbinfoall", "sdc=\"" + path(2) + ",GC\"\nsdb=\"" + path(1) +
                                      ",GB\"\nhiddev0=\"x\"\nusbcam0=\"y\"\nsdz;x=\"/usb/1/7,GZ\"\nsdd=\"nocomma\"\n");
    size_t from = trace("commands").size();
    ASSERT_EQ(KEDOUSBBatchMount(), 0);
    auto m = mounts_run(from);
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0], "/bin/mount -t ext3 /dev/sdb1 /volumeUSB3");
    EXPECT_NE(std::find(m.begin(), m.end(), "/bin/mount -t ext3 /dev/sdc1 /volumeUSB1"), m.end());
    auto all = trace("commands");
    std::vector<std::string> others;
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].rfind("/usr/kedo/", 0) == 0)
            others.push_back(all[i]);
    EXPECT_EQ(others, (std::vector<std::string>{"/usr/kedo/bin/ups.sh restart", "/usr/kedo/bin/kedousbcam --detect"}));
    EXPECT_EQ(read_file("/tmp/usbdebug"), "detected\n");
    for (size_t i = from; i < all.size(); ++i)
        EXPECT_EQ(all[i].find("sdz"), std::string::npos) << all[i];
    EXPECT_EQ(value("/tmp/usbdiskapplying", "sdb"), "success");
    EXPECT_EQ(value("/tmp/usbdiskapplying", "sdc"), "success");
    EXPECT_TRUE(lock_free());

    ::unlink(at("/tmp/usbinfoall").c_str());
    EXPECT_EQ(KEDOUSBBatchMount(), 0);
}

TEST_F(UsbPlug, RemovalAndPlugInOfDifferentDisksAtOnce)
{
    kedo::set_fake_sleep(false);
    disk(1);
    disk(2);
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", "sdb", path(1).c_str(), "%s=\"%s\"\n"), 1);
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbguidtab", "sdb", "G1", "%s=\"%s\"\n"), 1);
    ASSERT_EQ(KEDOUSBVolMount("sdb", "ext3", 0, nullptr), 0);
    pid_t removal = start_process([] { return KEDOUSBUnMount("sdb") == 0 ? 0 : 1; });
    pid_t plug = start_process([] { return KEDOUSBMount("sdc", "/usb/1/3", "G2") == 0 ? 0 : 1; });
    EXPECT_EQ(wait_process(removal), 0);
    EXPECT_EQ(wait_process(plug), 0);
    EXPECT_EQ(value("/tmp/usbtab", "sdb"), "");
    EXPECT_EQ(value("/tmp/usbtab", "sdc"), "/usb/1/3");
    EXPECT_EQ(value("/tmp/usbdiskapplying", "sdc"), "success");
    EXPECT_EQ(read_file("/proc/mounts").find("sdb"), std::string::npos);
}

TEST_F(UsbPlug, AFailingCommandAtEachStepOfAPlugInLeavesNoHalfState)
{
    disk(1);
    auto fresh = fresh_plugin;
    fresh();
    ASSERT_EQ(KEDOUSBMount("sdb", path(1).c_str(), "G1"), 0);
    int runs = std::stoi(read_file("/.fixture/fakes/count"));
    ASSERT_GE(runs, 2);
    for (int k = 1; k <= runs + 1; ++k) {
        SCOPED_TRACE(k);
        fresh();
        storage::fail_at(k);
        EXPECT_EQ(KEDOUSBMount("sdb", path(1).c_str(), "G1"), 0);
        storage::fail_at(0);
        EXPECT_EQ(value("/tmp/usbdiskapplying", "sdb"), "success");
        // Mounted or not, the disk is registered under 1 (shown with its
        // display name) and OTHER's binding went with it.
        EXPECT_EQ(used(), std::set<std::string>{"1"});
        EXPECT_EQ(read_file("/usr/kedo/etc/usbno_guid.map"), "1=\"G1\"\n");
        expect_consistent();
        // The removal after it leaves nothing behind.
        EXPECT_EQ(KEDOUSBUnMount("sdb"), 0);
        EXPECT_EQ(read_file("/proc/mounts"), "");
        EXPECT_EQ(used(), std::set<std::string>{});
        expect_consistent();
    }
}

TEST_F(UsbPlug, AFailingCommandAtEachStepOfABatchLeavesNoHalfState)
{
    disk(1);
    disk(2);
    auto fresh = [] {
        storage::fail_at(0);
        storage::set_mounts("");
        for (const char* f :
             {"/tmp/usbtab", "/tmp/usbguidtab", "/tmp/usbdiskapplying", "/usr/kedo/etc/share_right.map"})
            ::unlink(at(f).c_str());
        write_file("/usr/kedo/etc/usbno_guid.map", "3=\"GB\"\n");
        write_file("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=WG\n");
        write_file("/tmp/usbinfoall", "sdc=\"" + path(2) + ",GC\"\nsdb=\"" + path(1) + ",GB\"\n");
        write_file("/.fixture/fakes/count", "0\n");
    };
    fresh();
    ASSERT_EQ(KEDOUSBBatchMount(), 0);
    int runs = std::stoi(read_file("/.fixture/fakes/count"));
    ASSERT_GE(runs, 4);
    for (int k = 1; k <= runs + 1; ++k) {
        SCOPED_TRACE(k);
        fresh();
        storage::fail_at(k);
        EXPECT_EQ(KEDOUSBBatchMount(), 0);
        storage::fail_at(0);
        EXPECT_EQ(value("/tmp/usbdiskapplying", "sdb"), "success");
        EXPECT_EQ(value("/tmp/usbdiskapplying", "sdc"), "success");
        EXPECT_EQ(used(), (std::set<std::string>{"1", "3"}));
        expect_consistent();
    }
}

TEST_F(UsbPlug, BatchMountStopsAfterTwentyOneDisks)
{
    // 22 disks the kernel knows, none with a node: each plug-in registers
    // a number (while one is free) and succeeds without a mount.
    std::string devices, info;
    for (int d = 0; d < 22; ++d) {
        devices += device_lines(1, 10 + d);
        info += dev(d) + "=\"/usb/1/" + std::to_string(10 + d) + ",G" + std::to_string(d) + "\"\n";
    }
    write_file("/proc/bus/usb/devices", devices);
    write_file("/tmp/usbinfoall", info);
    storage::set_status("mount", 32);
    ASSERT_EQ(KEDOUSBBatchMount(), 0);
    int handled = 0;
    for (int d = 0; d < 22; ++d)
        handled += value("/tmp/usbdiskapplying", dev(d)) == "success";
    EXPECT_EQ(handled, 21);
    EXPECT_EQ(used().size(), 15u);
    expect_consistent();
}

TEST_F(UsbPlug, PlugInBesideAShareRenameKeepsBothChanges)
{
    kedo::set_fake_sleep(false);
    disk(1);
    disk(2);
    storage::add_mount("/dev/md0", "/volume1", "rw");
    make_dir("/volume1/photo");
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", "sdb", path(1).c_str(), "%s=\"%s\"\n"), 1);
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbguidtab", "sdb", "G1", "%s=\"%s\"\n"), 1);
    if (!share_writer_built())
        GTEST_SKIP() << "KEDOShareSet is not available";
    ASSERT_EQ(KEDOUSBVolMount("sdb", "ext3", 1, nullptr), 0);
    KEDOSHARE1 photo{const_cast<char*>("photo"), const_cast<char*>(""), const_cast<char*>("/volume1/photo"),
                     const_cast<char*>(""), const_cast<char*>("@users"), const_cast<char*>(""), SHARE_RW, 1};
    ASSERT_EQ(KEDOShareSet(1, nullptr, &photo), 1) << std::hex << KLIBErrGet();
    pid_t renamer = start_process([] {
        KEDOSHARE1 pics{const_cast<char*>("pics"), const_cast<char*>(""), const_cast<char*>("/volume1/photo"),
                        const_cast<char*>(""), const_cast<char*>("@users"), const_cast<char*>(""), SHARE_RW, 1};
        if (KEDOShareSet(1, "photo", &pics) != 1)
            return 1;
        KEDOSHARE1 usb{const_cast<char*>("usbshare1"), const_cast<char*>("Holiday"),
                       const_cast<char*>("/volumeUSB1/usbshare"), const_cast<char*>(""), const_cast<char*>("@users"),
                       const_cast<char*>(""), SHARE_RW, 1};
        return KEDOShareSet(1, "usbshare1", &usb) == 1 ? 0 : 2;
    });
    pid_t plug = start_process([] { return KEDOUSBMount("sdc", "/usb/1/3", "G2") == 0 ? 0 : 1; });
    EXPECT_EQ(wait_process(renamer), 0);
    EXPECT_EQ(wait_process(plug), 0);
    std::string smb = read_file("/usr/kedo/etc/smb.conf");
    for (const char* section : {"[pics]", "[usbshare1]", "[usbshare2]"})
        EXPECT_NE(smb.find(section), std::string::npos) << section << "\n" << smb;
    EXPECT_EQ(smb.find("[photo]"), std::string::npos);
    PKLIBSZHASH h = PshKLIBSzHashAlloc(64);
    ASSERT_EQ(KLIBFileGetSection("/usr/kedo/etc/share_right.map", "usbshare1", &h), 5);
    EXPECT_STREQ(SzKLIBSzHashGetValue(h, "comment"), "Holiday");
    KLIBSzHashFree(h);
    h = PshKLIBSzHashAlloc(64);
    ASSERT_EQ(KLIBFileGetSection("/usr/kedo/etc/share_right.map", "usbshare2", &h), 5);
    EXPECT_STREQ(SzKLIBSzHashGetValue(h, "guid"), "G2");
    KLIBSzHashFree(h);
    expect_consistent();
}

// ------------------------------------------- with the file services running

// The plug-in, the removal and the eSATA mount on an appliance whose file
// services are off and, as on every appliance in use, running: a reload
// that reached the daemons answers with their mask, and that is no failure.
class UsbPlugServices : public UsbPlug, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        UsbPlug::SetUp();
        make_dir("/var/log");
        write_file("/etc/kedolog.conf", "syslogfile=\"/var/log/kedosys.log\"\nsyslogfilesize_MAX=\"131072\"\n");
        services_.emplace(GetParam());
    }
    void TearDown() override
    {
        services_.reset();
        UsbPlug::TearDown();
    }
    // How often the event was written to the system event log.
    static int events(uint32_t id)
    {
        const std::string bytes = {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
                                   static_cast<char>(id)};
        std::string log = read_file("/var/log/kedosys.log");
        int n = 0;
        for (size_t at = log.find(bytes); at != std::string::npos; at = log.find(bytes, at + 1))
            ++n;
        return n;
    }
    // With the services on, the reload since the marks reached the three
    // of them; off, none was run.
    static void expect_reloaded(size_t commands_from, size_t calls_from)
    {
        auto commands = trace("commands");
        std::vector<std::string> hups;
        for (size_t i = commands_from; i < commands.size(); ++i)
            if (commands[i].rfind("/usr/bin/killall", 0) == 0)
                hups.push_back(commands[i]);
        auto calls = trace("calls");
        bool smb = std::find(calls.begin() + static_cast<long>(std::min(calls_from, calls.size())), calls.end(),
                             "kill " + std::to_string(storage::FileServices::kSmbdPid) + " 1") != calls.end();
        if (GetParam()) {
            EXPECT_NE(std::find(hups.begin(), hups.end(), "/usr/bin/killall -HUP afpd"), hups.end());
            EXPECT_NE(std::find(hups.begin(), hups.end(), "/usr/bin/killall -HUP ftpd"), hups.end());
            EXPECT_TRUE(smb);
        } else {
            EXPECT_TRUE(hups.empty());
            EXPECT_FALSE(smb);
        }
    }
    // After any plug-in: mounted at /volumeUSB1 with its share and one
    // "mounted" event, or nothing mounted, no share and no event; never a
    // second mount over the disk.  Without `events` the event log is not
    // looked at (a fault may have kept an event from it).
    static bool shared_or_nothing(bool with_events = true)
    {
        std::string mounts = read_file("/proc/mounts");
        bool mounted = !mounts.empty();
        if (mounted) {
            EXPECT_EQ(mounts.find('\n'), mounts.size() - 1) << mounts;
            EXPECT_EQ(mounts.rfind("/dev/sdb1 /volumeUSB1 ", 0), 0u) << mounts;
            EXPECT_EQ(share_path("usbshare1"), "/volumeUSB1/usbshare");
            if (with_events) {
                EXPECT_EQ(events(0x12300001), 1);
            }
        } else {
            EXPECT_EQ(share_path("usbshare1"), "");
            if (with_events) {
                EXPECT_EQ(events(0x12300001), 0);
            }
        }
        return mounted;
    }
    std::optional<storage::FileServices> services_;
};

INSTANTIATE_TEST_SUITE_P(FileServices, UsbPlugServices, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Running" : "Off"; });

TEST_P(UsbPlugServices, PlugInMountsOnceSharesAndAnnounces)
{
    ASSERT_TRUE(share_writer_built());
    disk(1);
    size_t commands = trace("commands").size(), calls = trace("calls").size();
    ASSERT_EQ(KEDOUSBMount("sdb", path(1).c_str(), "G1"), 0);
    EXPECT_EQ(mounts_run(commands), std::vector<std::string>{"/bin/mount -t ext3 /dev/sdb1 /volumeUSB1"});
    EXPECT_EQ(read_file("/proc/mounts"), "/dev/sdb1 /volumeUSB1 ext3 rw 0 0\n");
    EXPECT_EQ(share_path("usbshare1"), "/volumeUSB1/usbshare");
    EXPECT_EQ(events(0x12300001), 1);
    EXPECT_EQ(used(), std::set<std::string>{"1"});
    EXPECT_EQ(value("/tmp/usbdiskapplying", "sdb"), "success");
    expect_reloaded(commands, calls);
    expect_consistent();
}

TEST_P(UsbPlugServices, RemovalUnmountsFreesTheNumberAndDropsTheShare)
{
    ASSERT_TRUE(share_writer_built());
    disk(1);
    ASSERT_EQ(KEDOUSBMount("sdb", path(1).c_str(), "G1"), 0);
    write_file("/volumeUSB1/usbshare/keep.txt", "mine");
    size_t commands = trace("commands").size(), calls = trace("calls").size();
    ASSERT_EQ(KEDOUSBUnMount("sdb"), 0);
    EXPECT_EQ(read_file("/proc/mounts"), "");
    EXPECT_EQ(used(), std::set<std::string>{});
    EXPECT_EQ(share_path("usbshare1"), "");
    EXPECT_EQ(events(0x12300002), 1);
    EXPECT_EQ(events(0x12300003), 0);
    EXPECT_EQ(value("/tmp/usbtab", "sdb"), "");
    EXPECT_EQ(read_file("/volumeUSB1/usbshare/keep.txt"), "mine");
    expect_reloaded(commands, calls);
    expect_consistent();
}

TEST_P(UsbPlugServices, ABusyRemovalKeepsTheMountTheShareAndTheNumber)
{
    ASSERT_TRUE(share_writer_built());
    disk(1);
    ASSERT_EQ(KEDOUSBMount("sdb", path(1).c_str(), "G1"), 0);
    write_file("/volumeUSB1/usbshare/keep.txt", "mine");
    storage::set_status("umount", 1);
    EXPECT_EQ(KEDOUSBUnMount("sdb"), -1);
    EXPECT_EQ(read_file("/proc/mounts"), "/dev/sdb1 /volumeUSB1 ext3 rw 0 0\n");
    EXPECT_EQ(share_path("usbshare1"), "/volumeUSB1/usbshare");
    EXPECT_EQ(used(), std::set<std::string>{"1"});
    EXPECT_EQ(events(0x12300003), 1);
    EXPECT_EQ(events(0x12300002), 0);
    EXPECT_EQ(read_file("/volumeUSB1/usbshare/keep.txt"), "mine");
    EXPECT_TRUE(lock_free());
}

TEST_P(UsbPlugServices, EsataPlugInSharesAndItsRemovalUnmounts)
{
    ASSERT_TRUE(share_writer_built());
    write_file("/etc.defaults/kedoinfo.conf", "usbcopy=\"no\"\nesatadiskname=\"sdc\"\n");
    disk(2);
    size_t commands = trace("commands").size(), calls = trace("calls").size();
    ASSERT_EQ(KEDOSATAMount("sdc"), 0);
    EXPECT_EQ(mounts_run(commands), std::vector<std::string>{"/bin/mount -t reiserfs /dev/sdc1 /volumeSATA"});
    EXPECT_EQ(read_file("/proc/mounts"), "/dev/sdc1 /volumeSATA reiserfs rw 0 0\n");
    EXPECT_EQ(share_path("satashare"), "/volumeSATA/satashare");
    EXPECT_EQ(events(0x12300001), 1);
    expect_reloaded(commands, calls);
    ASSERT_EQ(KEDOSATAUnMount("sdc"), 0);
    EXPECT_EQ(read_file("/proc/mounts"), "");
    EXPECT_EQ(share_path("satashare"), "");
    EXPECT_EQ(events(0x12300002), 1);
    EXPECT_TRUE(lock_free());
}

// A share that cannot be made, and (services running) a reload that
// really failed: the mount is undone, its number given back, and no other
// file system is tried over the disk.
TEST_P(UsbPlugServices, AFailedExportUndoesTheMount)
{
    ASSERT_TRUE(share_writer_built());
    disk(1);
    std::vector<int> locks = {KLIB_LOCK_SMB};
    if (GetParam())
        locks.push_back(KLIB_LOCK_APPLE);  // the share is made, the reload fails
    for (int bits : locks) {
        SCOPED_TRACE(bits);
        storage::set_mounts("");
        write_file("/usr/kedo/etc/usbno_guid.map", "1=\"OTHER\"\n");
        ::unlink(at("/tmp/usbdiskapplying").c_str());
        size_t commands = trace("commands").size();
        {
            LockHolder holder(bits);
            EXPECT_EQ(KEDOUSBMount("sdb", path(1).c_str(), "G1"), 0);
        }
        EXPECT_EQ(mounts_run(commands), std::vector<std::string>{"/bin/mount -t ext3 /dev/sdb1 /volumeUSB1"});
        EXPECT_EQ(read_file("/proc/mounts"), "");
        EXPECT_EQ(share_path("usbshare1"), "");
        EXPECT_EQ(events(0x12300001), 0);
        EXPECT_EQ(value("/tmp/usbdiskapplying", "sdb"), "success");
        // Shown with its display name all the same, as a disk that did not
        // mount.
        EXPECT_EQ(used(), std::set<std::string>{"1"});
        expect_consistent();
        ASSERT_EQ(KEDOUSBUnMount("sdb"), 0);
        EXPECT_EQ(used(), std::set<std::string>{});
    }
}

// A removal whose reload fails after the share was deleted: the daemons
// still serve the share, so the disk stays mounted and shared (the share
// made again) and the removal fails; once the daemons can be told, it
// goes through.
TEST_P(UsbPlugServices, ARemovalWhoseReloadFailsKeepsTheDiskShared)
{
    if (!GetParam())
        GTEST_SKIP() << "no reload to fail with the services off";
    ASSERT_TRUE(share_writer_built());
    write_file("/etc.defaults/kedoinfo.conf", "usbcopy=\"no\"\nesatadiskname=\"sdc\"\n");
    disk(1);
    disk(2);
    ASSERT_EQ(KEDOUSBMount("sdb", path(1).c_str(), "G1"), 0);
    ASSERT_EQ(KEDOSATAMount("sdc"), 0);
    {
        LockHolder holder(KLIB_LOCK_APPLE);
        EXPECT_EQ(KEDOUSBVolUnMount("sdb", 1), -1);
        EXPECT_EQ(KEDOSATAVolUnMount("sdc", 1), -1);
    }
    EXPECT_EQ(read_file("/proc/mounts"),
              "/dev/sdb1 /volumeUSB1 ext3 rw 0 0\n/dev/sdc1 /volumeSATA reiserfs rw 0 0\n");
    EXPECT_EQ(share_path("usbshare1"), "/volumeUSB1/usbshare");
    EXPECT_EQ(share_path("satashare"), "/volumeSATA/satashare");
    EXPECT_EQ(used(), std::set<std::string>{"1"});
    expect_consistent();
    ASSERT_EQ(KEDOUSBUnMount("sdb"), 0);
    ASSERT_EQ(KEDOSATAUnMount("sdc"), 0);
    EXPECT_EQ(read_file("/proc/mounts"), "");
    EXPECT_EQ(share_path("usbshare1"), "");
    EXPECT_EQ(share_path("satashare"), "");
    EXPECT_EQ(used(), std::set<std::string>{});
}

TEST_P(UsbPlugServices, ACommandFailingAtEachStepOfAPlugInLeavesASharedDiskOrNothing)
{
    ASSERT_TRUE(share_writer_built());
    disk(1);
    auto fresh = fresh_plugin;
    fresh();
    ASSERT_EQ(KEDOUSBMount("sdb", path(1).c_str(), "G1"), 0);
    int runs = std::stoi(read_file("/.fixture/fakes/count"));
    ASSERT_GE(runs, GetParam() ? 4 : 2);
    for (int k = 1; k <= runs + 1; ++k) {
        SCOPED_TRACE(k);
        fresh();
        storage::fail_at(k);
        EXPECT_EQ(KEDOUSBMount("sdb", path(1).c_str(), "G1"), 0);
        storage::fail_at(0);
        EXPECT_EQ(value("/tmp/usbdiskapplying", "sdb"), "success");
        shared_or_nothing();
        expect_consistent();
        EXPECT_EQ(KEDOUSBUnMount("sdb"), 0);
        EXPECT_EQ(read_file("/proc/mounts"), "");
        EXPECT_EQ(used(), std::set<std::string>{});
        EXPECT_EQ(share_path("usbshare1"), "");
    }
}

// A file operation failing in a plug-in with the services running (every
// fourth of them, for time): a shared disk or nothing mounted, and success
// only with the state "success".
TEST_P(UsbPlugServices, AFileFaultInAPlugInLeavesASharedDiskOrNothing)
{
    if (!GetParam())
        GTEST_SKIP() << "swept with the services running";
    ASSERT_TRUE(share_writer_built());
    disk(1);
    auto fresh = [] {
        clear_trace("syslog");
        fresh_plugin();
    };
    fresh();
    kedo::fault_arm(0);
    ASSERT_EQ(KEDOUSBMount("sdb", path(1).c_str(), "G1"), 0);
    unsigned long ops = kedo::fault_count();
    ASSERT_GT(ops, 10u);
    for (unsigned long k = 1; k <= ops; k += 4) {
        SCOPED_TRACE(k);
        fresh();
        kedo::fault_arm(k);
        int rc = KEDOUSBMount("sdb", path(1).c_str(), "G1");
        kedo::fault_arm(0);
        if (rc == 0) {
            EXPECT_EQ(value("/tmp/usbdiskapplying", "sdb"), "success");
        }
        shared_or_nothing(false);
        EXPECT_TRUE(lock_free());
    }
}

}  // namespace
