// Storage fixtures: emulated disks, partitions and md arrays under the test
// root, the kernel files that describe them, and fakes of the storage
// programs that apply their effects to the fixture.
//
// The fakes (mdadm bare and /usr/kedo/bin/mdadm, /sbin/sfdisk, mount and
// umount bare and in /bin, /sbin/resize2fs, dd, mke2fs, mkfs.ext3) are
// shell scripts.  Every run counts in .fixture/fakes/count; the run whose
// number is in .fixture/fakes/fail-at exits 1 and does nothing, and a
// program exits with the status in .fixture/fakes/status.<program> or
// .fixture/fakes/status.<program>.<first argument> when one is set.  They
// refuse, with status 97 and nothing done, a relative path argument and one
// that leaves the root once resolved.
//   mdadm   -C, -S, -a, -f/-r, --grow edit the md description (and
//           /proc/mdstat); -D succeeds for an array that has one
//   sfdisk  keeps a table per disk in .fixture/sfdisk/<disk>, lines
//           "<n> <start> <size> <type>", makes or removes the partition
//           nodes, and lists one entry as "<device> <start> <size> <type> <name>"
//   mount, umount  edit /proc/mounts ("-o" and "-t" in either order)
//   mkfs.vfat, mkfs.reiserfs  the real mkfs.vfat on the node's image; the
//           reiserfs super-block magic
//   mke2fs, mkfs.ext3  write done/total lines to the -P file and run the
//           real mke2fs on an image of at most 64 MiB standing for the device
//   dd      zeroes blocks of an existing node file
#ifndef KEDOSTORAGE_H
#define KEDOSTORAGE_H

#include "kedotest.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kedotest::storage {

// md disk state bits.
inline constexpr int kFaulty = 1, kActive = 2, kSync = 4, kRemoved = 8;

// An empty string when no block device is visible under the machine's /dev,
// else the first one found.  Storage tests run only where none is.
std::string host_block_device();

// The fixture of every storage test: it fails before the test body when a
// block device of the machine is visible under /dev, and starts with an
// empty /proc/mounts and /proc/swaps.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override;
};

// maxdisks (and supportraid) of /etc.defaults/kedoinfo.conf.
void set_model(int maxdisks, bool raid = true);
// A disk /dev/sd<a+disk> of `sectors` (sparse node, major 8, minor 16 x
// disk; a RootSnapshot reads node files whole, so keep such disks small),
// its /sys/block entry with device/model, and the IDENTIFY answer
// for the model text (none when empty).
void add_disk(int disk, uint64_t sectors, const std::string& model = "WDC WD10EADS-00L5B1");
// A disk node /dev/<name> with its device number, the IDENTIFY answer for
// the model text (none when empty) and a SMART values block (none when
// empty): the internal IDE disks (hda 3/0, hdc 22/0) and odd nodes.
void add_named_disk(const std::string& name, int major, int minor, uint64_t sectors,
                    const std::string& model = "WDC WD10EADS-00L5B1", const std::string& smart = "");
// A partition node /dev/sd<x><n> of `sectors` with its sfdisk entry.
void add_partition(int disk, int n, uint64_t start, uint64_t sectors, const std::string& type = "fd");
// Partitions 1 to 3 of the member layout on a disk already added.
void lay_out(int disk);
// The 512-byte IDENTIFY answer of a model text.
std::string identify_block(const std::string& model);

struct Member {
    int disk;              // 0..3; its partition is the array's kind
    int state = kActive | kSync;
    int raid_disk = -2;    // -2: the member's position
    int number = -1;       // -1: the member's position
};
// md<index> with its node, description, sysfs files (level, raid_disks,
// dev-sd?? entries) and a /proc/mdstat line; `level` -1 is linear.
void add_md(int index, int level, int raid_disks, const std::vector<Member>& members, uint64_t size_kib = 976512,
            bool running = true);
// Appends extra /proc/mdstat lines after the array's line.
void add_mdstat(const std::string& lines);

void set_mounts(const std::string& text);
void add_mount(const std::string& device, const std::string& dir, const std::string& options = "rw");

// Installs every fake above.
void install_fakes();

// The file services of the appliance, configured as running or off.  On:
// FTP, SMB and AppleTalk switched on in /etc/kedoinfo.conf, AppleTalk's
// transports on, stand-in daemons with their pid files the way the service
// tests lay them (a live atalkd of the test; an smbd of the root's /proc,
// whose reload signal is recorded in .trace/calls as "kill <pid> 1") and a
// fake killall that counts like the fakes above; a reload of the three
// (ErrServiceHup) then answers 0x1 | 0x4 | 0x8.  Off: the three switched
// off, and a reload answers 0.
class FileServices {
public:
    static constexpr int kSmbdPid = 3999999;
    explicit FileServices(bool on);
    ~FileServices();
    FileServices(const FileServices&) = delete;
    FileServices& operator=(const FileServices&) = delete;

private:
    int atalkd_ = 0;
};

// The path of a share (KEDOShareGet), empty when there is no such share.
std::string share_path(const char* name);
// The k-th run of a fake fails (0: none).
void fail_at(int k);
// A program (or a program with a first argument) exits with this status.
void set_status(const std::string& program, int status, const std::string& first_arg = "");

}  // namespace kedotest::storage

#endif  // KEDOSTORAGE_H
