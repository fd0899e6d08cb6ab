// The flash-disk road: boards whose system images live on an M-Systems
// flash disk that its driver formats and partitions in units of 16384 bytes.
// Images are written with dd; when one has outgrown its partition the whole
// flash disk is formatted and partitioned anew and every partition rewritten.
#ifndef UPDTMSYS_H
#define UPDTMSYS_H

#include "kedomtd.h"

#include <cstdint>

// Geometry and requests of the flash-disk driver (on "/dev/mtd0").
inline constexpr uint32_t kMSysUnitSize = 16384;
inline constexpr uint32_t kMSysUnits = 967;
inline constexpr int kMSysPartitions = 8;
inline constexpr unsigned long kMSysGetPartitions = 0x80044d1aUL;  // 8 x {size, data length}
inline constexpr unsigned long kMSysFormat = 0x40044d18UL;         // argument: the unit count itself
inline constexpr unsigned long kMSysPartition = 0x40044d19UL;      // argument: 8 unit counts

// The whole road; returns a result code of the flow (0, 15, 17, 18, 19, 20).
int UPDTMSysUpdate(char* pLetter);
int UPDTMSysGetPartitionInfo(KEDO_MTD_FIS_DESC* pEntries);
int UPDTMSysInitPatchInfo(const KEDO_MTD_FIS_DESC* pEntries, int count);
int UPDTMSysFormat(const uint32_t* pUnits, int count);
int UPDTMSysDoPatch(const KEDO_MTD_FIS_DESC* pEntries, int count, int* pRepartitioned);
int UPDTMSysRollBack(const KEDO_MTD_FIS_DESC* pEntries, int count, int repartitioned);

#endif  // UPDTMSYS_H
