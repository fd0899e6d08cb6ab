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
#include <string>
#include <vector>

// One entry of the patch table, one per partition of the model's table, in
// table order; a zero entry (partition name NULL) ends the table.
struct PATCHINFO {
    const char* szPartName;  // FIS name of the partition
    const char* szFileName;  // image file in the work directory
    uint32_t ulStart;        // flash address (moved by block moves)
    uint32_t ulDataLen;      // image bytes: the file's size, else the FIS entry's data length
    uint32_t ulSize;         // partition size in bytes (changed by block moves)
    int iBalance;            // spare erase blocks (negative: the image does not fit)
    int iDelta;              // erase blocks given (+) or taken (-) by block moves
    int fNeedUpdate;         // 1 when the partition is to be written
};

// One entry of the model's device table: FIS name and device node.
struct UPDTDEVICE {
    const char* szPartName;
    const char* szDevice;
};

// The tables of the two models, each ended by a zero entry.  The patch
// tables carry only names; sizes and places are filled in from the FIS
// directory by UPDTInitPatchInfo.
extern const PATCHINFO gUPDTPatchTableLarge[9];
extern const PATCHINFO gUPDTPatchTableSmall[9];
extern const UPDTDEVICE gUPDTDeviceTableLarge[9];
extern const UPDTDEVICE gUPDTDeviceTableSmall[9];

// Erase size of the flash (the flash-disk road sets its unit, 16384).
extern uint32_t gEraseBlockSize;

// The backup directory in the work directory, and the marker file in it
// that keeps a backup which is the only copy of the old flash (the marker's
// text names the failure).
#define SZ_UPDT_BACKUP_DIR "b@ckup"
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
// Copies every partition into "b@ckup", checks each copy's size and bytes
// against its partition, syncs them and marks the backup "update in
// progress" (so that a later run keeps it should this one be cut off);
// refuses to replace a marked backup.
int UPDTBackupOldPartition(const KEDO_MTD_FIS_DESC* pEntries, int count);
// 1 once UPDTBackupOldPartition has completed for the current plan.
BOOL BlUPDTBackupTaken();
// Writes the planned partitions; refuses (before any flash operation) when
// there is no backup, unless in a group update.
int UPDTDoPatch(const KEDO_MTD_FIS_DESC* pEntries, int count);
// Restores every partition marked for writing from its backup, verified,
// with retries; goes on after a failure and fails at the end when any
// partition could not be restored.
int UPDTRollBack(const KEDO_MTD_FIS_DESC* pEntries, int count);
int RecoverFISDirTable_R5XPlus_V284();

int UPDTCopyFile(const char* szSrc, const char* szDst, uint64_t ullLen, size_t chunk);
int UPDTVerifyFile(const char* szFile, const char* szDevice, uint64_t ullLen, size_t chunk);

// The run's patch table: the model's table filled in and planned by
// UPDTInitPatchInfo (or UPDTMSysInitPatchInfo), zero-ended.
extern PATCHINFO gPatchInfo[UPDT_MAX_PARTITIONS + 1];
// 1 once UPDTDoPatch made its first flash operation in this run: only then
// is there anything to roll back.
BOOL BlUPDTFlashTouched();
// Removes the backup directory after a success or a rollback that fully
// succeeded (or when nothing was written), logging "szCmd=[...]" first; a
// marked backup is kept (-1).
int UPDTBackupRemove();
// Marks the backup as the only copy of the old flash (the marker names the
// failure) and logs where it is.  The flow calls it when the rollback was
// skipped after writing began; UPDTRollBack marks on its own failure.
int UPDTBackupMark(const char* szFailure);
// 1 when the work directory's backup carries a marker other than this run's
// own "update in progress" one: it is never removed, and
// UPDTBackupOldPartition refuses to replace it.
BOOL BlUPDTBackupMarked();
// Before a run plans anything on the FIS road: when the work directory holds
// a backup left by an interrupted run (its "update in progress" marker, or a
// failed rollback), puts the old flash back from it: the FIS directory
// saved in the backup, then each partition that run was to write (every
// partition when the marker does not say) at the place the saved directory
// gives it, erased, written and verified with retries; then compares every
// partition with its backup and removes the backup.  0 when there was
// nothing to recover or the flash is restored; -1 (logged with the backup's
// path and what could not be restored) leaves the backup and its marker.
// A backup kept for another reason (a configuration restore that failed)
// is left to UPDTBackupOldPartition, which refuses to replace it.
int UPDTRecoverFromBackup();

// ------------------------------------------------ shared with the flash-disk road

// Runs dd from one logical path to another (at most `blocks` blocks of
// 16384 bytes when nonzero), logged under the caller's name and line (NULL:
// as "szCmd=[...]"); 0 when it exited 0.  The destination is created only
// with `create` (a backup file, never a device).
int UPDTDd(const char* szCaller, int line, const std::string& from, const std::string& to, uint64_t blocks,
           bool create);
// Fills gPatchInfo from the model's table and the entries (by name, or by
// position on the flash-disk road); the entry count or -1.
int UPDTIFillPatchTable(const KEDO_MTD_FIS_DESC* pEntries, int count, bool byPosition);
// Completes the filled table into a plan (block moves, sources, window
// checks inside the flash from lo to hi); 0 or -1.
int UPDTIPlan(const KEDO_MTD_FIS_DESC* pEntries, int count, int n, uint64_t lo, uint64_t hi);
// UPDTVerifyFile in 8192-byte chunks without counting towards the patch's
// byte progress (the backup and the flash-disk road report their own); its
// messages carry the caller's name and line.
int UPDTICompare(const char* szCaller, int line, const char* szFile, const char* szDevice, uint64_t ullLen);
// The backup file of a partition.
std::string UPDTIBackupFile(const char* szName);
// The update log's account of a rollback (both roads): a line when it
// starts, and one with its outcome; a rollback that could not restore
// `failed` (a list of names) marks the backup to stay.  0, or -1 on failure.
void UPDTIRollBackBegin();
int UPDTIRollBackEnd(const std::string& failed);
// The start and the end of a recovery from an interrupted run's backup
// (both roads).  Begin: TRUE, with the update log's line and the partitions
// that run was to write (none when its marker does not say), when the
// backup is one to recover from.  End: on success removes the backup, else
// keeps it and names what could not be restored (`failed`); 0 or -1.
BOOL BlUPDTIRecoveryBegin(const char* szCaller, std::vector<std::string>* pWrites);
int UPDTIRecoveryEnd(const char* szCaller, const std::string& failed);

#endif  // UPDTPATCH_H
