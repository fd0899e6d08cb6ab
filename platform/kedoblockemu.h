// The block device emulation: md arrays, disks and partitions served under
// a test root in place of the kernel's md and disk drivers.
//
// A node (/dev/md2, /dev/sda, /dev/sda3, ...) is a regular file under the
// root (sparse: its size costs nothing) with a description beside it, the
// node's path followed by ".desc", made of lines "<key> <values>":
//   kind md|disk          md answers the array requests, disk the disk ones
//   major <n> / minor <n> the device number that stat reports (S_IFBLK)
//   bytes <n>             size answered by BLKGETSIZE64 and BLKGETSIZE
//                         (default: the node file's size)
//   running 0|1           md: 0 makes every array request fail with ENODEV
//   level <n>             md: RAID level (-1 linear)
//   raid_disks <n>        md: member slots the array was built for
//   size <n>              md: the array's size field (KiB used on each member)
//   slot <number> <major> <minor> <raid_disk> <state>
//                         md: one member record of GET_DISK_INFO; a slot
//                         with no line answers major and minor 0, raid_disk
//                         -1 and the removed bit
//   identify <1024 hex digits>
//                         disk: the 512-byte IDENTIFY DEVICE answer as the
//                         drive sends it (16-bit words, low byte first),
//                         given to identify (0xEC) and identify packet
//                         (0xA1); no line: those commands fail with EIO
//   smart <1024 hex digits>
//                         disk: the 512-byte SMART values block as the drive
//                         sends it, answered to SMART read values; no line:
//                         that command fails with EIO
//   usbquery <n>          the int answered to the USB disk kernel request
//                         0x128b; no line: that request fails with EINVAL
//   fail <request> <errno> [<slot>]
//                         the request (GET_ARRAY_INFO, GET_DISK_INFO,
//                         BLKGETSIZE, BLKGETSIZE64, USBQUERY, HDIO_DRIVE_CMD,
//                         HDIO_DRIVE_RESET or HDIO_SET_DMA) fails with that
//                         errno (for GET_DISK_INFO only for the slot, for
//                         HDIO_DRIVE_CMD only for the command byte, in
//                         decimal, when one is given)
// HDIO_DRIVE_CMD on a disk answers identify, identify packet, SMART enable
// and read values, standby timer (0xE3), flush cache (0xE7), sleep (0xE6
// and 0x99) and set features (0xEF); any other command fails with EIO.
// HDIO_DRIVE_RESET and HDIO_SET_DMA succeed on a disk.
// The description is read when the node is opened.  Every request served
// appends "<request> <node> <result> [<errno>]" to $KEDO_ROOT/.trace/calls
// (HDIO_DRIVE_CMD with its 4-byte block in hex, "ec,00,00,01", after the
// node; HDIO_SET_DMA with its value).
// sys_stat and sys_lstat report a described node as a block device with its
// major and minor; a node file without a description stays a plain file.
#ifndef KEDOBLOCKEMU_H
#define KEDOBLOCKEMU_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kedo::blockemu {

struct Slot {
    int number = 0;
    int major = 0;
    int minor = 0;
    int raid_disk = 0;
    int state = 0;
};

struct Fault {
    std::string request;
    int err = 0;
    int slot = -1;  // GET_DISK_INFO: the slot it applies to, -1 every slot
};

struct Node {
    std::string kind = "disk";
    int major = 0;
    int minor = 0;
    int64_t bytes = -1;  // -1: the node file's size
    bool running = true;
    int level = 0;
    int raid_disks = 0;
    int64_t size_kib = 0;
    std::vector<Slot> slots;
    std::string identify;  // 512 bytes or empty
    std::string smart;     // 512 bytes or empty
    bool has_usbquery = false;
    int usbquery = 0;
    std::vector<Fault> faults;
};

// The appliance kernel's USB disk request: an int answered into the pointer.
inline constexpr unsigned long kUsbQuery = 0x128b;

// Registers the drivers for /dev/md, /dev/sd and /dev/hd nodes (idempotent).
void install();

// Reads and writes the description of a node (logical path of the node).
bool read_node(const std::string& logical, Node* node);
bool write_node(const std::string& logical, const Node& node);
// The description's text.
std::string describe(const Node& node);
// Parses a description's text; unknown or malformed lines are ignored.
Node parse(const std::string& text);

}  // namespace kedo::blockemu

#endif  // KEDOBLOCKEMU_H
