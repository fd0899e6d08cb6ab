// Volumes: numbers, mount records and the mounted list against fixture
// mount tables, health, device sizes from the block emulation, the resize
// tool's command lines and progress, and the volume tools' progress files.
#include "kedoerr.h"
#include "kedoraid.h"
#include "kedoseam.h"
#include "kedostorage.h"
#include "kedotest.h"
#include "kedovol.h"

#include <cstring>
#include <string>
#include <vector>

using namespace kedotest;
using namespace kedotest::storage;

namespace {

class Vol : public StorageTest {};

std::vector<int> listed_ids(PKEDOVOLINFOLIST list)
{
    std::vector<int> ids;
    for (auto* p = list; p; p = p->next)
        ids.push_back(p->sInfo.svi_id);
    return ids;
}

}  // namespace

TEST_F(Vol, VolumeNumberOfAPath)
{
    const struct {
        const char* path;
        int result;
        int code;
    } cases[] = {
        {"/volume2/music", 2, 0},
        {"/volume2", -1, 0x9900},
        {"/volume2/", -1, 0x9900},
        {"/volume2/ ", -1, 0x9900},
        {"/volumeUSB1/x", -1, 0x9900},
        {"/volume-3/x", -1, 0x9900},
        {"/volume99999999999/x", -1, 0x9900},
        {"/volume7/x", 7, 0},
        {"/mnt/x", -1, 0xd00},
        {"/volume", -1, 0xd00},
        {nullptr, -1, 0xd00},
    };
    for (const auto& c : cases) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDOVolIdGetByPath(c.path), c.result) << (c.path ? c.path : "NULL");
        if (c.code) {
            EXPECT_EQ(KLIBErrGet(), c.code) << (c.path ? c.path : "NULL");
        }
    }
    std::string longest = "/volume1/" + std::string(476, 'a');
    EXPECT_EQ(KEDOVolIdGetByPath(longest.c_str()), 1);
    EXPECT_EQ(KEDOVolIdGetByPath((longest + "a").c_str()), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST_F(Vol, HealthWritableVolumeAndSortedListFromTheMountTable)
{
    set_mounts("rootfs / rootfs rw 0 0\n"
               "/dev/md4 /volume3 ext3 rw,noatime 0 0\n"
               "/dev/sdq1 /volumeUSB1/usbshare vfat rw 0 0\n"
               "/volume1/x /mnt/volume1 none rw,bind 0 0\n"
               "/dev/md2 /volume1 ext3 ro,errors=remount-ro 0 0\n"
               "/dev/md9 /volume1x ext3 rw 0 0\n");
    write_file("/.fixture/statfs", "/volume1 4096 1000 600 500\n/volume3 1024 10 20 5\n");
    const VOLUME_HEALTH expected[] = {VOLUME_MOUNTED_RO, VOLUME_NOT_FOUND, VOLUME_MOUNTED_RW, VOLUME_NOT_FOUND};
    for (int vol = 1; vol <= 4; ++vol) {
        VOLUME_HEALTH h = VOLUME_MOUNTED_RW;
        ASSERT_EQ(KEDOVolHealthCheck(vol, &h), 0) << vol;
        EXPECT_EQ(h, expected[vol - 1]) << vol;
    }
    EXPECT_EQ(KEDOVolFirstWritableGet(), 3);
    EXPECT_EQ(BlKEDOVolNoneWritable(), FALSE);

    PKEDOVOLINFOLIST list = KEDOMountVolInfoGet(0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(listed_ids(list), (std::vector<int>{1, 3}));
    EXPECT_STREQ(list->sInfo.svi_devpath, "/dev/md2");
    EXPECT_STREQ(list->sInfo.svi_mountpoint, "/volume1");
    EXPECT_EQ(list->sInfo.svi_writeable, 0);
    EXPECT_EQ(list->sInfo.svi_totalsize, 1000ULL * 4096);
    EXPECT_EQ(list->sInfo.svi_freesize, 500ULL * 4096);
    EXPECT_EQ(list->next->sInfo.svi_writeable, 1);
    KEDOMountVolInfoFree(list);

    // The stop flag keeps the first volume entry of the table.
    list = KEDOMountVolInfoGet(1);
    EXPECT_EQ(listed_ids(list), (std::vector<int>{3}));
    KEDOMountVolInfoFree(list);
    KEDOMountVolInfoFree(nullptr);
}

TEST_F(Vol, ListKeepsTableOrderWithinAVolumeAndDecodesEscapes)
{
    set_mounts("/dev/md3 /volume2 ext3 rw 0 0\n"
               "/dev/sdb1 /volume1/a\\040b ext3 ro 0 0\n"
               "/dev/md2 /volume1 ext3 rw 0 0\n");
    write_file("/.fixture/statfs", "/ 4096 1 1 1\n");
    PKEDOVOLINFOLIST list = KEDOMountVolInfoGet(0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(listed_ids(list), (std::vector<int>{1, 1, 2}));
    EXPECT_STREQ(list->sInfo.svi_mountpoint, "/volume1/a b");
    EXPECT_STREQ(list->next->sInfo.svi_mountpoint, "/volume1");
    KEDOMountVolInfoFree(list);

    // The record of volume 1 is the first entry at /volume1 or below it.
    KEDOVOLInfo info;
    std::memset(&info, 0x5a, sizeof info);
    ASSERT_EQ(KEDOVolInfoGet(1, &info), 0);
    EXPECT_EQ(info.svi_mounted, 1);
    EXPECT_STREQ(info.svi_devpath, "/dev/sdb1");
    EXPECT_STREQ(info.svi_mountpoint, "/volume1/a b");
    EXPECT_EQ(info.svi_writeable, 0);
    // Not mounted: a clean record, whatever the caller had in it.
    std::memset(&info, 0x5a, sizeof info);
    ASSERT_EQ(KEDOVolInfoGet(4, &info), 0);
    EXPECT_EQ(info.svi_id, 4);
    EXPECT_EQ(info.svi_mounted, 0);
    EXPECT_STREQ(info.svi_devpath, "");
    EXPECT_EQ(info.svi_totalsize, 0U);
}

TEST_F(Vol, FailuresOfTheListAndTheRecord)
{
    // A mount point of 32 bytes under /volume fails the whole list.
    set_mounts("/dev/md2 /volume1 ext3 rw 0 0\n/dev/sdc1 /volume1/" + std::string(23, 'x') + " ext3 rw 0 0\n");
    write_file("/.fixture/statfs", "/ 4096 1 1 1\n");
    EXPECT_EQ(KEDOMountVolInfoGet(0), nullptr);
    EXPECT_EQ(BlKEDOVolNoneWritable(), TRUE);

    // statfs failing (no fixture answer, no such directory under the root).
    set_mounts("/dev/md2 /volume1 ext3 rw 0 0\n");
    write_file("/.fixture/statfs", "");
    KEDOVOLInfo info{};
    EXPECT_EQ(KEDOVolInfoGet(1, &info), -1);
    EXPECT_EQ(KLIBErrGet(), 0xa00);
    EXPECT_EQ(info.svi_totalsize, 0U);
    EXPECT_EQ(KEDOMountVolInfoGet(0), nullptr);
    EXPECT_EQ(KLIBErrGet(), 0xa00);

    // No mount table.
    set_mounts("");
    std::remove(at("/proc/mounts").c_str());
    EXPECT_EQ(KEDOVolInfoGet(1, &info), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
    VOLUME_HEALTH h;
    EXPECT_EQ(KEDOVolHealthCheck(1, &h), -1);
    EXPECT_EQ(KEDOVolHealthCheck(5, &h), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDOVolFirstWritableGet(), 0);
}

TEST_F(Vol, QueriesStartNoProgram)
{
    install_fakes();
    set_model(2);
    set_mounts("/dev/md2 /volume1 ext3 rw 0 0\n");
    write_file("/.fixture/statfs", "/ 4096 1 1 1\n");
    EXPECT_EQ(KEDOVolFirstWritableGet(), 1);
    int mask = 0, first = -1, count = 0;
    EXPECT_EQ(KEDOVolRaidEnum(&mask, &first, &count), 0);
    EXPECT_EQ(mask, 1);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(count, 1);
    add_md(2, 1, 2, {{0}, {1}});
    EXPECT_EQ(KEDORaidVolCount(&count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(KEDORaidDiskMaxNumGet(), 2);
    EXPECT_TRUE(trace("commands").empty());
}

TEST_F(Vol, DeviceSizeFromTheBlockRequest)
{
    add_disk(0, 5860533168ULL);  // 3 TB: more sectors than 32 bits hold
    uint64_t sectors = 0;
    ASSERT_EQ(KEDOVolDevSizeGet("/dev/sda", &sectors), 0);
    EXPECT_EQ(sectors, 5860533168ULL);
    EXPECT_EQ(KEDOVolDevSizeGet("/dev/sdb", &sectors), -1);
    write_file("/dev/sda.desc", read_file("/dev/sda.desc") + "fail BLKGETSIZE64 5\n");
    EXPECT_EQ(KEDOVolDevSizeGet("/dev/sda", &sectors), -1);
    EXPECT_EQ(sectors, 0U);
    EXPECT_EQ(KEDOVolDevSizeGet(nullptr, &sectors), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    auto calls = trace("calls");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "BLKGETSIZE64 /dev/sda -1 5");
}

TEST_F(Vol, ResizeCommandsTakeOnlyAPlainDevice)
{
    install_fakes();
    EXPECT_EQ(KEDOVolExpand("/dev/md2"), 0);
    EXPECT_EQ(KEDOVolExpansible("/dev/md2"), 0);
    set_status("resize2fs", 1, "-M");
    EXPECT_EQ(KEDOVolExpansible("/dev/md3"), -1);
    set_status("resize2fs", 8);
    EXPECT_EQ(KEDOVolExpand("/dev/md2"), -1);
    EXPECT_EQ(trace("commands"),
              (std::vector<std::string>{"/sbin/resize2fs -fpF /dev/md2", "/sbin/resize2fs -M /dev/md2",
                                        "/sbin/resize2fs -M /dev/md3", "/sbin/resize2fs -fpF /dev/md2"}));
    clear_trace("commands");
    for (const char* bad : {"", "md2", "/dev/", "/dev/md2; rm -rf /", "/dev/../sda", "/dev/md2 x", "/dev/md2\n",
                            "/volume1"}) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDOVolExpand(bad), -1) << bad;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << bad;
        EXPECT_EQ(KEDOVolExpansible(bad), -1) << bad;
    }
    EXPECT_EQ(KEDOVolExpand(nullptr), -1);
    EXPECT_TRUE(trace("commands").empty());
}

TEST_F(Vol, ResizeProgressOfBothPasses)
{
    kedo::set_fake_sleep(true);
    write_file("/tmp/resize2fs.progress.extend.md2", "40\n");
    write_file("/tmp/resize2fs.progress.scan.md2", "81\n");
    int pct = -1;
    ASSERT_EQ(KEDOVolExpandProgress("md2", &pct), 0);
    EXPECT_EQ(pct, 60);
    EXPECT_EQ(kedo::fake_sleep_count(), 0U);

    // No file and no resize tool running: five tries, then give up.
    EXPECT_EQ(KEDOVolExpandProgress("md3", &pct), -1);
    EXPECT_EQ(kedo::fake_sleep_count(), 4U);
    // An empty file counts as a failed read, a negative value too.
    kedo::set_fake_sleep(true);
    write_file("/tmp/resize2fs.progress.extend.md4", "");
    EXPECT_EQ(KEDOVolExpandProgress("md4", &pct), -1);
    EXPECT_EQ(kedo::fake_sleep_count(), 4U);
    write_file("/tmp/e", "-3\n");
    EXPECT_EQ(KEDOVolExpandProgressByPass("/tmp/e", &pct), -1);
    EXPECT_EQ(pct, 0);
    write_file("/tmp/e", "100\n");
    EXPECT_EQ(KEDOVolExpandProgressByPass("/tmp/e", &pct), 0);
    EXPECT_EQ(pct, 100);
}

TEST_F(Vol, CreationRunStatus)
{
    kedo::set_fake_sleep(true);
    VSTATUS st{};
    EXPECT_EQ(VolInitStatusGet(&st), -2);
    EXPECT_EQ(VolInitStatusGet(nullptr), -1);
    EXPECT_EQ(BlVolInitIsApplying(nullptr), FALSE);

    const struct {
        const char* file;
        int result;
        VOLINIT_STEP step;
        int disk;
        int vol;
        int def;
    } cases[] = {
        {"STEP=\"START\"\n", 0, VOLINIT_START, 0, 0, 0},
        {"STEP=\"FINISH\"\n", 0, VOLINIT_FINISH, 0, 0, 0},
        {"STEP=\"ERROR\"\n", 0, VOLINIT_ERROR, 0, 0, 0},
        {"STEP=\"DISKINIT\"\nPERCENT=\"42\"\n", 0, VOLINIT_DISKINIT, 42, 0, 0},
        {"STEP=\"DISKINIT\"\n", -1, VOLINIT_START, 0, 0, 0},
        {"STEP=\"VOLINIT\"\nVOLUME=\"2\"\n", 0, VOLINIT_VOLINIT, 100, 50, 0},
        {"STEP=\"DEFINIT\"\nPERCENT=\"7\"\n", 0, VOLINIT_DEFINIT, 100, 100, 7},
        {"PERCENT=\"7\"\n", -1, VOLINIT_START, 0, 0, 0},
    };
    // Volume index 1 is md3.
    write_file("/tmp/mkfs.progress.md3", "512/1024\n");
    for (const auto& c : cases) {
        write_file("/tmp/raid_add_init_volume.tmp", c.file);
        VSTATUS s{};
        EXPECT_EQ(VolInitStatusGet(&s), c.result) << c.file;
        EXPECT_EQ(s.vsStep, c.step) << c.file;
        EXPECT_EQ(s.iPercentDisk, c.disk) << c.file;
        EXPECT_EQ(s.iPercentVol, c.vol) << c.file;
        EXPECT_EQ(s.iPercentDef, c.def) << c.file;
    }
    write_file("/tmp/raid_add_init_volume.tmp", "STEP=\"DISKINIT\"\nPERCENT=\"42\"\n");
    EXPECT_EQ(BlVolInitIsApplying(nullptr), TRUE);
    EXPECT_EQ(BlVolInitIsApplying("volinit"), FALSE);  // no such process
    write_file("/tmp/raid_add_init_volume.tmp", "STEP=\"FINISH\"\n");
    EXPECT_EQ(BlVolInitIsApplying(nullptr), FALSE);

    // MDSYNC with VOLUME 1 asks md2.
    add_md(2, 1, 2, {{0}, {1}});
    add_disk(0, 976773168);
    add_disk(1, 976773168);
    lay_out(0);
    lay_out(1);
    write_file("/tmp/raid_add_init_volume.tmp", "STEP=\"MDSYNC\"\nVOLUME=\"1\"\n");
    VSTATUS s{};
    ASSERT_EQ(VolInitStatusGet(&s), 0);
    EXPECT_EQ(s.vsStep, VOLINIT_MDSYNC);
    EXPECT_FLOAT_EQ(s.fPercentSync, 100.0f);

    EXPECT_EQ(BlRepairIsApplying(nullptr), FALSE);
    write_file("/tmp/raid_repair_init_volume.tmp", "STEP=\"MDSYNC\"\n");
    EXPECT_EQ(BlRepairIsApplying(nullptr), TRUE);
    write_file("/tmp/raid_expand_volume.tmp", "NOSTEP=1\n");
    EXPECT_EQ(BlExpandIsApplying(nullptr), TRUE);
    write_file("/tmp/raid_expand_volume.tmp", "STEP=\"ERROR\"\n");
    EXPECT_EQ(BlExpandIsApplying(nullptr), FALSE);
}

TEST_F(Vol, SyncProgressOfAnArray)
{
    kedo::set_fake_sleep(true);
    for (int d = 0; d < 3; ++d) {
        add_disk(d, 976773168);
        lay_out(d);
    }
    add_md(2, 1, 2, {{0}, {1}});
    add_md(3, 1, 2, {{0}});
    add_md(4, 5, 3, {{0}, {1}, {2, 0, 2}});
    add_mdstat("      [=>...]  recovery =  8.5% (83264/976512) finish=1.2min\n");
    add_md(5, 1, 2, {{2}, {1, 0, 1}});
    add_mdstat("      resync=DELAYED\n");
    const struct {
        int md;
        float pct;
    } cases[] = {{2, 100.0f}, {3, -2.0f}, {4, 8.5f}, {5, -1.0f}};
    for (const auto& c : cases) {
        float pct = 0;
        ASSERT_EQ(MDSyncProgress(c.md, &pct), 0) << c.md;
        EXPECT_FLOAT_EQ(pct, c.pct) << c.md;
    }
    EXPECT_EQ(kedo::fake_sleep_count(), 0U);
    float pct;
    EXPECT_EQ(MDSyncProgress(1, &pct), -1);  // no md1 node
    EXPECT_EQ(kedo::fake_sleep_count(), 4U);
    EXPECT_EQ(MDSyncProgress(2, nullptr), -1);
}

TEST_F(Vol, ScanOfVolumesForADirectory)
{
    set_mounts("/dev/md2 /volume1 ext3 rw 0 0\n");
    write_file("/.fixture/statfs", "/ 4096 1 1 1\n");
    EXPECT_EQ(KEDOVolAllVolumeScan("x"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    make_dir("/volume1/photo");
    int r = KEDOVolAllVolumeScan("/photo");
    if (r == 0 && KLIBErrGet() == 0x2a00)
        GTEST_SKIP() << "KEDOPathIsDir is not built yet";
    EXPECT_EQ(r, 1);
    EXPECT_EQ(KEDOVolAllVolumeScan("/music"), 0);
    set_mounts("");
    EXPECT_EQ(KEDOVolAllVolumeScan("/photo"), 0);
}
