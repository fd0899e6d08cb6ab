// The block device emulation and the /dev rules of the seams: described
// nodes stat as block devices, answer the md and disk requests with chosen
// failures, and no node of the machine is opened through a test root.
#include "kedoblockemu.h"
#include "kedoseam.h"
#include "kedostorage.h"
#include "kedotest.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <linux/major.h>
#include <linux/raid/md_u.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

using namespace kedotest;
using namespace kedotest::storage;

namespace {
class BlockEmu : public StorageTest {};
}  // namespace

TEST_F(BlockEmu, DescribedNodesStatAsBlockDevices)
{
    add_disk(1, 976773168);
    add_partition(1, 3, 2634660, 1000);
    write_file("/dev/sdc", "plain");
    struct stat st;
    ASSERT_EQ(kedo::sys_stat("/dev/sdb3", &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 8U);
    EXPECT_EQ(minor(st.st_rdev), 19U);
    ASSERT_EQ(kedo::sys_lstat("/dev/sdb", &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    ASSERT_EQ(kedo::sys_stat("/dev/sdc", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Outside /dev a description means nothing.
    write_file("/tmp/sda", "");
    write_file("/tmp/sda.desc", "kind disk\nmajor 8\n");
    ASSERT_EQ(kedo::sys_stat("/tmp/sda", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(BlockEmu, NoMachineNodeIsOpenedUnderTheRoot)
{
    make_dir("/dev");
    ASSERT_EQ(::symlink("/dev/zero", at("/dev/sdz").c_str()), 0);
    errno = 0;
    EXPECT_EQ(kedo::sys_open("/dev/sdz", O_RDONLY), -1);
    EXPECT_EQ(errno, ENXIO);
    // The pass-through devices and plain files under /dev still open.
    int fd = kedo::sys_open("/dev/null", O_RDONLY);
    EXPECT_GE(fd, 0);
    kedo::sys_close(fd);
    write_file("/dev/plain", "x");
    fd = kedo::sys_open("/dev/plain", O_RDONLY);
    EXPECT_GE(fd, 0);
    kedo::sys_close(fd);
}

// The open probe (a node opened read-only and closed at once) follows the
// same rule: a machine's node linked under /dev is refused before any open,
// while the root's own nodes, a link to one and a described disk open.
TEST_F(BlockEmu, OpenProbeRefusesMachineNodesAndOpensTheRootsOwn)
{
    add_disk(1, 976773168);
    write_file("/dev/sdc", "plain");
    ASSERT_EQ(::symlink("/dev/zero", at("/dev/sdz").c_str()), 0);
    ASSERT_EQ(kedo::sys_symlink("/dev/sdc", "/dev/sdy"), 0);
    const struct {
        const char* node;
        int result, err;
    } cases[] = {
        {"/dev/sdb", 0, 0}, {"/dev/sdc", 0, 0}, {"/dev/sdy", 0, 0}, {"/dev/sdz", -1, ENXIO}, {"/dev/sdx", -1, ENOENT},
        {"/dev/sdc/", -1, ENOTDIR},  // a trailing slash asks for a directory
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(kedo::sys_open_probe(c.node), c.result) << c.node;
        if (c.result < 0) {
            EXPECT_EQ(errno, c.err) << c.node;
        }
    }
    // The probe is an open for the fault injection, and no request reached
    // the described disk's driver.
    kedo::fault_arm(1);
    EXPECT_EQ(kedo::sys_open_probe("/dev/sdc"), -1);
    EXPECT_EQ(errno, EIO);
    kedo::fault_arm(0);
    EXPECT_TRUE(trace("calls").empty());

    // A root removed and made again at its path is probed as it stands now.
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root());
    write_file("/dev/sdd", "plain");
    ASSERT_EQ(::symlink("/dev/zero", at("/dev/sdz").c_str()), 0);
    EXPECT_EQ(kedo::sys_open_probe("/dev/sdd"), 0);
    EXPECT_EQ(kedo::sys_open_probe("/dev/sdc"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kedo::sys_open_probe("/dev/sdz"), -1);
    EXPECT_EQ(errno, ENXIO);
}

namespace {
void on_alarm(int) {}
}  // namespace

// The probe opens as a plain read-only open does, without O_NONBLOCK: on the
// machine an empty card reader's disk node then fails (no medium) and its row
// does not count as attached.  A FIFO without a writer shows the difference:
// a plain open waits for a writer, here until a timer interrupts it.
TEST_F(BlockEmu, OpenProbeWaitsAsAPlainOpenDoes)
{
    make_dir("/tmp");
    ASSERT_EQ(::mkfifo(at("/tmp/fifo").c_str(), 0600), 0);
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: the waiting open fails
    ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
    struct itimerval tv = {};
    tv.it_value.tv_usec = 100000;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &tv, nullptr), 0);
    errno = 0;
    int r = kedo::sys_open_probe("/tmp/fifo");
    int err = errno;
    tv.it_value.tv_usec = 0;
    ::setitimer(ITIMER_REAL, &tv, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, EINTR);
}

TEST_F(BlockEmu, ArrayRequestsAndTheirFailures)
{
    add_disk(0, 976773168);
    add_disk(1, 976773168);
    lay_out(0);
    lay_out(1);
    add_md(2, 5, 3, {{0}, {1, kFaulty}});
    kedo::Fd fd(kedo::sys_open("/dev/md2", O_RDONLY));
    ASSERT_GE(fd.get(), 0);
    mdu_array_info_t info{};
    ASSERT_EQ(kedo::sys_ioctl(fd.get(), GET_ARRAY_INFO, &info), 0);
    EXPECT_EQ(info.level, 5);
    EXPECT_EQ(info.raid_disks, 3);
    EXPECT_EQ(info.size, 976512);
    uint64_t bytes = 0;
    ASSERT_EQ(kedo::sys_ioctl(fd.get(), BLKGETSIZE64, &bytes), 0);
    EXPECT_EQ(bytes, 976512ULL * 1024 * 2);
    mdu_disk_info_t disk{};
    disk.number = 1;
    ASSERT_EQ(kedo::sys_ioctl(fd.get(), GET_DISK_INFO, &disk), 0);
    EXPECT_EQ(disk.major, 8);
    EXPECT_EQ(disk.minor, 19);
    EXPECT_EQ(disk.state, kFaulty);
    disk = {};
    disk.number = 7;
    ASSERT_EQ(kedo::sys_ioctl(fd.get(), GET_DISK_INFO, &disk), 0);
    EXPECT_EQ(disk.major, 0);
    EXPECT_EQ(disk.state, kRemoved);
    fd.reset();

    write_file("/dev/md2.desc", read_file("/dev/md2.desc") + "fail GET_DISK_INFO 5 1\n");
    fd.reset(kedo::sys_open("/dev/md2", O_RDONLY));
    disk = {};
    disk.number = 1;
    EXPECT_EQ(kedo::sys_ioctl(fd.get(), GET_DISK_INFO, &disk), -1);
    EXPECT_EQ(errno, EIO);
    disk.number = 0;
    EXPECT_EQ(kedo::sys_ioctl(fd.get(), GET_DISK_INFO, &disk), 0);
    fd.reset();

    kedo::blockemu::Node node;
    ASSERT_TRUE(kedo::blockemu::read_node("/dev/md2", &node));
    node.running = false;
    ASSERT_TRUE(kedo::blockemu::write_node("/dev/md2", node));
    fd.reset(kedo::sys_open("/dev/md2", O_RDONLY));
    EXPECT_EQ(kedo::sys_ioctl(fd.get(), GET_ARRAY_INFO, &info), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(kedo::sys_ioctl(fd.get(), BLKGETSIZE64, &bytes), -1);
    EXPECT_EQ(errno, ENODEV);
    auto calls = trace("calls");
    ASSERT_GE(calls.size(), 2U);
    EXPECT_EQ(calls[calls.size() - 2], "GET_ARRAY_INFO /dev/md2 -1 19");
}

TEST_F(BlockEmu, DiskSizesAndIdentify)
{
    add_disk(0, 4294967296ULL + 8);
    kedo::Fd fd(kedo::sys_open("/dev/sda", O_RDONLY));
    unsigned long sectors = 0;
    ASSERT_EQ(kedo::sys_ioctl(fd.get(), BLKGETSIZE, &sectors), 0);
    EXPECT_EQ(sectors, 4294967296UL + 8);
    unsigned char args[4 + 512] = {WIN_IDENTIFY, 0, 0, 1};
    ASSERT_EQ(kedo::sys_ioctl(fd.get(), HDIO_DRIVE_CMD, args), 0);
    // "WD" in word 27: 'W' in the high byte, which comes second.
    EXPECT_EQ(args[4 + 54], 'D');
    EXPECT_EQ(args[4 + 55], 'W');
    add_disk(1, 100, "");
    fd.reset(kedo::sys_open("/dev/sdb", O_RDONLY));
    EXPECT_EQ(kedo::sys_ioctl(fd.get(), HDIO_DRIVE_CMD, args), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(kedo::sys_ioctl(fd.get(), 0x1234, args), -1);
    EXPECT_EQ(errno, ENOTTY);
}
