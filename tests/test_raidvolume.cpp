// RAID-backed volumes: records, making a file system for real through the
// mkfs fake, its progress, the array's kind, the read-only remount and the
// reaction to vanished arrays, and that no destructive call reaches a
// device or path it was not given.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedoraid.h"
#include "kedoseam.h"
#include "kedohostile.h"
#include "kedostorage.h"
#include "kedotest.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace kedotest;
using namespace kedotest::storage;

namespace {

class RaidVolume : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        set_model(4);
        kedo::set_fake_sleep(true);
    }
};

size_t count_with(const std::vector<std::string>& lines, const std::string& text)
{
    size_t n = 0;
    for (const auto& l : lines)
        n += l.find(text) != std::string::npos;
    return n;
}

// The commands run, without the service scripts of the stop and start of
// all services around the storage work.
std::vector<std::string> storage_commands()
{
    std::vector<std::string> out;
    for (const auto& c : trace("commands"))
        if (c.rfind("/usr/kedo/etc/rc.d/", 0) != 0)
            out.push_back(c);
    return out;
}

}  // namespace

TEST_F(RaidVolume, RecordStatfsAndMask)
{
    set_mounts("/dev/md2 /volume1 ext3 rw 0 0\n/dev/sdq1 /volume3 vfat rw 0 0\n");
    write_file("/.fixture/statfs", "/volume1 4096 100 50 40\n/volume3 1024 10 5 4\n");
    KEDOVOLInfo info{};
    ASSERT_EQ(KEDOVolRaidInfoGet(0, &info), 0);
    EXPECT_EQ(info.svi_id, 0);
    EXPECT_EQ(info.svi_mounted, 1);
    EXPECT_STREQ(info.svi_devpath, "/dev/md2");
    EXPECT_STREQ(info.svi_mountpoint, "/volume1");
    EXPECT_EQ(info.svi_totalsize, 409600U);
    EXPECT_EQ(info.svi_freesize, 163840U);
    // Another device at /volume3 counts as mounted too.
    ASSERT_EQ(KEDOVolRaidInfoGet(2, &info), 0);
    EXPECT_EQ(info.svi_mounted, 1);
    EXPECT_STREQ(info.svi_devpath, "/dev/md4");
    ASSERT_EQ(KEDOVolRaidInfoGet(1, &info), 0);
    EXPECT_EQ(info.svi_mounted, 0);
    EXPECT_EQ(KEDOVolRaidInfoGet(4, &info), 1);
    EXPECT_EQ(KEDOVolErrGet(), VOLERR_INVALID_PARAMETER);

    struct statfs st;
    ASSERT_EQ(KEDOVolRaidStatfs(0, &st), 0);
    EXPECT_EQ(st.f_blocks, 100U);
    EXPECT_EQ(KEDOVolRaidStatfs(1, &st), 1);
    EXPECT_EQ(KEDOVolErrGet(), VOLERR_NOTMOUNTED);

    int mask = 0, first = -1, count = 0;
    ASSERT_EQ(KEDOVolRaidEnum(&mask, &first, nullptr), 0);
    ASSERT_EQ(KEDOVolRaidEnum(nullptr, nullptr, &count), 0);
    EXPECT_EQ(mask, 5);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(KEDOVolRaidEnum(nullptr, nullptr, nullptr), 1);

    EXPECT_EQ(KEDOVolIsRaidSupported(), 1);
    write_file("/etc.defaults/kedoinfo.conf", "supportraid=\"YES\"\n");
    EXPECT_EQ(KEDOVolIsRaidSupported(), 1);
    write_file("/etc.defaults/kedoinfo.conf", "supportraid=\"no\"\n");
    EXPECT_EQ(KEDOVolIsRaidSupported(), 0);
    EXPECT_TRUE(trace("commands").empty());
}

TEST_F(RaidVolume, MakesARealFileSystemAndMountsIt)
{
    install_fakes();
    add_md(3, 1, 2, {});
    // A small image stands for the array: the real mke2fs runs on it.
    ASSERT_EQ(::truncate(at("/dev/md3").c_str(), 4 << 20), 0);
    ASSERT_EQ(KEDOVolRaidMkfs(1, FS_EXT3, "/tmp/mkfs.progress.md3"), 0) << KEDOVolErrGet();
    EXPECT_EQ(trace("commands"), (std::vector<std::string>{"mkfs.ext3 -P /tmp/mkfs.progress.md3 /dev/md3",
                                                            "mount /dev/md3 /volume2"}));
    // The ext2 magic at 1080 of the image.
    std::string image = read_file("/dev/md3");
    ASSERT_GT(image.size(), 1082U);
    EXPECT_EQ(static_cast<unsigned char>(image[1080]), 0x53);
    EXPECT_EQ(static_cast<unsigned char>(image[1081]), 0xef);
    EXPECT_EQ(KEDOVolMkfsProgressGet(1), 100);
    EXPECT_EQ(file_mode("/volume2") & 0777, 0777U & ~static_cast<unsigned>(::umask(022)) & 0777);
    EXPECT_NE(read_file("/proc/mounts").find("/dev/md3 /volume2 "), std::string::npos);

    // Now mounted: nothing runs again.
    clear_trace("commands");
    EXPECT_EQ(KEDOVolRaidMkfs(1, FS_EXT3, "/tmp/p"), 1);
    EXPECT_EQ(KEDOVolErrGet(), VOLERR_MOUNTED);
    EXPECT_EQ(KEDOVolRaidUmount(1), 0);
    EXPECT_EQ(trace("commands"), (std::vector<std::string>{"umount /volume2"}));
    EXPECT_EQ(KEDOVolRaidUmount(1), 1);
    EXPECT_EQ(KEDOVolErrGet(), VOLERR_PROGRAM_FAILED);
}

TEST_F(RaidVolume, NothingMountedIsFormatted)
{
    install_fakes();
    add_md(2, 1, 2, {});
    const struct {
        const char* mounts;
        FS_TYPE type;
        VOLERR err;
    } cases[] = {
        {"/dev/md2 /volume1 ext3 rw 0 0\n", FS_EXT2, VOLERR_MOUNTED},
        {"/dev/md2 /mnt/elsewhere ext3 rw 0 0\n", FS_EXT2, VOLERR_MOUNTED},
        {"/dev/sdq1 /volume1/usb vfat rw 0 0\n", FS_EXT2, VOLERR_MOUNTED},
        {"/dev/sdq1 /volume1 vfat rw 0 0\n", FS_EXT3, VOLERR_MOUNTED},
        {"", FS_REISERFS, VOLERR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        set_mounts(c.mounts);
        EXPECT_EQ(KEDOVolRaidMkfs(0, c.type, "/tmp/p"), 1) << c.mounts;
        EXPECT_EQ(KEDOVolErrGet(), c.err) << c.mounts;
    }
    EXPECT_EQ(KEDOVolRaidMkfs(4, FS_EXT2, "/tmp/p"), 1);
    EXPECT_TRUE(trace("commands").empty());
    // A failing mkfs and a failing mount.
    set_mounts("");
    set_status("mke2fs", 1);
    EXPECT_EQ(KEDOVolRaidMkfs(0, FS_EXT2, "/tmp/p"), 1);
    EXPECT_EQ(KEDOVolErrGet(), VOLERR_MKFS);
    set_status("mke2fs", 0);
    set_status("mount", 32);
    EXPECT_EQ(KEDOVolRaidMkfs(0, FS_EXT2, "/tmp/p"), 1);
    EXPECT_EQ(KEDOVolErrGet(), VOLERR_MOUNTING);
}

TEST_F(RaidVolume, FileSystemCreationProgress)
{
    const struct {
        const char* text;
        int pct;
    } cases[] = {
        {"512/1024\n", 50},   {"1023/1024\n", 99}, {"0/0\n", 0},          {"1/4\n2/4\n3/4", 50},
        {"junk\n6/8\n", 75}, {"5/4\n", 100},     {"1024/1024\n", 100},
    };
    for (const auto& c : cases) {
        write_file("/tmp/mkfs.progress.md2", c.text);
        EXPECT_EQ(KEDOVolMkfsProgressGet(0), c.pct) << c.text;
    }
    EXPECT_EQ(kedo::fake_sleep_count(), 0U);
    // No file and no tool: six tries, five pauses.
    EXPECT_EQ(KEDOVolMkfsProgressGet(1), -1);
    EXPECT_EQ(kedo::fake_sleep_count(), 5U);
    kedo::set_fake_sleep(true);
    write_file("/tmp/mkfs.progress.md4", "no progress yet\n");
    EXPECT_EQ(KEDOVolMkfsProgressGet(2), -1);
    EXPECT_EQ(kedo::fake_sleep_count(), 5U);
    EXPECT_EQ(KEDOVolMkfsProgressGet(-1), -1);
    EXPECT_EQ(KEDOVolErrGet(), VOLERR_INVALID_PARAMETER);
}

TEST_F(RaidVolume, KindOfAnArray)
{
    const struct {
        int level, designed;
        VS_STATUS status;
        const char* info;
        int kind;
    } cases[] = {
        {5, 3, VS_STATUS_DEGRADED, "", 0},     {0, 1, VS_STATUS_NORMAL, "", 1},
        {0, 2, VS_STATUS_NORMAL, "", 0},       {1, 1, VS_STATUS_NORMAL, "", 2},
        {1, 2, VS_STATUS_NORMAL, "", 0},       {1, 2, VS_STATUS_DEGRADED, "md2_level=\"99\"\n", 3},
        {1, 2, VS_STATUS_DEGRADED, "md2_level=\"1\"\n", 0}, {1, 2, VS_STATUS_DEGRADED, "", 0},
        {-1, 2, VS_STATUS_CRASHED, "md2_level=\"99\"\n", 3},
    };
    for (const auto& c : cases) {
        write_file("/etc/kedoinfo.conf", c.info);
        KEDORaidVolumeStatus s{};
        s.vs_id = 2;
        s.vs_level = c.level;
        s.vs_designeddisks = c.designed;
        s.vs_status = c.status;
        EXPECT_EQ(KEDOVolRaidKindGet(&s), c.kind) << c.level << " " << c.designed << " " << c.info;
    }
    EXPECT_EQ(KEDOVolRaidKindGet(nullptr), 0);
    EXPECT_EQ(KEDOVolErrGet(), VOLERR_INVALID_PARAMETER);
}

TEST_F(RaidVolume, ReadOnlyRemount)
{
    install_fakes();
    set_mounts("/dev/md2 /volume1 ext3 rw,errors=remount-ro 0 0\n/dev/md3 /volume\\0402 ext3 ro 0 0\n");
    EXPECT_EQ(KEDORemountCrashRaidRo("/dev/md2"), 0);
    EXPECT_EQ(storage_commands(), (std::vector<std::string>{"mount -o remount,ro /dev/md2 /volume1"}));
    EXPECT_NE(read_file("/proc/mounts").find("/dev/md2 /volume1 ext3 ro,errors=remount-ro"), std::string::npos);
    clear_trace("commands");
    EXPECT_EQ(KEDORemountCrashRaidRo("/dev/md2"), -1);  // read-only now
    EXPECT_EQ(KEDORemountCrashRaidRo("/dev/md3"), -1);
    EXPECT_EQ(KEDORemountCrashRaidRo("/dev/md4"), -1);
    EXPECT_TRUE(trace("commands").empty());
    // A mount point with a blank goes to mount as one argument; a failed remount is -1.
    set_mounts("/dev/md3 /volume2/a\\040b ext3 rw 0 0\n");
    set_status("mount", 32);
    EXPECT_EQ(KEDORemountCrashRaidRo("/dev/md3"), -1);
    EXPECT_EQ(storage_commands(), (std::vector<std::string>{"mount -o remount,ro /dev/md3 /volume2/a b"}));
}

TEST_F(RaidVolume, ReactionToVanishedArrays)
{
    install_fakes();
    for (int d = 0; d < 4; ++d) {
        add_disk(d, 976773168);
        lay_out(d);
    }
    // md1 and md3 lost every member; md4 (RAID5 of 4) lost one, md5 (RAID5 of 4) two.
    add_md(1, 1, 4, {});
    add_md(3, 1, 2, {});
    add_md(4, 5, 4, {{0}, {1}, {2}});
    add_md(5, 5, 4, {{0}, {1}});
    set_mounts("/dev/md3 /volume2 ext3 rw 0 0\n/dev/md4 /volume3 ext3 rw 0 0\n/dev/md5 /volume4 ext3 rw 0 0\n");
    // The printer spool lies on volume 2, the database on volume 3.
    make_dir("/var/services");
    ASSERT_EQ(kedo::sys_symlink("/volume2/@spool", "/var/services/printer"), 0);
    ASSERT_EQ(kedo::sys_symlink("/volume3/@database/mysql", "/var/services/mysql"), 0);
    EXPECT_EQ(KEDOVolRaidCheckAll(), 1);
    EXPECT_EQ(storage_commands(),
              (std::vector<std::string>{"/usr/kedo/bin/mdadm -D /dev/md3", "/bin/umount -f /dev/md3",
                                        "mount -o remount,ro /dev/md5 /volume4"}));
    auto log = trace("syslog");
    EXPECT_EQ(count_with(log, "System partition(1) removed? Do nothing."), 1U);
    EXPECT_EQ(count_with(log, "Stopping services."), 1U);
    EXPECT_EQ(count_with(log, "Starting services."), 1U);
    // The services and shares of volume 2 go (with no smb.conf the share
    // list fails); those of other volumes stay.
    struct stat st;
    EXPECT_NE(kedo::sys_lstat("/var/services/printer", &st), 0);
    EXPECT_EQ(kedo::sys_lstat("/var/services/mysql", &st), 0);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf").find("runmysql"), std::string::npos);
    EXPECT_EQ(count_with(log, "Failed to enum shares on volume"), 1U);
    EXPECT_EQ(kedo::fake_sleep_count(), 1U);
    EXPECT_EQ(read_file("/proc/mounts").find("/dev/md3"), std::string::npos);
}

TEST_F(RaidVolume, AFailingCommandKeepsTheSharesOfAMountedArray)
{
    install_fakes();
    add_md(2, 1, 2, {});
    add_md(3, 1, 2, {});
    for (int k = 1; k <= 4; ++k) {
        set_mounts("/dev/md2 /volume1 ext3 rw 0 0\n/dev/md3 /volume2 ext3 rw 0 0\n");
        write_file("/.fixture/fakes/count", "0\n");
        fail_at(k);
        clear_trace("syslog");
        clear_trace("commands");
        int removed = KEDOVolRaidCheckAll();
        std::string mounts = read_file("/proc/mounts");
        auto log = trace("syslog");
        int still = (mounts.find("/dev/md2") != std::string::npos) + (mounts.find("/dev/md3") != std::string::npos);
        EXPECT_EQ(removed, 2 - still) << k;
        // Service and share removal only for the arrays unmounted.
        EXPECT_EQ(count_with(log, "Failed to enum shares on volume"), static_cast<size_t>(2 - still)) << k;
        EXPECT_EQ(count_with(log, "Starting services."), count_with(log, "Stopping services.")) << k;
    }
    fail_at(0);
}

TEST_F(RaidVolume, ShareDeletionKeepsTheData)
{
    install_fakes();
    add_md(3, 1, 2, {});
    add_mount("/dev/md3", "/volume2");
    KLIBFileSetKeyValue("/etc.defaults/kedoinfo.conf", "usbcopy", "no", "%s=\"%s\"\n");
    install_mapped_program("/bin/rm", "/bin/rm");
    write_file("/volume2/music/song", "data");
    write_file("/volume1/public/doc", "data");
    write_file("/usr/kedo/etc/smb.conf", "[global]\n[music]\n\tpath=/volume2/music\n\tguest ok=yes\n\twriteable=yes\n"
                                         "[public]\n\tpath=/volume1/public\n\tguest ok=yes\n\twriteable=yes\n");
    KEDOVolRaidCheckAll();
    // The share of the vanished volume goes, its data stays.
    EXPECT_EQ(read_file("/usr/kedo/etc/smb.conf"),
              "[global]\n[public]\n\tpath=/volume1/public\n\tguest ok=yes\n\twriteable=yes\n");
    EXPECT_EQ(read_file("/volume2/music/song"), "data");
    EXPECT_EQ(read_file("/volume1/public/doc"), "data");
}

TEST_F(RaidVolume, DestructiveCallsNameOnlyTheirTarget)
{
    install_fakes();
    for (int d = 0; d < 2; ++d)
        add_disk(d, 976773168);
    lay_out(0);
    // sda: a member of md0 and md2, which is mounted; sdb: new.
    add_md(0, 1, 4, {{0}});
    add_md(1, 1, 4, {{0}});
    add_md(2, 1, 1, {{0}});
    const std::string base_mounts = "/dev/md0 / ext3 rw 0 0\n/dev/md2 /volume1 ext3 rw 0 0\n";
    struct Call {
        const char* what;
        std::function<void()> run;
        std::set<std::string> allowed;
    };
    const std::vector<Call> calls = {
        {"init sda system", [] { KEDORaidDiskInit(0, RAID_DISK_INIT_SYSTEM); }, {"/dev/sda"}},
        {"init sda data", [] { KEDORaidDiskInit(0, RAID_DISK_INIT_DATA); }, {"/dev/sda"}},
        {"init sda all", [] { KEDORaidDiskInit(0, RAID_DISK_INIT_ALL); }, {"/dev/sda"}},
        {"init sdb system", [] { KEDORaidDiskInit(1, RAID_DISK_INIT_SYSTEM); }, {"/dev/sdb"}},
        {"init sdb data", [] { KEDORaidDiskInit(1, RAID_DISK_INIT_DATA); }, {"/dev/sdb"}},
        {"init sdb all", [] { KEDORaidDiskInit(1, RAID_DISK_INIT_ALL); }, {"/dev/sdb"}},
        {"destroy md2", [] { KEDORaidVolDestroy(2); }, {"/dev/md2", "/volume1", "/dev/sda"}},
        {"destroy md3", [] { KEDORaidVolDestroy(3); }, {"/dev/md3"}},
        {"mkfs volume 1", [] { KEDOVolRaidMkfs(0, FS_EXT3, "/tmp/p"); }, {"/dev/md2", "/volume1", "/tmp/p"}},
        {"mkfs volume 2", [] { KEDOVolRaidMkfs(1, FS_EXT3, "/tmp/p"); }, {"/dev/md3", "/volume2", "/tmp/p"}},
        {"expand md2", [] { KEDOVolExpand("/dev/md2"); }, {"/dev/md2"}},
        {"expand sdb", [] { KEDOVolExpand("/dev/sdb"); }, {"/dev/sdb"}},
        {"vanished arrays", [] { KEDOVolRaidCheckAll(); }, {"/dev/md"}},
    };
    for (const auto& c : calls) {
        set_mounts(base_mounts);
        clear_trace("commands");
        c.run();
        for (const auto& line : trace("commands")) {
            std::istringstream words(line);
            std::string w;
            while (words >> w) {
                std::string path = w.substr(w.find('=') == std::string::npos ? 0 : w.find('=') + 1);
                if (path.rfind("/dev/", 0) != 0 && path.rfind("/volume", 0) != 0 && path.rfind("/tmp/", 0) != 0)
                    continue;
                if (path == "/dev/zero")
                    continue;
                bool ok = false;
                for (const auto& a : c.allowed)
                    ok = ok || path.rfind(a, 0) == 0;
                EXPECT_TRUE(ok) << c.what << ": " << line;
            }
        }
    }
    // sda still holds its partitions; md2 still runs and stays mounted
    // (the destroy of md2 was the one call allowed to touch it).
    EXPECT_NE(read_file("/.fixture/sfdisk/sda").find("3 2634660"), std::string::npos);
}

TEST_F(RaidVolume, HostileNamesReachNoProgramAndChangeNothing)
{
    install_fakes();
    // A small disk: the snapshots read every file under the root.
    add_disk(0, 8);
    set_mounts("/dev/md2 /volume1 ext3 rw 0 0\n");
    write_file("/.fixture/statfs", "/ 4096 1 1 1\n");
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        RootSnapshot before;
        const char* v = h.value.c_str();
        int pct = 0;
        char model[64];
        EXPECT_EQ(KEDOVolExpand(v), -1);
        EXPECT_EQ(KEDOVolExpansible(v), -1);
        KEDOVolIdGetByPath(v);
        KEDOVolAllVolumeScan(v);
        KEDOVolExpandProgressByPass(v, &pct);
        KEDORaidDiskModelGet(v, model, sizeof model);
        EXPECT_EQ(KEDORemountCrashRaidRo(v), -1);
        if (h.breaks(kHostilePath) || h.breaks(kHostileShell) || h.breaks(kHostileControl)) {
            EXPECT_EQ(BlKEDORaidDiskCheckPartitions(v), FALSE);
        }
        if (h.value.find('/') != std::string::npos) {
            EXPECT_EQ(KEDOVolExpandProgress(v, &pct), -1);
        }
        EXPECT_TRUE(before.changed_files().empty());
        EXPECT_TRUE(before.new_trace("commands").empty());
    }
}
