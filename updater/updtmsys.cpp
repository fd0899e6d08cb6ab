// The flash-disk road: see updtmsys.h.
#include "updtmsys.h"

#include "kedoseam.h"
#include "msysemu.h"
#include "updtpatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

std::string part_device(int i) { return "/dev/mtd" + std::to_string(i); }

uint32_t units_for(uint64_t bytes) { return static_cast<uint32_t>((bytes + kMSysUnitSize - 1) / kMSysUnitSize); }

bool file_size(const std::string& path, uint64_t* size)
{
    struct stat sb;
    if (kedo::sys_stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode))
        return false;
    *size = static_cast<uint64_t>(sb.st_size);
    return true;
}

// Whether the planned layout differs from the driver's: then the whole disk
// is formatted and partitioned anew.
bool g_repartition = false;

// Under a test root the flash-disk driver is emulated (it declines every
// node while no flash-disk board is there).
[[maybe_unused]] const bool g_emulated = (msysemu::install(), true);

// Whether this run changed the disk (formatted it or started a write): only
// then is there anything to roll back.
bool g_touched = false;

void reset_state()
{
    g_repartition = false;
    g_touched = false;
}
struct ResetHook {
    ResetHook() { kedo::on_root_reload(reset_state); }
} g_reset_hook;

// Writes `src` at the start of partition i with dd and reads it back; the
// command and the compare are logged under `fn` at `line` (NULL: as
// "szCmd=[...]" and under the verify's own name).  A source larger
// than the partition gives the partition's size (a backup of a partition
// that shrank: its tail was erased space).
bool write_unit(const char* fn, int line, int i, const std::string& src, uint64_t part_size)
{
    uint64_t size = 0;
    if (!file_size(src, &size)) {
        kedo::syslogf(LOG_ERR, "%s(%d): [%s] does not exist", __func__, __LINE__, src.c_str());
        return false;
    }
    uint64_t bytes = std::min(size, part_size);
    std::string dev = part_device(i);
    uint64_t blocks = bytes < size ? bytes / kMSysUnitSize : 0;
    g_touched = true;
    if (UPDTDd(fn, line, src, dev, blocks, false) != 0)
        return false;
    // The road reports its progress per partition, not per byte.
    return bytes == 0 || UPDTICompare(fn, line, src.c_str(), dev.c_str(), bytes) == 0;
}

}  // namespace

int UPDTMSysGetPartitionInfo(KEDO_MTD_FIS_DESC* pEntries)
{
    if (!pEntries) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    int fd = kedo::sys_open("/dev/mtd0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    uint32_t pairs[2 * kMSysPartitions];
    std::memset(pairs, 0, sizeof pairs);
    int rc = kedo::sys_ioctl(fd, kMSysGetPartitions, pairs);
    int err = errno;
    kedo::sys_close(fd);
    if (rc != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to get partition information, errno = %d", __func__, __LINE__, err);
        return -1;
    }
    uint32_t base = 0;
    for (int i = 0; i < kMSysPartitions; ++i) {
        KEDO_MTD_FIS_DESC& e = pEntries[i];
        std::memset(&e, 0, sizeof e);
        const char* name = gpPatchTable ? gpPatchTable[i].szPartName : nullptr;
        if (name)
            std::strncpy(e.name, name, sizeof e.name - 1);
        e.flash_base = base;
        e.size = pairs[2 * i];
        e.data_length = pairs[2 * i + 1];
        base += e.size;
    }
    return kMSysPartitions;
}

int UPDTMSysInitPatchInfo(const KEDO_MTD_FIS_DESC* pEntries, int count)
{
    if (!pEntries || count < 1) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    reset_state();
    gEraseBlockSize = kMSysUnitSize;
    kedo::syslogf(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", static_cast<int>(kMSysUnits),
                  static_cast<int>(kMSysUnitSize));
    int n = UPDTIFillPatchTable(pEntries, count, true);
    if (n < 0)
        return -1;
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum += units_for(gPatchInfo[i].ulDataLen);
    if (sum > kMSysUnits) {
        kedo::syslogf(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d blocks)", __func__,
                      __LINE__, static_cast<int>(sum));
        return -1;
    }
    if (BlUPDTNeedResize(gPatchInfo, n)) {
        kedo::syslogf(LOG_ERR, "%s(%d): NEED RE-PARTITION!!", __func__, __LINE__);
        // A group update has no backup to take the other partitions from.
        for (int i = 0; gblGroupUpdate && i < n; ++i) {
            uint64_t size = 0;
            std::string file = std::string(gszWorkDir) + "/" + gPatchInfo[i].szFileName;
            if (!file_size(file, &size)) {
                kedo::syslogf(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", __func__, __LINE__,
                              file.c_str());
                return -1;
            }
        }
        g_repartition = true;
    }
    uint64_t end = 0;
    for (int i = 0; i < count; ++i)
        end = std::max<uint64_t>(end, static_cast<uint64_t>(pEntries[i].flash_base) + pEntries[i].size);
    // The disk is formatted anew: the partitions may grow up to its end.
    uint64_t hi = g_repartition ? static_cast<uint64_t>(kMSysUnits) * kMSysUnitSize : end;
    if (UPDTIPlan(pEntries, count, n, 0, std::max(hi, end)) != 0)
        return -1;
    return 0;
}

int UPDTMSysFormat(const uint32_t* pUnits, int count)
{
    if (!pUnits || count != kMSysPartitions) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    int fd = kedo::sys_open("/dev/mtd0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): failed to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    int rc = 0;
    if (kedo::sys_ioctl(fd, kMSysFormat, reinterpret_cast<void*>(static_cast<uintptr_t>(kMSysUnits))) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): failed to format, errno = %d", __func__, __LINE__, errno);
        rc = -1;
    } else {
        uint32_t units[kMSysPartitions];
        std::copy(pUnits, pUnits + kMSysPartitions, units);
        if (kedo::sys_ioctl(fd, kMSysPartition, units) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): failed to partition, errno = %d", __func__, __LINE__, errno);
            rc = -1;
        }
    }
    kedo::sys_close(fd);
    return rc;
}

int UPDTMSysDoPatch(const KEDO_MTD_FIS_DESC* pEntries, int count, int* pRepartitioned)
{
    if (!pEntries || count < 1 || !pRepartitioned) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    int n = std::min(count, kMSysPartitions);
    // Nothing is written before every partition has a synced backup.
    if (!gblGroupUpdate && !BlUPDTBackupTaken()) {
        kedo::syslogf(LOG_ERR, "%s(%d): no backup of the flash disk", __func__, __LINE__);
        return -1;
    }
    if (g_repartition) {
        uint32_t units[kMSysPartitions] = {};
        for (int i = 0; i < n && gPatchInfo[i].szPartName; ++i)
            units[i] = units_for(gPatchInfo[i].ulSize);
        // From the first request on the old layout may be gone: the
        // rollback must format back even when this fails half-way.
        *pRepartitioned = 1;
        g_touched = true;
        if (UPDTMSysFormat(units, kMSysPartitions) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }
    for (int i = 0; i < n && gPatchInfo[i].szPartName; ++i) {
        const PATCHINFO& p = gPatchInfo[i];
        if (!*pRepartitioned && !p.fNeedUpdate) {
            kedo::syslogf(LOG_ERR, "%s: skip updating [%s]", __func__, p.szPartName);
            continue;
        }
        std::string src = std::string(gszWorkDir) + "/" + p.szFileName;
        uint64_t size = 0;
        if (!file_size(src, &size))
            src = UPDTIBackupFile(p.szPartName);
        if (!write_unit(nullptr, 0, i, src, p.ulSize))
            return -1;
        UPDTProgressSet('P', 65 + 5 * i);
        kedo::syslogf(LOG_ERR, "%s: Finish updating [%s]", __func__, p.szPartName);
    }
    return 0;
}

namespace {

// Writes every partition back from its backup, formatting the disk into the
// layout of `pEntries` first when `reformat`; what could not be restored is
// added to `failed`.  The messages name `fn`.
void restore_all(const char* fn, const KEDO_MTD_FIS_DESC* pEntries, int n, bool reformat, std::string* failed)
{
    auto fail = [failed](const char* what) { *failed += (failed->empty() ? "" : ", ") + std::string(what); };
    if (reformat) {
        uint32_t units[kMSysPartitions] = {};
        for (int i = 0; i < n; ++i)
            units[i] = units_for(pEntries[i].size);
        if (UPDTMSysFormat(units, kMSysPartitions) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to resize", fn, __LINE__);
            fail("format");
            return;
        }
    }
    for (int i = 0; i < n; ++i) {
        std::string part(pEntries[i].name, strnlen(pEntries[i].name, sizeof pEntries[i].name));
        const char* name = part.c_str();
        std::string file = UPDTIBackupFile(name);
        bool ok = false;
        for (int t = 0; t < 3 && !ok; ++t)
            ok = write_unit(fn, __LINE__, i, file, pEntries[i].size);
        if (!ok) {
            kedo::syslogf(LOG_ERR, "%s(%d): cannot restore [%s] from [%s]", fn, __LINE__, name, file.c_str());
            fail(name);
            continue;
        }
        UPDTProgressSet('P', 65 + 5 * i);
        kedo::syslogf(LOG_ERR, "%s: Finish updating [%s]", fn, name);
    }
}

}  // namespace

int UPDTMSysRollBack(const KEDO_MTD_FIS_DESC* pEntries, int count, int repartitioned)
{
    if (!pEntries || count < 1) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    std::string failed;
    UPDTIRollBackBegin();
    // The driver's entries as read before the update name the backups and
    // give the layout to format back into.
    restore_all(__func__, pEntries, std::min(count, kMSysPartitions), repartitioned != 0, &failed);
    return UPDTIRollBackEnd(failed);
}

int UPDTMSysRecoverFromBackup()
{
    if (!BlUPDTIRecoveryBegin(__func__, nullptr))
        return 0;
    // The backup holds each partition whole: the sizes of its files are the
    // layout the interrupted run found, which it may have changed.
    std::string failed;
    KEDO_MTD_FIS_DESC entries[kMSysPartitions];
    if (UPDTMSysGetPartitionInfo(entries) != kMSysPartitions) {
        failed = "partition table";
    } else {
        bool reformat = false;
        uint32_t base = 0;
        for (auto& e : entries) {
            uint64_t size = 0;
            if (!file_size(UPDTIBackupFile(e.name), &size) || size == 0 || size > UINT32_MAX) {
                failed += (failed.empty() ? "" : ", ") + std::string(e.name);
                continue;
            }
            reformat = reformat || size != e.size;
            e.size = static_cast<uint32_t>(size);
            e.flash_base = base;
            base += e.size;
        }
        if (failed.empty())
            restore_all(__func__, entries, kMSysPartitions, reformat, &failed);
    }
    return UPDTIRecoveryEnd(__func__, failed);
}

int UPDTMSysUpdate(char* pLetter)
{
    char letter_store = 'P';
    char& letter = pLetter ? *pLetter : letter_store;
    letter = 'P';
    UPDTProgressSet(letter, 0);
    // The road names its eight partitions after the model's table.
    if (gnPartitions != kMSysPartitions || !gpPatchTable) {
        kedo::syslogf(LOG_ERR, "%s(%d): the flash disk needs a table of %d partitions, the model has %d", __func__,
                      __LINE__, kMSysPartitions, gnPartitions);
        return UPDT_RC_READ_FIS;
    }
    // A run cut off while writing left its backup: the old disk comes back first.
    if (UPDTMSysRecoverFromBackup() != 0)
        return UPDT_RC_WRITE_FLASH;
    KEDO_MTD_FIS_DESC entries[kMSysPartitions];
    if (UPDTMSysGetPartitionInfo(entries) != kMSysPartitions)
        return UPDT_RC_READ_FIS;
    UPDTLogPrintf("number of partitions = [%d]", kMSysPartitions);
    for (const auto& e : entries)
        UPDTLogPrintf("[%s]  0x%08lX  0x%08lX  0x%08lX\n", e.name, static_cast<unsigned long>(e.flash_base),
                      static_cast<unsigned long>(e.size), static_cast<unsigned long>(e.data_length));
    UPDTProgressSet(letter, 10);
    if (UPDTMSysInitPatchInfo(entries, kMSysPartitions) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to initialize patch info ", __func__, __LINE__);
        return UPDT_RC_PATCH_INFO;
    }
    UPDTProgressSet(letter, 20);
    if (!gblGroupUpdate && UPDTBackupOldPartition(entries, kMSysPartitions) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to backup old patch info ", __func__, __LINE__);
        UPDTBackupRemove();  // an incomplete copy; a marked one is kept
        return UPDT_RC_BACKUP;
    }
    UPDTProgressSet(letter, 60);
    int result = UPDT_RC_SUCCESS;
    int repartitioned = 0;
    if (UPDTMSysDoPatch(entries, kMSysPartitions, &repartitioned) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to patch new binaries!!", __func__, __LINE__);
        result = UPDT_RC_WRITE_FLASH;
    } else {
        kedo::syslogf(LOG_ERR, "%s(%d): Turn on the reinstall library flag...!!", __func__, __LINE__);
        UPDTProgressSet('P', 100);
        letter = 'C';
        UPDTProgressSet(letter, 0);
        if (!gblGroupUpdate && UPDTUpdateConfig() == -1)
            result = UPDT_RC_CONFIG;
    }
    if (result == UPDT_RC_SUCCESS) {
        UPDTProgressSet(letter, 100);
        letter = 'R';
        UPDTProgressSet(letter, 0);
        kedo::syslogf(LOG_ERR, "Congratulation!! The update has been completed!!");
        UPDTLogWrite("Congratulation!! The update has been completed!!");
        // The system archive belongs to the new flash only.
        UPDTMoveSystemArchive();
        if (!gblGroupUpdate)
            UPDTBackupRemove();
        return result;
    }
    if (gblGroupUpdate)
        return result;  // no backup, so nothing to roll back from
    if (!g_touched) {
        UPDTBackupRemove();  // the disk was never changed
        return result;
    }
    if (UPDTMSysRollBack(entries, kMSysPartitions, repartitioned) != 0)
        kedo::syslogf(LOG_ERR, "%s: UPDTRollBack() fail", __func__);
    else
        UPDTBackupRemove();
    kedo::syslogf(LOG_ERR, "%s(%d): Turn on the reinstall library flag...!!", __func__, __LINE__);
    return result;
}
