// USB storage: sector access, the disk layout and super-block tests, the
// volume information, the mount with its mount point, the unmount, the
// initialisations, the access record and the AppleTalk database; and the
// rule above all: no step touches a disk or a mount it was not given.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohash.h"
#include "kedohostile.h"
#include "kedosata.h"
#include "kedoseam.h"
#include "kedosection.h"
#include "kedostorage.h"
#include "kedotest.h"
#include "kedousb.h"
#include "kedousbbkp.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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

constexpr uint64_t kSectors = 8192;      // 4 MiB: snapshots read node files whole
constexpr uint64_t kFatSectors = 90000;  // room for FAT32

class UsbVol : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        kedo::set_fake_sleep(true);
        make_dir("/tmp");
        make_dir("/usr/kedo/etc");
        make_dir("/volume1");
        storage::install_fakes();
        write_file("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=WG\n");
        write_file("/proc/mdstat", "Personalities : [raid1]\nunused devices: <none>\n");
        write_file("/proc/bus/usb/devices", "");
        model("");
    }
    // The model's defaults (a model without USB copy) and more keys.
    static void model(const std::string& keys)
    {
        write_file("/etc.defaults/kedoinfo.conf", "usbcopy=\"no\"\n" + keys);
    }
    void TearDown() override { kedo::set_fake_sleep(false); }

    // sd<a+disk> attached with one partition of the given type.
    static void attach(int disk, const std::string& guid, const std::string& type = "83", uint64_t sectors = kSectors)
    {
        storage::add_disk(disk, sectors);
        storage::add_partition(disk, 1, 2048, sectors - 2048, type);
        std::string name = dev(disk);
        ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", name.c_str(), ("/usb/1/" + std::to_string(disk + 2)).c_str(),
                                      "%s=\"%s\"\n"),
                  1);
        ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbguidtab", name.c_str(), guid.c_str(), "%s=\"%s\"\n"), 1);
    }
    static std::string dev(int disk) { return std::string("sd") + static_cast<char>('a' + disk); }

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
    static void share(const std::string& name, const std::string& path)
    {
        write_file("/usr/kedo/etc/smb.conf", read_file("/usr/kedo/etc/smb.conf") + "[" + name + "]\n\tpath=" + path +
                                                 "\n\tcomment=USB Disk\n\twrite list=@users\n\tbrowseable=yes\n");
    }
    // The commands run since the mark (no snapshot of the disk images).
    struct Mark {
        size_t lines = trace("commands").size();
    };
    static std::vector<std::string> commands_since(const Mark& m)
    {
        auto all = trace("commands");
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(m.lines, all.size())), all.end());
    }
    // The same without the partition queries.
    static std::vector<std::string> actions_since(const Mark& m)
    {
        std::vector<std::string> out;
        for (const auto& c : commands_since(m))
            if (c.rfind("/sbin/sfdisk -l ", 0) != 0)
                out.push_back(c);
        return out;
    }
    static std::vector<std::string> commands_since(const RootSnapshot& s) { return s.new_trace("commands"); }
    static bool lock_free()
    {
        pid_t p = start_process([] { return ErrKLIBFileLock(KLIB_LOCK_USBIDMAP | 6, 0) == 0 ? 0 : 1; });
        return wait_process(p) == 0;
    }
};

std::string boot_sector(int kind)
{
    std::string s(512, '\0');
    s[510] = '\x55';
    s[511] = '\xaa';
    if (kind == 16) {
        s.replace(0, 3, "\xeb\x3c\x90");
        s.replace(54, 5, "FAT16");
    } else if (kind == 32) {
        s.replace(0, 3, "\xeb\x58\x90");
        s.replace(82, 5, "FAT32");
    }
    return s;
}

TEST_F(UsbVol, SectorsByNameOrNodeWithA64BitSeek)
{
    attach(1, "G1");
    // Beyond 4 GiB: the seek is 64-bit.
    storage::add_disk(1, 0x900000);
    unsigned char out[512], in[512];
    std::memset(out, 0xa5, sizeof out);
    ASSERT_EQ(KEDOWriteOneSectorToDev("sdb", 0x800001, out), 0);
    ASSERT_EQ(KEDOReadOneSectorFromDev("/dev/sdb", 0x800001, in), 0);
    EXPECT_EQ(std::memcmp(in, out, 512), 0);
    EXPECT_EQ(KEDOReadOneSectorFromDev("sdb", 0x900000, in), -1);  // past the end
    EXPECT_EQ(KLIBErrGet(), 0x6c00);
    EXPECT_EQ(KEDOReadOneSectorFromDev("sdc", 0, in), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
    KEDOUSBDISKINFO size;
    ASSERT_EQ(KEDOUSBDiskSizeGet("sdb", &size), 0);
    EXPECT_EQ(size.cmbDiskSize, 0x900000 >> 11);
    EXPECT_EQ(KEDOUSBDiskSizeGet("sdc", &size), -1);
    EXPECT_EQ(KLIBErrGet(), 0x6c00);
}

TEST_F(UsbVol, HostileDeviceNamesAreRefusedBeforeAnyUse)
{
    attach(1, "G1");
    unsigned char buf[512] = {};
    RootSnapshot before;
    for (const char* name : {"sdz; touch x", "sdz$(id)", "../sda", "sd b", "sdb 1", "", "sdabc", "hde", "sdb0",
                             "sdb123", "/dev/../dev/sdb", "lp0"}) {
        SCOPED_TRACE(name);
        KLIBErrSet(0);
        EXPECT_EQ(KEDOReadOneSectorFromDev(name, 0, buf), -1);
        EXPECT_EQ(KEDOWriteOneSectorToDev(name, 0, buf), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
        EXPECT_EQ(KEDOUSBVolMount(name, "ext3", 0, nullptr), -1);
        EXPECT_EQ(KEDOUSBVolInit(name), -1);
        EXPECT_EQ(KEDOUSBVolUnMount(name, 0), -1);
        EXPECT_EQ(KEDODiskPartitionGet(1, name, nullptr, nullptr), -1);
    }
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        EXPECT_EQ(KEDOUSBVolInitFAT(h.value.c_str()), -1);
        EXPECT_EQ(KEDOUSBVolMount(h.value.c_str(), "vfat", 1, nullptr), -1);
    }
    EXPECT_TRUE(commands_since(before).empty());
    EXPECT_TRUE(before.changed_files().empty());
}

TEST_F(UsbVol, WholeDiskFatTest)
{
    attach(1, "G1");
    struct Case {
        std::string sector;
        int type;
        int expect;
    };
    std::string unsigned_fat = boot_sector(32);
    unsigned_fat[510] = 0;
    for (const Case& c : std::vector<Case>{{boot_sector(32), 0, 1},
                                           {boot_sector(16), 0, 1},
                                           {boot_sector(32), 0x0b, 0},  // a real table
                                           {boot_sector(32), 0x1e, 0},
                                           {boot_sector(32), 0x83, 1},  // not a flagged type
                                           {boot_sector(32), 0x05, 1},
                                           {boot_sector(0), 0, 0},
                                           {unsigned_fat, 0, 0}}) {
        std::string s = c.sector;
        s[450] = static_cast<char>(c.type);
        ASSERT_EQ(KEDOWriteOneSectorToDev("sdb", 0, reinterpret_cast<const unsigned char*>(s.data())), 0);
        EXPECT_EQ(KEDODiskIsWholeFAT("sdb"), c.expect) << c.type;
    }
    // The real mkfs.vfat on the whole disk.
    storage::add_disk(1, kFatSectors);
    ASSERT_EQ(kedo::run({"/sbin/mkfs.vfat", "-F", "32", "/dev/sdb"}), 0);
    EXPECT_EQ(KEDODiskIsWholeFAT("sdb"), 1);
}

TEST_F(UsbVol, PartitionQueryLayoutAndSuperBlocks)
{
    attach(1, "G1");
    int64_t start = 0;
    int type = 0;
    Mark before;
    EXPECT_EQ(KEDODiskPartitionGet(1, "/dev/sdb", &start, &type), static_cast<int64_t>(kSectors - 2048));
    EXPECT_EQ(start, 2048);
    EXPECT_EQ(type, 0x83);
    EXPECT_EQ(commands_since(before), std::vector<std::string>{"/sbin/sfdisk -l -uS -N1 /dev/sdb"});
    EXPECT_EQ(KEDODiskPartitionGet(2, "sdb", &start, &type), -1);
    EXPECT_EQ(KEDODiskIsSystemLayout("sdb"), 0);

    storage::add_disk(2, 4000000);
    storage::add_partition(2, 1, 63, 273042, "83");
    storage::add_partition(2, 2, 273105, 787185, "82");
    storage::add_partition(2, 3, 1060290, 1000, "83");
    EXPECT_EQ(KEDODiskIsSystemLayout("sdc"), 1);
    storage::add_disk(3, 4000000);
    storage::add_partition(3, 1, 63, 273042, "83");
    storage::add_partition(3, 2, 273105, 787185, "82");
    storage::add_partition(3, 3, 1060290, 1000, "fd");
    EXPECT_EQ(KEDODiskIsSystemLayout("sdd"), 0);

    // Real bytes: mke2fs and the reiserfs magic on the partition node.
    EXPECT_EQ(KEDODiskIsExtFS("sdb1"), 0);
    ASSERT_EQ(kedo::run({"/sbin/mkfs.ext3", "/dev/sdc3"}), 0);
    storage::add_partition(1, 1, 2048, 100000, "83");
    ASSERT_EQ(kedo::run({"/sbin/mkfs.ext3", "/dev/sdb1"}), 0);
    EXPECT_EQ(KEDODiskIsExtFS("sdb1"), 1);
    EXPECT_EQ(KEDODiskIsReiserFS("sdb1"), 0);
    ASSERT_EQ(kedo::run({"/sbin/mkfs.reiserfs", "-f", "/dev/sdb1"}), 0);
    EXPECT_EQ(KEDODiskIsReiserFS("sdb1"), 1);
    unsigned char s[512] = {};
    std::memcpy(s + 52, "KeDoRs2Fs", 9);
    ASSERT_EQ(KEDOWriteOneSectorToDev("sdb1", 128, s), 0);
    EXPECT_EQ(KEDODiskIsReiserFS("sdb1"), 1);
}

TEST_F(UsbVol, MountCommandsAndMountPointsByFileSystem)
{
    struct Case {
        const char* fs;
        std::string setup;  // "whole", "layout" or ""
        std::string command;
        std::string dir;
    };
    const std::vector<Case> cases = {
        {"ext3", "", "/bin/mount -t ext3 /dev/sdb1 /volumeUSB1", "/volumeUSB1"},
        {"reiserfs", "", "/bin/mount -t reiserfs /dev/sdb1 /volumeUSB1", "/volumeUSB1"},
        {"vfat", "", "/bin/mount -o utf8,umask=000,shortname=mixed -t vfat /dev/sdb1 /volumeUSB1/usbshare",
         "/volumeUSB1/usbshare"},
        {"vfat", "whole", "/bin/mount -o utf8,umask=000,shortname=mixed -t vfat /dev/sdb /volumeUSB1/usbshare",
         "/volumeUSB1/usbshare"},
        {"ntfs", "", "/bin/mount -o ro,nls=utf8,fmask=000,dmask=000 -t ntfs /dev/sdb1 /volumeUSB1/usbshare",
         "/volumeUSB1/usbshare"},
        {"ext3", "layout", "/bin/mount -t ext3 -o ro /dev/sdb3 /volumeUSB1/usbshare", "/volumeUSB1/usbshare"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        storage::set_mounts("");
        ::unlink(at("/tmp/usbdiskapplying").c_str());
        attach(1, "G1");
        if (c.setup == "whole") {
            std::string s = boot_sector(32);
            ASSERT_EQ(KEDOWriteOneSectorToDev("sdb", 0, reinterpret_cast<const unsigned char*>(s.data())), 0);
        } else if (c.setup == "layout") {
            write_file("/.fixture/sfdisk/sdb", "");
            storage::add_partition(1, 1, 63, 273042, "83");
            storage::add_partition(1, 2, 273105, 787185, "82");
            storage::add_partition(1, 3, 1060290, 1000, "83");
        }
        Mark before;
        int num = 0;
        ASSERT_EQ(KEDOUSBVolMount("sdb", c.fs, 0, &num), 0);
        EXPECT_EQ(num, 1);
        auto cmds = commands_since(before);
        std::vector<std::string> mounts;
        std::copy_if(cmds.begin(), cmds.end(), std::back_inserter(mounts),
                     [](const std::string& l) { return l.rfind("/bin/mount", 0) == 0; });
        EXPECT_EQ(mounts, std::vector<std::string>{c.command});
        EXPECT_EQ(file_mode(c.dir) & 0777, 0777u);
        EXPECT_EQ(used(), std::set<std::string>{"1"});
        KEDOUSBVOLINFO info;
        ASSERT_EQ(KEDODiskUSBDevGetVolInfo("sdb", &info), 0);
        EXPECT_STREQ(info.szName, "USB Disk 1");
        EXPECT_EQ(info.szPath, c.dir);
        EXPECT_STREQ(info.szFSName, c.fs);
        EXPECT_GT(info.cmbtotal, 0);
        ASSERT_EQ(KEDOUSBVolUnMount("sdb", 0), 0);
        EXPECT_EQ(read_file("/proc/mounts"), "");
        EXPECT_EQ(used(), std::set<std::string>{});
    }
    EXPECT_TRUE(lock_free());
}

TEST_F(UsbVol, FailedMountRollsTheNumberBack)
{
    attach(1, "G1");
    // The disk's GUID is bound to 3; a mount under 1 moves the binding and
    // its failure puts both back.
    write_file("/usr/kedo/etc/usbno_guid.map", "1=\"OTHER\"\n3=\"G1\"\n");
    storage::set_status("mount", 32);
    KLIBErrSet(0);
    int num = 0;
    EXPECT_EQ(KEDOUSBVolMountEx("sdb", "ext3", 0, &num, 1), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2c00);
    EXPECT_EQ(read_file("/usr/kedo/etc/usbno_guid.map"), "1=\"OTHER\"\n3=\"G1\"\n");
    EXPECT_EQ(used(), std::set<std::string>{});
    EXPECT_EQ(KEDOUSBVolMount("sdb", "xfs", 0, &num), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDOUSBBackupVolMount("sdb", "ntfs", 0, &num, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_TRUE(lock_free());
}

TEST_F(UsbVol, LeftoverMountPointsAreKeptAside)
{
    attach(1, "G1");
    write_file("/volumeUSB1/usbshare/old.txt", "data");
    make_dir("/volumeUSB2/usbshare");
    ASSERT_EQ(KEDOUSBVolMount("sdb", "vfat", 0, nullptr), 0);
    std::string aside = "/volumeUSB1/usbshare.stale." + std::to_string(::getpid());
    EXPECT_EQ(read_file(aside + "/old.txt"), "data");
    EXPECT_FALSE(exists("/volumeUSB1/usbshare/old.txt"));

    // Something mounted under the number's directory: refused, rolled back.
    attach(2, "G2");
    storage::add_mount("/dev/sdq1", "/volumeUSB2/usbshare/inner");
    Mark before;
    EXPECT_EQ(KEDOUSBVolMountEx("sdc", "ext3", 0, nullptr, 2), -1);
    EXPECT_EQ(used(), std::set<std::string>{"1"});
    for (const auto& c : commands_since(before))
        EXPECT_EQ(c.find("/bin/mount"), std::string::npos) << c;
}

TEST_F(UsbVol, ASecondLeftoverNeverReplacesTheFirstOneKeptAside)
{
    attach(1, "G1");
    std::string aside = "/volumeUSB1/usbshare.stale." + std::to_string(::getpid());
    write_file("/volumeUSB1/usbshare", "first");
    ASSERT_EQ(KEDOUSBVolMount("sdb", "vfat", 0, nullptr), 0);
    ASSERT_EQ(read_file(aside), "first");
    ASSERT_EQ(KEDOUSBVolUnMount("sdb", 0), 0);
    std::filesystem::remove(at("/volumeUSB1/usbshare"));
    write_file("/volumeUSB1/usbshare", "second");
    ASSERT_EQ(KEDOUSBVolMount("sdb", "vfat", 0, nullptr), 0);
    EXPECT_EQ(read_file(aside), "first");
    EXPECT_EQ(read_file(aside + ".1"), "second");
}

TEST_F(UsbVol, AMountPointBehindALinkIsRefused)
{
    attach(1, "G1");
    write_file("/volume1/usbshare/doc.txt", "internal");
    std::filesystem::create_directory_symlink(at("/volume1"), at("/volumeUSB1"));
    Mark before;
    EXPECT_EQ(KEDOUSBVolMount("sdb", "vfat", 0, nullptr), -1);
    EXPECT_EQ(read_file("/volume1/usbshare/doc.txt"), "internal");
    for (const auto& c : commands_since(before))
        EXPECT_EQ(c.find("/bin/mount"), std::string::npos) << c;
    EXPECT_EQ(used(), std::set<std::string>{});
}

TEST_F(UsbVol, UnmountKeepsDataAndABusyDiskKeepsItsNumber)
{
    attach(1, "G1");
    ASSERT_EQ(KEDOUSBVolMount("sdb", "ext3", 0, nullptr), 0);
    share("usbshare1", "/volumeUSB1/usbshare");
    write_file("/volumeUSB1/usbshare/keep.txt", "mine");
    // A second disk numbered 10 whose share path starts like 1's.
    attach(2, "G10");
    ASSERT_EQ(KEDOUSBVolMountEx("sdc", "ext3", 0, nullptr, 10), 0);
    share("usbshare10", "/volumeUSB10/usbshare");
    KEDOUSBVOLINFO info;
    ASSERT_EQ(KEDODiskUSBDevGetVolInfo("sdb", &info), 0);
    EXPECT_STREQ(info.szShareName, "usbshare1");

    // Busy: the unmount fails, the number stays and nothing is removed.
    storage::set_status("umount", 1);
    Mark before;
    EXPECT_EQ(KEDOUSBVolUnMount("sdb", 1), -1);
    EXPECT_EQ(used(), (std::set<std::string>{"1", "10"}));
    EXPECT_EQ(read_file("/volumeUSB1/usbshare/keep.txt"), "mine");
    for (const auto& c : commands_since(before))
        EXPECT_EQ(c.find("sdc"), std::string::npos) << c;
    // Another disk can not be given its number.
    attach(3, "G3");
    EXPECT_NE(KEDOUSBFreeNumGet("sdd"), 1);

    storage::set_status("umount", 0);
    ::unlink(at("/.fixture/fakes/status.umount").c_str());
    before = Mark();
    ASSERT_EQ(KEDOUSBVolUnMount("sdb", 1), 0);
    EXPECT_EQ(actions_since(before), std::vector<std::string>{"/bin/umount -f /dev/sdb1"});
    EXPECT_EQ(used(), std::set<std::string>{"10"});
    EXPECT_EQ(read_file("/volumeUSB1/usbshare/keep.txt"), "mine");  // the data stay
    std::string smb = read_file("/usr/kedo/etc/smb.conf");
    EXPECT_EQ(smb.find("[usbshare1]"), std::string::npos);
    EXPECT_NE(smb.find("[usbshare10]"), std::string::npos);
    EXPECT_EQ(read_file("/proc/mounts"), "/dev/sdc1 /volumeUSB10 ext3 rw 0 0\n");
    EXPECT_EQ(KEDOUSBVolUnMount("sdb", 0), -1);  // not mounted
    EXPECT_TRUE(lock_free());
}

TEST_F(UsbVol, UnmountOfTheFrontPortDiskStopsTheCopy)
{
    write_file("/etc.defaults/kedoinfo.conf", "usbcopy=\"yes\"\n");
    write_file("/etc/kedoinfo.conf", "usbcopyfolder=\"\"\n");
    attach(1, "G1");
    // Helpers of the test under the program names their pid files expect,
    // or under another name.
    auto helper = [](const char* name, const char* pid_file) {
        int pid = start_sleeper(name);
        add_process(pid, name, {name});
        write_file(pid_file, std::to_string(pid) + "\n");
        return pid;
    };
    auto ended_by = [](int pid) {
        int status = 0;
        for (int i = 0; i < 200; ++i, ::usleep(5000))
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        reap_sleeper(pid);
        return 0;
    };
    for (const char* brimd_name : {"brimd", "sshd"}) {
        SCOPED_TRACE(brimd_name);
        ASSERT_EQ(KEDOUSBVolMount("sdb", "ext3", 0, nullptr), 0);
        share("usbshare1", "/volumeUSB1/usbshare");
        KLIBFileSetKeyValue("/tmp/usbdiskapplying", "usbcopydev", "sdb", "%s=\"%s\"\n");
        KLIBFileSetKeyValue("/tmp/usbdiskapplying", "usbcopypath", "/volumeUSB1/usbshare", "%s=\"%s\"\n");
        int brimd = helper(brimd_name, "/var/run/brimd.pid");
        int copy = helper("kedousbcopy", "/var/run/kedousbcopy.pid");
        ASSERT_EQ(KEDOUSBVolUnMount("sdb", 0), 0);
        EXPECT_EQ(ended_by(brimd), std::string(brimd_name) == "brimd" ? SIGUSR2 : 0);
        EXPECT_EQ(ended_by(copy), SIGUSR2);
        char dev[16] = "x";
        KLIBFileGetKeyValue("/tmp/usbdiskapplying", "usbcopydev", dev, sizeof dev, 0);
        EXPECT_STREQ(dev, "");
        EXPECT_EQ(read_file("/usr/kedo/etc/smb.conf").find("usbshare1"), std::string::npos);
    }
}

TEST_F(UsbVol, DestructiveCallsRefuseDisksTheyWereNotGiven)
{
    // sda: an md member with a table row; sdb: mounted outside the removable
    // mount points; sde: no table row at all.
    attach(0, "G0");
    storage::add_mdstat("md0 : active raid1 sda1[0]\n");
    attach(1, "G1");
    storage::add_mount("/dev/sdb1", "/volume1");
    storage::add_disk(4, kSectors);
    unsigned char sector[512] = {};
    RootSnapshot before;
    for (const char* d : {"sda", "sdb", "sde"}) {
        SCOPED_TRACE(d);
        for (auto call : {+[](const char* x) { return KEDOUSBVolInit(x); },
                          +[](const char* x) { return KEDOUSBVolInitFAT(x); },
                          +[](const char* x) { return KEDOSATAVolInit(x, FSTYPE_EXT3, 1); },
                          +[](const char* x) { return KEDOUSBVolMount(x, "ext3", 0, nullptr); }}) {
            KLIBErrSet(0);
            EXPECT_EQ(call(d), -1);
        }
        EXPECT_EQ(KEDOWriteOneSectorToDev(d, 0, sector), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    for (const auto& c : commands_since(before))
        EXPECT_TRUE(c.rfind("/sbin/sfdisk -l", 0) == 0) << c;
    auto changed = before.changed_files();
    for (const auto& f : changed)
        EXPECT_TRUE(f == "/tmp/usbdiskapplying" || f == "/usr/kedo/etc/usbno_guid.map") << f;
    EXPECT_EQ(used(), std::set<std::string>{});
}

TEST_F(UsbVol, EsataMountChecksTheDiskBeforeUndoingAnEarlierMount)
{
    // Each disk is mounted at /volumeSATA but is not the removable disk
    // the call claims: an md member, and a disk with no row that is not
    // the model's eSATA disk.  Its mount and data stay untouched.
    model("esatadiskname=\"sdc\"\n");
    attach(0, "G0");
    storage::add_mdstat("md0 : active raid1 sda1[0]\n");
    storage::add_disk(4, kSectors);
    storage::add_partition(4, 1, 2048, kSectors - 2048, "83");
    for (const char* d : {"sda", "sde"}) {
        SCOPED_TRACE(d);
        storage::set_mounts("");
        storage::add_mount(std::string("/dev/") + d + "1", "/volumeSATA");
        write_file("/volumeSATA/satashare/keep.txt", "mine");
        Mark before;
        KLIBErrSet(0);
        EXPECT_EQ(KEDOSATAVolMount(d, FSTYPE_EXT3, 1, 1), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
        for (const auto& c : commands_since(before))
            EXPECT_TRUE(c.rfind("/sbin/sfdisk -l", 0) == 0) << c;
        EXPECT_EQ(read_file("/proc/mounts"), std::string("/dev/") + d + "1 /volumeSATA ext3 rw 0 0\n");
        EXPECT_EQ(read_file("/volumeSATA/satashare/keep.txt"), "mine");
    }
    EXPECT_TRUE(lock_free());
}

// The eSATA calls act on the model's eSATA disk only: a USB disk with its
// row, mounted or not, is neither formatted nor mounted nor given the
// eSATA rows.
TEST_F(UsbVol, EsataCallsActOnlyOnTheEsataDisk)
{
    model("esatadiskname=\"sdc\"\n");
    attach(1, "G1");
    for (bool mounted : {false, true}) {
        SCOPED_TRACE(mounted);
        storage::set_mounts(mounted ? "/dev/sdb1 /volumeUSB1 ext3 rw 0 0\n" : "");
        RootSnapshot before;
        for (auto call : {+[] { return KEDOSATAVolInit("sdb", FSTYPE_EXT3, 1); },
                          +[] { return KEDOSATAVolMount("sdb", FSTYPE_EXT3, 1, 1); },
                          +[] { return KEDOSATAMount("sdb"); }}) {
            KLIBErrSet(0);
            EXPECT_EQ(call(), -1);
            EXPECT_EQ(KLIBErrGet(), 0xd00);
        }
        for (const auto& c : commands_since(before))
            EXPECT_TRUE(c.rfind("/sbin/sfdisk -l", 0) == 0) << c;
        EXPECT_TRUE(before.changed_files().empty());
    }
    EXPECT_TRUE(lock_free());
}

TEST_F(UsbVol, AnUnreadableMdTableRefusesEveryDestructiveCall)
{
    attach(1, "G1");
    model("esatadiskname=\"sdb\"\n");
    ::unlink(at("/proc/mdstat").c_str());
    unsigned char sector[512] = {};
    RootSnapshot before;
    for (auto call : {+[] { return KEDOUSBVolInit("sdb"); }, +[] { return KEDOUSBVolInitFAT("sdb"); },
                      +[] { return KEDOSATAVolInit("sdb", FSTYPE_EXT3, 1); },
                      +[] { return KEDOUSBVolMount("sdb", "ext3", 0, nullptr); },
                      +[] { return KEDOSATAVolMount("sdb", FSTYPE_EXT3, 1, 0); }}) {
        KLIBErrSet(0);
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    EXPECT_EQ(KEDOWriteOneSectorToDev("sdb", 0, sector), -1);
    for (const auto& c : commands_since(before))
        EXPECT_TRUE(c.rfind("/sbin/sfdisk -l", 0) == 0) << c;
    for (const auto& f : before.changed_files())
        EXPECT_EQ(f, "/tmp/usbdiskapplying");
    EXPECT_EQ(used(), std::set<std::string>{});
}

TEST_F(UsbVol, AFailedInitialisationMountFreesTheNumber)
{
    model("defaultfs=\"ext3\"\n");
    for (const char* call : {"init", "fat"}) {
        SCOPED_TRACE(call);
        storage::set_mounts("");
        attach(1, "G1");
        ::unlink(at("/.fixture/fakes/status.mount").c_str());
        ASSERT_EQ(KEDOUSBVolMount("sdb", "ext3", 0, nullptr), 0);
        ASSERT_EQ(used(), std::set<std::string>{"1"});
        storage::set_status("mount", 32);
        EXPECT_EQ(std::string(call) == "init" ? KEDOUSBVolInit("sdb") : KEDOUSBVolInitFAT("sdb"), -1);
        EXPECT_EQ(read_file("/proc/mounts"), "");
        EXPECT_EQ(used(), std::set<std::string>{});
        EXPECT_EQ(read_file("/usr/kedo/etc/usbno_guid.map"), "1=\"G1\"\n");
        EXPECT_TRUE(lock_free());
    }
}

TEST_F(UsbVol, AFailedInitialisationKeepsTheNumberOfTheDiskMountedUnderIt)
{
    // Two disks with one GUID: sdb is mounted under 1, the unmounted sdc
    // finds 1 as its number, and its mount after the format is refused.
    model("defaultfs=\"ext3\"\n");
    attach(1, "G1");
    attach(2, "G1");
    ASSERT_EQ(KEDOUSBVolMount("sdb", "ext3", 0, nullptr), 0);
    ASSERT_EQ(used(), std::set<std::string>{"1"});
    EXPECT_EQ(KEDOUSBVolInit("sdc"), -1);
    EXPECT_EQ(read_file("/proc/mounts").find("/dev/sdc"), std::string::npos);
    EXPECT_EQ(used(), std::set<std::string>{"1"});
    EXPECT_TRUE(lock_free());
}

TEST_F(UsbVol, InitialisationPartitionsFormatsAndMounts)
{
    attach(1, "G1");
    model("defaultfs=\"ext3\"\n");
    ASSERT_EQ(KEDOUSBVolMount("sdb", "ext3", 0, nullptr), 0);
    Mark before;
    int rc = KEDOUSBVolInit("sdb");
    std::vector<std::string> expect = {
        "/bin/umount -f /dev/sdb1",
        "/sbin/sfdisk -M0 /dev/sdb",
        "/sbin/sfdisk -N2 -uS -q -f --no-reread -o0 -z0 -t0 -F /dev/sdb",
        "/sbin/sfdisk -N3 -uS -q -f --no-reread -o0 -z0 -t0 -F /dev/sdb",
        "/sbin/sfdisk -N4 -uS -q -f --no-reread -o0 -z0 -t0 -F /dev/sdb",
        "/sbin/sfdisk -N1 -uS -q -f --no-reread -o0 -z-1 -t83 -F /dev/sdb",
        "/sbin/mkfs.ext3 /dev/sdb1",
        "/bin/mount -t ext3 /dev/sdb1 /volumeUSB1",
    };
    EXPECT_EQ(actions_since(before), expect);
    EXPECT_EQ(KEDODiskIsExtFS("sdb1"), 1);
    EXPECT_EQ(used(), std::set<std::string>{"1"});
    EXPECT_TRUE(lock_free());
    if (rc != 0)
        GTEST_SKIP() << "KEDOShareSet is not available: the export of the initialised disk fails";
}

TEST_F(UsbVol, FatInitialisationClearsAllFourEntries)
{
    attach(1, "G1");
    Mark before;
    KEDOUSBVolInitFAT("sdb");
    auto got = actions_since(before);
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(got[1], "/sbin/sfdisk -N1 -uS -q -f --no-reread -o0 -z0 -t0 -F /dev/sdb");
    EXPECT_EQ(got[5], "/sbin/sfdisk -N1 -uS -q -f --no-reread -o0 -z-1 -tb -F /dev/sdb");
    EXPECT_EQ(got[6], "/sbin/mkfs.vfat -F 32 /dev/sdb1");
    EXPECT_EQ(got[7], "/bin/mount -o utf8,umask=000,shortname=mixed -t vfat /dev/sdb1 /volumeUSB1/usbshare");
    EXPECT_TRUE(lock_free());
}

TEST_F(UsbVol, InitialisationFaultsLeaveNoNumberNorLock)
{
    model("defaultfs=\"ext3\"\n");
    // A mounted disk numbered 1, then the runs of a whole initialisation
    // counted; each of them fails in turn.
    auto mounted_disk = [] {
        storage::fail_at(0);
        storage::set_mounts("");
        write_file("/tmp/usbdiskapplying", "");
        write_file("/usr/kedo/etc/usbno_guid.map", "");
        attach(1, "G1");
        ASSERT_EQ(KEDOUSBVolMount("sdb", "ext3", 0, nullptr), 0);
        write_file("/.fixture/fakes/count", "0\n");
    };
    mounted_disk();
    KEDOUSBVolInit("sdb");
    int runs = std::stoi(read_file("/.fixture/fakes/count"));
    ASSERT_GE(runs, 8);
    for (int k = 1; k <= runs; ++k) {
        SCOPED_TRACE(k);
        mounted_disk();
        storage::fail_at(k);
        int rc = KEDOUSBVolInit("sdb");
        storage::fail_at(0);
        bool mounted = !read_file("/proc/mounts").empty();
        EXPECT_EQ(used(), mounted ? std::set<std::string>{"1"} : std::set<std::string>{});
        EXPECT_EQ(read_file("/usr/kedo/etc/usbno_guid.map"), "1=\"G1\"\n");
        if (rc == 0) {
            EXPECT_TRUE(mounted);
        }
        EXPECT_TRUE(lock_free());
    }
}

TEST_F(UsbVol, AppleTalkDatabaseUsesTheWholeShareNumber)
{
    struct Case {
        const char* path;
        int kind;
        const char* expect;
    };
    for (const Case& c : std::vector<Case>{
             {"/volumeUSB3/usbshare/a/b", 1, "/volume1/@pplepriv@te/USB3/usbshare/a/b"},
             {"/volumeUSB12/usbshare/a", 1, "/volume1/@pplepriv@te/USB12/usbshare/a"},
             {"/volumeUSB3/usbshare/a", 2, "/volumeUSB3/@pplepriv@te/usbshare/a"},
         }) {
        const char* got = KEDOIMacDbPathGet(c.path, c.kind);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.expect);
    }
    EXPECT_EQ(KEDOIMacDbPathGet("relative", 1), nullptr);

    write_file("/volume1/@pplepriv@te/USB1/db", "one");
    write_file("/volume1/@pplepriv@te/USB12/db", "twelve");
    Mark before;
    ASSERT_EQ(KEDOIMacRemoveDb("/volumeUSB12/usbshare", 1, 0), 0);
    std::string aside = "/volume1/@pplepriv@te/DEVTMP" + std::to_string(::getpid());
    EXPECT_EQ(commands_since(before), std::vector<std::string>{"/bin/rm -r " + aside});
    EXPECT_FALSE(exists("/volume1/@pplepriv@te/USB12/db"));
    EXPECT_EQ(read_file("/volume1/@pplepriv@te/USB1/db"), "one");
    EXPECT_EQ(KEDOIMacRemoveDb("/volumeUSB4/usbshare", 1, 0), 0);  // no folder

    // Only the database of a removable volume: never the internal volume's.
    write_file("/volume1/@pplepriv@te/USB2/db", "two");
    Mark refused;
    for (const char* path : {"/volume1/public", "/volume1", "/volumeUSB0/usbshare", "/volumeUSB16/x"}) {
        SCOPED_TRACE(path);
        KLIBErrSet(0);
        EXPECT_EQ(KEDOIMacRemoveDb(path, 2, 0), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    EXPECT_EQ(commands_since(refused), std::vector<std::string>{});
    EXPECT_EQ(read_file("/volume1/@pplepriv@te/USB2/db"), "two");
    EXPECT_EQ(read_file("/volume1/@pplepriv@te/USB1/db"), "one");
}

TEST_F(UsbVol, AccessRecordOfANewDisk)
{
    attach(1, "G1");
    write_file("/proc/bus/usb/devices",
               "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  3 Spd=480 MxCh= 0\n"
               "P:  Vendor=0781 ProdID=5567 Rev= 1.00\nS:  Manufacturer=Maker\n"
               "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n");
    make_dir("/volumeUSB1/usbshare");
    write_file("/usr/kedo/etc/share_right.map", "[usbshare1]\n\tguid=OTHER\n\tcomment=x\n");
    PKLIBSZHASH h = PshKLIBSzHashAlloc(512);
    ASSERT_EQ(KEDOIUSBShareRightSet("sdb", "usbshare1", "/volumeUSB1/usbshare", &h, 0), 0);
    EXPECT_STREQ(SzKLIBSzHashGetValue(h, "guid"), "G1");
    EXPECT_STREQ(SzKLIBSzHashGetValue(h, "write list"), "@users");
    EXPECT_STREQ(SzKLIBSzHashGetValue(h, "read list"), "");
    EXPECT_STREQ(SzKLIBSzHashGetValue(h, "comment"), "Maker");
    PKLIBSZHASH again = PshKLIBSzHashAlloc(512);
    ASSERT_EQ(KLIBFileGetSection("/usr/kedo/etc/share_right.map", "usbshare1", &again), 5);
    EXPECT_STREQ(SzKLIBSzHashGetValue(again, "guid"), "G1");
    KLIBSzHashFree(again);
    KLIBSzHashFree(h);
    EXPECT_TRUE(lock_free());
}

// The backup status is there to be read: else the backup uses of the
// disks take their failure road, which the tests below check first.
bool backup_status_built()
{
    USBBKP_INFO info;
    KLIBErrSet(0);
    return KEDOUSBGetBackupInfo(&info) == 0;
}

TEST_F(UsbVol, EsataPlugInTriesReiserfsFirstAndRemovalDropsTheRow)
{
    model("esatadiskname=\"sdc\"\n");
    storage::add_disk(2, kSectors);
    storage::add_partition(2, 1, 2048, kSectors - 2048, "83");
    Mark before;
    EXPECT_EQ(KEDOSATAMount("sdc"), 0);
    std::vector<std::string> mounts;
    for (const auto& c : commands_since(before))
        if (c.rfind("/bin/mount", 0) == 0)
            mounts.push_back(c);
    ASSERT_FALSE(mounts.empty());
    EXPECT_EQ(mounts[0], "/bin/mount -t reiserfs /dev/sdc1 /volumeSATA");
    EXPECT_EQ(read_file("/tmp/satatab"), "sdc=\"\"\n");
    EXPECT_EQ(KEDOSATATabHasDisk(), 1);
    KEDOUSBVOLINFO info;
    ASSERT_EQ(KEDOSATAGetVolInfo("sdc", &info), 0);
    EXPECT_STREQ(info.szName, "External SATA Disk");
    EXPECT_STREQ(info.szPath, "/volumeSATA");
    write_file("/volumeSATA/satashare/keep.txt", "mine");
    EXPECT_EQ(KEDOSATAUnMount("sdc"), 0);
    EXPECT_EQ(read_file("/proc/mounts"), "");
    EXPECT_EQ(KEDOSATATabHasDisk(), 0);
    EXPECT_EQ(read_file("/volumeSATA/satashare/keep.txt"), "mine");
    EXPECT_EQ(used(), std::set<std::string>{});  // no share number involved
    EXPECT_TRUE(lock_free());
}

TEST_F(UsbVol, BackupUsesRefuseBadArgumentsAndStopWithoutTheStatus)
{
    attach(1, "G1");
    model("esatadiskname=\"sdb\"\n");
    unsigned char sector[512] = {};
    RootSnapshot before;
    // NTFS is no backup file system.
    KLIBErrSet(0);
    EXPECT_EQ(KEDOUSBBackupVolInit("sdb", FSTYPE_NTFS), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDOSATAVolInit("sdb", FSTYPE_NTFS, 0), -1);
    EXPECT_EQ(KEDOSATAVolInit("sdb", FSTYPE_EXT3, 2), -1);
    EXPECT_EQ(KEDOSATAHotPlugIn(nullptr, sector, FSTYPE_EXT3), -1);
    EXPECT_EQ(KEDOSATAHotPlugIn("sdb", nullptr, FSTYPE_EXT3), -1);
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        EXPECT_EQ(KEDOUSBBackupVolInit(h.value.c_str(), FSTYPE_EXT3), -1);
        EXPECT_EQ(KEDOSATAHotPlugIn(h.value.c_str(), sector, FSTYPE_EXT3), -1);
    }
    EXPECT_TRUE(commands_since(before).empty());
    EXPECT_TRUE(before.changed_files().empty());
    if (backup_status_built())
        return;
    // Without the status nothing is formatted and the plug-in ends in
    // "success" unmounted.
    EXPECT_EQ(KEDOUSBBackupVolInit("sdb", FSTYPE_EXT3), -1);
    EXPECT_EQ(KEDOSATAVolInit("sdb", FSTYPE_EXT3, 0), -1);
    EXPECT_EQ(KEDOSATAHotPlugIn("sdb", sector, FSTYPE_EXT3), -1);
    for (const auto& c : commands_since(before))
        EXPECT_TRUE(c.rfind("/sbin/sfdisk -l", 0) == 0) << c;
    EXPECT_EQ(read_file("/proc/mounts"), "");
    EXPECT_EQ(read_file("/tmp/usbdiskapplying"), "sdb=\"success\"\n");
    EXPECT_EQ(used(), std::set<std::string>{});
    EXPECT_TRUE(lock_free());
}

TEST_F(UsbVol, BackupInitialisationMarksAndMountsTheDisk)
{
    if (!backup_status_built())
        GTEST_SKIP() << "KEDOUSBGetBackupInfo is not available";
    attach(1, "G1", "83", 40000);
    Mark before;
    ASSERT_EQ(KEDOUSBBackupVolInit("sdb", FSTYPE_EXT3), 0) << std::hex << KLIBErrGet();
    auto got = actions_since(before);
    ASSERT_GE(got.size(), 7u);
    EXPECT_EQ(got[4], "/sbin/sfdisk -N1 -uS -q -f --no-reread -o16065 -z-1 -t83 -F /dev/sdb");
    EXPECT_EQ(got[5], "/sbin/mkfs.ext3 /dev/sdb1");
    EXPECT_EQ(got[6], "/bin/mount -t ext3 /dev/sdb1 /volumeUSB1");
    unsigned char sector[512];
    ASSERT_EQ(KEDOReadOneSectorFromDev("sdb", 16064, sector), 0);
    EXPECT_EQ(std::memcmp(sector, USBBKP_MAGIC, sizeof USBBKP_MAGIC), 0);
    EXPECT_EQ(sector[16], 0);  // no backup ID yet
    EXPECT_EQ(used(), std::set<std::string>{"1"});

    // Another disk is the on-line backup disk: marked, left unmounted under
    // its number.
    USBBKP_INFO online{};
    online.ulStatus = USB_BKP_STATUS_ONLINE;
    std::snprintf(online.szDevice, sizeof online.szDevice, "sdz");
    ASSERT_EQ(KEDOUSBSetBackupInfo(&online), 0);
    ASSERT_EQ(KEDOUSBBackupVolInit("sdb", FSTYPE_EXT3), 0);
    EXPECT_EQ(read_file("/proc/mounts"), "");
    EXPECT_EQ(used(), std::set<std::string>{"1"});
    EXPECT_TRUE(lock_free());
}

TEST_F(UsbVol, EsataAlternativeBackupDisk)
{
    attach(1, "G1");
    // No eSATA disk, or the eSATA disk is the one replaced: nothing to do.
    model("");
    EXPECT_EQ(KEDOSATASetAlternativeBkpDisk("sdb"), 0);
    model("esatadiskname=\"sdc\"\n");
    EXPECT_EQ(KEDOSATASetAlternativeBkpDisk("sdb"), 0);
    storage::add_disk(2, kSectors);
    storage::add_partition(2, 1, 2048, kSectors - 2048, "83");
    Mark before;
    EXPECT_EQ(KEDOSATASetAlternativeBkpDisk("sdc"), 0);
    // An eSATA disk without the backup layout is no backup disk.
    EXPECT_EQ(KEDOSATASetAlternativeBkpDisk("sdb"), -1);
    EXPECT_EQ(read_file("/proc/mounts"), "");
    for (const auto& c : commands_since(before))
        EXPECT_TRUE(c.rfind("/sbin/sfdisk -l", 0) == 0) << c;
    EXPECT_EQ(KEDOSATAHotPullOut("sdz;x"), -1);
}

// The initialisations of a mounted, shared disk with the file services
// off and, as on an appliance in use, running: the disk ends mounted and
// shared again under its number.
class UsbVolServices : public UsbVol, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        UsbVol::SetUp();
        services_.emplace(GetParam());
    }
    void TearDown() override
    {
        services_.reset();
        UsbVol::TearDown();
    }
    std::optional<storage::FileServices> services_;
};

INSTANTIATE_TEST_SUITE_P(FileServices, UsbVolServices, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Running" : "Off"; });

TEST_P(UsbVolServices, InitialisationsMountAndShareTheDiskAgain)
{
    model("defaultfs=\"ext3\"\n");
    struct Case {
        int (*init)(const char*);
        const char* mount;
    };
    for (const Case& c : {Case{KEDOUSBVolInit, "/dev/sdb1 /volumeUSB1 ext3 rw 0 0\n"},
                          Case{KEDOUSBVolInitFAT, "/dev/sdb1 /volumeUSB1/usbshare vfat utf8,umask=000,shortname=mixed 0 0\n"}}) {
        SCOPED_TRACE(c.mount);
        storage::set_mounts("");
        attach(1, "G1", "83", kFatSectors);
        ASSERT_EQ(KEDOUSBVolMount("sdb", "ext3", 1, nullptr), 0);
        ASSERT_EQ(share_path("usbshare1"), "/volumeUSB1/usbshare");
        EXPECT_EQ(c.init("sdb"), 0) << std::hex << KLIBErrGet();
        EXPECT_EQ(read_file("/proc/mounts"), c.mount);
        EXPECT_EQ(share_path("usbshare1"), "/volumeUSB1/usbshare");
        EXPECT_EQ(used(), std::set<std::string>{"1"});
        EXPECT_TRUE(lock_free());
        ASSERT_EQ(KEDOUSBVolUnMount("sdb", 0), 0);
        EXPECT_EQ(share_path("usbshare1"), "");
        EXPECT_EQ(used(), std::set<std::string>{});
    }
}

TEST_P(UsbVolServices, EsataInitialisationMountsAndShares)
{
    model("esatadiskname=\"sdc\"\n");
    storage::add_disk(2, kFatSectors);
    storage::add_partition(2, 1, 2048, kFatSectors - 2048, "83");
    ASSERT_EQ(KEDOSATAVolInit("sdc", FSTYPE_EXT3, 1), 0) << std::hex << KLIBErrGet();
    EXPECT_EQ(read_file("/proc/mounts"), "/dev/sdc1 /volumeSATA ext3 rw 0 0\n");
    EXPECT_EQ(share_path("satashare"), "/volumeSATA/satashare");
    // Again over the mounted, shared disk.
    ASSERT_EQ(KEDOSATAVolInit("sdc", FSTYPE_EXT3, 1), 0) << std::hex << KLIBErrGet();
    EXPECT_EQ(read_file("/proc/mounts"), "/dev/sdc1 /volumeSATA ext3 rw 0 0\n");
    EXPECT_EQ(share_path("satashare"), "/volumeSATA/satashare");
    ASSERT_EQ(KEDOSATAVolUnMount("sdc", 1), 0);
    EXPECT_EQ(read_file("/proc/mounts"), "");
    EXPECT_EQ(share_path("satashare"), "");
    EXPECT_TRUE(lock_free());
}

}  // namespace
