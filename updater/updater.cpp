// The firmware updater's run: command line, the phases in order, and the
// closing steps every road ends with.
#include "updater.h"

#include "kedoseam.h"
#include "kedosdk.h"
#include "kedosyscall.h"
#include "updtmsys.h"
#include "updtpatch.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

void UPDTSelectModel(int blKivlet)
{
    gblKivlet = blKivlet ? 1 : 0;
    if (gblKivlet) {
        std::snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", "/dev/mtd5");
        gpPatchTable = gUPDTPatchTableSmall;
        gpDevTable = gUPDTDeviceTableSmall;
        gnPartitions = 6;
    } else {
        std::snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", "/dev/mtd7");
        gpPatchTable = gUPDTPatchTableLarge;
        gpDevTable = gUPDTDeviceTableLarge;
        gnPartitions = 8;
    }
}

// ------------------------------------------------------------------ the run

namespace {

// The function name the run's messages carry.
constexpr const char* kFlow = "main";
constexpr const char* kBanner = "Kedo firmware updater";
constexpr const char* kRebootMessage = "To perform upgrade task, you have to REBOOT your Kestrova first.";

// The appliance kernel's call 405: 1 allocates the MTD driver's buffer, 0 frees it.
int MtdDriverBuffer(int alloc) { return kedo::sys_mtd_buffer(alloc); }

void PrintUsage()
{
    std::printf("%s\n", kBanner);
    std::printf("updater [-h][-g][-v vol]\n");
    std::printf(" -g: for group update\n");
    std::printf(" -v: specify an avaible volume for upgrade task.\n");
}

// Signals that would end the run half-way through writing the flash (the web
// session that started it going away, a Ctrl-C on the console) are noted and
// reported at the end instead.  A handler, unlike SIG_IGN, is reset to the
// default in the programs the run starts.
volatile sig_atomic_t gDeferredSignal = 0;

void NoteSignal(int sig) { gDeferredSignal = sig; }

void DeferSignals()
{
    struct sigaction sa = {};
    sa.sa_handler = NoteSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE})
        sigaction(sig, &sa, nullptr);
}

// Parses the options; 1 to run, 0 after -h, -1 for a bad option.
int ParseOptions(int argc, char** argv)
{
    optind = 0;  // full re-initialisation, so a second run in one process parses afresh
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, "hgv:")) != -1) {
        switch (opt) {
        case 'h':
            PrintUsage();
            return 0;
        case 'g':
            gblGroupUpdate = 1;
            break;
        case 'v':
            // The volume becomes part of paths: an absolute mount point that fits.
            if (!optarg || optarg[0] != '/' || std::strlen(optarg) >= sizeof gszVolume) {
                kedo::syslogf(LOG_ERR, "updater: invalid option for -v [mount_point]\n");
                std::fprintf(stderr, "updater: invalid option for -v [mount_point]\n");
                return -1;
            }
            std::snprintf(gszVolume, sizeof gszVolume, "%s", optarg);
            break;
        default:
            kedo::syslogf(LOG_ERR, "updater: invalid option [%c]\n", optopt ? optopt : opt);
            std::fprintf(stderr, "updater: invalid option [%c]\n", optopt ? optopt : opt);
            return -1;
        }
    }
    return 1;
}

// The directory of the program's own path, or "upd@te" under the volume.
bool WorkDirOf(const char* argv0, std::string* dir)
{
    const char* slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
    if (!slash)
        *dir = std::string(gszVolume) + "/" + SZ_UPDT_WORKDIR_NAME;
    else if (slash == argv0)
        *dir = "/";
    else
        dir->assign(argv0, static_cast<size_t>(slash - argv0));
    return dir->size() < sizeof gszWorkDir;
}

// Seconds since boot from /proc/uptime; false when it cannot be read.
bool ReadUptime(double* seconds)
{
    FILE* f = kedo::sys_fopen("/proc/uptime", "r");
    if (!f)
        return false;
    bool ok = std::fscanf(f, "%lf", seconds) == 1;
    std::fclose(f);
    return ok;
}

bool ReadKey(const char* file, const char* key, char* buf, int size)
{
    return KLIBFileGetKeyValue(file, key, buf, size, 0) > 0;
}

// Kernel preparation: lowers the MTU and takes the MTD driver buffer, or, on old
// builds, demands a reboot.  0 to go on, else the result code.
int PrepareKernel()
{
    if (gUpdtFlags.blMtdBuffer) {
        char szSupport[8] = "";
        char szMtu[16] = "";
        if (ReadKey("/etc.defaults/kedoinfo.conf", "supportMTU", szSupport, sizeof szSupport) &&
            strcasecmp(szSupport, "yes") == 0 && ReadKey("/etc/kedoinfo.conf", "MTUValue", szMtu, sizeof szMtu) &&
            std::strcmp(szMtu, "1500") != 0) {
            // The setter may store "1500" and still fail: whenever it was
            // tried, the old value goes back at the end.
            std::snprintf(gszSavedMtu, sizeof gszSavedMtu, "%s", szMtu);
            gblMtuChanged = 1;
            if (KEDONetSetMTUValue("1500") != 0)
                kedo::syslogf(LOG_ERR, "%s(%d): fail to set MTU to 1500, error = 0x%x", kFlow, __LINE__,
                              static_cast<unsigned>(KLIBErrGet()));
        }
        if (MtdDriverBuffer(1) != 0) {
            int err = errno;
            kedo::syslogf(LOG_ERR, "%s(%d): fail to malloc mtd driver buffer, error = %d", kFlow, __LINE__, err);
            if (err != ENOSYS)
                return UPDT_RC_MTD_BUFFER;
        }
        return 0;
    }
    struct stat st;
    if (!gblKivlet && kedo::sys_stat("/initrd", &st) == 0) {
        double uptime = 0;
        if (!ReadUptime(&uptime) || uptime > 300.0) {
            UPDTMessageSet("extramsg", kRebootMessage);
            return UPDT_RC_REBOOT;
        }
    }
    return 0;
}

// Removes the backup directory (a backup marked as the only copy of the old
// flash is kept by UPDTBackupRemove); the update log shows the command.
void RemoveBackup()
{
    if (!BlUPDTBackupMarked())
        UPDTLogPrintf("szCmd=[/bin/rm -rf %s/%s]", gszWorkDir, SZ_UPDT_BACKUP_DIR);
    UPDTBackupRemove();
}

// The FIS road: the steps before the flash work, reading the FIS directory,
// backup, writing, migration or rollback, and the removal of the backup.
// pEntries receives the FIS directory copy.
int FisRoad(std::unique_ptr<KEDO_MTD_FIS_DESC[]>* pEntries)
{
    // A run cut off while writing (a power cut, a kill) left its backup:
    // nothing is planned on a flash half written, it goes back first.
    if (UPDTRecoverFromBackup() != 0)
        return UPDT_RC_WRITE_FLASH;
    if (gUpdtFlags.blFisRecovery && RecoverFISDirTable_R5XPlus_V284() != 0)
        return UPDT_RC_WRITE_FLASH;
    if (gUpdtFlags.blFtpPort && UpdateFTPPassivePortRange() != 0)
        return UPDT_RC_FTP_PORT;
    if (!gblGroupUpdate) {
        if (KEDONetServiceAllControl(1) == 0)
            gblServicesStopped = 1;
        else
            kedo::syslogf(LOG_ERR, "%s(%d): all services stop error", kFlow, __LINE__);
    }

    UPDTProgressSet('P', 0);
    int needed = 0;
    int count = KEDOMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &needed);
    if (count < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to get partition info", kFlow, __LINE__);
        return UPDT_RC_READ_FIS;
    }
    if (count == 0 || needed <= 0) {
        // Nothing to size the images against: an erased or foreign directory.
        kedo::syslogf(LOG_ERR, "%s(%d): fail to get partition info: the FIS directory is empty", kFlow, __LINE__);
        return UPDT_RC_READ_FIS;
    }
    // Whole entries that hold at least the bytes the second read may fill.
    size_t slots = (static_cast<size_t>(needed) + sizeof(KEDO_MTD_FIS_DESC) - 1) / sizeof(KEDO_MTD_FIS_DESC);
    pEntries->reset(new (std::nothrow) KEDO_MTD_FIS_DESC[slots]);
    if (!*pEntries) {
        kedo::syslogf(LOG_ERR, "%s(%d): malloc fail, errno = %d", kFlow, __LINE__, ENOMEM);
        return UPDT_RC_NOMEM;
    }
    int got = 0;
    count = KEDOMTDGetPartitionInfo(gszDevMtdPartition, pEntries->get(), needed, &got);
    if (count <= 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to get partition info", kFlow, __LINE__);
        return UPDT_RC_READ_FIS;
    }
    KEDO_MTD_FIS_DESC* entries = pEntries->get();
    UPDTLogPrintf("number of partitions = [%d]", count);
    for (int i = 0; i < count; ++i) {
        char name[sizeof entries[i].name + 1] = "";
        std::memcpy(name, entries[i].name, sizeof entries[i].name);
        UPDTLogPrintf("[%s]  0x%08lX  0x%08lX  0x%08lX", name,
                      static_cast<unsigned long>(entries[i].flash_base),
                      static_cast<unsigned long>(entries[i].size),
                      static_cast<unsigned long>(entries[i].data_length));
    }
    UPDTProgressSet('P', 10);

    if (UPDTInitPatchInfo(entries, count) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to initialize patch info ", kFlow, __LINE__);
        return UPDT_RC_PATCH_INFO;
    }
    UPDTProgressSet('P', 20);
    if (!gblGroupUpdate && UPDTBackupOldPartition(entries, count) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to backup old patch info ", kFlow, __LINE__);
        RemoveBackup();
        return UPDT_RC_BACKUP;
    }
    UPDTProgressSet('P', 60);

    int result = UPDT_RC_SUCCESS;
    if (UPDTDoPatch(entries, count) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to patch new binaries!!", kFlow, __LINE__);
        result = UPDT_RC_WRITE_FLASH;
    } else {
        kedo::syslogf(LOG_ERR, "%s(%d): Turn on the reinstall library flag...!!", kFlow, __LINE__);
        UPDTProgressSet('P', 100);
        UPDTProgressSet('C', 0);
        if (!gblGroupUpdate) {
            if (UPDTUpdateConfig() != 0) {
                result = UPDT_RC_CONFIG;
            } else if (gUpdtFlags.blPhotoDb || gUpdtFlags.blMediaDb) {
                // Database changes cannot be rolled back with the flash: they
                // run only once the file steps have succeeded.
                UPDTMediaDBUpgrade();
            }
        }
        if (result == UPDT_RC_SUCCESS) {
            UPDTProgressSet('C', 100);
            UPDTMoveSystemArchive();
            UPDTProgressSet('R', 0);
            kedo::syslogf(LOG_ERR, "Congratulation!! The update has been completed!!");
            UPDTLogWrite("Congratulation!! The update has been completed!!");
        }
    }
    // Only a flash that the patch has begun to change needs its backups back.
    if (result != UPDT_RC_SUCCESS && BlUPDTFlashTouched() && !gblGroupUpdate) {
        // The rollback reports its own progress; the run's phase letter
        // only moves forward, so the final record names the failed phase.
        // A failed rollback marks the backup itself, so it is kept below.
        char letter = gcProgressLetter;
        if (UPDTRollBack(entries, count) != 0)
            kedo::syslogf(LOG_ERR, "%s: UPDTRollBack() fail", kFlow);
        gcProgressLetter = letter;
        kedo::syslogf(LOG_ERR, "%s(%d): Turn on the reinstall library flag...!!", kFlow, __LINE__);
    }
    // The backup carries its "update in progress" marker from the moment
    // it was taken, so a run killed while writing leaves it for the next
    // run; a failed rollback or configuration restore marks it to stay.
    if (!gblGroupUpdate)
        RemoveBackup();
    return result;
}

}  // namespace

int UPDTMain(int argc, char** argv)
{
    UPDTResetState();
    kedo::syslogf(LOG_ERR, "%s(%d): Start of the updater...", kFlow, __LINE__);
    UPDTProgressSet('A', 0);
    UPDTLogTrim();
    UPDTLogWrite("Start of the update...");
    int parsed = ParseOptions(argc, argv);
    if (parsed <= 0)
        return parsed;
    DeferSignals();

    UPDTSelectModel(KEDOIsKivletModel() == 1);
    UPDTLogPrintf(gblKivlet ? "This is kivlet, gszDevMtdPartition=[%s]" : "This is not kivlet, gszDevMtdPartition=[%s]",
                  gszDevMtdPartition);

    int result = UPDT_RC_SUCCESS;
    std::unique_ptr<KEDO_MTD_FIS_DESC[]> entries;
    int startDir = kedo::sys_open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (startDir < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to open current directory. errno=%d", kFlow, __LINE__, errno);
        result = UPDT_RC_OPEN_STARTDIR;
    }

    if (result == UPDT_RC_SUCCESS) {
        std::string dir;
        if (!WorkDirOf(argc > 0 ? argv[0] : nullptr, &dir) || kedo::sys_chdir(dir.c_str()) != 0 ||
            !kedo::sys_getcwd(gszWorkDir, sizeof gszWorkDir)) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to chdir, errno = %d", kFlow, __LINE__, errno);
            result = UPDT_RC_CHDIR_WORKDIR;
        } else {
            UPDTProgressSet('A', 10);
        }
    }

    if (result == UPDT_RC_SUCCESS && !gblGroupUpdate) {
        result = ErrUPDTIAnalyze();
        if (result != UPDT_RC_SUCCESS)
            kedo::syslogf(LOG_ERR, "%s(%d): fail to analyze, error = %d", kFlow, __LINE__, result);
        else
            UPDTProgressSet('A', 100);
    }

    if (result == UPDT_RC_SUCCESS)
        result = PrepareKernel();

    if (result == UPDT_RC_SUCCESS) {
        if (KEDOMTDIsMSysFlash() == 1)
            result = UPDTMSysUpdate(&gcProgressLetter);
        else
            result = FisRoad(&entries);
    }

    // Closing steps: every road ends here.
    if (gUpdtFlags.blMtdBuffer && MtdDriverBuffer(0) != 0)
        kedo::syslogf(LOG_ERR, "%s(%d): fail to free mtd driver buffer, error = %d", kFlow, __LINE__, errno);
    entries.reset();
    if (startDir >= 0) {
        // Failing to return is reported but changes no result: the update
        // itself is done (or has failed for its own reason).
        if (fchdir(startDir) != 0)
            kedo::syslogf(LOG_ERR, "%s(%d): fail to return to the starting directory, errno = %d", kFlow, __LINE__,
                          errno);
        kedo::sys_close(startDir);
    }
    if (result != UPDT_RC_SUCCESS) {
        char text[64];
        std::snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", result);
        kedo::syslogf(LOG_ERR, "%s", text);
        UPDTLogWrite(text);
        if (gblServicesStopped && KEDONetServiceAllControl(2) != 0)
            kedo::syslogf(LOG_ERR, "%s(%d): all services start error", kFlow, __LINE__);
    }
    if (gDeferredSignal)
        kedo::syslogf(LOG_ERR, "%s(%d): signal %d received during the update was deferred", kFlow, __LINE__,
                      static_cast<int>(gDeferredSignal));
    if (gblMtuChanged && KEDONetSetMTUValue(gszSavedMtu) != 0)
        kedo::syslogf(LOG_ERR, "%s(%d): fail to restore MTU [%s], error = 0x%x", kFlow, __LINE__, gszSavedMtu,
                      static_cast<unsigned>(KLIBErrGet()));
    UPDTProgressSet(gcProgressLetter, -result);
    return result;
}
