// The flash emulation: a NOR flash with MTD partition windows, served under a
// test root in place of the platform's MTD driver.
//
// Layout under $KEDO_ROOT (logical paths):
//   /.fixture/flash/image   the flash array, one regular file of the flash's size
//   /.fixture/flash/state   geometry, windows, locks and operation counters (text,
//                           rewritten whole under /.fixture/flash/lock)
//   /.fixture/flash/faults  the fault plan (optional, written by tests)
//   /.fixture/flash/flashtype  the word answered by the flash-type system call
//   /dev/mtd0 ... /dev/mtd7, /dev/mtd_vender, /dev/mtd_kedocfg
//                           one regular file per device node, whose contents
//                           mirror the device's window of the flash
//   /.trace/flash           one line per operation that changes the flash
//
// Descriptors from kedo::sys_open on a node are served by the emulation
// (sys_read/sys_write/sys_lseek/sys_ioctl), with the MTD character device's
// rules: reads and writes stay inside the window (a write at its end fails
// with ENOSPC, one that crosses it is cut), erase sets whole erase blocks to
// 0xFF, a write can only clear bits (the result is old AND new), locked
// erase blocks refuse erase and write (EROFS) but not the FIS request (the
// driver rewrites the directory whatever its lock, and keeps the lock), and
// requests other than MEMGETINFO need the device opened for writing
// (EPERM).  Strict mode also refuses (EIO) a write that lands a byte other
// than 0xFF on a byte that is not erased, so a missing erase is caught.  Locks belong to the flash's
// erase blocks, so they stay where they are when a window moves.
//
// Other processes (the updater run by a test) see the same flash: all state
// is in the files above and every operation holds an flock; the driver is
// registered by a static initialiser of this module, which every program
// that uses the MTD functions links.  Programs that are not linked with the
// SDK (dd) read and write the node files as plain files, e.g. as their
// standard input or output or through install_dd(), which puts a dd under
// the root that maps its absolute if= and of= operands under the root.  The
// mirrors keep every node equal to its window and stamp it with a
// modification time of 1 s after the epoch, so that a write by anyone else
// shows; at the next open of, or operation on, any device (or helper call)
// the difference is written into the flash with the same NOR rules.  An
// external write that the rules refuse is traced as "external-refused" and
// the node is set back to the flash's contents, so a later verify sees what
// the flash holds.
//
// Trace lines: "write <dev> <offset> <bytes>", "erase|lock|unlock <dev>
// <offset> <length>", "resize <dev> <address> <size>", "fis <dev> <name>
// <base> <size> <data length>", "external <dev> <offset> <bytes>",
// "external-refused <dev> <offset> <bytes> strict|locked|past-end" (past-end:
// bytes written beyond the window's end, which the flash never got),
// "refused write|erase ...", "fail|corrupt <kind> <dev> <n>", "power-cut
// after <n>".
//
// Fault plan lines (/.fixture/flash/faults, written with set_faults(), which
// restarts the counts); counts start at 1 and run over every process:
//   fail erase|write|read <device> <n>   the n-th such operation fails (EIO)
//   corrupt read <device> <n>            the n-th read returns its first byte inverted
//   cut <n>                              power cut after the n-th flash-changing
//                                        operation (write, erase, lock, unlock,
//                                        resize, fis): the process is killed with
//                                        SIGKILL, the flash keeps what was done
#ifndef KEDOFLASHEMU_H
#define KEDOFLASHEMU_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kedo::flashemu {

// One partition of a board: FIS name, device node, flash address, size and
// the data length written into its FIS entry.
struct Partition {
    std::string name;
    std::string device;
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t data_length = 0;
};

struct Layout {
    uint32_t base = 0;        // flash address of the first byte of the flash
    uint32_t flash_size = 0;  // bytes
    uint32_t erase_size = 0;  // bytes of one erase block
    std::vector<Partition> parts;  // in FIS directory order
    // Extra device names that share a partition's window: {alias, device}.
    std::vector<std::pair<std::string, std::string>> aliases;
    std::string fis_device;   // device of the "FIS Directory" partition
};

// The large board: 4 MiB at 0x50000000, 64 KiB blocks, 8 partitions, FIS
// directory on /dev/mtd7, /dev/mtd_vender = /dev/mtd4, /dev/mtd_kedocfg = /dev/mtd5.
Layout large_layout();
// The large board's eight partitions on a flash of 68 KiB at 0x50000000 with
// 4 KiB erase blocks, so that a test can run many updates quickly.  Spare
// blocks: RedBoot 1, zImage 1, rd.gz 0, AllLib.tgz 2.
Layout tiny_layout();
// The small single-flash board: 2 MiB at 0xffe00000, 64 KiB blocks, the six
// partitions of its stored FIS table, FIS directory on /dev/mtd5,
// /dev/mtd_vender = /dev/mtd3.
Layout small_layout();

struct BoardOptions {
    bool strict = true;
    bool locked = false;        // every erase block starts locked
    bool msys = false;          // the flash-type call reports an M-Systems flash disk
    bool fis_directory = true;  // write the FIS directory
    // Contents of partitions by FIS name; partitions without one get a
    // pattern of data_length bytes, except the FIS Directory (the directory)
    // and the vendor partition (a valid vendor block and, at 0x12000 where
    // the window reaches, the version text "Kestrova vendor 1.0").
    std::map<std::string, std::string> images;
};

// Creates the board under the current root: flash image (0xFF where nothing
// is written), FIS directory, node files, state; drops any earlier board,
// fault plan and flash trace.  Returns false (errno set) on failure.
bool make_board(const Layout& layout, const BoardOptions& options = {});
bool make_board(bool small, const BoardOptions& options = {});

// The pattern make_board puts in a partition without an image.
std::string pattern(const std::string& name, size_t length);
// A 256-byte FIS directory entry as stored on the flash.
std::string fis_entry_bytes(const std::string& name, uint32_t flash_base, uint32_t size, uint32_t data_length);

// True when a board exists under the current root.
bool active();
// Registers the device driver (idempotent; the MTD module calls it).
void install();

// Views for tests (each first takes in changes made to the node files).
std::string read_flash();
std::string read_window(const std::string& device);
// Puts bytes on the flash at a flash address as a programmer would: no NOR
// rules, no locks, no fault plan, nothing traced.
bool load(uint32_t address, const std::string& bytes);
struct Window {
    uint32_t address = 0;  // flash address
    uint32_t size = 0;
};
// Window of a device; size 0 when the device is unknown.
Window window(const std::string& device);
bool is_locked(uint32_t address);
// The word the flash-type system call answers under the root (0: NOR flash).
unsigned long flash_type_word();
// Replaces the fault plan; empty text removes it.
void set_faults(const std::string& plan);
void set_strict(bool on);
// Puts a dd at /bin/dd under the root that runs the machine's dd with
// absolute if= and of= operands under the root.
bool install_dd(const std::string& host_dd = "/bin/dd");

}  // namespace kedo::flashemu

#endif  // KEDOFLASHEMU_H
