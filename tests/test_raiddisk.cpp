// RAID member disks: a disk's status toward the arrays, its model and
// sizes, the partition check, and laying out a disk with the commands it
// runs and the partitions it must not touch.
#include "kedoblockemu.h"
#include "kedoraid.h"
#include "kedoseam.h"
#include "kedostorage.h"
#include "kedotest.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kedotest;
using namespace kedotest::storage;

namespace {

class RaidDisk : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        set_model(4);
    }
};

// The commands of a layout; `listings` of the check's listings come first.
std::vector<std::string> layout_commands(const std::string& d, bool system, bool data, bool clean_all,
                                         int listings = 3)
{
    std::vector<std::string> out;
    if (system)
        for (int n = 1; n <= listings; ++n)
            out.push_back("/sbin/sfdisk -l -uS -N" + std::to_string(n) + " " + d);
    if (system)
        out.push_back("/sbin/sfdisk -M1 " + d);
    std::vector<int> parts = clean_all ? std::vector<int>{1, 2, 3, 4}
                             : system && data ? std::vector<int>{1, 2, 3, 4}
                             : system        ? std::vector<int>{1, 2}
                                             : std::vector<int>{3};
    for (int p : parts) {
        out.push_back("mdadm --zero-superblock " + d + std::to_string(p));
        out.push_back("/sbin/sfdisk -N" + std::to_string(p) + " -q -f --no-reread -o0 -z0 -t0 -F -D " + d);
    }
    if (system) {
        out.push_back("/sbin/sfdisk -N1 -uS -q -f -j63 -z1574307 -tfd -F " + d);
        out.push_back("/sbin/sfdisk -N2 -uS -q -f -j0 -z787185 -tfd -F " + d);
    }
    if (data) {
        out.push_back("/sbin/sfdisk -N3 -uS -q -f -j273105 -z-1 -tfd -F " + d);
        out.push_back("dd if=/dev/zero of=" + d + "3 count=16");
    }
    return out;
}

}  // namespace

TEST_F(RaidDisk, StatusTowardTheArrays)
{
    for (int d = 0; d < 4; ++d) {
        add_disk(d, 976773168);
        lay_out(d);
    }
    // sda: md0, md1 and md2; sdb: md0 and md1; sdc: md0 only and faulty in md3; sdd: none.
    add_md(0, 1, 4, {{0}, {1}, {2}});
    add_md(1, 1, 4, {{0}, {1}});
    add_md(2, 1, 1, {{0}});
    add_md(3, 1, 2, {{2, kFaulty}});
    const struct {
        int disk;
        DISK_STATUS status;
        int volmask;
    } cases[] = {{0, DS_NORMAL, 1}, {1, DS_INITED, 0}, {2, DS_FAILED, 2}, {3, DS_NEW, 0}};
    for (const auto& c : cases) {
        KEDORaidDiskdevStatus s{};
        ASSERT_EQ(KEDORaidDiskStatusGet(c.disk, &s), 0) << c.disk;
        EXPECT_EQ(s.ds_status, c.status) << c.disk;
        EXPECT_EQ(s.ds_volumemask, c.volmask) << c.disk;
        // The model as the drive pads it, cut to 39 characters.
        EXPECT_EQ(std::string(s.ds_model), "WDC WD10EADS-00L5B1" + std::string(20, ' ')) << c.disk;
        EXPECT_NEAR(s.ds_size, 465.76f, 0.01f) << c.disk;
    }
    EXPECT_EQ(KEDORaidDiskUnused(), 2);
    add_md(1, 1, 4, {{0}});
    KEDORaidDiskdevStatus s{};
    ASSERT_EQ(KEDORaidDiskStatusGet(1, &s), 0);
    EXPECT_EQ(s.ds_status, DS_SYSFAIL_INITED);
    add_md(2, 1, 2, {{1}});
    ASSERT_EQ(KEDORaidDiskStatusGet(1, &s), 0);
    EXPECT_EQ(s.ds_status, DS_SYSFAIL_NORMAL);
    // An empty bay.
    std::remove(at("/sys/block/sdd/device/model").c_str());
    std::filesystem::remove_all(at("/sys/block/sdd"));
    s = {};
    ASSERT_EQ(KEDORaidDiskStatusGet(3, &s), 0);
    EXPECT_EQ(s.ds_status, DS_NODISK);
    EXPECT_EQ(KEDORaidDiskStatusGet(4, &s), 1);
    EXPECT_EQ(KEDORaidDiskErrGet(), RAIDISKERR_INVALID_PARAMETER);
}

TEST_F(RaidDisk, ModelFromIdentifyOrSysfs)
{
    add_disk(0, 1000, "ST3500418AS");
    add_disk(1, 1000, "");
    write_file("/sys/block/sdb/device/model", "Hitachi HDS72101\n");
    add_disk(2, 1000, "");
    write_file("/sys/block/sdc/device/model", "");
    char buf[64];
    ASSERT_EQ(KEDORaidDiskModelGet("/dev/sda", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "ST3500418AS                             ");
    ASSERT_EQ(KEDORaidDiskModelGet("/dev/sdb", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Hitachi HDS72101\n");
    EXPECT_EQ(KEDORaidDiskModelGet("/dev/sdc", buf, sizeof buf), -1);
    EXPECT_EQ(KEDORaidDiskModelGet("/dev/sdd", buf, sizeof buf), -1);
    EXPECT_EQ(KEDORaidDiskErrGet(), RAIDISKERR_HD_IDENTITY);
    EXPECT_EQ(KEDORaidDiskModelGet("/dev/sda", buf, 0), -1);
    EXPECT_EQ(KEDORaidDiskErrGet(), RAIDISKERR_INVALID_PARAMETER);
    // The buffer's size bounds the copy.
    ASSERT_EQ(KEDORaidDiskModelGet("/dev/sda", buf, 4), 0);
    EXPECT_STREQ(buf, "ST3");
    // Leading blank words are skipped, a blank and a character give the character.
    std::string block = identify_block("     X1 MODEL");
    write_file("/dev/sda.desc", "kind disk\nmajor 8\nminor 0\n");
    kedo::blockemu::Node n = kedo::blockemu::parse(read_file("/dev/sda.desc"));
    n.identify = block;
    kedo::blockemu::write_node("/dev/sda", n);
    ASSERT_EQ(KEDORaidDiskModelGet("/dev/sda", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf).substr(0, 9), "X1 MODEL ");
}

TEST_F(RaidDisk, SizesAndTheirLimits)
{
    add_disk(0, 976773168);
    add_disk(1, 488397168);
    add_disk(2, 5860533168ULL);
    lay_out(0);
    uint32_t v = 0;
    ASSERT_EQ(KEDORaidDiskMinSizeGet(3, &v), 0);
    EXPECT_EQ(v, 485757405U);
    ASSERT_EQ(KEDORaidDiskPartSizeGet(0, -1, &v), 0);
    EXPECT_EQ(v, 976773168U);
    ASSERT_EQ(KEDORaidDiskPartSizeGet(0, 0, &v), 0);
    EXPECT_EQ(v, 1574307U);
    ASSERT_EQ(KEDORaidPartUsableSizeGet(0, 0, &v), 0);
    EXPECT_EQ(v, 1574307U / 128 * 128 - 128);
    ASSERT_EQ(KEDORaidDiskDataSizeGet(0, &v), 0);
    EXPECT_EQ(v, (976773168U - 2634597U) / 16065 * 16065 / 128 * 128 - 128);
    // A size past 32 bits fails instead of wrapping.
    v = 7;
    EXPECT_EQ(KEDORaidDiskPartSizeGet(2, -1, &v), 1);
    EXPECT_EQ(KEDORaidDiskErrGet(), RAIDISKERR_HD_SIZE);
    EXPECT_EQ(v, 7U);
    EXPECT_EQ(KEDORaidDiskMinSizeGet(4, &v), 1);
    EXPECT_EQ(KEDORaidDiskPartSizeGet(3, -1, &v), 1);
    EXPECT_EQ(KEDORaidDiskPartSizeGet(0, -2, &v), 1);
    EXPECT_EQ(KEDORaidDiskErrGet(), RAIDISKERR_INVALID_PARAMETER);
    EXPECT_EQ(KEDORaidDiskMinSizeGet(0, &v), 1);
    EXPECT_EQ(KEDORaidDiskAllMaskGet(), 0xf);
    EXPECT_STREQ(SzKEDORaidPartPath(1, 2), "/dev/sdb3");
    EXPECT_EQ(SzKEDORaidPartPath(4, 0), nullptr);
    EXPECT_STREQ(SzKEDORaidDiskSysPath(3), "/sys/block/sdd");
}

TEST_F(RaidDisk, PartitionCheck)
{
    install_fakes();
    add_disk(0, 976773168);
    lay_out(0);
    EXPECT_EQ(BlKEDORaidDiskCheckPartitions("/dev/sda"), TRUE);
    EXPECT_EQ(BlKEDORaidDiskCheckPartitions("sda"), TRUE);
    const struct {
        const char* table;
        const char* message;
    } cases[] = {
        {"1 64 1574307 fd\n2 1574370 787185 fd\n3 2634660 1000 fd\n", "ulStartOffset=[64]"},
        {"1 63 1574306 fd\n2 1574370 787185 fd\n3 2634660 1000 fd\n", "ulSize=[1574306]"},
        {"1 63 1574307 83\n2 1574370 787185 fd\n3 2634660 1000 fd\n", "ulFsType=[0x83]"},
        {"1 63 1574307 fd\n2 1574370 787185 fd\n", "dont contain partition [3]"},
        {"1 63 1574307 fd\n2 1574371 787185 fd\n3 2634660 1000 fd\n", "ulStartOffset=[1574371]"},
    };
    for (const auto& c : cases) {
        write_file("/.fixture/sfdisk/sda", c.table);
        clear_trace("syslog");
        EXPECT_EQ(BlKEDORaidDiskCheckPartitions("/dev/sda"), FALSE) << c.table;
        auto log = trace("syslog");
        ASSERT_EQ(log.size(), 1U) << c.table;
        EXPECT_NE(log[0].find(c.message), std::string::npos) << log[0];
    }
    EXPECT_EQ(BlKEDORaidDiskCheckPartitions(nullptr), FALSE);
}

TEST_F(RaidDisk, LayingOutADisk)
{
    install_fakes();
    add_disk(0, 976773168);
    add_disk(1, 976773168);
    // sdb is new: no table at all.
    clear_trace("commands");
    ASSERT_EQ(KEDORaidDiskInit(1, RAID_DISK_INIT_ALL), 0) << KEDORaidDiskErrGet();
    EXPECT_EQ(trace("commands"), layout_commands("/dev/sdb", true, true, true, 1));
    EXPECT_EQ(BlKEDORaidDiskCheckPartitions("/dev/sdb"), TRUE);
    EXPECT_EQ(read_file("/.fixture/sfdisk/sdb"),
              "1 63 1574307 fd\n2 1574370 787185 fd\n3 2634660 974138508 fd\n4 0 0 0\n");

    // Data only: partition 3 cleaned, laid out again and its first 8 KiB zeroed.
    write_file("/dev/sdb3", std::string(16384, 'x'));
    clear_trace("commands");
    ASSERT_EQ(KEDORaidDiskInit(1, RAID_DISK_INIT_DATA), 0) << KEDORaidDiskErrGet();
    EXPECT_EQ(trace("commands"), layout_commands("/dev/sdb", false, true, false));
    // The node is sparse and large: read its head only.
    std::ifstream node(at("/dev/sdb3"), std::ios::binary);
    std::string head(16384, 'y');
    node.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head.substr(0, 8192), std::string(8192, '\0'));
    EXPECT_EQ(head.substr(8192), std::string(8192, '\0'));  // a new partition node reads zeros

    // Partition 1 at 64 on a disk in no array: all four are wiped.
    add_partition(0, 1, 64, 1574307);
    write_file("/.fixture/sfdisk/sda", "1 64 1574307 fd\n2 1574370 787185 fd\n3 2634660 1000 fd\n");
    clear_trace("commands");
    ASSERT_EQ(KEDORaidDiskInit(0, RAID_DISK_INIT_SYSTEM), 0) << KEDORaidDiskErrGet();
    EXPECT_EQ(trace("commands"), layout_commands("/dev/sda", true, false, true, 1));
    EXPECT_EQ(KEDORaidDiskInit(0, static_cast<DISK_INIT_TYPE>(0)), 1);
    EXPECT_EQ(KEDORaidDiskErrGet(), RAIDISKERR_STATUS);
}

TEST_F(RaidDisk, PartitionsInUseAreNeverTouched)
{
    install_fakes();
    for (int d = 0; d < 2; ++d) {
        add_disk(d, 976773168);
        lay_out(d);
    }
    add_md(0, 1, 4, {{0}});
    add_md(1, 1, 4, {{0}});
    add_md(2, 1, 1, {{1}});
    const struct {
        const char* what;
        int disk;
        DISK_INIT_TYPE type;
        const char* table;   // sfdisk table of the disk, or null to keep the layout
        const char* mounts;
        const char* swaps;
    } cases[] = {
        {"system of a disk in md0", 0, RAID_DISK_INIT_SYSTEM, nullptr, "", ""},
        {"data of a disk in md2", 1, RAID_DISK_INIT_DATA, nullptr, "", ""},
        {"mismatch on a disk in md2", 1, RAID_DISK_INIT_SYSTEM, "1 64 1574307 fd\n2 1574370 787185 fd\n3 2634660 1000 fd\n",
         "", ""},
        {"mounted partition", 0, RAID_DISK_INIT_DATA, nullptr, "/dev/sda3 /mnt ext3 rw 0 0\n", ""},
        {"active swap", 1, RAID_DISK_INIT_SYSTEM, nullptr, "", "/dev/sdb2 partition 787184 0 -1\n"},
        {"mounted whole disk", 1, RAID_DISK_INIT_SYSTEM, nullptr, "/dev/sdb /mnt vfat rw 0 0\n", ""},
    };
    for (const auto& c : cases) {
        if (c.table)
            write_file("/.fixture/sfdisk/sdb", c.table);
        set_mounts(c.mounts);
        write_file("/proc/swaps", std::string("Filename Type Size Used Priority\n") + c.swaps);
        clear_trace("commands");
        EXPECT_EQ(KEDORaidDiskInit(c.disk, c.type), 1) << c.what;
        EXPECT_EQ(KEDORaidDiskErrGet(), RAIDISKERR_STATUS) << c.what;
        for (const auto& line : trace("commands"))
            EXPECT_EQ(line.find("/sbin/sfdisk -l"), 0U) << c.what << ": " << line;
    }
}

TEST_F(RaidDisk, ZeroingNeedsTheBlockDevice)
{
    install_fakes();
    add_disk(1, 976773168);
    // An sfdisk that succeeds but makes no partition node.
    install_program("/sbin/sfdisk", "exit 0\n");
    EXPECT_EQ(KEDORaidDiskInit(1, RAID_DISK_INIT_DATA), 1);
    EXPECT_EQ(KEDORaidDiskErrGet(), RAIDISKERR_OPEN);
    EXPECT_FALSE(exists("/dev/sdb3"));
    for (const auto& line : trace("commands"))
        EXPECT_NE(line.substr(0, 3), "dd ") << line;
}

TEST_F(RaidDisk, AFailingCommandEndsTheLayout)
{
    install_fakes();
    add_disk(1, 976773168);
    // A new disk: the check's first listing shows no partition 1.
    std::vector<std::string> all = layout_commands("/dev/sdb", false, false, true);
    all.insert(all.begin(), {"/sbin/sfdisk -l -uS -N1 /dev/sdb", "/sbin/sfdisk -M1 /dev/sdb"});
    for (const auto& line : layout_commands("/dev/sdb", true, true, false))
        if (line.find("-uS -q") != std::string::npos || line.rfind("dd ", 0) == 0)
            all.push_back(line);
    for (size_t k = 1; k <= all.size(); ++k) {
        write_file("/.fixture/sfdisk/sdb", "");
        write_file("/.fixture/fakes/count", "0\n");
        fail_at(static_cast<int>(k));
        clear_trace("commands");
        int r = KEDORaidDiskInit(1, RAID_DISK_INIT_ALL);
        auto ran = trace("commands");
        const std::string& failed = all[k - 1];
        // A failing listing or entry cleaning goes unseen; any other
        // failure ends the call there.
        bool fatal = failed.find("-M1") != std::string::npos || failed.find("-uS -q") != std::string::npos ||
                     failed.rfind("dd ", 0) == 0;
        if (fatal) {
            EXPECT_EQ(r, 1) << failed;
            EXPECT_EQ(ran.size(), k) << failed;
        } else {
            EXPECT_EQ(r, 0) << failed;
            EXPECT_EQ(ran, all) << failed;
        }
    }
    fail_at(0);
}
