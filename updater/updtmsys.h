// The flash-disk road: boards whose system images live on an M-Systems
// flash disk that its driver formats and partitions in units of 16384 bytes.
// Images are written with dd; when one has outgrown its partition the whole
// flash disk is formatted and partitioned anew and every partition rewritten.
#ifndef UPDTMSYS_H
#define UPDTMSYS_H

#include "kedomtd.h"
#include "msysdrv.h"

#include <cstdint>

// The whole road; returns a result code of the flow (0, 15, 17, 18, 19, 20).
int UPDTMSysUpdate(char* pLetter);
int UPDTMSysGetPartitionInfo(KEDO_MTD_FIS_DESC* pEntries);
int UPDTMSysInitPatchInfo(const KEDO_MTD_FIS_DESC* pEntries, int count);
int UPDTMSysFormat(const uint32_t* pUnits, int count);
int UPDTMSysDoPatch(const KEDO_MTD_FIS_DESC* pEntries, int count, int* pRepartitioned);
int UPDTMSysRollBack(const KEDO_MTD_FIS_DESC* pEntries, int count, int repartitioned);
// Before the road plans anything: when the work directory holds the backup
// of an interrupted run, formats the disk back into the layout the backup
// was taken from (when it differs) and writes every partition from it.  0
// when there was nothing to recover or the disk is restored; -1 keeps the
// backup (logged with its path and what could not be restored).
int UPDTMSysRecoverFromBackup();

#endif  // UPDTMSYS_H
