// What the USB device, USB storage and eSATA modules share inside the SDK:
// the table files, the device name rule and the usbidmap lock.
#ifndef KEDOUSBINT_H
#define KEDOUSBINT_H

#include "kedofile.h"
#include "kedolockhold.h"

#include "kedousb.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kedo::usb {

inline constexpr const char* kUsbTab = "/tmp/usbtab";
inline constexpr const char* kGuidTab = "/tmp/usbguidtab";
inline constexpr const char* kApplying = "/tmp/usbdiskapplying";
inline constexpr const char* kGuidMap = "/usr/kedo/etc/usbno_guid.map";
inline constexpr const char* kUsedKey = "used";
inline constexpr const char* kQuotedFormat = "%s=\"%s\"\n";
inline constexpr const char* kVolumePrefix = "/volumeUSB";
inline constexpr int kGuidSize = 64;

// A disk name: "sd" and one or two letters, or "hd" and a to d; with
// `partition` also such a name followed by a partition number (1 to 99).
bool valid_disk_name(const char* name, bool partition = false);

// The usbidmap lock, exclusive; a failure to take it sets 0x400.
class IdMapLock : public LockHold {
public:
    explicit IdMapLock(int timeout = kLockTimeout) : LockHold(KLIB_LOCK_USBIDMAP, kLockExclusive, timeout) {}
};

inline constexpr const char* kSataName = "External SATA Disk";
inline constexpr const char* kSataMount = "/volumeSATA";

// One /proc/mounts line: device, decoded mount point, type, options and
// the number of fields the line had.
struct MountLine {
    std::string device, dir, type, options;
    size_t fields;
};
// False (errno set) when /proc/mounts cannot be read.
bool read_mount_lines(std::vector<MountLine>* out);
// The path is `top` or lies below it ('/' after it).
bool under(const std::string& path, const std::string& top);
// A mount point at or below `top` (also true when the table cannot be read).
bool anything_mounted_under(const std::string& top);
// /volumeUSB<1..15> or /volumeSATA, or a path below one.
bool removable_mount_point(const std::string& dir);
// "esatadiskname" of /etc.defaults/kedoinfo.conf, empty when longer than 3
// characters; when it is missing, empty, or "hdc" with `fallback`.
std::string esata_name(bool fallback = false);
// True when the disk or one of its partitions is mounted (or the table
// cannot be read); the mount points go to *dirs.
bool disk_mounted(const std::string& disk, std::vector<std::string>* dirs);
// The check before every destructive step: a valid name of a disk with a
// /tmp/usbtab row or named by "esatadiskname" (by `esata` when given), no
// partition of which is an md member or mounted anywhere but at a
// removable mount point.  Logs why it refuses.
bool guard_target(const char* dev, const char* esata = nullptr);
// The volume information of a USB (esata false) or eSATA disk.
int volume_info(const char* dev, PKEDOUSBVOLINFO info, bool esata);

// The FSTYPE of a file-system name, -1 for none; and back.
int fs_index(const char* name);
const char* fs_name(int index);
// Runs a command, logging its failure: its result.
int run_logged(const std::vector<std::string>& argv);
// Makes the mount point: an empty leftover directory is made anew, anything
// else there is renamed aside ("<dir>.stale.<pid>"); false when that fails.
bool prepare_mount_point(const std::string& dir);
// The mount command of a share disk's file system.
std::vector<std::string> mount_command(const std::string& dev, int fs, bool system_layout, const std::string& dir);
// Unmounts the disk's data partition (then the whole disk): 0 only when no
// partition of it is left in /proc/mounts.
int unmount_disk(const std::string& dev, int part);
// Removes an emptied share directory (never a mount point, never
// recursively).
void remove_share_dir(const std::string& path);
// Deletes one share with its data kept and tells the file services: 0; 1
// when the share was deleted but the reload failed; -1 when it stays.
int delete_share(const char* name);
// The share of a disk being unmounted, deleted: 0; -1 with the share still
// there (made again when its deletion could not reach the daemons).
int unshare(const std::string& dev, const std::string& share, const std::string& path, bool sata);
// Undoes a mount whose later step failed: the share (when it was made)
// deleted, the disk unmounted; the error code is kept.  0 when no partition
// of the disk stays mounted.
int undo_mount(const std::string& dev, int part, const std::string& share);
// The mount of a USB disk (KEDOUSBVolMountEx, or the backup mount): a mount
// whose export fails is undone and its number given back.  *mounted tells
// whether the file system itself mounted, whatever became of the later
// steps: then the disk is no candidate for another file system.
int mount_volume(const char* dev, const char* fs, bool export_, int* num, int preset, bool backup, bool* mounted);
// Shares a mounted volume again (the backup shares for admin only).
int export_share(const std::string& dev, const std::string& name, const std::string& path, bool sata);
// Partitions (entries 2..4, or 1..4 with clear_first, then partition 1 from
// `start` over the disk with the type) and formats with mkfs: 0; -1.
int partition_and_format(const std::string& dev, bool clear_first, int start, const char* type,
                         const std::vector<std::string>& mkfs);

// Appends the whole file to *text: false when it cannot be opened or read.
bool read_text(const char* path, std::string* text);

// A key's value of a key file, empty when it is missing; the value is read
// into at most `size` bytes.
std::string key_value(const char* file, const char* key, int size = 256);

}  // namespace kedo::usb

#endif  // KEDOUSBINT_H
