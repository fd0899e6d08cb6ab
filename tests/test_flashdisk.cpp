// The flash-disk road against its driver's emulation: writing with dd,
// re-partitioning when an image outgrew its partition, the rollback and
// its format back, and the limits of the disk.
#include "kedoseam.h"
#include "kedotest.h"
#include "msysdrv.h"
#include "msysemu.h"
#include "updater.h"
#include "updtmsys.h"
#include "updtpatch.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

using namespace kedotest;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

constexpr const char* kWork = "/volume1/upd@te";
constexpr uint32_t kUnit = kMSysUnitSize;
using Units = std::array<uint32_t, 8>;
using Contents = std::array<std::string, 8>;

// RedBoot, zImage, rd.gz, AllLib.tgz, vendor, kedocfg, RedBoot Config, FIS Directory.
const Units kUnits = {4, 8, 12, 20, 2, 1, 1, 1};

std::string image(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + static_cast<char>(i * 13 % 241));
    return s;
}

// Partition i of a board as the driver reads it: data, then erased bytes.
std::string whole(const std::string& data, uint32_t units)
{
    return data + std::string(static_cast<size_t>(units) * kUnit - data.size(), '\xff');
}

bool has_line(const std::string& name, const std::string& part)
{
    for (const auto& l : trace(name))
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

class FlashDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        UPDTResetState();
        UPDTSelectModel(0);
        std::snprintf(gszWorkDir, sizeof gszWorkDir, "%s", kWork);
        make_dir(kWork);
        make_dir("/var/log");
        make_dir("/volume1");
        make_dir("/tmp");
        link_program("/bin/dd", "/bin/dd");
        install_program("/bin/mv", "exit 0\n");
        // Partitions hold data of three quarters of their size.
        for (size_t i = 0; i < 8; ++i)
            old_[i] = image(kUnits[i] * kUnit * 3 / 4, static_cast<char>('a' + i));
        ASSERT_TRUE(msysemu::make_board(kUnits, old_));
    }

    void package(const std::string& file, const std::string& content)
    {
        write_file(std::string(kWork) + "/" + file, content);
    }

    int update()
    {
        char letter = 'A';
        int rc = UPDTMSysUpdate(&letter);
        letter_ = letter;
        return rc;
    }

    void expect_old_disk()
    {
        EXPECT_EQ(msysemu::units(), kUnits);
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(msysemu::partition(i) == whole(old_[static_cast<size_t>(i)], kUnits[static_cast<size_t>(i)]))
                << i;
    }

    bool archive_moved()
    {
        for (const auto& l : trace("commands"))
            if (l.rfind("/bin/mv -f /volume1/upd@te/hda1.tgz /volume1/KedoUpgrade.tar.gz", 0) == 0)
                return true;
        return false;
    }

    Contents old_;
    char letter_ = 0;
};

}  // namespace

TEST_F(FlashDisk, ImagesThatFitAreWrittenAloneWithDd)
{
    std::string z = image(8 * kUnit, 'Z');  // exactly its partition
    package("zImage", z);
    package("hda1.tgz", "archive");
    ASSERT_EQ(update(), 0);
    EXPECT_EQ(letter_, 'R');
    EXPECT_EQ(msysemu::units(), kUnits);
    EXPECT_EQ(msysemu::partition(1), z);
    for (int i : {0, 2, 3, 4, 5, 6, 7})
        EXPECT_TRUE(msysemu::partition(i) == whole(old_[static_cast<size_t>(i)], kUnits[static_cast<size_t>(i)])) << i;
    EXPECT_TRUE(has_line("syslog", "UPDTMSysDoPatch: skip updating [rd.gz]"));
    EXPECT_TRUE(has_line("syslog", "szCmd=[/bin/dd if=\"/volume1/upd@te/zImage\" of=\"/dev/mtd1\" bs=16384]"));
    // Eight backups and one write, no format.
    auto cmds = trace("commands");
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "/bin/dd bs=16384"), 9);
    EXPECT_FALSE(has_line("syslog", "NEED RE-PARTITION"));
    EXPECT_TRUE(archive_moved());
    EXPECT_FALSE(exists(std::string(kWork) + "/b@ckup"));
    EXPECT_EQ(read_file("/tmp/update.progress").substr(0, 4), "R:0:");
}

TEST_F(FlashDisk, AnOutgrownImageRepartitionsAndRewritesEveryPartition)
{
    std::string z = image(8 * kUnit + 1, 'Z');  // one unit too many
    package("zImage", z);
    package("kedocfg", image(5000, 'K'));
    // Each dd notes the progress record it finds.
    kedo::sys_unlink("/bin/dd");
    install_program("/bin/dd", "head -c 8 '" + root() + "/tmp/update.progress' >> '" + root() + "/progress.log'\n"
                               "echo >> '" + root() + "/progress.log'\nexec /bin/dd \"$@\"\n");
    ASSERT_EQ(update(), 0);
    // The road reports 65 + 5 per partition; nothing runs past 100.
    std::string seen = read_file("/progress.log");
    EXPECT_THAT(seen, HasSubstr("P:65: "));
    EXPECT_THAT(seen, HasSubstr("P:95: "));
    for (size_t at = 0; (at = seen.find("P:", at)) != std::string::npos; at += 2)
        EXPECT_LE(std::atoi(seen.c_str() + at + 2), 100) << seen;
    // AllLib.tgz, with the most units to spare, gives one to zImage.
    Units want = kUnits;
    want[1] = 9;
    want[3] = 19;
    EXPECT_EQ(msysemu::units(), want);
    EXPECT_TRUE(has_line("syslog", "NEED RE-PARTITION!!"));
    EXPECT_EQ(msysemu::partition(1), whole(z, 9));
    EXPECT_EQ(msysemu::partition(5), whole(image(5000, 'K'), 1));
    // The others come back from their backups; AllLib.tgz, now smaller than
    // its backup, gets the backup's first 19 units.
    for (int i : {0, 2, 3, 4, 6, 7})
        EXPECT_TRUE(msysemu::partition(i) == whole(old_[static_cast<size_t>(i)], want[static_cast<size_t>(i)])) << i;
    EXPECT_TRUE(has_line("syslog", "of=\"/dev/mtd3\" bs=16384 count=19]"));
}

TEST_F(FlashDisk, AFailedWriteAfterRepartitionFormatsBackAndRestoresAll)
{
    package("zImage", image(8 * kUnit + 1, 'Z'));
    package("hda1.tgz", "archive");
    // dd fails once, for AllLib.tgz's partition.
    std::string flag = root() + "/dd-failed";
    kedo::sys_unlink("/bin/dd");
    install_program("/bin/dd", "case \"$(readlink /proc/$$/fd/1)\" in\n"
                               "*/dev/mtd3) if [ ! -e '" + flag + "' ]; then : > '" + flag + "'; exit 1; fi ;;\n"
                               "esac\nexec /bin/dd \"$@\"\n");
    EXPECT_EQ(update(), 20);
    EXPECT_TRUE(exists("/dd-failed"));
    expect_old_disk();
    // Formatted twice: into the new layout and back.
    EXPECT_TRUE(has_line("syslog", "UPDTMSysRollBack: Finish updating [FIS Directory]"));
    EXPECT_FALSE(archive_moved());
    EXPECT_FALSE(exists(std::string(kWork) + "/b@ckup"));
}

TEST_F(FlashDisk, AFailedPartitionRequestStillFormatsBackAndKeepsTheBackup)
{
    package("zImage", image(8 * kUnit + 1, 'Z'));
    package("hda1.tgz", "archive");
    write_file("/.fixture/msysdisk", "partition 5\n");
    EXPECT_EQ(update(), 20);
    // The rollback knew the disk had been formatted and formatted it back;
    // that failed the same way, so the backup stays with its marker and the
    // archive stays put.
    auto log = trace("syslog");
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("failed to partition") != std::string::npos; }),
              2);
    EXPECT_TRUE(BlUPDTBackupMarked());
    EXPECT_THAT(read_file(std::string(kWork) + "/b@ckup/" SZ_UPDT_BACKUP_MARKER), HasSubstr("rollback failed"));
    EXPECT_FALSE(archive_moved());
    // Once the driver works again, the kept backup restores the old disk.
    kedo::sys_unlink("/.fixture/msysdisk");
    KEDO_MTD_FIS_DESC entries[8];
    ASSERT_EQ(UPDTMSysGetPartitionInfo(entries), 8);
    KEDO_MTD_FIS_DESC before[8];
    uint32_t base = 0;
    for (int i = 0; i < 8; ++i) {
        before[i] = entries[i];
        before[i].size = kUnits[static_cast<size_t>(i)] * kUnit;
        before[i].flash_base = base;
        base += before[i].size;
    }
    std::memset(gPatchInfo, 0, sizeof gPatchInfo);  // a later run: only the entries
    EXPECT_EQ(UPDTMSysRollBack(before, 8, 1), 0);
    expect_old_disk();
}

// An update cut off on the flash disk (killed while writing after the
// re-partition, or left by a rollback that could not format back): the next
// run formats the disk back from the backup and restores it, then updates.
TEST_F(FlashDisk, TheNextRunRestoresAnInterruptedUpdateThenUpdates)
{
    package("zImage", image(8 * kUnit + 1, 'Z'));
    ASSERT_EQ(update(), 0);
    const Units new_units = msysemu::units();
    Contents new_parts;
    for (int i = 0; i < 8; ++i)
        new_parts[static_cast<size_t>(i)] = msysemu::partition(i);
    const std::string marker = std::string(kWork) + "/b@ckup/" SZ_UPDT_BACKUP_MARKER;
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed while writing" : "rollback could not format back");
        ASSERT_TRUE(msysemu::make_board(kUnits, old_));
        if (killed) {
            // dd kills the run as it starts on AllLib.tgz's partition.
            kedo::sys_unlink("/bin/dd");
            install_program("/bin/dd", "case \"$(readlink /proc/$$/fd/1)\" in\n"
                                       "*/dev/mtd3) kill -KILL $PPID; exit 1 ;;\n"
                                       "esac\nexec /bin/dd \"$@\"\n");
            pid_t pid = fork();
            if (pid == 0) {
                update();
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status));
            kedo::sys_unlink("/bin/dd");
            link_program("/bin/dd", "/bin/dd");
        } else {
            write_file("/.fixture/msysdisk", "partition 5\n");
            EXPECT_EQ(update(), 20);
            kedo::sys_unlink("/.fixture/msysdisk");
        }
        ASSERT_TRUE(exists(marker));
        EXPECT_NE(msysemu::units(), kUnits);
        kedo::sys_unlink("/var/log/kedoupdate.log");
        EXPECT_EQ(update(), 0);
        EXPECT_THAT(read_file("/var/log/kedoupdate.log"),
                    HasSubstr("The flash has been restored from the backup in /volume1/upd@te/b@ckup\n"));
        EXPECT_EQ(msysemu::units(), new_units);
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(msysemu::partition(i) == new_parts[static_cast<size_t>(i)]) << i;
        EXPECT_FALSE(exists(std::string(kWork) + "/b@ckup"));
    }
}

TEST_F(FlashDisk, LimitsOfTheDisk)
{
    // A disk of exactly 967 units, every image filling its partition: accepted.
    const Units full = {16, 64, 96, 786, 2, 1, 1, 1};
    Contents none;
    ASSERT_TRUE(msysemu::make_board(full, none));
    for (size_t i = 0; i < 8; ++i)
        package(gUPDTPatchTableLarge[i].szFileName, image(full[i] * kUnit, static_cast<char>('A' + i)));
    EXPECT_EQ(update(), 0);
    EXPECT_EQ(msysemu::partition(3), image(786 * kUnit, 'D'));

    // One byte more: 968 units, refused before anything is written.
    ASSERT_TRUE(msysemu::make_board(full, none));
    package("zImage", image(64 * kUnit + 1, 'B'));
    clear_trace("commands");
    EXPECT_EQ(update(), 19);
    EXPECT_TRUE(has_line("syslog", "the binary size exceeds flash size limit(total = 968 blocks)"));
    EXPECT_TRUE(trace("commands").empty());
    EXPECT_EQ(msysemu::partition(1), whole("", 64));
}

TEST_F(FlashDisk, RefusalsBeforeAnythingIsWritten)
{
    // The small model's table names six partitions, not eight.
    UPDTSelectModel(1);
    EXPECT_EQ(update(), 18);
    UPDTSelectModel(0);

    // A group update has no backups to take the other partitions from.
    gblGroupUpdate = 1;
    package("zImage", image(8 * kUnit + 1, 'Z'));
    EXPECT_EQ(update(), 19);
    EXPECT_TRUE(has_line("syslog", "failed to update. [/volume1/upd@te/RedBoot.msys] does not exist"));
    gblGroupUpdate = 0;

    // The driver cannot report its partitions.
    write_file("/.fixture/msysdisk", "getparts 5\n");
    EXPECT_EQ(update(), 18);
    EXPECT_TRUE(has_line("syslog", "fail to get partition information, errno = 5"));
    EXPECT_TRUE(trace("commands").empty());
    expect_old_disk();

    // Nothing is written without the backup.
    kedo::sys_unlink("/.fixture/msysdisk");
    KEDO_MTD_FIS_DESC entries[8];
    ASSERT_EQ(UPDTMSysGetPartitionInfo(entries), 8);
    ASSERT_EQ(UPDTMSysInitPatchInfo(entries, 8), 0);
    int repartitioned = 0;
    EXPECT_EQ(UPDTMSysDoPatch(entries, 8, &repartitioned), -1);
    EXPECT_EQ(repartitioned, 0);
    expect_old_disk();

    uint32_t units[8] = {};
    EXPECT_EQ(UPDTMSysFormat(units, 7), -1);
    EXPECT_EQ(UPDTMSysFormat(nullptr, 8), -1);
}

TEST_F(FlashDisk, DriverEmulationRequestsAndPartitionEnd)
{
    int fd = kedo::sys_open("/dev/mtd5", O_RDWR);
    ASSERT_GE(fd, 0);
    // kedocfg: one unit; a write crossing its end is cut, the next fails.
    ASSERT_EQ(kedo::sys_lseek(fd, kUnit - 2, SEEK_SET), static_cast<off_t>(kUnit - 2));
    EXPECT_EQ(kedo::sys_write(fd, "abcd", 4), 2);
    errno = 0;
    EXPECT_EQ(kedo::sys_write(fd, "cd", 2), -1);
    EXPECT_EQ(errno, ENOSPC);
    char buf[4];
    EXPECT_EQ(kedo::sys_read(fd, buf, sizeof buf), 0);
    kedo::sys_close(fd);

    // The partition table: sizes, and data up to the last written byte.
    fd = kedo::sys_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t pairs[16] = {};
    ASSERT_EQ(kedo::sys_ioctl(fd, kMSysGetPartitions, pairs), 0);
    EXPECT_EQ(pairs[2], 8 * kUnit);
    size_t last = old_[1].find_last_not_of('\xff');
    EXPECT_EQ(pairs[3], last + 1);
    EXPECT_EQ(pairs[11], kUnit);
    // Only 967 units format; only a formatted disk takes a partition request,
    // and no more units than it has.
    EXPECT_EQ(kedo::sys_ioctl(fd, kMSysFormat, reinterpret_cast<void*>(uintptr_t{968})), -1);
    uint32_t units[8] = {900, 60, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(kedo::sys_ioctl(fd, kMSysPartition, units), -1);
    ASSERT_EQ(kedo::sys_ioctl(fd, kMSysFormat, reinterpret_cast<void*>(uintptr_t{kMSysUnits})), 0);
    EXPECT_EQ(msysemu::units(), Units{});
    units[0] = 902;  // 968 units
    EXPECT_EQ(kedo::sys_ioctl(fd, kMSysPartition, units), -1);
    units[0] = 900;
    ASSERT_EQ(kedo::sys_ioctl(fd, kMSysPartition, units), 0);
    kedo::sys_close(fd);
    EXPECT_EQ(msysemu::units(), (Units{900, 60, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(msysemu::partition(1), std::string(60 * kUnit, '\xff'));
}
