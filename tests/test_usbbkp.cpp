// USB backup: the status shared by real processes through the semaphore
// (lost updates, a holder killed in its hold, a crowd on fresh keys, a peer
// that follows the plain protocol), the identity sector and the backup
// disk test on hand-built disk images, the plug-in, removal and cancel
// with a helper standing for the backup program, and the share list.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohostile.h"
#include "kedoipcseam.h"
#include "kedosata.h"
#include "kedoseam.h"
#include "kedostorage.h"
#include "kedotest.h"
#include "kedousb.h"
#include "kedousbbkp.h"
#include "kedousbbkpint.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace kedotest;
using kedotest::storage::StorageTest;

namespace {

key_t sem_key() { return kedo::ipc_key(19998); }
key_t shm_key() { return kedo::ipc_key(9998); }

int sem_value()
{
    int id = semget(sem_key(), 1, 0);
    return id < 0 ? -100 : semctl(id, 0, GETVAL);
}

// Every test starts on keys of its own root and removes the objects it made.
class UsbBkpIpc : public ::testing::Test {
protected:
    void TearDown() override
    {
        int sem = semget(sem_key(), 1, 0);
        if (sem >= 0)
            semctl(sem, 0, IPC_RMID);
        int shm = shmget(shm_key(), 64, 0);
        if (shm >= 0)
            shmctl(shm, IPC_RMID, nullptr);
    }
};

uint32_t status_word()
{
    USBBKP_INFO info;
    EXPECT_EQ(KEDOUSBGetBackupInfo(&info), 0);
    return info.ulStatus;
}

// The device the record names.
std::string status_text()
{
    USBBKP_INFO info;
    EXPECT_EQ(KEDOUSBGetBackupInfo(&info), 0);
    return std::string(info.szDevice, strnlen(info.szDevice, sizeof info.szDevice));
}

TEST_F(UsbBkpIpc, FreshKeysReadZeroAndWritesFollowTheMask)
{
    USBBKP_INFO info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(KEDOUSBGetBackupInfo(&info), 0);
    const USBBKP_INFO zero = {};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
    EXPECT_EQ(sem_value(), 1);

    USBBKP_INFO w = {};
    w.ulStatus = 0x43;
    w.ulTotalSize = 100;
    w.ulProcessedSize = 40;
    w.ulEstimatedTime = 7;
    w.ulElapsedTime = 9;
    std::memcpy(w.szDevice, "sdbcdefg", 8);  // no NUL: 7 characters kept
    ASSERT_EQ(KEDOUSBSetBackupInfo(&w), 0);
    ASSERT_EQ(KEDOUSBGetBackupInfo(&info), 0);
    EXPECT_STREQ(info.szDevice, "sdbcdef");
    EXPECT_EQ(info.ulTotalSize, 100u);

    // Only the masked field changes.
    w.ulTotalSize = 5;
    w.ulStatus = 0;
    ASSERT_EQ(KEDOUSBSetBackupInfoEx(&w, USBBKP_INFO_TOTALSIZE), 0);
    ASSERT_EQ(KEDOUSBGetBackupInfo(&info), 0);
    EXPECT_EQ(info.ulTotalSize, 5u);
    EXPECT_EQ(info.ulStatus, 0x43u);

    // Clearing keeps the status and the device.
    ASSERT_EQ(KEDOUSBClearBackupInfo(), 0);
    ASSERT_EQ(KEDOUSBGetBackupInfo(&info), 0);
    EXPECT_EQ(info.ulStatus, 0x43u);
    EXPECT_STREQ(info.szDevice, "sdbcdef");
    EXPECT_EQ(info.ulTotalSize + info.ulProcessedSize + info.ulEstimatedTime + info.ulElapsedTime, 0u);

    // Status modes, and the argument errors.
    EXPECT_EQ(KEDOUSBSetBackupInfoStatus(0x20, 0), 0);
    EXPECT_EQ(status_word(), 0x63u);
    EXPECT_EQ(KEDOUSBSetBackupInfoStatus(0x41, 1), 0);
    EXPECT_EQ(status_word(), 0x22u);
    EXPECT_EQ(KEDOUSBSetBackupInfoStatus(0x5, 2), 0);
    EXPECT_EQ(status_word(), 0x5u);
    EXPECT_EQ(KEDOUSBSetBackupInfoStatus(0x5, 3), -1);
    EXPECT_EQ(KEDOUSBIProcessSharedInfo(nullptr, USBBKP_SHM_READ, USBBKP_INFO_ALL), -1);
    EXPECT_EQ(KEDOUSBIProcessSharedInfo(nullptr, USBBKP_SHM_WRITE, USBBKP_INFO_ALL), -1);
    EXPECT_EQ(KEDOUSBIProcessSharedInfo(&info, 4, USBBKP_INFO_ALL), -1);
    EXPECT_EQ(sem_value(), 1);
}

// The segment alone removed (ipcrm -m) and made anew by a peer while this
// process keeps its attachment: both sides meet in the new segment, none
// writes into the removed one.
TEST_F(UsbBkpIpc, SegmentRemovedAndMadeAnewIsFollowed)
{
    ASSERT_EQ(KEDOUSBSetBackupInfoStatus(0x40, 2), 0);
    const int old = shmget(shm_key(), sizeof(USBBKP_INFO), 0);
    ASSERT_GE(old, 0);
    ASSERT_EQ(shmctl(old, IPC_RMID, nullptr), 0);
    const int made = shmget(shm_key(), sizeof(USBBKP_INFO), IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(made, 0);
    auto* peer = static_cast<USBBKP_INFO*>(shmat(made, nullptr, 0));
    ASSERT_NE(peer, reinterpret_cast<void*>(-1));
    peer->ulStatus = USB_BKP_STATUS_ONLINE;

    EXPECT_EQ(status_word(), USB_BKP_STATUS_ONLINE);
    ASSERT_EQ(KEDOUSBSetBackupInfoStatus(USB_BKP_STATUS_BACKING_UP, 0), 0);
    EXPECT_EQ(peer->ulStatus, USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_BACKING_UP);
    shmdt(peer);
}

// Processes toggling their own bits at once lose none of the changes.
TEST_F(UsbBkpIpc, ConcurrentStatusChangesLoseNothing)
{
    constexpr int kProcs = 6, kRounds = 300;
    ASSERT_EQ(KEDOUSBSetBackupInfoStatus(0, 2), 0);
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        kids.push_back(start_process([p] {
            const uint32_t bit = 1u << (p + 8);
            for (int r = 0; r < kRounds; ++r) {
                if (KEDOUSBSetBackupInfoStatus(bit, 0) != 0 || KEDOUSBSetBackupInfoStatus(bit, 1) != 0)
                    return 1;
            }
            // Each ends with its bit set.
            return KEDOUSBSetBackupInfoStatus(bit, 0) == 0 ? 0 : 1;
        }));
    }
    for (pid_t k : kids)
        EXPECT_EQ(wait_process(k), 0);
    EXPECT_EQ(status_word(), 0x3F00u);
    EXPECT_EQ(sem_value(), 1);
}

int g_hold_fd = -1;
void stop_in_hold()
{
    char c = 'h';
    if (write(g_hold_fd, &c, 1) == 1)
        pause();
}

// A holder killed inside its hold: the kernel gives the hold back, the
// others go on at once and the value never exceeds 1.
TEST_F(UsbBkpIpc, HolderKilledInsideItsHoldBlocksNobody)
{
    ASSERT_EQ(KEDOUSBSetBackupInfoStatus(0, 2), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t holder = start_process([&] {
        g_hold_fd = fds[1];
        kedo::usbbkp::set_hold_hook(stop_in_hold);
        KEDOUSBSetBackupInfoStatus(0x80, 0);
        return 0;
    });
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(sem_value(), 0);
    pid_t waiter = start_process([] { return KEDOUSBSetBackupInfoStatus(0x2, 0) == 0 ? 0 : 1; });
    usleep(50 * 1000);
    kill(holder, SIGKILL);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_process(waiter), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(wait_process(holder), 128 + SIGKILL);
    // The killed holder's change never reached the record.
    EXPECT_EQ(status_word(), 0x2u);
    EXPECT_EQ(sem_value(), 1);
    close(fds[0]);
    close(fds[1]);
}

int g_meanwhile_fds[2] = {-1, -1};
int g_resume_fds[2] = {-1, -1};
void pause_once_before_giving_back()
{
    kedo::usbbkp::set_dead_holder_hook(nullptr);
    char c = 'd';
    if (write(g_meanwhile_fds[1], &c, 1) == 1)
        (void)!read(g_resume_fds[0], &c, 1);
}

// A peer that took without undo died in its hold.  While a waiter decides
// to give the hold back, another process gives it back and a live one
// takes it: the waiter leaves the live hold alone, so the value never goes
// above 1.
TEST_F(UsbBkpIpc, DeadHolderGivenBackMeanwhileIsNotGivenBackTwice)
{
    ASSERT_EQ(KEDOUSBSetBackupInfoStatus(0, 2), 0);
    const int id = semget(sem_key(), 1, 0);
    ASSERT_GE(id, 0);
    pid_t dead = start_process([id] {
        struct sembuf take = {0, -1, 0};
        return semop(id, &take, 1) == 0 ? 0 : 1;
    });
    ASSERT_EQ(wait_process(dead), 0);
    ASSERT_EQ(sem_value(), 0);
    ASSERT_EQ(pipe(g_meanwhile_fds), 0);
    ASSERT_EQ(pipe(g_resume_fds), 0);
    pid_t waiter = start_process([] {
        kedo::usbbkp::set_dead_holder_hook(pause_once_before_giving_back);
        return KEDOUSBSetBackupInfoStatus(0x4, 0) == 0 ? 0 : 1;
    });
    char c;
    ASSERT_EQ(read(g_meanwhile_fds[0], &c, 1), 1);
    // Given back by another process, then taken by this live one.
    struct sembuf give = {0, 1, 0}, take = {0, -1, 0};
    ASSERT_EQ(semop(id, &give, 1), 0);
    ASSERT_EQ(semop(id, &take, 1), 0);
    ASSERT_EQ(write(g_resume_fds[1], &c, 1), 1);
    usleep(100 * 1000);  // the waiter's decision ends while this one holds
    ASSERT_EQ(semop(id, &give, 1), 0);
    EXPECT_EQ(wait_process(waiter), 0);
    EXPECT_EQ(sem_value(), 1);
    EXPECT_EQ(status_word(), 0x4u);
    for (int* fds : {g_meanwhile_fds, g_resume_fds}) {
        close(fds[0]);
        close(fds[1]);
    }
}

// Many processes touching fresh keys at the same moment: one set, one
// segment, every call succeeds.
TEST_F(UsbBkpIpc, CrowdOnFreshKeysMakesOneSetAndOneSegment)
{
    constexpr int kProcs = 8;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        kids.push_back(start_process([&, p] {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0)
                return 2;
            return KEDOUSBSetBackupInfoStatus(1u << p, 0) == 0 ? 0 : 1;
        }));
    }
    close(go[0]);
    close(go[1]);  // every child wakes at once
    for (pid_t k : kids)
        EXPECT_EQ(wait_process(k), 0);
    EXPECT_EQ(status_word(), 0xFFu);
    EXPECT_EQ(sem_value(), 1);
}

// A peer that made the set with SETVAL 1 and takes with plain -1/+1 and
// IPC_NOWAIT works alongside; when it dies in its hold (no undo), the
// hold is given back on its behalf.
TEST_F(UsbBkpIpc, PeerOfThePlainProtocolWorksAlongside)
{
    int id = semget(sem_key(), 1, IPC_CREAT | IPC_EXCL);
    ASSERT_GE(id, 0);
    ASSERT_EQ(semctl(id, 0, SETVAL, 1), 0);  // sem_otime stays 0
    ASSERT_EQ(KEDOUSBSetBackupInfoStatus(0x1, 0), 0);
    struct sembuf take = {0, -1, IPC_NOWAIT}, give = {0, 1, IPC_NOWAIT};
    ASSERT_EQ(semop(id, &take, 1), 0);
    ASSERT_EQ(semop(id, &give, 1), 0);

    pid_t peer = start_process([id] {
        struct sembuf t = {0, -1, IPC_NOWAIT};
        return semop(id, &t, 1) == 0 ? 0 : 1;  // exits holding it
    });
    ASSERT_EQ(wait_process(peer), 0);
    EXPECT_EQ(sem_value(), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KEDOUSBSetBackupInfoStatus(0x2, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(status_word(), 0x3u);
    EXPECT_EQ(sem_value(), 1);
}

// A set held by a live process that never lets go: the call gives up after
// about a second instead of taking it over.
TEST_F(UsbBkpIpc, LiveHolderIsWaitedForNotOverruled)
{
    ASSERT_EQ(KEDOUSBSetBackupInfoStatus(0, 2), 0);
    int id = semget(sem_key(), 1, 0);
    ASSERT_GE(id, 0);
    struct sembuf take = {0, -1, IPC_NOWAIT};
    ASSERT_EQ(semop(id, &take, 1), 0);  // this live process holds it
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KEDOUSBSetBackupInfoStatus(0x1, 0), -1);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(800));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    EXPECT_EQ(sem_value(), 0);
    struct sembuf give = {0, 1, 0};
    ASSERT_EQ(semop(id, &give, 1), 0);
    EXPECT_EQ(status_word(), 0u);
}

// ------------------------------------------------------------ disk images

constexpr uint64_t kDiskSectors = 16065 + 512;

void put_bytes(const std::string& logical, uint64_t offset, const std::string& bytes)
{
    std::fstream f(at(logical), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << logical;
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string get_bytes(const std::string& logical, uint64_t offset, size_t n)
{
    std::ifstream f(at(logical), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    std::string out(n, '\0');
    f.read(out.data(), static_cast<std::streamsize>(n));
    return out;
}

// Sector 0 with partition 1 of the type at the start (signature optional).
std::string mbr(unsigned type, uint32_t start, bool signature = true)
{
    std::string s(512, '\0');
    s[446 + 4] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i)
        s[454 + i] = static_cast<char>((start >> (8 * i)) & 0xff);
    if (signature) {
        s[510] = '\x55';
        s[511] = '\xAA';
    }
    return s;
}

std::string identity(const std::string& id, const std::string& magic = USBBKP_MAGIC)
{
    std::string s(512, '\0');
    s.replace(0, magic.size(), magic);
    s.replace(16, id.size(), id);
    return s;
}

const std::string kId = "20080307090502-0200000ABCDE";

class UsbBkpDisk : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        kedo::set_fake_sleep(true);
        make_dir("/tmp");
        make_dir("/var/run");
        make_dir("/usr/kedo/etc");
        storage::install_fakes();
        write_file("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=WG\n");
        write_file("/etc.defaults/kedoinfo.conf", "usbcopy=\"no\"\ndefaultfs=\"ext3\"\n");
        write_file("/etc/kedoinfo.conf", "maxshares=\"4\"\n");
        write_file("/proc/mdstat", "Personalities : [raid1]\n");
        std::string devices;
        for (int d = 1; d <= 3; ++d)
            devices += device_lines(1, d + 1);
        write_file("/proc/bus/usb/devices", devices);
    }
    void TearDown() override
    {
        kedo::set_fake_sleep(false);
        int sem = semget(sem_key(), 1, 0);
        if (sem >= 0)
            semctl(sem, 0, IPC_RMID);
        int shm = shmget(shm_key(), 64, 0);
        if (shm >= 0)
            shmctl(shm, IPC_RMID, nullptr);
    }
    static std::string device_lines(int bus, int dev)
    {
        return "T:  Bus=0" + std::to_string(bus) + " Lev=01 Prnt=01 Port=01 Cnt=01 Dev#=  " + std::to_string(dev) +
               " Spd=480 MxCh= 0\nP:  Vendor=0781 ProdID=5567 Rev= 1.00\n"
               "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n";
    }
    static std::string dev(int d) { return std::string("sd") + static_cast<char>('a' + d); }
    static std::string node(int d) { return "/dev/" + dev(d); }
    static std::string usb_path(int d) { return "/usb/1/" + std::to_string(d + 1); }
    // Two backup disks of one set plugged in, sdb first: sdb is on-line,
    // sdc attached and unmounted.
    static void two_backup_disks()
    {
        backup_disk(1, kId);
        backup_disk(2, kId);
        unsigned char sector[512];
        FSTYPE fs;
        ASSERT_EQ(USBBKPIsDevBkpDisk("sdb", sector, &fs), 0);
        ASSERT_EQ(USBBKPHotPlugIn("sdb", usb_path(1).c_str(), "G1", sector, fs, 0), 0);
        ASSERT_EQ(USBBKPIsDevBkpDisk("sdc", sector, &fs), 0);
        ASSERT_EQ(USBBKPHotPlugIn("sdc", usb_path(2).c_str(), "G2", sector, fs, 0), 0);
    }
    // A backup disk: the layout, the identity sector, partition 1's node.
    static void backup_disk(int d, const std::string& id, unsigned type = 0x83)
    {
        storage::add_disk(d, kDiskSectors);
        storage::add_partition(d, 1, 16065, kDiskSectors - 16065, "83");
        put_bytes(node(d), 0, mbr(type, 16065));
        put_bytes(node(d), 16064 * 512, identity(id));
    }
    static void online(const std::string& device, uint32_t status)
    {
        USBBKP_INFO info = {};
        info.ulStatus = status;
        std::strcpy(info.szDevice, device.c_str());
        ASSERT_EQ(KEDOUSBSetBackupInfo(&info), 0);
    }
    static std::string value(const char* file, const std::string& key)
    {
        char buf[256] = "";
        KLIBFileGetKeyValue(file, key.c_str(), buf, sizeof buf, 0);
        return buf;
    }
    static std::vector<std::string> mounts()
    {
        std::vector<std::string> out;
        for (const auto& line : trace("commands"))
            if (line.rfind("/bin/mount", 0) == 0)
                out.push_back(line);
        return out;
    }
    static bool lock_free() { return locks_free({KLIB_LOCK_USBIDMAP | 6, KLIB_LOCK_KEDOINFO | 6}); }
};

TEST_F(UsbBkpDisk, BackupDiskTestAndFileSystemCode)
{
    struct Case {
        const char* what;
        std::string sector0;
        std::string ubdi;
        const char* defaultfs;
        int rc;
        FSTYPE fs;
    };
    const Case cases[] = {
        {"Linux at 16065", mbr(0x83, 16065), identity(kId), "ext3", 0, FSTYPE_EXT3},
        {"Linux, default reiserfs", mbr(0x83, 16065), identity(kId), "reiserfs", 0, FSTYPE_REISER},
        {"Linux, no default", mbr(0x83, 16065), identity(kId), nullptr, 0, FSTYPE_REISER},
        {"NTFS", mbr(0x07, 16065), identity(kId), "ext3", 0, FSTYPE_NTFS},
        {"FAT32", mbr(0x0b, 16065), identity(kId), "ext3", 0, FSTYPE_FAT},
        {"magic, empty ID", mbr(0x83, 16065), identity(""), "ext3", 0, FSTYPE_EXT3},
        {"start 63", mbr(0x83, 63), identity(kId), "ext3", -1, FSTYPE_EXT3},
        {"start 2048", mbr(0x83, 2048), identity(kId), "ext3", -1, FSTYPE_EXT3},
        {"FAT16 type", mbr(0x06, 16065), identity(kId), "ext3", -1, FSTYPE_EXT3},
        {"md type", mbr(0xfd, 16065), identity(kId), "ext3", -1, FSTYPE_EXT3},
        {"no signature", mbr(0x83, 16065, false), identity(kId), "ext3", -1, FSTYPE_EXT3},
        {"no magic", mbr(0x83, 16065), identity(kId, "U6S5B4B3K2P1M0X"), "ext3", -1, FSTYPE_EXT3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storage::add_disk(1, kDiskSectors);
        put_bytes("/dev/sdb", 0, c.sector0);
        put_bytes("/dev/sdb", 16064 * 512, c.ubdi);
        write_file("/etc.defaults/kedoinfo.conf",
                   c.defaultfs ? std::string("defaultfs=\"") + c.defaultfs + "\"\n" : std::string());
        unsigned char sector[512];
        FSTYPE fs = FSTYPE_EXT3;
        EXPECT_EQ(USBBKPIsDevBkpDisk("sdb", sector, &fs), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(fs, c.fs);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(sector), 512), c.ubdi);
        }
    }
    unsigned char sector[512];
    FSTYPE fs;
    EXPECT_EQ(USBBKPIsDevBkpDisk("sdx", sector, &fs), -1);  // no such disk
    EXPECT_EQ(USBBKPIsDevBkpDisk("sdb", nullptr, &fs), -1);
}

// The identity sector of the on-line disk is written only on the backup
// layout: other disks keep every byte.
TEST_F(UsbBkpDisk, IdentityWritesNeedTheBackupLayout)
{
    backup_disk(1, "");
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", "sdb", "/usb/1/2", "%s=\"%s\"\n"), 1);
    online("sdb", USB_BKP_STATUS_ONLINE);
    // A fresh sector with only the magic: the IDs differ.
    EXPECT_EQ(USBBKPIsSameBkpID(), -1);
    ASSERT_EQ(USBBKPSetBkpID(kId.c_str()), 0);
    EXPECT_EQ(get_bytes("/dev/sdb", 16064 * 512, 512), identity(kId));
    EXPECT_EQ(value("/etc/kedoinfo.conf", "usbbkpid"), kId);
    EXPECT_NE(read_file("/etc/kedoinfo.conf").find("usbbkpid=\"" + kId + "\"\n"), std::string::npos);
    EXPECT_EQ(USBBKPIsSameBkpID(), 0);
    char id[28];
    ASSERT_EQ(USBBKPGetBkpIDFromUSB(id, sizeof id), 0);
    EXPECT_EQ(id, kId);

    // No identity sector on a backup layout: a fresh one is written.
    put_bytes("/dev/sdb", 16064 * 512, std::string(512, 'x'));
    ASSERT_EQ(USBBKPSetBkpIDToUSB("ID2"), 0);
    EXPECT_EQ(get_bytes("/dev/sdb", 16064 * 512, 512), identity("ID2"));

    // Partition 1 at 2048, or no table at all: sector 16064 is file data.
    for (const std::string& s0 : {mbr(0x83, 2048), std::string(512, '\0'), mbr(0x83, 16065, false)}) {
        put_bytes("/dev/sdb", 0, s0);
        const std::string data(512, 'd');
        put_bytes("/dev/sdb", 16064 * 512, data);
        EXPECT_EQ(USBBKPSetBkpIDToUSB(kId.c_str()), -1);
        unsigned char sector[512];
        std::memcpy(sector, identity(kId).data(), 512);
        EXPECT_EQ(USBBKPSetUBDI(sector), -1);
        EXPECT_EQ(get_bytes("/dev/sdb", 16064 * 512, 512), data);
    }
    // Off-line: no disk to read or write.
    online("", 0);
    EXPECT_EQ(USBBKPGetBkpIDFromUSB(id, sizeof id), -1);
    EXPECT_EQ(USBBKPSetBkpIDToUSB(kId.c_str()), -1);
    // The preparing write of a freshly partitioned disk is not checked.
    ASSERT_EQ(USBBKPInitUBDIToDev("sdb"), 0);
    EXPECT_EQ(get_bytes("/dev/sdb", 16064 * 512, 512), identity(""));
}

TEST_F(UsbBkpDisk, BackupIdAndResultKeys)
{
    write_file("/.fixture/netif", "eth0 0x1043 192.168.1.10 255.255.255.0 02:00:00:0a:bc:de 1500 1000 1\n");
    write_file("/proc/net/dev", "Inter-|\n face |\n  eth0: 0 0\n");
    write_file("/etc/sysconfig/network-scripts/ifcfg-eth0",
               "IPADDR=192.168.1.10\nNETMASK=255.255.255.0\nBOOTPROTO=static\nONBOOT=yes\n");
    write_file("/etc/sysconfig/network", "HOSTNAME=NAS1\nGATEWAY=192.168.1.1\n");
    write_file("/etc/resolv.conf", "nameserver\t192.168.1.1\n");
    setenv("TZ", "UTC", 1);
    tzset();
    write_file("/.fixture/time", "1204880702\n");  // 2008-03-07 09:05:02 UTC
    char id[28];
    ASSERT_EQ(USBBKPGenBkpID(id, sizeof id), 0);
    EXPECT_STREQ(id, "20080307090502-0200000ABCDE");
    EXPECT_EQ(USBBKPGenBkpID(id, 27), -1);

    char local[28] = "x";
    ASSERT_EQ(USBBKPGetBkpIDFromLocal(local, sizeof local), 0);
    EXPECT_STREQ(local, "");
    ASSERT_EQ(USBBKPSetBkpResult(0xDEADBEEFUL), 0);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "maxshares=\"4\"\nusbbkpresult=\"0xDEADBEEF\"\n");
    EXPECT_TRUE(lock_free());
}

// Plug-in: a first backup disk goes on-line and is mounted; the lock is
// free afterwards, also after a failed mount.
TEST_F(UsbBkpDisk, PlugInMakesTheDiskOnlineAndMountsIt)
{
    backup_disk(1, kId);
    unsigned char sector[512];
    FSTYPE fs;
    ASSERT_EQ(USBBKPIsDevBkpDisk("sdb", sector, &fs), 0);
    ASSERT_EQ(USBBKPHotPlugIn("sdb", usb_path(1).c_str(), "G1", sector, fs, 0), 0);
    USBBKP_INFO info;
    ASSERT_EQ(KEDOUSBGetBackupInfo(&info), 0);
    EXPECT_EQ(info.ulStatus, USB_BKP_STATUS_ONLINE);
    EXPECT_STREQ(info.szDevice, "sdb");
    ASSERT_EQ(mounts().size(), 1u);
    EXPECT_NE(mounts()[0].find("/dev/sdb1"), std::string::npos);
    EXPECT_EQ(value("/tmp/usbdiskapplying", "sdb"), "success");
    EXPECT_EQ(value("/tmp/usbtab", "sdb"), usb_path(1));
    EXPECT_EQ(value("/tmp/usbguidtab", "sdb"), "G1");
    char name[8];
    EXPECT_EQ(USBBKPIsAnyBackupDiskOnLine(name, sizeof name), 1);
    EXPECT_STREQ(name, "sdb");
    EXPECT_TRUE(lock_free());

    // A second disk with the same ID while a backup runs: its ID is
    // cleared and it stays unmounted.
    backup_disk(2, kId);
    write_file("/etc/kedoinfo.conf", "maxshares=\"4\"\nusbbkpid=\"" + kId + "\"\n");
    ASSERT_EQ(KEDOUSBSetBackupInfoStatus(USB_BKP_STATUS_BACKING_UP, 0), 0);
    ASSERT_EQ(USBBKPIsDevBkpDisk("sdc", sector, &fs), 0);
    ASSERT_EQ(USBBKPHotPlugIn("sdc", usb_path(2).c_str(), "G2", sector, fs, 0), 0);
    EXPECT_EQ(get_bytes("/dev/sdc", 16064 * 512, 512), identity(""));
    EXPECT_EQ(mounts().size(), 1u);
    ASSERT_EQ(KEDOUSBGetBackupInfo(&info), 0);
    EXPECT_STREQ(info.szDevice, "sdb");
    EXPECT_EQ(USBBKPIsBackingUp("sdb"), 1);
    EXPECT_EQ(USBBKPIsBackingUp("sdc"), 0);
    EXPECT_TRUE(lock_free());
}

// The eSATA disk sdc (backup disk images sdc and sdd, the latter a USB disk
// with its row) beside the USB backup disk sdb, on-line and mounted under
// number 1; all three carry the local backup ID.
class UsbBkpEsata : public UsbBkpDisk {
protected:
    static void esata_beside_online_usb_disk()
    {
        backup_disk(1, kId);
        unsigned char sector[512];
        FSTYPE fs;
        ASSERT_EQ(USBBKPIsDevBkpDisk("sdb", sector, &fs), 0);
        ASSERT_EQ(USBBKPHotPlugIn("sdb", usb_path(1).c_str(), "G1", sector, fs, 0), 0);
        write_file("/etc/kedoinfo.conf", "maxshares=\"4\"\nusbbkpid=\"" + kId + "\"\n");
        write_file("/etc.defaults/kedoinfo.conf", "usbcopy=\"no\"\ndefaultfs=\"ext3\"\nesatadiskname=\"sdc\"\n");
        backup_disk(2, kId);
        backup_disk(3, kId);
        ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", "sdd", usb_path(3).c_str(), "%s=\"%s\"\n"), 1);
    }
};

// The eSATA backup plug-in checks its disk before it writes a row or takes
// the on-line disk off-line: a USB disk, or the eSATA disk while it is an md
// member, is refused and nothing changes.
TEST_F(UsbBkpEsata, EsataPlugInChecksItsDiskBeforeActing)
{
    esata_beside_online_usb_disk();
    unsigned char sector[512];
    FSTYPE fs;
    ASSERT_EQ(USBBKPIsDevBkpDisk("sdc", sector, &fs), 0);
    const std::string mounts_before = read_file("/proc/mounts");
    struct Case {
        const char *dev, *mdstat;
    };
    for (const Case& c : {Case{"sdd", ""}, Case{"sdc", "md0 : active raid1 sdc1[0]\n"}}) {
        SCOPED_TRACE(c.dev);
        write_file("/proc/mdstat", std::string("Personalities : [raid1]\n") + c.mdstat);
        const std::string applying = read_file("/tmp/usbdiskapplying");
        clear_trace("commands");
        KLIBErrSet(0);
        EXPECT_EQ(KEDOSATAHotPlugIn(c.dev, sector, fs), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
        USBBKP_INFO info;
        ASSERT_EQ(KEDOUSBGetBackupInfo(&info), 0);
        EXPECT_EQ(info.ulStatus, USB_BKP_STATUS_ONLINE);
        EXPECT_STREQ(info.szDevice, "sdb");
        EXPECT_EQ(read_file("/proc/mounts"), mounts_before);
        EXPECT_EQ(read_file("/tmp/usbdiskapplying"), applying);
        EXPECT_FALSE(exists("/tmp/satatab"));
        for (const auto& line : trace("commands"))
            EXPECT_EQ(line.rfind("/sbin/sfdisk -l", 0), 0u) << line;
    }
    EXPECT_TRUE(lock_free());
}

// The same backup set while a backup runs: the plugged disk's backup ID is
// cleared in its own sector; a sector that no longer reads as an identity
// sector is left as it is and the plug-in fails.
TEST_F(UsbBkpEsata, EsataPlugInNeverWritesASectorItCouldNotRead)
{
    esata_beside_online_usb_disk();
    unsigned char sector[512];
    FSTYPE fs;
    ASSERT_EQ(USBBKPIsDevBkpDisk("sdc", sector, &fs), 0);
    ASSERT_EQ(KEDOUSBSetBackupInfoStatus(USB_BKP_STATUS_BACKING_UP, 0), 0);
    const std::string data(512, 'd');
    put_bytes("/dev/sdc", 16064 * 512, data);
    clear_trace("commands");
    EXPECT_EQ(KEDOSATAHotPlugIn("sdc", sector, fs), -1);
    EXPECT_EQ(get_bytes("/dev/sdc", 16064 * 512, 512), data);
    EXPECT_TRUE(mounts().empty());
    EXPECT_EQ(value("/tmp/usbdiskapplying", "sdc"), "success");
    EXPECT_EQ(USBBKPIsBackingUp("sdb"), 1);

    put_bytes("/dev/sdc", 16064 * 512, identity(kId));
    EXPECT_EQ(KEDOSATAHotPlugIn("sdc", sector, fs), 0);
    EXPECT_EQ(get_bytes("/dev/sdc", 16064 * 512, 512), identity(""));
    EXPECT_TRUE(mounts().empty());
    EXPECT_TRUE(lock_free());
}

// Inside the removal of the replaced disk's number from the used list
// (the unmount verified), another process starts waiting for the usbidmap
// lock; its exit status tells whether it found number 1 in the list.
bool g_waiter_armed = false;
pid_t g_waiter = -1;
bool lock_lines_idle()
{
    for (int slot = 0; slot < 32; ++slot)
        if (!kedo::lock_queue_idle("/tmp/lock/lock_queue", slot))
            return false;
    return true;
}
void start_waiter(const char* logical, int, mode_t)
{
    if (!g_waiter_armed || std::strcmp(logical, "/tmp/usbdiskapplying.tmp") != 0 ||
        read_file("/proc/mounts").find("/dev/sdb1") != std::string::npos)
        return;
    g_waiter_armed = false;
    g_waiter = start_process([] {
        if (ErrKLIBFileLock(KLIB_LOCK_USBIDMAP | 6, 5) != 0)
            return 2;
        char used[64] = "";
        KLIBFileGetKeyValue("/tmp/usbdiskapplying", "used", used, sizeof used, 0);
        return std::strcmp(used, "1") == 0 ? 0 : 1;
    });
    // Bounded: until the waiter stands in the lock's line.
    for (int i = 0; i < 5000 && lock_lines_idle(); ++i)
        usleep(1000);
}

// The eSATA disk replaces the on-line USB disk, which stays attached: its
// number is out of the used list only inside one hold of the lock, so no
// other process ever sees it free.
TEST_F(UsbBkpEsata, EsataPlugInKeepsTheReplacedDisksNumberUnderTheLock)
{
    esata_beside_online_usb_disk();
    unsigned char sector[512];
    FSTYPE fs;
    ASSERT_EQ(USBBKPIsDevBkpDisk("sdc", sector, &fs), 0);
    ASSERT_TRUE(lock_lines_idle());
    kedo::set_fake_sleep(false);  // the waiter is waited for in real time
    g_waiter = -1;
    g_waiter_armed = true;
    kedo::set_create_hook(start_waiter);
    int rc = KEDOSATAHotPlugIn("sdc", sector, fs);
    kedo::set_create_hook(nullptr);
    g_waiter_armed = false;
    ASSERT_NE(g_waiter, -1) << "the replaced disk was not unmounted";
    EXPECT_EQ(wait_process(g_waiter), 0);
    EXPECT_EQ(rc, 0);
    char used[64] = "";
    KLIBFileGetKeyValue("/tmp/usbdiskapplying", "used", used, sizeof used, 0);
    EXPECT_STREQ(used, "1");
    USBBKP_INFO info;
    ASSERT_EQ(KEDOUSBGetBackupInfo(&info), 0);
    EXPECT_STREQ(info.szDevice, "sdc");
    EXPECT_TRUE(lock_free());
}

// Without "esatadiskname" the alternative backup disk is looked for on hdc.
TEST_F(UsbBkpEsata, AlternativeDiskDefaultsToHdc)
{
    storage::add_named_disk("hdc", 22, 0, kDiskSectors, "");
    put_bytes("/dev/hdc", 0, mbr(0x83, 16065));
    put_bytes("/dev/hdc", 16064 * 512, identity(kId));
    EXPECT_EQ(KEDOSATASetAlternativeBkpDisk("sdb"), 0);
    USBBKP_INFO info;
    ASSERT_EQ(KEDOUSBGetBackupInfo(&info), 0);
    EXPECT_STREQ(info.szDevice, "hdc");
    ASSERT_EQ(mounts().size(), 1u);
    EXPECT_NE(mounts()[0].find("/dev/hdc1 /volumeSATA"), std::string::npos) << mounts()[0];
    EXPECT_TRUE(lock_free());
}

// Another process changes the shared record inside the n-th hold of this
// one, as if it had come in just before.
USBBKP_INFO* g_shared = nullptr;
int g_holds = 0;
int g_hold_at = 0;
USBBKP_INFO g_meanwhile;
void change_in_hold()
{
    if (++g_holds == g_hold_at)
        std::memcpy(g_shared, &g_meanwhile, sizeof g_meanwhile);
}

// A backup that starts, or another disk that comes on-line, between the
// plug-in's look at the status and its takeover keeps its place: the
// plugged disk of the same set stays unmounted and nothing is unmounted.
TEST_F(UsbBkpDisk, PlugInTakesOverOnlyWhatItSawFree)
{
    backup_disk(1, kId);
    backup_disk(2, kId);
    write_file("/etc/kedoinfo.conf", "maxshares=\"4\"\nusbbkpid=\"" + kId + "\"\n");
    unsigned char sector[512];
    FSTYPE fs;
    struct Case {
        const char* before;  // on-line disk at the plug-in's look ("" none)
        uint32_t status;     // the record when the takeover comes
        const char* device;
        bool forget;         // the plugged disk loses its ID
    };
    const Case cases[] = {
        {"sdb", USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_BACKING_UP, "sdb", true},
        {"", USB_BKP_STATUS_ONLINE, "sdd", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        online(c.before, *c.before ? USB_BKP_STATUS_ONLINE : 0);
        put_bytes(node(2), 16064 * 512, identity(kId));
        clear_trace("commands");
        int shm = shmget(shm_key(), sizeof(USBBKP_INFO), 0);
        ASSERT_GE(shm, 0);
        g_shared = static_cast<USBBKP_INFO*>(shmat(shm, nullptr, 0));
        std::memset(&g_meanwhile, 0, sizeof g_meanwhile);
        g_meanwhile.ulStatus = c.status;
        std::strcpy(g_meanwhile.szDevice, c.device);
        g_holds = 0;
        g_hold_at = 2;  // the first hold reads the status
        ASSERT_EQ(USBBKPIsDevBkpDisk("sdc", sector, &fs), 0);
        kedo::usbbkp::set_hold_hook(change_in_hold);
        EXPECT_EQ(USBBKPHotPlugIn("sdc", usb_path(2).c_str(), "G2", sector, fs, 0), 0);
        kedo::usbbkp::set_hold_hook(nullptr);
        shmdt(g_shared);
        USBBKP_INFO info;
        ASSERT_EQ(KEDOUSBGetBackupInfo(&info), 0);
        EXPECT_EQ(info.ulStatus, c.status);
        EXPECT_STREQ(info.szDevice, c.device);
        for (const auto& line : trace("commands"))
            EXPECT_EQ(line.find("mount"), std::string::npos) << line;
        EXPECT_EQ(get_bytes("/dev/sdc", 16064 * 512, 512), identity(c.forget ? "" : kId));
        EXPECT_TRUE(lock_free());
    }
}

TEST_F(UsbBkpDisk, FailedPlugInLeavesTheDiskOfflineAndTheLockFree)
{
    backup_disk(1, kId);
    unsigned char sector[512];
    FSTYPE fs;
    ASSERT_EQ(USBBKPIsDevBkpDisk("sdb", sector, &fs), 0);
    write_file("/.fixture/fakes/status.mount", "32\n");
    EXPECT_EQ(USBBKPHotPlugIn("sdb", usb_path(1).c_str(), "G1", sector, fs, 0), -1);
    EXPECT_EQ(status_word() & 0x43u, 0u);
    EXPECT_EQ(value("/tmp/usbdiskapplying", "sdb"), "success");
    EXPECT_TRUE(lock_free());

    // A bad argument, and a lock held elsewhere (0x400), change nothing.
    EXPECT_EQ(USBBKPHotPlugIn("sdb", nullptr, "G1", sector, fs, 0), -1);
    pid_t holder = start_process([] {
        // A real wait: the probes below hold the lock for a moment.
        kedo::set_fake_sleep(false);
        if (ErrKLIBFileLock(KLIB_LOCK_USBIDMAP | 6, 5) != 0)
            return 1;
        pause();
        return 0;
    });
    // Bounded: a holder that cannot take the lock fails the test, not hangs it.
    for (int i = 0; i < 10000 && locks_free({KLIB_LOCK_USBIDMAP | 6}); ++i)
        usleep(1000);
    EXPECT_FALSE(locks_free({KLIB_LOCK_USBIDMAP | 6}));
    KLIBErrSet(0);
    EXPECT_EQ(USBBKPHotPlugIn("sdb", usb_path(1).c_str(), "G1", sector, fs, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0x400);
    kill(holder, SIGKILL);
    wait_process(holder);
}

// Removal of the on-line disk during a backup: the backup program gets
// SIGUSR1, the status is cleared, another attached backup disk takes its
// place.  Removing another disk leaves the status alone.
TEST_F(UsbBkpDisk, PullOutCancelsTheBackupAndChoosesAnotherDisk)
{
    ASSERT_NO_FATAL_FAILURE(two_backup_disks());
    ASSERT_EQ(mounts().size(), 1u);  // sdc stays unmounted: sdb is on-line
    ASSERT_EQ(KEDOUSBSetBackupInfoStatus(USB_BKP_STATUS_BACKING_UP, 0), 0);

    // A disk that is not the on-line one.
    storage::add_disk(3, 4096);
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", "sdd", "/usb/1/9", "%s=\"%s\"\n"), 1);
    USBBKPHotPullOut("sdd");
    EXPECT_EQ(status_word(), USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_BACKING_UP);

    int backup = start_sleeper("kedousbbkp");
    add_process(backup, "kedousbbkp", {"kedousbbkp"});
    write_file("/var/run/kedousbbkp.pid", std::to_string(backup) + "\n");
    // The kernel no longer lists sdb.
    write_file("/proc/bus/usb/devices", device_lines(1, 3));
    EXPECT_EQ(USBBKPHotPullOut("sdb"), 0);
    int st = 0;
    ASSERT_EQ(waitpid(backup, &st, 0), backup);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR1);
    USBBKP_INFO info;
    ASSERT_EQ(KEDOUSBGetBackupInfo(&info), 0);
    EXPECT_EQ(info.ulStatus, USB_BKP_STATUS_ONLINE);
    EXPECT_STREQ(info.szDevice, "sdc");
    auto m = mounts();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[1].find("/dev/sdc1"), std::string::npos);
    EXPECT_EQ(value("/tmp/usbtab", "sdb"), "");
    EXPECT_TRUE(lock_free());
}

// A disk that became the on-line one while the old one was being removed
// keeps its status: the removal clears only the bits of the disk it removes.
TEST_F(UsbBkpDisk, PullOutLeavesADiskThatTookItsPlace)
{
    backup_disk(1, kId);
    unsigned char sector[512];
    FSTYPE fs;
    ASSERT_EQ(USBBKPIsDevBkpDisk("sdb", sector, &fs), 0);
    ASSERT_EQ(USBBKPHotPlugIn("sdb", usb_path(1).c_str(), "G1", sector, fs, 0), 0);
    write_file("/proc/bus/usb/devices", device_lines(1, 3));
    int shm = shmget(shm_key(), sizeof(USBBKP_INFO), 0);
    ASSERT_GE(shm, 0);
    g_shared = static_cast<USBBKP_INFO*>(shmat(shm, nullptr, 0));
    std::memset(&g_meanwhile, 0, sizeof g_meanwhile);
    g_meanwhile.ulStatus = USB_BKP_STATUS_ONLINE;
    std::strcpy(g_meanwhile.szDevice, "sdd");
    g_holds = 0;
    g_hold_at = 2;  // the first hold reads the status
    kedo::usbbkp::set_hold_hook(change_in_hold);
    EXPECT_EQ(USBBKPHotPullOut("sdb"), 0);
    kedo::usbbkp::set_hold_hook(nullptr);
    shmdt(g_shared);
    USBBKP_INFO info;
    ASSERT_EQ(KEDOUSBGetBackupInfo(&info), 0);
    EXPECT_EQ(info.ulStatus, USB_BKP_STATUS_ONLINE);
    EXPECT_STREQ(info.szDevice, "sdd");
    EXPECT_EQ(value("/tmp/usbtab", "sdb"), "");
    EXPECT_TRUE(lock_free());
}

// The alternative disk is chosen under the usbidmap lock and only while no
// disk is on-line: a disk that came on-line meanwhile (here by a process
// holding the lock) keeps its place, and the attached backup disk stays
// unmounted.
TEST_F(UsbBkpDisk, AlternativeLeavesADiskThatCameOnline)
{
    ASSERT_NO_FATAL_FAILURE(two_backup_disks());
    ASSERT_EQ(mounts().size(), 1u);

    // Seen on-line when the choice is made.
    online("sdd", USB_BKP_STATUS_ONLINE);
    EXPECT_EQ(USBBKPSetAlternativeBkpDisk("sdb"), 0);
    EXPECT_STREQ(status_text().c_str(), "sdd");
    EXPECT_EQ(mounts().size(), 1u);

    // Put on-line by a process that holds the lock when the choice begins;
    // the choice waits for the lock in real time.
    online("", 0);
    kedo::set_fake_sleep(false);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t holder = start_process([&] {
        if (ErrKLIBFileLock(KLIB_LOCK_USBIDMAP | 6, 5) != 0)
            return 1;
        char c = 'h';
        if (write(fds[1], &c, 1) != 1)
            return 1;
        usleep(300 * 1000);
        USBBKP_INFO info = {};
        info.ulStatus = USB_BKP_STATUS_ONLINE;
        std::strcpy(info.szDevice, "sdd");
        return KEDOUSBSetBackupInfo(&info) == 0 && KLIBErrKLIBFileUnlock(KLIB_LOCK_USBIDMAP) == 0 ? 0 : 1;
    });
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(USBBKPSetAlternativeBkpDisk("sdb"), 0);
    EXPECT_EQ(wait_process(holder), 0);
    EXPECT_STREQ(status_text().c_str(), "sdd");
    EXPECT_EQ(status_word(), USB_BKP_STATUS_ONLINE);
    EXPECT_EQ(mounts().size(), 1u);
    EXPECT_TRUE(lock_free());
    close(fds[0]);
    close(fds[1]);
}

// Asked while the disk being replaced is still the on-line one, the
// alternative takes its place rather than leaving it named on-line.
TEST_F(UsbBkpDisk, AlternativeReplacesTheDiskStillOnline)
{
    ASSERT_NO_FATAL_FAILURE(two_backup_disks());
    ASSERT_STREQ(status_text().c_str(), "sdb");

    EXPECT_EQ(USBBKPSetAlternativeBkpDisk("sdb"), 0);
    EXPECT_STREQ(status_text().c_str(), "sdc");
    EXPECT_EQ(status_word(), USB_BKP_STATUS_ONLINE);
    EXPECT_EQ(mounts().size(), 2u);
    EXPECT_TRUE(lock_free());
}

TEST_F(UsbBkpDisk, CancelSignalsOnlyTheBackupProgram)
{
    online("sdb", USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_BACKING_UP);
    // No pid file: no backup runs.
    EXPECT_EQ(USBBKPCancelTask(1), 0);
    EXPECT_EQ(status_word(), USB_BKP_STATUS_ONLINE);

    // A pid file naming another program: it receives nothing.
    ASSERT_EQ(KEDOUSBSetBackupInfoStatus(USB_BKP_STATUS_BACKING_UP, 0), 0);
    int other = start_sleeper("sshd");
    add_process(other, "sshd", {"sshd"});
    write_file("/var/run/kedousbbkp.pid", std::to_string(other) + "\n");
    EXPECT_EQ(USBBKPCancelTask(1), 0);
    EXPECT_EQ(status_word(), USB_BKP_STATUS_ONLINE);
    EXPECT_FALSE(reap_sleeper(other));  // still alive until reaped here

    int backup = start_sleeper("kedousbbkp");
    add_process(backup, "kedousbbkp", {"kedousbbkp"});
    write_file("/var/run/kedousbbkp.pid", std::to_string(backup) + "\n");
    EXPECT_EQ(USBBKPCancelTask(0), 0);
    int st = 0;
    ASSERT_EQ(waitpid(backup, &st, 0), backup);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR2);

    write_file("/var/run/kedousbbkp.pid", "none\n");
    EXPECT_EQ(USBBKPCancelTask(1), -1);
}

TEST_F(UsbBkpDisk, StatusHelpers)
{
    backup_disk(1, kId);
    storage::add_disk(2, kDiskSectors);  // no backup layout
    char name[8];
    EXPECT_EQ(USBBKPIsAnyBackupDiskOnLine(name, 7), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(USBBKPIsAnyBackupDiskOnLine(name, sizeof name), 0);

    EXPECT_EQ(USBBKPChangeStatus("sdc", 1), 0);  // not a backup disk
    EXPECT_EQ(status_word(), 0u);
    EXPECT_EQ(USBBKPChangeStatus("sdb", 1), 0);
    EXPECT_EQ(USBBKPIsAnyBackupDiskOnLine(name, sizeof name), 1);
    EXPECT_STREQ(name, "sdb");

    EXPECT_EQ(USBBKPSetFormatting("sdc", 1), 0);  // not on-line: nothing
    EXPECT_EQ(status_word(), USB_BKP_STATUS_ONLINE);
    EXPECT_EQ(USBBKPSetFormatting("sdb", 1), 0);
    EXPECT_EQ(status_word(), USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_FORMATTING);
    EXPECT_EQ(USBBKPSetFormatting("sdb", 0), 0);
    ASSERT_EQ(KEDOUSBSetBackupInfoStatus(USB_BKP_STATUS_BACKING_UP, 0), 0);
    EXPECT_EQ(USBBKPSetFormatting("sdb", 1), 0);  // refused while backing up
    EXPECT_EQ(status_word(), USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_BACKING_UP);

    EXPECT_EQ(USBBKPChangeStatus("sdc", 0), 0);  // not the on-line disk
    EXPECT_EQ(status_word(), USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_BACKING_UP);
    // Off-line; no other backup disk (the eSATA alternative is not there).
    EXPECT_EQ(USBBKPCleanStatus("sdb"), 0);
    EXPECT_EQ(status_word(), 0u);
    EXPECT_EQ(USBBKPIsAnyBackupDiskOnLine(name, sizeof name), 0);
}

// ------------------------------------------------------------ share list

class UsbBkpShares : public ::testing::Test {
protected:
    void SetUp() override { write_file("/etc/kedoinfo.conf", "maxshares=\"4\"\nusbbkpshares=\"photo,,music\"\n"); }
    static std::vector<std::string> list(int* needed = nullptr)
    {
        int need = 0;
        int n = USBBKPGetBackupShares(nullptr, 0, &need);
        if (needed)
            *needed = need;
        if (n <= 0)
            return {};
        std::vector<char*> block(static_cast<size_t>(need) / sizeof(char*) + 1);
        EXPECT_EQ(USBBKPGetBackupShares(block.data(), need, &need), n);
        return std::vector<std::string>(block.begin(), block.begin() + n);
    }
};

TEST_F(UsbBkpShares, SizeQueryAndSlots)
{
    int needed = 0;
    EXPECT_EQ(list(&needed), (std::vector<std::string>{"photo", "music"}));
    EXPECT_EQ(needed, static_cast<int>(2 * (493 + sizeof(char*))));
    // Each name sits in a 493-byte slot from the end downwards.
    std::vector<char> block(static_cast<size_t>(needed));
    char** names = reinterpret_cast<char**>(block.data());
    ASSERT_EQ(USBBKPGetBackupShares(names, needed, &needed), 2);
    EXPECT_EQ(names[0], block.data() + needed - 493);
    EXPECT_EQ(names[1], block.data() + needed - 2 * 493);

    KLIBErrSet(0);
    EXPECT_EQ(USBBKPGetBackupShares(names, needed - 1, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_EQ(USBBKPGetBackupShares(names, 0, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(USBBKPGetBackupShares(nullptr, 10, &needed), -1);
    EXPECT_EQ(USBBKPGetBackupShares(nullptr, 0, nullptr), -1);
    write_file("/etc/kedoinfo.conf", "maxshares=\"4\"\n");
    EXPECT_EQ(USBBKPGetBackupShares(nullptr, 0, &needed), -1);
}

TEST_F(UsbBkpShares, DeleteAndRenameWriteTheExactList)
{
    auto names = list();
    std::vector<std::string> store = names;
    std::vector<char*> ptrs;
    for (auto& s : store)
        ptrs.push_back(s.data());
    ASSERT_EQ(USBBKPDeleteBackupShare(ptrs.data(), "Photo", 2), 0);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "maxshares=\"4\"\nusbbkpshares=\"music\"\n");
    EXPECT_EQ(std::string(ptrs[0]), "");
    EXPECT_EQ(USBBKPDeleteBackupShare(ptrs.data(), "video", 2), 0);  // no match: unchanged
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "maxshares=\"4\"\nusbbkpshares=\"music\"\n");

    ASSERT_EQ(USBBKPRenameBackupShare(ptrs.data(), "MUSIC", "Songs", 2), 0);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "maxshares=\"4\"\nusbbkpshares=\"Songs\"\n");
    EXPECT_EQ(std::string(ptrs[1]), "music");  // the caller's array restored
    EXPECT_EQ(USBBKPRenameBackupShare(ptrs.data(), "x", "y", 0), 0);
    EXPECT_EQ(USBBKPRenameBackupShare(ptrs.data(), "x", "y", -1), -1);
    EXPECT_EQ(USBBKPDeleteBackupShare(ptrs.data(), "x", 0), -1);
    EXPECT_EQ(USBBKPDeleteBackupShare(nullptr, "x", 1), -1);

    // An all-empty list writes an empty value.
    char empty[1] = "";
    char* none[] = {empty, nullptr};
    ASSERT_EQ(USBBKPSetBackupShares(none, 2), 0);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "maxshares=\"4\"\nusbbkpshares=\"\"\n");
    EXPECT_TRUE(locks_free({KLIB_LOCK_KEDOINFO | 6}));
}

// Two processes editing the list at once, each from the list it just read:
// every delete and every rename lands, none undoes the other's.
TEST_F(UsbBkpShares, TwoProcessesEditingAtOnceLoseNoChange)
{
    constexpr int kEach = 20;
    std::string stored;
    for (const char* prefix : {"a", "b"})
        for (int i = 0; i < kEach; ++i)
            stored += (stored.empty() ? "" : ",") + std::string(prefix) + std::to_string(i);
    write_file("/etc/kedoinfo.conf", "maxshares=\"64\"\nusbbkpshares=\"" + stored + "\"\n");
    auto editor = [](bool rename) {
        return [rename] {
            for (int i = 0; i < kEach; ++i) {
                // Room for every name, as the list changes under the
                // reader between a size query and the read.
                std::vector<char*> block(64 * 512);
                int need = 0;
                const int n = USBBKPGetBackupShares(block.data(), static_cast<int>(block.size() * sizeof(char*)), &need);
                if (n <= 0)
                    return 2;
                std::vector<char*> ptrs(block.begin(), block.begin() + n);
                const std::string mine = (rename ? "b" : "a") + std::to_string(i);
                const std::string renamed = "c" + std::to_string(i);
                int rc = rename ? USBBKPRenameBackupShare(ptrs.data(), mine.c_str(), renamed.c_str(), n)
                                : USBBKPDeleteBackupShare(ptrs.data(), mine.c_str(), n);
                if (rc != 0)
                    return 1;
            }
            return 0;
        };
    };
    pid_t deleter = start_process(editor(false));
    pid_t renamer = start_process(editor(true));
    EXPECT_EQ(wait_process(deleter), 0);
    EXPECT_EQ(wait_process(renamer), 0);
    std::vector<std::string> expected;
    for (int i = 0; i < kEach; ++i)
        expected.push_back("c" + std::to_string(i));
    EXPECT_EQ(list(), expected);
    EXPECT_TRUE(locks_free({KLIB_LOCK_KEDOINFO | 6}));
}

// Hostile names: stored whole and read back as one name, or refused with
// the file unchanged; never a second line or a second name.
TEST_F(UsbBkpShares, HostileNamesNeverSplitTheList)
{
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        write_file("/etc/kedoinfo.conf", "maxshares=\"4\"\nusbbkpshares=\"a\"\n");
        std::string copy = h.value;
        char keep[] = "keep";
        char* ptrs[] = {keep, copy.data()};
        int rc = USBBKPSetBackupShares(ptrs, 2);
        if (h.value.find(',') != std::string::npos || h.value.size() >= 493 || h.breaks(kHostileLine)) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "maxshares=\"4\"\nusbbkpshares=\"a\"\n");
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(list(), (std::vector<std::string>{"keep", h.value}));
    }
}

}  // namespace
