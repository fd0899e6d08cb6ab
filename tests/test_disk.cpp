// The internal disk: the standby rule and the commands the disks receive,
// sleep and wake-up with their fallbacks, the write cache, the settings
// and health keys, the whole disks of /proc/partitions, the disk summary,
// the SMART temperature and /etc/fstab lines.
#include "kedoblockemu.h"
#include "kedodisk.h"
#include "../sdk/kedodiskparse.h"
#include "kedoerr.h"
#include "kedohostile.h"
#include "kedoraid.h"
#include "kedoseam.h"
#include "kedostorage.h"
#include "kedotest.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kedotest;
using namespace kedotest::storage;

namespace {

constexpr uint64_t kHdaSectors = 2097152;  // 1 GiB

size_t count_lines_with(const std::vector<std::string>& lines, const std::string& text)
{
    size_t n = 0;
    for (const auto& l : lines)
        n += l.find(text) != std::string::npos;
    return n;
}

// A SMART values block holding the attributes (id, raw bytes 0 and 1) in order.
std::string smart_block(const std::vector<std::pair<int, std::pair<int, int>>>& attrs)
{
    std::string b(512, '\0');
    b[0] = 0x10;
    for (size_t i = 0; i < attrs.size(); ++i) {
        size_t at = 2 + i * 12;
        b[at] = static_cast<char>(attrs[i].first);
        b[at + 1] = 0x22;  // flags: must not be taken for the id or the value
        b[at + 3] = 100;
        b[at + 4] = 100;
        b[at + 5] = static_cast<char>(attrs[i].second.first);
        b[at + 6] = static_cast<char>(attrs[i].second.second);
        b[at + 7] = 0x7f;  // above the low 16 bits
    }
    return b;
}

// Calls trace lines of drive commands and requests, without results.
std::vector<std::string> drive_calls()
{
    std::vector<std::string> out;
    for (const auto& l : trace("calls"))
        if (l.rfind("HDIO_", 0) == 0)
            out.push_back(l);
    return out;
}

class Disk : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        kedo::set_fake_sleep(true);
        make_dir("/tmp");
        add_hda(2048);
    }
    // A snapshot reads node files whole: the disk stays small where one is taken.
    static void add_hda(uint64_t sectors)
    {
        add_named_disk("hda", 3, 0, sectors, "WDC WD10EADS-00L5B1", smart_block({{9, {1, 0}}, {194, {0x2d, 0}}}));
    }
    void TearDown() override { kedo::set_fake_sleep(false); }

    static void fail_command(int command, int err = 5)
    {
        kedo::blockemu::Node node;
        ASSERT_TRUE(kedo::blockemu::read_node("/dev/hda", &node));
        node.faults.push_back({"HDIO_DRIVE_CMD", err, command});
        ASSERT_TRUE(kedo::blockemu::write_node("/dev/hda", node));
    }
    static void fail_request(const std::string& request)
    {
        kedo::blockemu::Node node;
        ASSERT_TRUE(kedo::blockemu::read_node("/dev/hda", &node));
        node.faults.push_back({request, 5, -1});
        ASSERT_TRUE(kedo::blockemu::write_node("/dev/hda", node));
    }
};

}  // namespace

TEST_F(Disk, StandbyRuleAndTheTimerCommand)
{
    const struct {
        int minutes;
        int value;  // -1 refused
    } cases[] = {
        {0, 0},      {1, 12},      {20, 240},   {21, 0xfc},   {22, -1},    {25, -1},   {29, -1},
        {30, 241},   {31, -1},     {60, 242},   {90, 243},    {300, 250},  {330, 251}, {345, -1},
        {360, -1},   {420, -1},    {450, -1},   {479, -1},    {480, 0xfd}, {481, -1},  {500, -1},
        {510, -1},   {-1, -1},     {-30, -1},   {0x7fffffff, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        clear_trace("calls");
        write_file("/etc/kedoinfo.conf", "standbytimer=\"5\"\n");
        RootSnapshot before;
        KLIBErrSet(0);
        int rc = KEDODiskStandbyTimeSet(c.minutes);
        int value = -1;
        EXPECT_EQ(kedo::disk::standby_value(c.minutes, &value), c.value >= 0);
        if (c.value < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(KLIBErrGet(), 0xd00);
            EXPECT_TRUE(before.changed_files().empty());
            EXPECT_TRUE(drive_calls().empty());
            continue;
        }
        EXPECT_EQ(value, c.value);
        ASSERT_EQ(rc, 0);
        char block[32];
        std::snprintf(block, sizeof block, "e3,%02x,00,00", c.value & 0xff);
        EXPECT_EQ(drive_calls(), std::vector<std::string>{"HDIO_DRIVE_CMD /dev/hda " + std::string(block) + " 0"});
        EXPECT_EQ(read_file("/tmp/standbytime"), "time=" + std::to_string(c.minutes) + "\n");
        EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "standbytimer=\"" + std::to_string(c.minutes) + "\"\n");
        int got = -2;
        EXPECT_EQ(KEDODiskStandbyTimeGet(&got), 0);
        EXPECT_EQ(got, c.minutes);
        EXPECT_EQ(KEDODiskStandbyConfGet(), c.minutes);
    }
}

TEST_F(Disk, StandbyKeyIsStoredOnlyWhenTheDiskTookIt)
{
    write_file("/etc/kedoinfo.conf", "standbytimer=\"5\"\n");
    fail_command(0xe3);
    EXPECT_EQ(KEDODiskStandbyTimeSet(10), -1);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "standbytimer=\"5\"\n");
    // The eSATA test is asked only after the internal disk succeeded.
    auto log = trace("syslog");
    for (const auto& l : log)
        EXPECT_EQ(l.find("KEDOSATADiskPresent"), std::string::npos) << l;

    EXPECT_EQ(KEDODiskStandbyTimeGet(nullptr), 0);
    write_file("/etc/kedoinfo.conf", "standbytimer=\"-5\"\n");
    int got = 0;
    EXPECT_EQ(KEDODiskStandbyTimeGet(&got), -1);
    EXPECT_EQ(got, -5);
    write_file("/etc/kedoinfo.conf", "");
    EXPECT_EQ(KEDODiskStandbyTimeGet(&got), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(KEDODiskStandbyConfSet(60), 0);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "standbytimer=\"60\"\n");
}

TEST_F(Disk, SleepAndWakeWithFallbacks)
{
    EXPECT_EQ(KEDODiskSleepSet(reinterpret_cast<void*>(1)), 0);
    EXPECT_EQ(drive_calls(), (std::vector<std::string>{"HDIO_DRIVE_CMD /dev/hda e7,00,00,00 0",
                                                       "HDIO_DRIVE_CMD /dev/hda e6,00,00,00 0"}));
    // The sleep command refused: the older one follows; a failing flush is ignored.
    clear_trace("calls");
    fail_command(0xe7);
    fail_command(0xe6);
    EXPECT_EQ(KEDODiskSleepSet(reinterpret_cast<void*>(1)), 0);
    EXPECT_EQ(drive_calls(), (std::vector<std::string>{"HDIO_DRIVE_CMD /dev/hda e7,00,00,00 -1 5",
                                                       "HDIO_DRIVE_CMD /dev/hda e6,00,00,00 -1 5",
                                                       "HDIO_DRIVE_CMD /dev/hda 99,00,00,00 0"}));
    fail_command(0x99);
    EXPECT_EQ(KEDODiskSleepSet(reinterpret_cast<void*>(1)), -1);

    clear_trace("calls");
    EXPECT_EQ(KEDODiskSleepSet(nullptr), 0);
    EXPECT_EQ(drive_calls(), (std::vector<std::string>{"HDIO_DRIVE_RESET /dev/hda 0", "HDIO_SET_DMA /dev/hda 1 0"}));
    EXPECT_EQ(kedo::fake_sleep_count(), 1u);
    EXPECT_EQ(kedo::fake_sleep_total_us(), 10000000u);
    // A failed reset still switches DMA on, and fails the wake-up.
    clear_trace("calls");
    fail_request("HDIO_DRIVE_RESET");
    EXPECT_EQ(KEDODiskSleepSet(nullptr), -1);
    EXPECT_EQ(drive_calls(), (std::vector<std::string>{"HDIO_DRIVE_RESET /dev/hda -1 5", "HDIO_SET_DMA /dev/hda 1 0"}));
}

TEST_F(Disk, WriteCacheCommandsAndSetting)
{
    write_file("/etc/kedoinfo.conf", "");
    EXPECT_EQ(KEDODCacheEnableWrite(1), 0);
    EXPECT_EQ(drive_calls(), std::vector<std::string>{"HDIO_DRIVE_CMD /dev/hda ef,00,02,00 0"});
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "diskcache=\"on\"\n");
    EXPECT_EQ(KEDODCacheEnableWrite(0), 0);
    EXPECT_EQ(trace("calls").back(), "HDIO_DRIVE_CMD /dev/hda ef,00,82,00 0");
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "diskcache=\"off\"\n");
    fail_command(0xef);
    EXPECT_EQ(KEDODCacheEnableWrite(1), -1);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "diskcache=\"off\"\n");

    const struct {
        const char* file;
        int want;
    } conf[] = {{"", 0}, {"diskcache=\"off\"\n", 0}, {"diskcache=\"on\"\n", 1}, {"diskcache=\"yes\"\n", 1},
                {"diskcache=\"\"\n", 1}};
    for (const auto& c : conf) {
        write_file("/etc/kedoinfo.conf", c.file);
        EXPECT_EQ(KEDODCacheConfGet(), c.want) << c.file;
    }
}

TEST_F(Disk, WriteCacheStateFromIdentifyWord85)
{
    kedo::blockemu::Node node;
    ASSERT_TRUE(kedo::blockemu::read_node("/dev/hda", &node));
    node.identify[170] = 0x20;  // word 85, low byte: bit 5
    ASSERT_TRUE(kedo::blockemu::write_node("/dev/hda", node));
    EXPECT_EQ(KEDODCacheIsWriteEnabled(), 1);
    EXPECT_EQ(drive_calls(), std::vector<std::string>{"HDIO_DRIVE_CMD /dev/hda ec,00,00,01 0"});
    node.identify[170] = 0;
    node.identify[171] = 0x20;  // bit 13 of the word: not the cache bit
    ASSERT_TRUE(kedo::blockemu::write_node("/dev/hda", node));
    EXPECT_EQ(KEDODCacheIsWriteEnabled(), 0);
    // Identify refused: identify packet answers instead.
    node.identify[170] = 0x20;
    node.faults.push_back({"HDIO_DRIVE_CMD", 5, 0xec});
    ASSERT_TRUE(kedo::blockemu::write_node("/dev/hda", node));
    clear_trace("calls");
    EXPECT_EQ(KEDODCacheIsWriteEnabled(), 1);
    EXPECT_EQ(drive_calls(), (std::vector<std::string>{"HDIO_DRIVE_CMD /dev/hda ec,00,00,01 -1 5",
                                                       "HDIO_DRIVE_CMD /dev/hda a1,00,00,01 0"}));
    fail_command(0xa1);
    EXPECT_EQ(KEDODCacheIsWriteEnabled(), 0);
    EXPECT_EQ(count_lines_with(trace("syslog"), "HDIO_DRIVE_CMD(identify) failed"), 1u);
}

TEST_F(Disk, DiskNodeChecks)
{
    // Not openable, not a block device, another major: 0x3400, 22, 22.
    std::remove(at("/dev/hda.desc").c_str());
    std::remove(at("/dev/hda").c_str());
    KLIBErrSet(0);
    EXPECT_EQ(KEDODCacheEnableWrite(1), -1);
    EXPECT_EQ(KLIBErrGet(), 0x3400);
    write_file("/dev/hda", "");
    EXPECT_EQ(KEDODCacheEnableWrite(1), -1);
    EXPECT_EQ(KLIBErrGet(), 22);
    add_named_disk("hda", 9, 0, 100);
    EXPECT_EQ(KEDODCacheEnableWrite(1), -1);
    EXPECT_EQ(KLIBErrGet(), 22);
    EXPECT_TRUE(drive_calls().empty());
    add_named_disk("hda", 8, 0, 100);  // a SCSI major takes the ATA commands too
    write_file("/etc/kedoinfo.conf", "");
    EXPECT_EQ(KEDODCacheEnableWrite(1), 0);
}

TEST_F(Disk, SettingsAndHealthKeys)
{
    write_file("/tmp/hdhealth", "hda3mount=\"ro\"\nskipui=\"yes\"\n");
    EXPECT_EQ(KEDOHDHealthGet(), 2049);
    EXPECT_EQ(KEDOHDHealthSet(HDHealth_DEV_FAIL_HDA, 1), 0);
    EXPECT_EQ(KEDOHDHealthSet(HDHealth_VOL_RO_DATA, 0), 0);
    EXPECT_EQ(read_file("/tmp/hdhealth"), "hda3mount=\"\"\nskipui=\"yes\"\nhda=\"fail\"\n");
    EXPECT_EQ(KEDOHDHealthGet(), 1024 | 2048);
    EXPECT_EQ(KEDOHDHealthSet(HDHealth_VOL_FAIL_DATA, 1), 0);
    EXPECT_EQ(KEDOHDHealthGet(), 2 | 1024 | 2048);
    for (int bad : {0, 3, 32, 4096, -1}) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDOHDHealthSet(bad, 1), -1) << bad;
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }

    write_file("/etc/kedoinfo.conf", "");
    EXPECT_EQ(KEDOSetRCPowerConfig(1), 0);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "enableRCPower=\"yes\"\n");
    EXPECT_EQ(KEDOSetRCPowerConfig(0), 0);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "enableRCPower=\"no\"\n");
    EXPECT_EQ(KEDOSetRCPowerConfig(2), -1);
    EXPECT_EQ(count_lines_with(trace("syslog"), "KEDOSetRCPower error param."), 1u);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "enableRCPower=\"no\"\n");
}

TEST_F(Disk, WholeDisksOfProcPartitions)
{
    write_file("/proc/partitions",
               "major minor  #blocks  name\n"
               "\n"
               "   8        0    1000 sda\n"
               "   8        1     500 sda1\n"
               "   3        0    1000 hda\n"
               "   9        0    1000 md0\n"
               "   3        1    1000 hda1\n"
               "  22       64    1000 hdd\n"
               "   8      256    1000 sdq\n"
               "  65       16    1000 sdr\n"
               "   3       65    1000 hdb1\n"
               "  22        0\n"
               "7\n");
    int* ids = nullptr;
    ASSERT_EQ(KEDODiskEnum(1, &ids), 6);
    std::vector<int> got(ids, ids + 6);
    std::free(ids);
    EXPECT_EQ(got, (std::vector<int>{0x300, 0x1640, 0x1600, 0x800, 0x800 | (1 << 20), 0x4110}));

    add_named_disk("hda", 3, 0, 4096 * 2048 + 100);
    PKEDODISKINFO1 info = nullptr;
    ASSERT_EQ(KEDODiskInfoByNum(1, 0x300, &info), 0);
    EXPECT_EQ(info->id, 0x300);
    EXPECT_STREQ(info->szName, "hda");
    EXPECT_EQ(info->state, DISK_STATE_HEALTHY);
    EXPECT_EQ(info->size, 4096);
    EXPECT_EQ(info->nFree, 0);
    std::free(info);

    const struct {
        int type, id, code;
    } bad[] = {{1, 0x301, 0x6100}, {1, 0x1600, 0x6100}, {1, 0x800, 0x6c00}, {2, 0x300, 0xd00}, {0, 0x300, 0xd00}};
    for (const auto& b : bad) {
        KLIBErrSet(0);
        info = reinterpret_cast<PKEDODISKINFO1>(1);
        EXPECT_EQ(KEDODiskInfoByNum(b.type, b.id, &info), -1) << b.id;
        EXPECT_EQ(KLIBErrGet(), b.code) << b.id;
    }
    EXPECT_EQ(KEDODiskInfoByNum(1, 0x300, nullptr), -1);
    EXPECT_EQ(KEDODiskEnum(2, &ids), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);

    write_file("/proc/partitions", "major minor  #blocks  name\n   3  1 10 hda1\n");
    ids = reinterpret_cast<int*>(1);
    EXPECT_EQ(KEDODiskEnum(1, &ids), 0);
    EXPECT_EQ(ids, nullptr);
}

TEST_F(Disk, SummaryOfMountedVolumesAndRawDisks)
{
    add_mount("/dev/md2", "/volume1");
    add_mount("/dev/md3", "/volume2");
    add_mount("/dev/sdq1", "/volumeUSB1/usbshare");
    write_file("/.fixture/statfs",
               "/volume1 4096 524288 262144 131072\n/volume2 1024 1048576 0 0\n/volumeUSB1/usbshare 4096 99 99 99\n");
    KEDOLNXDISKINFO info{};
    std::snprintf(info.szDevice, sizeof info.szDevice, "/dev/hda");
    ASSERT_EQ(KEDOLnxDiskInfoGet(&info), 0);
    char model[40];
    ASSERT_EQ(KEDORaidDiskModelGet("/dev/hda", model, sizeof model), 0);
    EXPECT_STREQ(info.szModel, model);
    EXPECT_EQ(std::string(info.szModel).rfind("WDC WD10EADS-00L5B1", 0), 0u);
    EXPECT_FLOAT_EQ(info.totalSize, 3.0f);  // 2 GiB + 1 GiB
    EXPECT_FLOAT_EQ(info.usedSize, 2.5f);
    EXPECT_EQ(info.temperature, 45);

    // No volume: the raw disks' sizes, nothing available, and -1.
    set_mounts("");
    write_file("/proc/partitions", "   3        0    1000 hda\n   8        0    1000 sda\n");
    add_hda(kHdaSectors);
    add_named_disk("sda", 8, 0, kHdaSectors);
    info = {};
    std::snprintf(info.szDevice, sizeof info.szDevice, "/dev/hda");
    EXPECT_EQ(KEDOLnxDiskInfoGet(&info), -1);
    EXPECT_FLOAT_EQ(info.totalSize, 2.0f);
    EXPECT_FLOAT_EQ(info.usedSize, 2.0f);
    EXPECT_EQ(info.temperature, 45);

    info = {};
    EXPECT_EQ(KEDOLnxDiskInfoGet(&info), -1);
    EXPECT_EQ(KEDOLnxDiskInfoGet(nullptr), -1);
    EXPECT_EQ(count_lines_with(trace("syslog"), "Bad parameters."), 2u);
}

TEST_F(Disk, SmartTemperatureOfTheValuesBlock)
{
    const struct {
        const char* label;
        std::vector<std::pair<int, std::pair<int, int>>> attrs;
        int want;
    } cases[] = {
        {"first entry", {{194, {0x2d, 0x00}}}, 45},
        {"low 16 bits whole", {{194, {0x2d, 0x01}}}, 301},
        {"after others", {{1, {0xc2, 0}}, {9, {0x30, 0}}, {194, {0x28, 0}}}, 40},
        {"first of two", {{194, {0x20, 0}}, {194, {0x30, 0}}}, 32},
        {"none", {{1, {0x2d, 0}}, {190, {0x2d, 0}}}, -1},
        {"empty", {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        add_named_disk("hda", 3, 0, 100, "M", smart_block(c.attrs));
        clear_trace("calls");
        EXPECT_EQ(KEDODiskTemperatureGet("/dev/hda"), c.want);
        EXPECT_EQ(drive_calls(), (std::vector<std::string>{"HDIO_DRIVE_CMD /dev/hda b0,01,d8,00 0",
                                                           "HDIO_DRIVE_CMD /dev/hda b0,00,d0,01 0"}));
    }
    // The 30th entry is scanned, nothing past it.
    std::vector<std::pair<int, std::pair<int, int>>> full(29, {1, {0, 0}});
    full.push_back({194, {33, 0}});
    add_named_disk("hda", 3, 0, 100, "M", smart_block(full));
    EXPECT_EQ(KEDODiskTemperatureGet("/dev/hda"), 33);
    full.back() = {1, {0, 0}};
    std::string past = smart_block(full);
    past[2 + 30 * 12] = static_cast<char>(194);
    past[2 + 30 * 12 + 5] = 50;
    add_named_disk("hda", 3, 0, 100, "M", past);
    EXPECT_EQ(KEDODiskTemperatureGet("/dev/hda"), -1);
}

TEST_F(Disk, SmartFailures)
{
    add_named_disk("hda", 3, 0, 100, "M", "");
    EXPECT_EQ(KEDODiskTemperatureGet("/dev/hda"), -1);
    EXPECT_EQ(count_lines_with(trace("syslog"), "read value /dev/hda fail"), 1u);
    fail_command(0xb0);
    EXPECT_EQ(KEDODiskTemperatureGet("/dev/hda"), -1);
    EXPECT_EQ(count_lines_with(trace("syslog"), "enable smart /dev/hda fail"), 1u);
    EXPECT_EQ(KEDODiskTemperatureGet("/dev/hdz"), -1);
    EXPECT_EQ(count_lines_with(trace("syslog"), "open device /dev/hdz fail"), 1u);
    EXPECT_EQ(KEDORAIDTemperatureGet("/dev/hdz"), -1);
    EXPECT_EQ(count_lines_with(trace("syslog"), "Failed to get status of RAID Temperature"), 1u);

    kedo::Fd fd(kedo::sys_open("/dev/hda", O_RDONLY));
    char block[512];
    EXPECT_EQ(ata_command_interface(fd.get(), 2, block), -1);
    EXPECT_EQ(ata_command_interface(fd.get(), 1, nullptr), -1);

    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        clear_trace("calls");
        KLIBErrSet(0);
        EXPECT_EQ(KEDODiskTemperatureGet(h.value.c_str()), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
        EXPECT_TRUE(drive_calls().empty());
    }
}

TEST_F(Disk, FstabLines)
{
    write_file("/etc/fstab", "/dev/md2 /volume1 ext3 defaults 0 0\n/dev/sdq1\t/volumeUSB1\tvfat defaults 0 0");
    std::string before = read_file("/etc/fstab");
    ASSERT_EQ(KEDOFstabAdd("/dev/sdr1", "/volumeUSB2", "ext3"), 0);
    EXPECT_EQ(read_file("/etc/fstab"), before + "\n/dev/sdr1 /volumeUSB2 ext3 defaults 0 0\n");
    std::string added = read_file("/etc/fstab");
    EXPECT_EQ(KEDOFstabAdd("/dev/sdr1", "/volumeUSB2", "vfat"), 0);
    EXPECT_EQ(KEDOFstabAdd("/dev/sdq1", "/volumeUSB1", "vfat"), 0);
    EXPECT_EQ(read_file("/etc/fstab"), added);
    // A line that names the path as device stays.
    ASSERT_EQ(KEDOFstabAdd("/volumeUSB1", "/mnt", "none"), 0);
    ASSERT_EQ(KEDOFstabRemove("/volumeUSB1"), 0);
    EXPECT_EQ(read_file("/etc/fstab"), "/dev/md2 /volume1 ext3 defaults 0 0\n/dev/sdr1 /volumeUSB2 ext3 defaults 0 0\n"
                                       "/volumeUSB1 /mnt none defaults 0 0\n");
    EXPECT_EQ(KEDOFstabRemove("/volumeUSB9"), 0);
    std::remove(at("/etc/fstab").c_str());
    ASSERT_EQ(KEDOFstabAdd("/dev/md2", "/volume1", "ext3"), 0);
    EXPECT_EQ(read_file("/etc/fstab"), "/dev/md2 /volume1 ext3 defaults 0 0\n");

    RootSnapshot snap;
    std::string longest(250, 'x');
    const char* bad[] = {nullptr, "", "a b", "a\tb", "a\nb", longest.c_str()};
    for (const char* b : bad) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDOFstabAdd(b, "/volume2", "ext3"), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
        EXPECT_EQ(KEDOFstabAdd("/dev/md3", b, "ext3"), -1);
        EXPECT_EQ(KEDOFstabAdd("/dev/md3", "/volume2", b), -1);
        if (b && std::string(b).size() < 200) {
            EXPECT_EQ(KEDOFstabRemove(b), -1);
            EXPECT_EQ(KLIBErrGet(), 0xd00);
        }
    }
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        int rc = KEDOFstabAdd(h.value.c_str(), "/volume2", "ext3");
        if (h.breaks(kHostileLine) || h.breaks(kHostileControl) || h.value.find(' ') != std::string::npos ||
            h.value.size() > 200) {
            EXPECT_EQ(rc, -1);
        }
    }
    EXPECT_TRUE(snap.changed_files().empty() || snap.changed_files() == std::vector<std::string>{"/etc/fstab"});
    for (const auto& l : trace("commands"))
        ADD_FAILURE() << l;
}

TEST_F(Disk, FstabWritersInSeveralProcessesLoseNothing)
{
    write_file("/etc/fstab", "/dev/md2 /volume1 ext3 defaults 0 0\n");
    constexpr int kProcs = 4, kLines = 15;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p)
        pids.push_back(start_process([p] {
            kedo::set_fake_sleep(false);
            for (int i = 0; i < kLines; ++i) {
                std::string mp = "/volumeUSB" + std::to_string(p) + "_" + std::to_string(i);
                if (KEDOFstabAdd("/dev/sdz1", mp.c_str(), "ext3") != 0)
                    return 1;
                if (i % 3 == 0 && KEDOFstabRemove(mp.c_str()) != 0)
                    return 2;
            }
            return 0;
        }));
    for (pid_t pid : pids)
        EXPECT_EQ(wait_process(pid), 0);
    std::string text = read_file("/etc/fstab");
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(lines, 1 + kProcs * (kLines - kLines / 3));
    for (int p = 0; p < kProcs; ++p)
        for (int i = 0; i < kLines; ++i) {
            std::string line = "/dev/sdz1 /volumeUSB" + std::to_string(p) + "_" + std::to_string(i) + " ext3";
            EXPECT_EQ(text.find(line) != std::string::npos, i % 3 != 0) << line;
        }
}
