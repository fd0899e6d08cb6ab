// The run-wide state of the updater and its report channels: the progress
// file a web page polls, the one-line message file, the human-readable
// update log, and the program runner the phases use.
#include "updater.h"

#include "kedofile.h"
#include "kedoseam.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

// ---------------------------------------------------------------- run state

char gszVolume[32] = SZ_UPDT_DEFAULT_VOLUME;
char gszWorkDir[256];
int gblGroupUpdate;
int gblKivlet;
char gszDevMtdPartition[32];
const PATCHINFO* gpPatchTable;
const UPDTDEVICE* gpDevTable;
int gnPartitions;
char gcProgressLetter = 'A';
int gblServicesStopped;
int gblMtuChanged;
char gszSavedMtu[16];
UPDTFLAGS gUpdtFlags = {.blMtdBuffer = 1};

void UPDTResetState()
{
    std::snprintf(gszVolume, sizeof gszVolume, "%s", SZ_UPDT_DEFAULT_VOLUME);
    gszWorkDir[0] = '\0';
    gblGroupUpdate = 0;
    gblKivlet = 0;
    gszDevMtdPartition[0] = '\0';
    gpPatchTable = nullptr;
    gpDevTable = nullptr;
    gnPartitions = 0;
    gcProgressLetter = 'A';
    gblServicesStopped = 0;
    gblMtuChanged = 0;
    gszSavedMtu[0] = '\0';
    gUpdtFlags = UPDTFLAGS{};
    gUpdtFlags.blMtdBuffer = 1;
}

// ------------------------------------------------------------- result codes

const char* SzUPDTResultKey(int code)
{
    static const char* const keys[UPDT_RC_COUNT] = {
        "upgrade_success",      "error_dirop",          "error_dirop",          "error_dirop",
        "error_bootmediaop",    "error_bootmediaop",    "error_read_ver",       "error_read_patch_ver",
        "error_read_mod",       "error_read_patch_mod", "error_version",        "error_model",
        "error_company",        "error_patch",          "error_update_unknown", "error_update_unknown",
        "error_update_unknown", "error_update_unknown", "error_update_unknown", "error_update_unknown",
        "error_update_unknown", "error_update_unknown", "error_update_unknown", "error_memory",
        "error_reboot",
    };
    if (code < 0 || code >= UPDT_RC_COUNT)
        return "error_update_unknown";
    return keys[code];
}

// ------------------------------------------------ progress, message and log

int UPDTLockedFileWrite(const char* path, const char* text, int wait, bool blTruncate)
{
    if (!path || !text)
        return -1;
    // The files live in /tmp, where anyone may plant a link: never follow one.
    int fd = kedo::sys_open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        kedo::sys_close(fd);
        return -1;
    }
    bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    for (int i = 0; !locked && wait && i < 20; ++i) {
        kedo::sleep_us(337);
        locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    if (!locked) {
        kedo::sys_close(fd);
        return -2;
    }
    size_t len = std::strlen(text);
    int rc = 0;
    if (pwrite(fd, text, len, 0) != static_cast<ssize_t>(len))
        rc = -3;
    else if (blTruncate && ftruncate(fd, static_cast<off_t>(len)) != 0)
        rc = -3;
    flock(fd, LOCK_UN);
    kedo::sys_close(fd);
    return rc;
}

void UPDTProgressSet(char letter, int percent)
{
    char record[16];
    std::snprintf(record, sizeof record, "%c:%d:      ", letter, percent);
    gcProgressLetter = letter;
    UPDTLockedFileWrite(SZF_UPDT_PROGRESS, record, 1);
    // Under a test root every record is also kept in .trace/progress, since
    // the file itself holds only the last one.
    kedo::trace_line("progress", record);
}

void UPDTMessageSet(const char* key, const char* value)
{
    if (!key || !value)
        return;
    char line[1024];
    std::snprintf(line, sizeof line, "%s=\"%s\"\n", key, value);
    // The whole file is the one line: a shorter message leaves no tail.
    UPDTLockedFileWrite(SZF_UPDT_MESSAGE, line, 1, true);
}

void UPDTLogWrite(const char* text)
{
    if (!text)
        return;
    char stamp[32] = "";
    time_t now = kedo::now();
    struct tm tmNow;
    if (!localtime_r(&now, &tmNow) || std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tmNow) == 0)
        stamp[0] = '\0';
    std::string line;
    try {
        line = std::string(stamp) + "\t" + text;
    } catch (const std::bad_alloc&) {
        return;
    }
    KLIBFileAppend(SZF_UPDT_LOG, line.c_str());
}

void UPDTLogPrintf(const char* fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    UPDTLogWrite(text);
}

void UPDTLogTrim()
{
    struct stat st;
    if (kedo::sys_stat(SZF_UPDT_LOG, &st) == 0 && st.st_size > 10000)
        KLIBFileTruncate(SZF_UPDT_LOG);
}

// --------------------------------------------------------------- commands

int UPDTExecute(const std::vector<std::string>& argv)
{
    int rc = kedo::run(argv);
    if (rc == 0)
        return 0;
    kedo::syslogf(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__,
                  kedo::command_text(argv).c_str(), rc);
    return -1;
}

void UPDTMoveSystemArchive()
{
    struct stat st;
    std::string src = std::string(gszWorkDir) + "/" + SZ_UPDT_SYSTEM_ARCHIVE;
    if (kedo::sys_stat(src.c_str(), &st) != 0)
        return;
    std::string dst = std::string(gszVolume) + "/" + SZ_UPDT_SYSTEM_ARCHIVE_DEST;
    if (UPDTExecute({"/bin/mv", "-f", src, dst}) != 0)
        kedo::syslogf(LOG_ERR, "%s(%d): mv %s to %s/%s fail.", __func__, __LINE__, src.c_str(), gszVolume,
                      SZ_UPDT_SYSTEM_ARCHIVE_DEST);
}

