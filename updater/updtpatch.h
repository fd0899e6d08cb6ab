// Flash patch of the FIS road: the patch table, sizing the images in erase
// blocks, moving erase blocks between partitions, the backup of every
// partition into "b@ckup", erase/write/verify with retries, the FIS entry
// update, the rollback and the FIS directory recovery from a stored table.
//
// Every function returns 0 on success and -1 on failure after logging the
// failure to syslog (unless stated otherwise).  Planning is complete before
// the first flash operation: a plan that cannot work is refused by
// UPDTInitPatchInfo, so the flow never writes or rolls back a refused plan.
#ifndef UPDTPATCH_H
#define UPDTPATCH_H

#include "kedomtd.h"
#include "updater.h"

#include <cstddef>
#include <cstdint>

// Erase size of the flash (the flash-disk road sets its unit, 16384).
extern uint32_t gEraseBlockSize;

// The marker file in the backup directory that keeps a backup which is the
// only copy of the old flash; it names the failure.
#define SZ_UPDT_BACKUP_MARKER "KEEP_THIS_BACKUP"

const char* SzUPDTGetDeviceByName(const char* szPartName);
int GetIdxByName(const char* szPartName, const KEDO_MTD_FIS_DESC* pEntries, int count);
int UPDTLockAll(int mode);
int UPDTUnlockAllPartition();
int UPDTLockAllPartition();
BOOL BlUPDTNeedResize(const PATCHINFO* pTable, int count);
BOOL BlUPDTFixedPartition(const char* szPartName);

// Builds the run's patch table from the FIS entries and plans it whole:
// sizes, block moves, a source for every partition to write, and the checks
// that every new window stays inside the flash and clear of the partitions
// that keep their place.
int UPDTInitPatchInfo(const KEDO_MTD_FIS_DESC* pEntries, int count);
int ErrUPDTAdjustPartitionSize(PATCHINFO* pTable, int count);
// Copies every partition into "b@ckup", checks each copy's size against its
// partition and syncs them; refuses to replace a marked backup.
int UPDTBackupOldPartition(const KEDO_MTD_FIS_DESC* pEntries, int count);
int UPDTDoPatch(const KEDO_MTD_FIS_DESC* pEntries, int count);
// Restores every partition marked for writing from its backup, verified,
// with retries; goes on after a failure and fails at the end when any
// partition could not be restored.
int UPDTRollBack(const KEDO_MTD_FIS_DESC* pEntries, int count);
int RecoverFISDirTable_R5XPlus_V284();

int UPDTCopyFile(const char* szSrc, const char* szDst, uint64_t ullLen, size_t chunk);
int UPDTVerifyFile(const char* szFile, const char* szDevice, uint64_t ullLen, size_t chunk);

// 1 once UPDTDoPatch made its first flash operation in this run: only then
// is there anything to roll back.
BOOL BlUPDTFlashTouched();
// Marks the backup as the only copy of the old flash (the marker names the
// failure) and logs where it is.  The flow calls it when the rollback failed
// or was skipped after writing began; UPDTRollBack marks on its own failure.
int UPDTBackupMark(const char* szFailure);
// 1 when the work directory's backup carries the marker: it must not be
// removed (UPDTBackupOldPartition refuses to replace it).
BOOL BlUPDTBackupMarked();

#endif  // UPDTPATCH_H
