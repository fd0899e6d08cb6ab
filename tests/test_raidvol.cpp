// RAID arrays: the status read through the md emulation, the exact mdadm
// command lines, and what a failing command leaves behind.
#include "kedoblockemu.h"
#include "kedoraid.h"
#include "kedoseam.h"
#include "kedostorage.h"
#include "kedotest.h"

#include <functional>
#include <string>
#include <vector>

using namespace kedotest;
using namespace kedotest::storage;

namespace {

class RaidVol : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        set_model(4);
        for (int d = 0; d < 4; ++d) {
            add_disk(d, 976773168);
            lay_out(d);
        }
    }
};

constexpr int kAS = kActive | kSync;

bool md_running(int index)
{
    kedo::blockemu::Node node;
    return kedo::blockemu::read_node("/dev/md" + std::to_string(index), &node) && node.running;
}

}  // namespace

TEST_F(RaidVol, StatusOfArrays)
{
    const struct {
        const char* what;
        int level, designed;
        std::vector<Member> members;
        const char* mdstat;
        int result;
        VS_STATUS status;
        int active, mask, failed, activemask;
        VS_REBUILD rebuild;
        float progress;
    } cases[] = {
        {"mirror whole", 1, 2, {{0}, {1}}, "", 0, VS_STATUS_NORMAL, 2, 3, 0, 3, VS_REBUILD_NORMAL, 0},
        {"mirror one left", 1, 2, {{1}}, "", 0, VS_STATUS_DEGRADED, 1, 2, 0, 2, VS_REBUILD_NORMAL, 0},
        {"stripe one left", 0, 2, {{0}}, "", 0, VS_STATUS_CRASHED, 1, 1, 0, 1, VS_REBUILD_NORMAL, 0},
        {"raid5 one of three", 5, 3, {{0}}, "", 0, VS_STATUS_CRASHED, 1, 1, 0, 1, VS_REBUILD_NORMAL, 0},
        {"raid5 faulty member", 5, 3, {{0}, {1}, {2, kFaulty}}, "", 0, VS_STATUS_DEGRADED, 2, 7, 4, 3,
         VS_REBUILD_NORMAL, 0},
        {"mirror rebuilding", 1, 2, {{0}, {3, 0, 1}}, "      [==>..]  recovery = 30.5% (1/2)\n", 0,
         VS_STATUS_DEGRADED, 1, 9, 0, 1, VS_REBUILD_REBUILD, 30.5f},
        {"rebuilding, no mdstat line", 1, 2, {{0}, {3, 0, 1}}, "", 0, VS_STATUS_DEGRADED, 1, 9, 0, 1,
         VS_REBUILD_REBUILD, 0},
        {"resync", 5, 3, {{0}, {1}, {2}}, "      [=>...]  resync =  2.0% (1/2)\n", 0, VS_STATUS_NORMAL, 3, 7, 0, 7,
         VS_REBUILD_REBUILD, 2.0f},
        {"delayed", 1, 2, {{0}, {1, 0, 1}}, "      resync=DELAYED\n", 0, VS_STATUS_DEGRADED, 1, 3, 0, 1,
         VS_REBUILD_REBUILD_DELAYED, 0},
        {"spare", 1, 2, {{0}, {1}, {2, 0, -1}}, "", 0, VS_STATUS_NORMAL, 2, 7, 0, 3, VS_REBUILD_NORMAL, 0},
        {"removed and empty slots", 1, 2, {{0}, {1, kRemoved}, {2, 0, 0}}, "", 0, VS_STATUS_DEGRADED, 1, 5, 0, 1,
         VS_REBUILD_REBUILD, 0},
        {"linear", -1, 2, {{0}, {1}}, "", 0, VS_STATUS_NORMAL, 2, 3, 0, 3, VS_REBUILD_NORMAL, 0},
        {"five members", 1, 5, {{0}, {1}, {2}, {3}, {0, kAS, 4, 4}}, "", 1, VS_STATUS_NORMAL, 0, 0, 0, 0,
         VS_REBUILD_NORMAL, 0},
        {"sync without active", 1, 2, {{0}, {1, kSync}}, "", 1, VS_STATUS_NORMAL, 0, 0, 0, 0, VS_REBUILD_NORMAL, 0},
    };
    for (const auto& c : cases) {
        write_file("/proc/mdstat", "");
        add_md(2, c.level, c.designed, c.members);
        if (*c.mdstat)
            add_mdstat(c.mdstat);
        KEDORaidVolumeStatus s{};
        ASSERT_EQ(KEDORaidVolStatusGet(2, &s), c.result) << c.what;
        if (c.result) {
            EXPECT_EQ(KEDORaidErrGet(), RAIDERR_PROGRAM_FAILED) << c.what;
            continue;
        }
        EXPECT_EQ(s.vs_id, 2) << c.what;
        EXPECT_EQ(s.vs_level, c.level) << c.what;
        EXPECT_EQ(s.vs_running, 1) << c.what;
        EXPECT_EQ(s.vs_designeddisks, c.designed) << c.what;
        EXPECT_EQ(s.vs_status, c.status) << c.what;
        EXPECT_EQ(s.vs_activedisks, c.active) << c.what;
        EXPECT_EQ(s.vs_inusedisks, c.active) << c.what;
        EXPECT_EQ(s.vs_diskmask, c.mask) << c.what;
        EXPECT_EQ(s.vs_faileddiskmask, c.failed) << c.what;
        EXPECT_EQ(s.vs_activediskmask, c.activemask) << c.what;
        EXPECT_EQ(s.vs_rebuild, c.rebuild) << c.what;
        EXPECT_FLOAT_EQ(s.vs_rebuildprogress, c.progress) << c.what;
        EXPECT_STREQ(s.vs_devname, "/dev/md2") << c.what;
        EXPECT_EQ(s.vs_componentsize, 976512U) << c.what;
    }
}

TEST_F(RaidVol, ArraysNotThereAndTheMountPoint)
{
    KEDORaidVolumeStatus s{};
    // No node at all, and a node of an array that is not running.
    EXPECT_EQ(KEDORaidVolStatusGet(3, &s), 1);
    EXPECT_EQ(KEDORaidErrGet(), RAIDERR_NOT_FOUND);
    add_md(3, 1, 2, {{0}, {1}}, 976512, false);
    clear_trace("syslog");
    EXPECT_EQ(KEDORaidVolStatusGet(3, &s), 1);
    EXPECT_EQ(KEDORaidErrGet(), RAIDERR_NOT_FOUND);
    EXPECT_TRUE(trace("syslog").empty());
    // Another failure of the array request is no "not found".
    add_md(4, 1, 2, {{0}, {1}});
    write_file("/dev/md4.desc", read_file("/dev/md4.desc") + "fail GET_ARRAY_INFO 5\n");
    EXPECT_EQ(KEDORaidVolStatusGet(4, &s), 1);
    EXPECT_EQ(KEDORaidErrGet(), RAIDERR_PROGRAM_FAILED);
    EXPECT_EQ(KEDORaidVolStatusGet(6, &s), 1);
    EXPECT_EQ(KEDORaidErrGet(), RAIDERR_INVALID_PARAMETER);

    int unused = -1;
    add_md(0, 1, 4, {{0}, {1}});
    add_md(1, 1, 4, {{0}, {1}});
    add_md(2, 1, 2, {{2}, {3}});
    ASSERT_EQ(KEDORaidVolFindUnusedID(&unused), 0);
    EXPECT_EQ(unused, 3);

    // The whole mount point, however long.
    std::string mp = "/volume1/a/long/mount/point";
    add_mount("/dev/md2", mp);
    ASSERT_EQ(KEDORaidVolStatusGet(2, &s), 0);
    EXPECT_EQ(s.vs_mounted, 1);
    EXPECT_STREQ(s.vs_mountp, mp.c_str());
    EXPECT_EQ(s.vs_totalsize, 976512ULL * 1024);
}

TEST_F(RaidVol, CommandLines)
{
    install_fakes();
    add_md(0, 1, 4, {{0}, {1}});
    add_md(1, 1, 4, {{0}, {1}});
    struct Step {
        const char* what;
        std::function<int()> call;
        std::vector<std::string> commands;
    };
    int md = -1;
    const Step steps[] = {
        {"mirror with a missing half", [&] { return KEDORaidDataDevCreate(1, 1, 2, &md); },
         {"mdadm -C /dev/md2 -amd -R -l1 -n2 /dev/sda3 missing"}},
        {"single disk", [&] { return KEDORaidDataDevCreate(2, 1, 1, &md); },
         {"mdadm -C /dev/md3 -amd -R -l1 -f -n1 /dev/sdb3"}},
        {"capped", [&] {
             write_file("/tmp/volume.7", "");
             write_file("/tmp/volume.1", "");
             write_file("/tmp/volume.x", "");
             write_file("/tmp/volumes.0", "");
             int r = KEDORaidDataDevCreate(0xc, 5, 3, &md);
             std::remove(at("/tmp/volume.7").c_str());
             std::remove(at("/tmp/volume.1").c_str());
             return r;
         },
         {"mdadm -C /dev/md4 -amd -R -l5 -n3 /dev/sdc3 /dev/sdd3 missing -z 1048576"}},
        {"add", [&] { return KEDORaidDataDiskAdd(2, 1); }, {"mdadm /dev/md2 -a /dev/sdb3"}},
        {"add system", [&] { return KEDORaidSystemDiskAdd(2); }, {"mdadm /dev/md0 -a /dev/sdc1"}},
        {"remove", [&] { return KEDORaidDataDiskRemove(2, 1); }, {"mdadm /dev/md2 -f /dev/sdb3 -r /dev/sdb3"}},
        {"disk count", [&] { return KEDORaidVolDiskCountChange(3, 2); }, {"mdadm --grow /dev/md3 --raid-disk=2"}},
        {"destroy", [&] { return KEDORaidVolDestroy(3); },
         {"mdadm -S /dev/md3", "mdadm --zero-superblock /dev/sdb3"}},
    };
    for (const auto& step : steps) {
        clear_trace("commands");
        EXPECT_EQ(step.call(), 0) << step.what << " " << KEDORaidErrGet();
        EXPECT_EQ(trace("commands"), step.commands) << step.what;
    }
    EXPECT_EQ(md, 4);
    EXPECT_FALSE(md_running(3));

    // Destroying a mounted array unmounts its exact mount point first.
    add_mount("/dev/md2", "/volume1/a\\040b");
    clear_trace("commands");
    EXPECT_EQ(KEDORaidVolDestroy(2), 0);
    EXPECT_EQ(trace("commands"), (std::vector<std::string>{"/bin/umount -f /volume1/a b", "mdadm -S /dev/md2",
                                                            "mdadm --zero-superblock /dev/sda3"}));
}

TEST_F(RaidVol, RefusalsRunNothing)
{
    install_fakes();
    int md;
    EXPECT_EQ(KEDORaidDevCreate(0, 2, 1, 2, &md), 1);
    EXPECT_EQ(KEDORaidErrGet(), RAIDERR_INVALID_PARAMETER);
    EXPECT_EQ(KEDORaidDevCreate(1, 2, 4, 2, &md), 1);
    EXPECT_EQ(KEDORaidDevCreate(1, 2, 1, 2, nullptr), 1);
    // A system partition of the wrong size.
    add_partition(3, 1, 63, 1574306);
    write_file("/.fixture/sfdisk/sdd", "");
    EXPECT_EQ(KEDORaidSystemDiskAdd(3), 1);
    EXPECT_EQ(KEDORaidErrGet(), RAIDERR_PARTITION_NOT_EQUAL);
    // A data partition that is not there.
    std::remove(at("/dev/sdc3.desc").c_str());
    std::remove(at("/dev/sdc3").c_str());
    EXPECT_EQ(KEDORaidDataDevCreate(4, 1, 1, &md), 1);
    EXPECT_EQ(KEDORaidErrGet(), RAIDERR_PARTITION_NOT_FOUND);
    EXPECT_EQ(KEDORaidVolDiskCountChange(2, 0), 1);
    EXPECT_EQ(KEDORaidVolDestroy(5), 1);
    EXPECT_EQ(KEDORaidErrGet(), RAIDERR_NOT_FOUND);
    EXPECT_TRUE(trace("commands").empty());
}

TEST_F(RaidVol, AFailingCommandStopsOnlyWhatTheCallFoundStopped)
{
    install_fakes();
    add_md(0, 1, 4, {{0}, {1}});
    add_md(1, 1, 4, {{0}, {1}});
    // Creation: a running md2 stays untouched whichever command fails.
    for (int k = 1; k <= 3; ++k) {
        add_md(2, 1, 2, {{0}, {1}});
        std::remove(at("/dev/md3.desc").c_str());
        std::remove(at("/dev/md3").c_str());
        write_file("/.fixture/fakes/count", "0\n");
        fail_at(k);
        clear_trace("commands");
        int md = -1;
        int r = KEDORaidDataDevCreate(4, 1, 2, &md);
        EXPECT_TRUE(md_running(2)) << k;
        for (const auto& line : trace("commands"))
            EXPECT_EQ(line.find("-S /dev/md2"), std::string::npos) << k << ": " << line;
        if (k == 1) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(trace("commands").back(), "mdadm -S /dev/md3");
        } else {
            EXPECT_EQ(r, 0) << k;
            EXPECT_EQ(md, 3);
        }
    }
    // Destruction: every k; the zeroing goes on over all members.
    for (int k = 1; k <= 5; ++k) {
        add_md(2, 5, 3, {{0}, {1}, {2}});
        set_mounts("");
        add_mount("/dev/md2", "/volume1");
        write_file("/.fixture/fakes/count", "0\n");
        fail_at(k);
        clear_trace("commands");
        int r = KEDORaidVolDestroy(2);
        auto cmds = trace("commands");
        if (k == 1) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(KEDORaidErrGet(), RAIDERR_UNMOUNTING);
            EXPECT_EQ(cmds.size(), 1U);
            EXPECT_TRUE(md_running(2));
        } else if (k == 2) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(KEDORaidErrGet(), RAIDERR_STOPMD);
            EXPECT_EQ(cmds.size(), 2U);
        } else {
            EXPECT_EQ(r, 1) << k;
            EXPECT_EQ(KEDORaidErrGet(), RAIDERR_IO_FAILED) << k;
            EXPECT_EQ(cmds.size(), 5U) << k;
        }
    }
    fail_at(0);
}

TEST_F(RaidVol, GrowAndSizes)
{
    install_fakes();
    add_md(2, 1, 2, {{0}, {1}}, 1000);
    uint32_t kib = 0;
    ASSERT_EQ(KEDORaidComponentSize(2, &kib), 0);
    EXPECT_EQ(kib, 1000U);
    // Data partitions of 976773168 - 2634660 sectors: md-usable, halved.
    uint64_t part = 976773168ULL - 2634660;
    uint32_t expect = static_cast<uint32_t>((part / 128 * 128 - 128) / 2);
    ASSERT_EQ(KEDORaidVolExpansible(2, &kib), 0);
    EXPECT_EQ(kib, expect);
    write_file("/tmp/volume.2", "");
    ASSERT_EQ(KEDORaidVolExpansible(2, &kib), 0);
    EXPECT_EQ(kib, 2U * 1048576);
    clear_trace("commands");
    ASSERT_EQ(KEDORaidVolExpand(2), 0);
    EXPECT_EQ(trace("commands"), (std::vector<std::string>{"mdadm --grow /dev/md2 -z 2097152"}));
    ASSERT_EQ(KEDORaidComponentSize(2, &kib), 0);
    EXPECT_EQ(kib, 2097152U);
    ASSERT_EQ(KEDORaidVolExpansible(2, &kib), 0);
    EXPECT_EQ(kib, 0U);
    EXPECT_EQ(KEDORaidVolExpand(2), 1);

    add_md(3, 0, 2, {{2}, {3}});
    EXPECT_EQ(KEDORaidVolExpansible(3, &kib), 1);
    EXPECT_EQ(KEDORaidErrGet(), RAIDERR_INSUFFICIENT_RESOURCE);

    KEDORaidVolumeStatus s{};
    s.vs_level = 1;
    s.vs_componentsize = 1000;
    uint64_t sectors = 0;
    EXPECT_EQ(KEDORaidVolDiskSizeCalc(&s, &sectors), 0);
    EXPECT_EQ(sectors, 2634916U + 2000U);
    s.vs_level = 0;
    EXPECT_EQ(KEDORaidVolDiskSizeCalc(&s, &sectors), 1);
    EXPECT_EQ(sectors, 2634916U);
    uint32_t reserved = 0;
    EXPECT_EQ(KEDORaidReservedSizeGet(&reserved), 0);
    EXPECT_EQ(reserved, 2634597U);
    EXPECT_EQ(KEDORaidDiskMaskCount(0x1f), 4);
    EXPECT_EQ(KEDORaidMaxVolNumGet(), 4);
    EXPECT_EQ(KEDORaidMaxMDNumGet(), 6);
    EXPECT_EQ(KEDORaidMaxMDIDGet(), 5);
}

TEST_F(RaidVol, EnumerationCountAndSystemRebuild)
{
    add_md(0, 1, 4, {{0}, {1}});
    add_md(1, 1, 4, {{0}, {1}, {2, 0, 2}});
    add_md(3, 1, 2, {{2}, {3}});
    add_md(5, 0, 1, {{1}});
    int mask = 0, first = -1, count = 0;
    ASSERT_EQ(KEDORaidDevEnum(&mask, &first, &count), 0);
    EXPECT_EQ(mask, 0xa);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(KEDORaidDevEnum(nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(KEDORaidVolCount(&count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(BlKEDORaidSystemIsRebuilding(), TRUE);
    add_md(1, 1, 4, {{0}, {1}});
    EXPECT_EQ(BlKEDORaidSystemIsRebuilding(), FALSE);
    // Without maxdisks, the defaults: one data array, highest index 2.
    write_file("/etc.defaults/kedoinfo.conf", "");
    ASSERT_EQ(KEDORaidDevEnum(&mask, nullptr, nullptr), 0);
    EXPECT_EQ(mask, 0);
    int unused = -1;
    EXPECT_EQ(KEDORaidVolFindUnusedID(&unused), 0);
    EXPECT_EQ(unused, 2);
    EXPECT_TRUE(trace("commands").empty());
}

TEST_F(RaidVol, SystemInitOverThePresentDisks)
{
    install_fakes();
    set_model(2);
    // Two bays, both filled, tables already in the layout.
    clear_trace("commands");
    ASSERT_EQ(KEDORaidSystemInit(), 0) << KEDORaidErrGet() << " " << KEDORaidDiskErrGet();
    auto cmds = trace("commands");
    std::vector<std::string> expected;
    for (const char* disk : {"/dev/sda", "/dev/sdb"}) {
        std::string d = disk;
        for (int n = 1; n <= 3; ++n)
            expected.push_back("/sbin/sfdisk -l -uS -N" + std::to_string(n) + " " + d);
        expected.push_back("/sbin/sfdisk -M1 " + d);
        expected.push_back("mdadm --zero-superblock " + d + "1");
        expected.push_back("/sbin/sfdisk -N1 -q -f --no-reread -o0 -z0 -t0 -F -D " + d);
        expected.push_back("mdadm --zero-superblock " + d + "2");
        expected.push_back("/sbin/sfdisk -N2 -q -f --no-reread -o0 -z0 -t0 -F -D " + d);
        expected.push_back("/sbin/sfdisk -N1 -uS -q -f -j63 -z1574307 -tfd -F " + d);
        expected.push_back("/sbin/sfdisk -N2 -uS -q -f -j0 -z787185 -tfd -F " + d);
    }
    expected.push_back("mdadm -C /dev/md0 -amd -R -l1 -n2 /dev/sda1 /dev/sdb1");
    expected.push_back("mdadm -C /dev/md1 -amd -R -l1 -n2 /dev/sda2 /dev/sdb2");
    EXPECT_EQ(cmds, expected);
    EXPECT_TRUE(md_running(0));
    EXPECT_TRUE(md_running(1));
}
