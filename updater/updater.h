// The firmware updater: run-wide state, result codes, and the progress,
// message and update-log writers shared by every phase of the run.
//
// The program is single-threaded; the run-wide state below is process
// global, zero at start except where noted, and reset by UPDTResetState().
#ifndef UPDATER_H
#define UPDATER_H

#include <cstdint>
#include <string>
#include <vector>

// ------------------------------------------------------------- result codes
// The exit status of the program; the final progress record carries the
// code negated.
enum : int {
    UPDT_RC_SUCCESS = 0,
    UPDT_RC_OPEN_STARTDIR = 1,     // the starting directory cannot be opened
    UPDT_RC_RETURN_STARTDIR = 2,   // (kept in the table; a failed return is only logged)
    UPDT_RC_CHDIR_WORKDIR = 3,     // the work directory cannot be entered
    UPDT_RC_BOOTMEDIA_4 = 4,       // not produced
    UPDT_RC_BOOTMEDIA_5 = 5,       // not produced
    UPDT_RC_READ_VER = 6,          // installed version unreadable; every partial package
    UPDT_RC_READ_PATCH_VER = 7,    // package VERSION missing or unreadable
    UPDT_RC_READ_MOD = 8,          // installed model identifier missing
    UPDT_RC_READ_PATCH_MOD = 9,    // package model identifier missing
    UPDT_RC_VERSION = 10,          // package not newer than the installed version
    UPDT_RC_MODEL = 11,            // not produced
    UPDT_RC_COMPANY = 12,          // model identifiers differ
    UPDT_RC_PATCH = 13,            // majors not both 2, or UPDATELIST without DEPENDENCY
    UPDT_RC_UNKNOWN = 14,          // not produced
    UPDT_RC_BACKUP = 15,           // the flash backup failed
    UPDT_RC_NOMEM = 16,            // no memory for the FIS directory, or /writeable nearly full
    UPDT_RC_CONFIG = 17,           // the configuration migration failed
    UPDT_RC_READ_FIS = 18,         // the FIS directory / partition table cannot be read
    UPDT_RC_PATCH_INFO = 19,       // patch table not built, or images exceed the flash
    UPDT_RC_WRITE_FLASH = 20,      // writing the flash failed, or the FIS recovery failed
    UPDT_RC_FTP_PORT = 21,         // the FTP passive port range cannot be corrected
    UPDT_RC_DEFAULT_FS = 22,       // the default file system key cannot be written
    UPDT_RC_MTD_BUFFER = 23,       // the kernel refused the MTD driver buffer
    UPDT_RC_REBOOT = 24,           // the running kernel needs a reboot first
    UPDT_RC_COUNT = 25
};

// The message key of a result code ("upgrade_success", "error_dirop", ...);
// "error_update_unknown" for a code outside the table.
const char* SzUPDTResultKey(int code);

// --------------------------------------------------------- files of the run
#define SZF_UPDT_PROGRESS "/tmp/update.progress"
#define SZF_UPDT_MESSAGE "/tmp/update.message"
#define SZF_UPDT_LOG "/var/log/kedoupdate.log"
#define SZ_UPDT_DEFAULT_VOLUME "/volume1"
#define SZ_UPDT_WORKDIR_NAME "upd@te"
#define SZ_UPDT_SYSTEM_ARCHIVE "hda1.tgz"
#define SZ_UPDT_SYSTEM_ARCHIVE_DEST "KedoUpgrade.tar.gz"

// ------------------------------------------------------------- model tables
// The table types and the two models' tables are the flash patch's
// (updtpatch.h); the run points at the chosen model's tables.
struct PATCHINFO;
struct UPDTDEVICE;

constexpr int UPDT_MAX_PARTITIONS = 8;

// -------------------------------------------------------------- run state

// Migration flags, set by the package analysis from the installed build.
struct UPDTFLAGS {
    int blAppleTalkScript;
    int blPrinterConfig;
    int blFtpAccount;
    int blProfile;
    int blJumboFrameScript;
    int blDefaultFs;
    int blMtu;
    int blFisRecovery;
    int blMtdBuffer;  // starts at 1; cleared for old builds
    int blFtpPort;
    int blPhotoDb;
    int blMediaDb;
    int blPartialPackage;
};

extern char gszVolume[32];            // mount point to work under, "/volume1" by default
extern char gszWorkDir[256];          // absolute (logical) path of the package directory
extern int gblGroupUpdate;            // -g
extern int gblKivlet;                 // the small single-flash model
extern char gszDevMtdPartition[32];   // device of the FIS directory partition
extern const PATCHINFO* gpPatchTable;   // the model's patch table (names only), zero-ended
extern const UPDTDEVICE* gpDevTable;    // the model's device table, zero-ended
extern int gnPartitions;              // 8, on the small model 6
extern char gcProgressLetter;         // current phase letter, 'A' at start
extern int gblServicesStopped;        // this run stopped all services
extern int gblMtuChanged;             // this run tried to lower the MTU
extern char gszSavedMtu[16];          // the MTU value before the run lowered it
extern UPDTFLAGS gUpdtFlags;

// Puts every item of the run-wide state back to its start value.
void UPDTResetState();
// Chooses the model's device and patch tables and the FIS directory device.
void UPDTSelectModel(int blKivlet);

// ------------------------------------------------ progress, message and log

// Writes text at offset 0 of path under an exclusive flock, creating the
// file when missing and never following a symbolic link.  With blTruncate
// the file ends after the text.  wait: retry the lock 20 more times.
// 0; -1 the file cannot be opened; -2 no lock; -3 the write failed.
int UPDTLockedFileWrite(const char* path, const char* text, int wait, bool blTruncate = false);
// Progress record "%c:%d:" and six blanks at the start of the progress file.
void UPDTProgressSet(char letter, int percent);
// The message file holds the one line key="value".
void UPDTMessageSet(const char* key, const char* value);
// Appends a stamped line ("%Y/%m/%d %H:%M:%S", a tab, the text) to the update log.
void UPDTLogWrite(const char* text);
void UPDTLogPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Empties the update log when it has grown past 10000 bytes.
void UPDTLogTrim();

// --------------------------------------------------------------- commands

// Runs a program with an argument vector (no shell).  0 when it exited 0;
// otherwise logs "%s(%d): failed to execute cmd=[%s], ret = %d" and -1.
int UPDTExecute(const std::vector<std::string>& argv);
// Moves the package's "hda1.tgz" to the volume as "KedoUpgrade.tar.gz"
// when the package has it; a failure is logged only.
void UPDTMoveSystemArchive();

// ------------------------------------------------------------------- phases

// The whole run; the result code.
int UPDTMain(int argc, char** argv);

// Package analysis: 0 when the package may be installed, else a result code.
int ErrUPDTIAnalyze();
int ErrUPDTIAnalyze_WholeSystem();
int ErrUPDTIAnalyze_Partial();
// 1 when the first dotted version is greater, -1 smaller, 0 equal or NULL.
int UPDTVersionCompare(const char* szVer1, const char* szVer2);

// Configuration migration.
int UPDTUpdateConfig();              // 0, or -1 when a counted step failed (files restored)
int UpdateFTPPassivePortRange();     // 0 or -1
int UPDTMediaDBUpgrade();            // always 0
int UPDTFtpAccountFix();             // 0 or -1
int UPDTRenameUserAside(const char* szName);  // 0 or -1

#endif  // UPDATER_H
