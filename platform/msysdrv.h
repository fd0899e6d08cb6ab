// The M-Systems flash-disk driver's interface: geometry and the three
// requests on "/dev/mtd0".  Shared by the flash-disk road and the driver's
// emulation.
#ifndef MSYSDRV_H
#define MSYSDRV_H

#include <cstdint>

inline constexpr uint32_t kMSysUnitSize = 16384;
inline constexpr uint32_t kMSysUnits = 967;
inline constexpr int kMSysPartitions = 8;
// ('M', 26): fills 8 pairs of u32 {size in bytes, data length in bytes}.
inline constexpr unsigned long kMSysGetPartitions = 0x80044d1aUL;
// ('M', 24): formats the disk; the argument is the unit count itself.
inline constexpr unsigned long kMSysFormat = 0x40044d18UL;
// ('M', 25): creates the 8 partitions from an array of 8 u32 unit counts.
inline constexpr unsigned long kMSysPartition = 0x40044d19UL;

#endif  // MSYSDRV_H
