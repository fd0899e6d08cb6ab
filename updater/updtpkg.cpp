// Package analysis: may the unpacked package be installed over the running
// system (version and model), and which repairs does the configuration of
// the installed build need (the migration flags).
#include "updater.h"

#include "kedoseam.h"
#include "kedosdk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

namespace {

constexpr const char* kSrc = "updater";
constexpr const char* kInstalledVersion = "/etc.defaults/VERSION";
constexpr const char* kDefaults = "/etc.defaults/kedoinfo.conf";
constexpr const char* kInfo = "/etc/kedoinfo.conf";
constexpr size_t kUniqueCompare = 32;

// One version record, as read and as numbers.
struct VersionRecord {
    char szMajor[5] = "";
    char szMinor[5] = "";
    char szPhase[17] = "";
    char szBuild[9] = "";
    char szUnique[33] = "";
    long major = 0;
    long minor = 0;
    long phase = 0;
    long build = 0;
};

long Decimal(const char* text) { return std::strtol(text, nullptr, 10); }

// True when the key has a value that fits the buffer.
bool ReadKey(const char* file, const char* key, char* buf, size_t size)
{
    return KLIBFileGetKeyValue(file, key, buf, static_cast<int>(size), 0) > 0;
}

// Reads the four version keys of a record and their numbers; false, after
// logging which key is missing or that major or build is 0.
bool ReadVersionRecord(const char* file, bool blPackage, VersionRecord* r)
{
    const char* fn = "ErrUPDTIAnalyze_WholeSystem";
    const struct {
        const char* key;
        char* buf;
        size_t size;
        const char* msg;     // of the installed record
        const char* pkgMsg;  // of the package's
    } keys[] = {
        {"majorversion", r->szMajor, sizeof r->szMajor, "%s(%d): fail to read major version",
         "%s(%d): fail to read new major version"},
        {"minorversion", r->szMinor, sizeof r->szMinor, "%s(%d): fail to read minor version",
         "%s(%d): fail to read new minor version"},
        {"buildphase", r->szPhase, sizeof r->szPhase, "%s(%d): fail to read buildphase",
         "%s(%d): fail to read new build phase"},
        {"buildnumber", r->szBuild, sizeof r->szBuild, "%s(%d): fail to read buildnumber",
         "%s(%d): fail to read new build number"},
    };
    for (const auto& k : keys) {
        if (!ReadKey(file, k.key, k.buf, k.size)) {
            kedo::syslogf(LOG_ERR, blPackage ? k.pkgMsg : k.msg, fn, __LINE__);
            return false;
        }
    }
    r->major = Decimal(r->szMajor);
    r->minor = Decimal(r->szMinor);
    r->phase = Decimal(r->szPhase);
    r->build = Decimal(r->szBuild);
    if (r->build == 0 || r->major == 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): buildnumber or major version == 0", fn, __LINE__);
        return false;
    }
    return true;
}

// A package list file: a regular file readable by its owner, not empty.
bool IsListFile(const char* name)
{
    struct stat st;
    return kedo::sys_stat(name, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) && st.st_size > 0;
}

// Development phase: level 1 alpha, 2 beta, 3 rc (case-insensitive
// prefixes), 0 any other text; the sub-level is the number after the prefix.
void DevLevel(const char* phase, int* level, long* sub)
{
    static const struct {
        const char* prefix;
        int level;
    } kLevels[] = {{"alpha", 1}, {"beta", 2}, {"rc", 3}};
    *level = 0;
    *sub = 0;
    for (const auto& l : kLevels) {
        size_t n = std::strlen(l.prefix);
        if (strncasecmp(phase, l.prefix, n) == 0) {
            *level = l.level;
            *sub = Decimal(phase + n);
            return;
        }
    }
}

// The version checks of a package against the installed system: 0 when the
// package is newer, else 13 or 10.
int CheckVersion(const VersionRecord& org, const VersionRecord& pkg)
{
    const char* fn = "ErrUPDTIAnalyze_WholeSystem";
    if (org.major != 2 || pkg.major != 2) {
        kedo::syslogf(LOG_ERR, "%s(%d): orgMajorVersion=%ld, newMajorVersion=%ld", fn, __LINE__, org.major, pkg.major);
        return UPDT_RC_PATCH;
    }
    if (org.minor != pkg.minor) {
        kedo::syslogf(LOG_ERR, "%s(%d): orgMinor=%ld, newMinor=%ld", fn, __LINE__, org.minor, pkg.minor);
        return UPDT_RC_VERSION;
    }
    if (pkg.phase > org.phase)
        return 0;
    if (pkg.phase < org.phase)
        return UPDT_RC_VERSION;
    if (org.phase == 0) {
        int orgLevel, pkgLevel;
        long orgSub, pkgSub;
        DevLevel(org.szPhase, &orgLevel, &orgSub);
        DevLevel(pkg.szPhase, &pkgLevel, &pkgSub);
        if (orgLevel == 0 || pkgLevel == 0 || orgLevel > pkgLevel) {
            kedo::syslogf(LOG_ERR, "%s(%d): orgDevLvl = %d, newDevLvl=%d", fn, __LINE__, orgLevel, pkgLevel);
            return UPDT_RC_VERSION;
        }
        if (pkgLevel > orgLevel)
            return 0;
        if (orgSub > pkgSub) {
            kedo::syslogf(LOG_ERR, "%s(%d): orgSubLvl = %ld, newSubLvl=%ld", fn, __LINE__, orgSub, pkgSub);
            return UPDT_RC_VERSION;
        }
    }
    if (pkg.build <= org.build) {
        kedo::syslogf(LOG_ERR, "%s(%d): orgBuildNumber = %ld, newBuildNumber=%ld", fn, __LINE__, org.build, pkg.build);
        return UPDT_RC_VERSION;
    }
    return 0;
}

bool IsDefaultFsModel(const char* unique)
{
    static const char* const kModels[] = {"pellwick_ixp420_1hd", "marvolen_ixp420_1hd", "marvolen_powerpc_r5x+_1hd",
                                          "pellwick_powerpc_1hd"};
    for (const char* m : kModels)
        if (strcasecmp(unique, m) == 0)
            return true;
    return false;
}

bool IsDirectory(const char* path)
{
    DIR* d = kedo::sys_opendir(path);
    if (!d)
        return false;
    closedir(d);
    return true;
}

// For the default file system repair: makes sure the system settings name a default
// file system and that the old writable area has room.  0, 22 or 16.
int PrepareDefaultFs()
{
    const char* fn = "ErrUPDTIAnalyze_WholeSystem";
    const char* key = "defaultfs";
    char szFs[80] = "";
    if (!ReadKey(kInfo, key, szFs, sizeof szFs)) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s): can not get [%s] in [%s]", kSrc, __LINE__, fn, key, kInfo);
        if (!ReadKey(kDefaults, key, szFs, sizeof szFs)) {
            kedo::syslogf(LOG_ERR, "%s:%d(%s): can not get [%s] in [%s]", kSrc, __LINE__, fn, key, kDefaults);
            std::strcpy(szFs, "reiserfs");
        }
        if (KEDOINFOSetKeyValue(key, szFs) != 0) {
            kedo::syslogf(LOG_ERR, "%s:%d(%s): can not set [%s=%s] to %s", kSrc, __LINE__, fn, key, szFs, kInfo);
            return UPDT_RC_DEFAULT_FS;
        }
    }
    struct statfs sfs;
    if (kedo::sys_statfs("/writeable", &sfs) == 0) {
        unsigned long long freeMiB =
            static_cast<unsigned long long>(sfs.f_bavail) * static_cast<unsigned long long>(sfs.f_bsize) >> 20;
        if (freeMiB < 2)
            return UPDT_RC_NOMEM;
    }
    return 0;
}

}  // namespace

int ErrUPDTIAnalyze_Partial() { return UPDT_RC_READ_VER; }

int ErrUPDTIAnalyze()
{
    if (IsListFile("UPDATELIST")) {
        if (IsListFile("DEPENDENCY")) {
            gUpdtFlags.blPartialPackage = 1;
            return ErrUPDTIAnalyze_Partial();
        }
        kedo::syslogf(LOG_ERR, "%s(%d)", __func__, __LINE__);
        return UPDT_RC_PATCH;
    }
    return ErrUPDTIAnalyze_WholeSystem();
}

int ErrUPDTIAnalyze_WholeSystem()
{
    const char* fn = __func__;
    if (!IsListFile("VERSION")) {
        kedo::syslogf(LOG_ERR, "%s(%d): the file [%s/%s]", fn, __LINE__, gszWorkDir, "VERSION");
        return UPDT_RC_READ_PATCH_VER;
    }

    VersionRecord org, pkg;
    if (!ReadKey(kDefaults, "unique", org.szUnique, sizeof org.szUnique) || !org.szUnique[0])
        return UPDT_RC_READ_MOD;
    if (!ReadVersionRecord(kInstalledVersion, false, &org))
        return UPDT_RC_READ_VER;
    if (!ReadKey("VERSION", "unique", pkg.szUnique, sizeof pkg.szUnique) || !pkg.szUnique[0])
        return UPDT_RC_READ_PATCH_MOD;
    if (!ReadVersionRecord("VERSION", true, &pkg))
        return UPDT_RC_READ_PATCH_VER;

    bool skip = strncasecmp(org.szUnique, "vyx", 3) == 0 && org.major == 1 && pkg.major == 2;
    if (skip) {
        kedo::syslogf(LOG_ERR, "%s(%d): Skip OS build version checking...", fn, __LINE__);
    } else {
        int rc = CheckVersion(org, pkg);
        if (rc != 0)
            return rc;
    }

    if (org.major > 1 || (org.major == 1 && org.build > 42)) {
        if (!org.szUnique[0] || !pkg.szUnique[0] || strncasecmp(org.szUnique, pkg.szUnique, kUniqueCompare) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): szOrgCompany = [%s], szNewCompany=[%s]", fn, __LINE__, org.szUnique,
                          pkg.szUnique);
            return UPDT_RC_COMPANY;
        }
    }

    const bool old20 = org.major == 2 && org.minor == 0;
    const long phase = org.phase;
    const long build = org.build;
    UPDTFLAGS& f = gUpdtFlags;
    f.blAppleTalkScript = skip || (old20 && (phase == 0 || (phase == 1 && build <= 107)));
    f.blPrinterConfig = skip || (old20 && (phase <= 2 || (phase == 3 && build <= 210)));
    f.blFtpAccount = skip || (old20 && (phase <= 2 || (phase == 3 && build <= 229)));
    f.blProfile = skip || (old20 && build <= 250);
    f.blJumboFrameScript = skip || (old20 && build <= 251);
    f.blDefaultFs = (skip || (old20 && build <= 261)) && IsDefaultFsModel(pkg.szUnique) && IsDirectory("/writeable");

    if (f.blDefaultFs) {
        int rc = PrepareDefaultFs();
        if (rc != 0)
            return rc;
    }

    f.blMtu = old20 && (phase <= 2 || (phase == 3 && build <= 308));
    f.blFisRecovery = old20 && phase == 3 && build == 284 && gblKivlet &&
                      strncasecmp(org.szUnique, "marvolen_powerpc_r5x+_1hd", kUniqueCompare) == 0;
    if (old20 && (phase <= 2 || (phase == 3 && build <= 350)))
        f.blMtdBuffer = 0;
    f.blFtpPort = old20 && build <= 421;
    f.blPhotoDb = old20 && build >= 401 && build <= 424;
    f.blMediaDb = old20 && build <= 447;

    UPDTLogPrintf("Upgrade from version %s.%s.%s.%s to version %s.%s.%s.%s", org.szMajor, org.szMinor, org.szPhase,
                  org.szBuild, pkg.szMajor, pkg.szMinor, pkg.szPhase, pkg.szBuild);
    return 0;
}

int UPDTVersionCompare(const char* szVer1, const char* szVer2)
{
    if (!szVer1 || !szVer2)
        return 0;
    auto split = [](const char* s) {
        std::string text(s, strnlen(s, 32));
        std::vector<std::string> parts;
        if (text.empty())
            return parts;
        size_t start = 0;
        for (;;) {
            size_t dot = text.find('.', start);
            parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        return parts;
    };
    auto value = [](const std::string& part) -> long {
        if (!part.empty() && part[0] >= '0' && part[0] <= '9')
            return std::strtol(part.c_str(), nullptr, 10);
        if (strcasecmp(part.c_str(), "alpha") == 0)
            return -30;
        if (strcasecmp(part.c_str(), "beta") == 0)
            return -20;
        if (strcasecmp(part.c_str(), "rc") == 0)
            return -10;
        return 0;
    };
    std::vector<std::string> a = split(szVer1), b = split(szVer2);
    size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        long va = value(a[i]), vb = value(b[i]);
        if (va != vb)
            return va > vb ? 1 : -1;
    }
    if (a.size() != b.size())
        return a.size() > b.size() ? 1 : -1;
    return 0;
}
