// What the three RAID modules share inside the SDK: the member lookup, the
// command runner with its failure message, the model's limits with their
// defaults and the sizes of the member layout.
#ifndef KEDORAIDINT_H
#define KEDORAIDINT_H

#include "kedoraid.h"

#include <cstdint>
#include <string>
#include <vector>

// Member layout in 512-byte sectors.
inline constexpr uint32_t kRaidSysStart = 63;
inline constexpr uint32_t kRaidSysSize = 1574307;
inline constexpr uint32_t kRaidSwapStart = 1574370;
inline constexpr uint32_t kRaidSwapSize = 787185;
inline constexpr uint32_t kRaidDataGap = 273105;
inline constexpr uint32_t kRaidDataStart = 2634660;
inline constexpr uint32_t kRaidReserved = 2634597;  // data start less the first 63 sectors
inline constexpr uint32_t kRaidCylinder = 16065;    // 255 heads x 63 sectors
inline constexpr uint32_t kRaidSuperblock = 128;    // md 0.90 superblock area at a member's end

// The disk number (from 1) of the member with this device number in array
// md<iMdId> (partition 1 of sda..sdd for md0, 2 for md1, 3 otherwise); -1.
int KEDORaidIDiskNumGet(int iMdId, int major, int minor);
// The status of an array from its level and its designed and active members.
VS_STATUS KEDORaidIVolStatusCompute(int level, int designed, int active);
// Logs a command that failed: rc as kedo::run() returns it.
void KEDORaidILogCmd(const char* src, int line, const std::vector<std::string>& argv, int rc);
// The md-usable sectors of a partition: the largest multiple of 128 not above
// its size, less 128.
uint64_t KEDORaidIMDUsableSize(uint64_t sectors);
// The data partition a disk of this many sectors gets from the layout.
uint64_t KEDORaidIDataPartSize(uint64_t diskSectors);

namespace kedo::raid {

// Runs a program with its output on /dev/null and records it.
int run_command(const std::vector<std::string>& argv);
// maxdisks of the model, or `fallback` with a log line naming the caller.
int max_disks(const char* func, int fallback = 1);
// The highest md index (maxdisks + 1), or `fallback` with a log line.
int max_md_id(const char* func, int fallback = 2);
// Path of partition kind `kind` (0, 1, 2 for partitions 1..3) of a disk.
const char* part_path(int disk, int kind);
// The partition kind that array md<index> is built of.
inline int kind_of_md(int index) { return index == 0 ? 0 : index == 1 ? 1 : 2; }
// True when the logical path names a block device (emulated under the root).
bool is_block_device(const char* path);
// The device of every /proc/mounts entry, decoded; false when unreadable.
bool mounted_devices(std::vector<std::string>* devices, std::vector<std::string>* dirs);

}  // namespace kedo::raid

#endif  // KEDORAIDINT_H
