// The flash emulation behaves like a NOR flash behind MTD partition windows:
// erase, AND-write, strict mode, locks, window moves, FIS entry rewrite,
// node mirrors for programs outside the SDK, faults and power cuts.
#include "kedoflashemu.h"
#include "kedomtd.h"
#include "kedomtdfmt.h"
#include "kedoseam.h"
#include "kedosyscall.h"
#include "kedotest.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

using namespace kedotest;
namespace fe = kedo::flashemu;

namespace {

// A tiny board: 16 blocks of 4 KiB at 0x1000000; mtd0 two blocks, mtd1 four,
// mtd2 one (the FIS directory), mtd_alias sharing mtd1's window.
fe::Layout tiny()
{
    fe::Layout l;
    l.base = 0x1000000;
    l.flash_size = 0x10000;
    l.erase_size = 0x1000;
    l.parts = {{"boot", "/dev/mtd0", 0x1000000, 0x2000, 0x10},
               {"data", "/dev/mtd1", 0x1002000, 0x4000, 0x20},
               {"FIS Directory", "/dev/mtd2", 0x100f000, 0x1000, 0x300}};
    l.aliases = {{"/dev/mtd_alias", "/dev/mtd1"}};
    l.fis_device = "/dev/mtd2";
    return l;
}

struct Fd {
    explicit Fd(const char* path, int flags = O_RDWR) : fd(kedo::sys_open(path, flags)) {}
    ~Fd()
    {
        if (fd >= 0)
            kedo::sys_close(fd);
    }
    int fd;
};

int erase(int fd, uint32_t start, uint32_t len)
{
    KEDO_MTD_ERASE_REGION r = {start, len};
    return kedo::sys_ioctl(fd, KEDO_MTD_MEMERASE, &r);
}

int lock(int fd, unsigned long req, uint32_t start, uint32_t len)
{
    KEDO_MTD_ERASE_REGION r = {start, len};
    return kedo::sys_ioctl(fd, req, &r);
}

ssize_t pwrite_dev(int fd, const std::string& data, off_t off)
{
    if (kedo::sys_lseek(fd, off, SEEK_SET) != off)
        return -1;
    return kedo::sys_write(fd, data.data(), data.size());
}

std::string pread_dev(int fd, size_t n, off_t off)
{
    std::string s(n, '\0');
    kedo::sys_lseek(fd, off, SEEK_SET);
    ssize_t r = kedo::sys_read(fd, s.data(), n);
    s.resize(r < 0 ? 0 : static_cast<size_t>(r));
    return s;
}

}  // namespace

TEST(FlashEmu, NorSemanticsTable)
{
    // Each case starts from a fresh board with mtd1 erased (strict or not),
    // makes one write and checks its result and the bytes then on the flash.
    struct Case {
        const char* what;
        bool strict;
        bool erased_first;
        std::string first;   // written at offset 0 before the write under test (if any)
        std::string second;  // the write under test
        ssize_t result;
        int err;
        std::string after;   // first bytes of mtd1 afterwards
    } cases[] = {
        {"write on erased bytes", true, true, "", "\x12\x34", 2, 0, "\x12\x34\xff"},
        {"non-strict write ANDs", false, true, "\xf0\x0f", "\x3c\x3c", 2, 0, std::string("\x30\x0c\xff", 3)},
        {"strict refuses unerased", true, true, "\xf0", "\x0f", -1, EIO, "\xf0\xff"},
        {"strict allows 0xFF over data", true, true, "\xf0", "\xff", 1, 0, "\xf0\xff"},
        {"strict refuses the pattern", true, false, "", "\x01", -1, EIO, fe::pattern("data", 2)},
    };
    for (const auto& c : cases) {
        fe::BoardOptions opt;
        opt.strict = c.strict;
        ASSERT_TRUE(fe::make_board(tiny(), opt)) << c.what;
        Fd dev("/dev/mtd1");
        ASSERT_GE(dev.fd, 0);
        if (c.erased_first) {
            ASSERT_EQ(erase(dev.fd, 0, 0x4000), 0) << c.what;
        }
        if (!c.first.empty()) {
            ASSERT_EQ(pwrite_dev(dev.fd, c.first, 0), static_cast<ssize_t>(c.first.size())) << c.what;
        }
        errno = 0;
        EXPECT_EQ(pwrite_dev(dev.fd, c.second, 0), c.result) << c.what;
        if (c.result < 0) {
            EXPECT_EQ(errno, c.err) << c.what;
        }
        EXPECT_EQ(fe::read_window("/dev/mtd1").substr(0, c.after.size()), c.after) << c.what;
    }
}

TEST(FlashEmu, EraseWorksOnWholeBlocksInsideTheWindow)
{
    ASSERT_TRUE(fe::make_board(tiny()));
    Fd dev("/dev/mtd1");
    EXPECT_EQ(erase(dev.fd, 0x1000, 0x1000), 0);
    std::string w = fe::read_window("/dev/mtd1");
    EXPECT_EQ(w.substr(0, 0x20), fe::pattern("data", 0x20));
    EXPECT_EQ(w.substr(0x1000, 0x1000), std::string(0x1000, '\xff'));
    // Unaligned, empty or past the window's end: refused, nothing changes.
    for (auto [start, len] : {std::pair<uint32_t, uint32_t>{0x100, 0x1000}, {0, 0x800}, {0, 0}, {0x3000, 0x2000}}) {
        errno = 0;
        EXPECT_EQ(erase(dev.fd, start, len), -1) << start << "+" << len;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(fe::read_window("/dev/mtd0").substr(0, 0x10), fe::pattern("boot", 0x10));
}

TEST(FlashEmu, ReadsAndWritesStayInsideTheWindow)
{
    ASSERT_TRUE(fe::make_board(tiny()));
    Fd dev("/dev/mtd0");
    ASSERT_EQ(erase(dev.fd, 0, 0x2000), 0);
    // A write crossing the end is cut; one at the end fails like the device.
    EXPECT_EQ(pwrite_dev(dev.fd, "abcd", 0x1ffe), 2);
    errno = 0;
    EXPECT_EQ(kedo::sys_write(dev.fd, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(pread_dev(dev.fd, 16, 0x1ffe), "ab");
    EXPECT_EQ(pread_dev(dev.fd, 16, 0x2000), "");
    // Seeks stay inside the window whatever the offset (no overflow).
    for (auto [offset, whence] : {std::pair<off_t, int>{0x2001, SEEK_SET}, {-1, SEEK_SET}, {1, SEEK_END},
                                  {INT64_MAX, SEEK_CUR}, {INT64_MIN, SEEK_CUR}, {INT64_MAX, SEEK_END}, {0, 7}}) {
        errno = 0;
        EXPECT_EQ(kedo::sys_lseek(dev.fd, offset, whence), -1) << offset << " " << whence;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(kedo::sys_lseek(dev.fd, -2, SEEK_END), 0x1ffe);
    EXPECT_EQ(kedo::sys_lseek(dev.fd, 1, SEEK_CUR), 0x1fff);
    // The neighbouring window was not touched.
    EXPECT_EQ(fe::read_window("/dev/mtd1").substr(0, 0x20), fe::pattern("data", 0x20));
    // MEMGETINFO reports the window and the erase size.
    KEDO_MTD_INFO_USER info{};
    ASSERT_EQ(kedo::sys_ioctl(dev.fd, KEDO_MTD_MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, 0x2000u);
    EXPECT_EQ(info.erasesize, 0x1000u);
    EXPECT_EQ(info.type, KEDO_MTD_NORFLASH);
}

TEST(FlashEmu, LockedBlocksRefuseEraseAndWriteUntilUnlocked)
{
    ASSERT_TRUE(fe::make_board(tiny()));
    Fd dev("/dev/mtd1");
    ASSERT_EQ(lock(dev.fd, KEDO_MTD_MEMLOCK, 0x1000, 0x1000), 0);
    EXPECT_TRUE(fe::is_locked(0x1003000));
    EXPECT_FALSE(fe::is_locked(0x1002000));
    errno = 0;
    EXPECT_EQ(erase(dev.fd, 0, 0x4000), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(fe::read_window("/dev/mtd1").substr(0, 0x20), fe::pattern("data", 0x20));
    EXPECT_EQ(erase(dev.fd, 0, 0x1000), 0);
    EXPECT_EQ(pwrite_dev(dev.fd, std::string(2, '\0'), 0x0fff), -1);
    EXPECT_EQ(errno, EROFS);
    ASSERT_EQ(lock(dev.fd, KEDO_MTD_MEMUNLOCK, 0, 0x4000), 0);
    EXPECT_EQ(erase(dev.fd, 0, 0x4000), 0);
    // Requests other than MEMGETINFO need the device open for writing.
    Fd ro("/dev/mtd1", O_RDONLY);
    errno = 0;
    EXPECT_EQ(erase(ro.fd, 0, 0x1000), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(kedo::sys_write(ro.fd, "x", 1), -1);
}

TEST(FlashEmu, ResizeMovesTheWindowAndItsAliasesButNotTheLocks)
{
    ASSERT_TRUE(fe::make_board(tiny()));
    {
        Fd dev("/dev/mtd1");
        ASSERT_EQ(lock(dev.fd, KEDO_MTD_MEMLOCK, 0, 0x1000), 0);
        KEDO_MTD_WINDOW w = {0x1003000, 0x5000};
        ASSERT_EQ(kedo::sys_ioctl(dev.fd, KEDO_MTD_RESIZE, &w), 0);
        // Outside the flash or not on block boundaries: refused.
        for (KEDO_MTD_WINDOW bad : {KEDO_MTD_WINDOW{0x0fff000, 0x1000}, KEDO_MTD_WINDOW{0x1003800, 0x1000},
                                    KEDO_MTD_WINDOW{0x100f000, 0x2000}, KEDO_MTD_WINDOW{0x1003000, 0}}) {
            errno = 0;
            EXPECT_EQ(kedo::sys_ioctl(dev.fd, KEDO_MTD_RESIZE, &bad), -1);
            EXPECT_EQ(errno, EINVAL);
        }
    }
    EXPECT_EQ(fe::window("/dev/mtd1").address, 0x1003000u);
    EXPECT_EQ(fe::window("/dev/mtd_alias").size, 0x5000u);
    // The node files follow the window: a plain reader sees 0x5000 bytes.
    EXPECT_EQ(read_file("/dev/mtd1").size(), 0x5000u);
    EXPECT_EQ(read_file("/dev/mtd_alias"), fe::read_window("/dev/mtd1"));
    EXPECT_TRUE(fe::is_locked(0x1002000));
    EXPECT_FALSE(fe::is_locked(0x1003000));
}

TEST(FlashEmu, FisRequestRewritesTheNamedEntryBigEndian)
{
    ASSERT_TRUE(fe::make_board(tiny()));
    KEDO_MTD_FIS_ENTRY e{};
    std::strcpy(e.name, "data");
    e.flash_base = 0x1003000;
    e.size = 0x5000;
    e.data_length = 0x4321;
    auto rec = kedo::mtd::encode_fis_entry(e);
    // The record travels big-endian: name[16], base, size, data length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data()), rec.size()),
              std::string("data\0\0\0\0\0\0\0\0\0\0\0\0" "\x01\x00\x30\x00" "\x00\x00\x50\x00" "\x00\x00\x43\x21", 28));
    {
        Fd dev("/dev/mtd2");
        // The driver rewrites a locked directory and keeps its lock.
        ASSERT_EQ(lock(dev.fd, KEDO_MTD_MEMLOCK, 0, 0x1000), 0);
        ASSERT_EQ(kedo::sys_ioctl(dev.fd, KEDO_MTD_FISENTRY, rec.data()), 0);
        EXPECT_TRUE(fe::is_locked(0x100f000));
        std::strcpy(e.name, "nosuch");
        auto none = kedo::mtd::encode_fis_entry(e);
        errno = 0;
        EXPECT_EQ(kedo::sys_ioctl(dev.fd, KEDO_MTD_FISENTRY, none.data()), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    std::string dir = fe::read_window("/dev/mtd2");
    EXPECT_EQ(dir.substr(0, 256), fe::fis_entry_bytes("boot", 0x1000000, 0x2000, 0x10));
    // Only the three words change; mem_base keeps the old address.
    std::string want = fe::fis_entry_bytes("data", 0x1003000, 0x5000, 0x4321);
    kedo::mtd::put_be32(reinterpret_cast<unsigned char*>(want.data()) + 20, 0x1002000);
    EXPECT_EQ(dir.substr(256, 256), want);
    EXPECT_EQ(static_cast<unsigned char>(dir[768]), 0xFF);
    EXPECT_EQ(read_file("/dev/mtd2"), dir);
}

TEST(FlashEmu, NodeFilesMirrorWindowsAndExternalWritesFollowNorRules)
{
    ASSERT_TRUE(fe::make_board(tiny()));
    EXPECT_EQ(read_file("/dev/mtd1"), fe::read_window("/dev/mtd1"));
    EXPECT_EQ(read_file("/dev/mtd1").size(), 0x4000u);
    {
        Fd dev("/dev/mtd1");
        ASSERT_EQ(erase(dev.fd, 0, 0x4000), 0);
    }
    EXPECT_EQ(read_file("/dev/mtd_alias"), std::string(0x4000, '\xff'));
    // A program outside the SDK writes the node file (truncating it, as dd does).
    write_file("/dev/mtd1", "hello");
    std::string w = fe::read_window("/dev/mtd1");
    EXPECT_EQ(w.substr(0, 6), "hello\xff");
    EXPECT_EQ(read_file("/dev/mtd1").size(), 0x4000u);
    // Writing over it without an erase is refused in strict mode and undone.
    write_file("/dev/mtd1", "jello");
    EXPECT_EQ(fe::read_window("/dev/mtd1").substr(0, 5), "hello");
    EXPECT_EQ(read_file("/dev/mtd1").substr(0, 5), "hello");
    auto lines = trace("flash");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "external-refused /dev/mtd1 0x00000000 1 strict");
    // Bytes past the window's end never reach the flash, and say so.
    write_file("/dev/mtd1", std::string(0x4000, '\xff') + "tail");
    EXPECT_EQ(fe::read_window("/dev/mtd1").size(), 0x4000u);
    EXPECT_EQ(read_file("/dev/mtd1").size(), 0x4000u);
    EXPECT_EQ(trace("flash").back(), "external-refused /dev/mtd1 0x00004000 4 past-end");
    EXPECT_EQ(fe::read_flash().substr(0x6000, 4), std::string(4, '\xff'));
}

TEST(FlashEmu, ADescriptorOpenBeforeAnExternalWriteKeepsBothWrites)
{
    ASSERT_TRUE(fe::make_board(tiny()));
    Fd dev("/dev/mtd1");
    ASSERT_EQ(erase(dev.fd, 0, 0x4000), 0);
    write_file("/dev/mtd1", "hello");  // truncates the node, as dd does
    ASSERT_EQ(pwrite_dev(dev.fd, "XY", 0x100), 2);
    std::string want = "hello" + std::string(0x100 - 5, '\xff') + "XY" + std::string(0x4000 - 0x102, '\xff');
    EXPECT_TRUE(fe::read_window("/dev/mtd1") == want);
    EXPECT_TRUE(read_file("/dev/mtd1") == want);
    EXPECT_EQ(pread_dev(dev.fd, 5, 0), "hello");
}

TEST(FlashEmu, RealDdReadsAndWritesPartitionsThroughTheNodeFiles)
{
    ASSERT_TRUE(fe::make_board(tiny()));
    ASSERT_TRUE(fe::install_dd());
    make_dir("/b@ckup");
    ASSERT_EQ(kedo::run({"/bin/dd", "if=/dev/mtd1", "of=/b@ckup/mtd_data", "bs=16384"}), 0);
    std::string backup = read_file("/b@ckup/mtd_data");
    EXPECT_EQ(backup, fe::read_window("/dev/mtd1"));
    {
        Fd dev("/dev/mtd1");
        ASSERT_EQ(erase(dev.fd, 0, 0x4000), 0);
    }
    ASSERT_EQ(kedo::run({"/bin/dd", "if=/b@ckup/mtd_data", "of=/dev/mtd1"}), 0);
    EXPECT_EQ(fe::read_window("/dev/mtd1"), backup);
}

TEST(FlashEmu, FaultsFailOrCorruptTheNthOperationOfADevice)
{
    ASSERT_TRUE(fe::make_board(tiny()));
    fe::set_faults("fail erase /dev/mtd1 2\nfail write /dev/mtd1 1\ncorrupt read /dev/mtd1 2\nfail read /dev/mtd0 1\n");
    Fd dev("/dev/mtd1");
    EXPECT_EQ(erase(dev.fd, 0, 0x1000), 0);
    errno = 0;
    EXPECT_EQ(erase(dev.fd, 0, 0x1000), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(pwrite_dev(dev.fd, "ab", 0), -1);
    EXPECT_EQ(pwrite_dev(dev.fd, "ab", 0), 2);
    EXPECT_EQ(pread_dev(dev.fd, 2, 0), "ab");
    EXPECT_EQ(pread_dev(dev.fd, 2, 0), std::string("\x9e" "b"));
    EXPECT_EQ(pread_dev(dev.fd, 2, 0), "ab");
    Fd other("/dev/mtd0", O_RDONLY);
    char c;
    EXPECT_EQ(kedo::sys_read(other.fd, &c, 1), -1);
    EXPECT_EQ(fe::read_window("/dev/mtd1").substr(0, 2), "ab");
}

TEST(FlashEmu, PowerCutStopsTheProcessAndKeepsWhatWasDone)
{
    ASSERT_TRUE(fe::make_board(tiny()));
    fe::set_faults("cut 2\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Fd dev("/dev/mtd1");
        erase(dev.fd, 0, 0x1000);
        pwrite_dev(dev.fd, "AB", 0);
        pwrite_dev(dev.fd, "CD", 2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    std::string w = fe::read_window("/dev/mtd1");
    EXPECT_EQ(w.substr(0, 4), "AB\xff\xff");
    EXPECT_EQ(trace("flash").back(), "power-cut after 2");
    // The plan fires once: the next process goes on.
    Fd dev("/dev/mtd1");
    EXPECT_EQ(pwrite_dev(dev.fd, "CD", 2), 2);
}

TEST(FlashEmu, BoardsOfBothLayoutsCarryTheirFisDirectory)
{
    struct {
        bool small;
        const char* fis;
        int count;
        const char* vendor;
    } boards[] = {{false, "/dev/mtd7", 8, "/dev/mtd4"}, {true, "/dev/mtd5", 6, "/dev/mtd3"}};
    for (const auto& b : boards) {
        ASSERT_TRUE(fe::make_board(b.small));
        fe::Layout l = b.small ? fe::small_layout() : fe::large_layout();
        std::string dir = fe::read_window(b.fis);
        for (int i = 0; i < b.count; ++i) {
            const auto& p = l.parts[static_cast<size_t>(i)];
            EXPECT_EQ(dir.substr(static_cast<size_t>(i) * 256, 256),
                      fe::fis_entry_bytes(p.name, p.address, p.size, p.data_length));
            EXPECT_EQ(read_file(p.device).size(), p.size) << p.device;
        }
        EXPECT_EQ(static_cast<unsigned char>(dir[static_cast<size_t>(b.count) * 256]), 0xFF);
        EXPECT_EQ(read_file("/dev/mtd_vender"), read_file(b.vendor));
    }
    // A window off the erase blocks or past the flash is no board.
    for (auto [address, size] : {std::pair<uint32_t, uint32_t>{0x1000800, 0x1000}, {0x1001000, 0x1800},
                                 {0x0fff000, 0x1000}, {0x100f000, 0x2000}}) {
        fe::Layout l = tiny();
        l.parts[1].address = address;
        l.parts[1].size = size;
        errno = 0;
        EXPECT_FALSE(fe::make_board(l)) << std::hex << address << "+" << size;
        EXPECT_EQ(errno, EINVAL);
    }
    ASSERT_TRUE(fe::make_board(true));
    // The small board's directory is the stored table of its boot loader.
    std::string dir = fe::read_window("/dev/mtd5");
    // Its words are big-endian on the flash: RedBoot at 0xfff00000, 0x40000
    // bytes, 0x3a448 of data; padding zero.
    EXPECT_EQ(dir.substr(0, 40), std::string("RedBoot\0\0\0\0\0\0\0\0\0"
                                             "\xff\xf0\x00\x00" "\xff\xf0\x00\x00" "\x00\x04\x00\x00"
                                             "\x00\x00\x00\x00" "\x00\x03\xa4\x48" "\0\0\0\0", 40));
    EXPECT_EQ(dir.substr(40, 216), std::string(216, '\0'));
    EXPECT_EQ(dir.substr(256, 256), fe::fis_entry_bytes("zImage", 0xffe00000, 0xd0000, 0xc5eda));
}

TEST(FlashEmu, ExtraSystemCallsAreAnsweredUnderTheRoot)
{
    unsigned long word = 7;
    EXPECT_EQ(kedo::sys_flash_type(kedo::kSysFlashType, &word), 0);
    EXPECT_EQ(word, 0u);
    fe::BoardOptions opt;
    opt.msys = true;
    ASSERT_TRUE(fe::make_board(false, opt));
    EXPECT_EQ(kedo::sys_flash_type(kedo::kSysFlashTypeOld, &word), 0);
    EXPECT_EQ(word, 1u);
    write_file("/.fixture/calls", "syscall405 -1 12\n");
    errno = 0;
    EXPECT_EQ(kedo::sys_mtd_buffer(1), -1);
    EXPECT_EQ(errno, 12);
    EXPECT_EQ(trace("calls"), (std::vector<std::string>{"syscall401", "syscall263", "syscall405 1"}));
}
