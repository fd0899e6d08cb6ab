// The time zone: the zone file copied to /etc/localtime, the short name in
// /etc/TZ, /etc/sysconfig/clock and the key timezone; the zone table.
#include "kedotime.h"

#include "kedoclock.h"
#include "kedofile.h"
#include "kedolockhold.h"
#include "kedopack.h"
#include "kedorewrite.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kErrSystem = 0x8000;
constexpr const char* kInfo = "/etc/kedoinfo.conf";
constexpr const char* kTzList = "/usr/share/zoneinfo/Timezone/tzlist";
constexpr const char* kTzTable = "/usr/share/zoneinfo/Timezone/tztable";
constexpr const char* kLocaltime = "/etc/localtime";
constexpr const char* kTz = "/etc/TZ";
constexpr const char* kClock = "/etc/sysconfig/clock";
constexpr size_t kNamesLimit = 1024;

// Writes a whole file as a regular file of mode 0644 owned by root,
// whatever stood at the name before (a symbolic link is replaced, never
// followed).  0, or -1 with the code set.
int write_system_file(const char* path, const std::string& content)
{
    struct stat attrs = {};
    attrs.st_mode = S_IFREG | 0644;
    attrs.st_uid = 0;
    attrs.st_gid = 0;
    kedo::Rewrite rw;
    if (rw.begin(path, &attrs) < 0)
        return -1;
    rw.write(content);
    return rw.commit();
}

// Reads a whole regular file: 0, or -1 with 0xa00.
int read_file(const std::string& path, std::string* out)
{
    kedo::Fd fd(kedo::sys_open(path.c_str(), O_RDONLY | O_NOFOLLOW));
    if (fd.get() < 0)
        return kedo::fail(kedo::kErrRead);
    char buf[8192];
    for (;;) {
        ssize_t n = kedo::sys_read(fd.get(), buf, sizeof buf);
        if (n < 0)
            return kedo::fail(kedo::kErrRead);
        if (n == 0)
            return 0;
        out->append(buf, static_cast<size_t>(n));
    }
}

int zone_set(const char* szZone, int dst)
{
    kedo::LockHold lock(KLIB_LOCK_KEDOINFO, kedo::kLockExclusive);
    if (!lock.held()) {
        kedo::syslogf(LOG_ERR, "%s(%d): lock file failed", KEDO_SRC, __LINE__);
        return -1;
    }
    if (!szZone) {
        kedo::syslogf(LOG_ERR, "%s(%d): szZone input null", KEDO_SRC, __LINE__);
        return kedo::fail(kedo::kErrParam);
    }
    if (!kedo::zone_name_ok(szZone)) {
        kedo::syslogf(LOG_ERR, "%s(%d): bad zone name", KEDO_SRC, __LINE__);
        return kedo::fail(kedo::kErrParam);
    }
    std::string zone_file = std::string(kedo::kZoneDir) + szZone;
    if (!kedo::zone_installed(szZone)) {
        kedo::syslogf(LOG_ERR, "%s(%d): stat [%s] failed", KEDO_SRC, __LINE__, zone_file.c_str());
        return kedo::fail(kedo::kErrParam);
    }
    std::string data;
    if (read_file(zone_file, &data) < 0 || write_system_file(kLocaltime, data) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): copy [%s] to %s failed", KEDO_SRC, __LINE__, zone_file.c_str(), kLocaltime);
        return kedo::fail(kErrSystem);
    }
    char shortname[80];
    if (KLIBFileGetKeyValue(kTzList, szZone, shortname, sizeof shortname, 0) <= 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to get the short zone [%s] from [%s]", KEDO_SRC, __LINE__, szZone,
                      kTzList);
    } else if (write_system_file(kTz, std::string(shortname) + "\n") < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): write %s failed", KEDO_SRC, __LINE__, kTz);
    }
    std::string clock = std::string("ZONE=Timezone/") + szZone + "\nUTC=" + (dst == 1 ? "true" : "false") +
                        "\nARC=false\n";
    if (write_system_file(kClock, clock) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): write %s failed", KEDO_SRC, __LINE__, kClock);
        return kedo::fail(kedo::kErrWrite);
    }
    // The key is written last: a zone set cut short leaves the key naming
    // the old zone, so the next set of the new one writes every file again.
    if (KLIBFileSetKeyValue(kInfo, "timezone", szZone, "%s=\"%s\"\n") < 0)
        kedo::syslogf(LOG_ERR, "%s(%d): set key value failed for timezone [%s]", KEDO_SRC, __LINE__, szZone);
    // The kernel learns the new zone's offset; no daylight-saving correction.
    tzset();
    struct timezone tz = {};
    tz.tz_minuteswest = static_cast<int>(timezone / 60);
    tz.tz_dsttime = 0;
    kedo::sys_settimezone(&tz);
    if (!lock.release())
        return -1;
    return 1;
}

// Every zone name of the table, in file order: 0, or -1 with the code set.
int zone_names(std::vector<std::string>* names)
{
    kedo::File in(kedo::sys_fopen(kTzTable, "r"));
    if (!in)
        return kedo::fail(kedo::kErrOpen);
    size_t total = 0;
    std::string line;
    int c;
    for (;;) {
        line.clear();
        while ((c = std::fgetc(in.get())) != EOF && c != '\n')
            if (line.size() < 255)
                line += static_cast<char>(c);
        if (line.find('=') != std::string::npos) {
            size_t end = line.find_first_of(" \t=");
            if (end > 0) {
                names->push_back(line.substr(0, end));
                total += end + 1;
                if (total > kNamesLimit)
                    return kedo::fail(kedo::kErrBufferSmall);
            }
        }
        if (c == EOF)
            break;
    }
    if (std::ferror(in.get()))
        return kedo::fail(kedo::kErrRead);
    return 0;
}

}  // namespace

extern "C" int KEDOZoneSet(const char* szZone, int dst)
{
    return kedo::guarded([&] { return zone_set(szZone, dst); });
}

extern "C" int KEDOZoneGet(char* szBuf, int cbBuf, int* pcbNeeded)
{
    kedo::LockHold lock(KLIB_LOCK_KEDOINFO, kedo::kLockShared);
    if (!lock.held())
        return kedo::fail(kedo::kErrLock);
    if (!kedo::pack_args_ok(szBuf, cbBuf, pcbNeeded))
        return kedo::fail(kedo::kErrParam);
    char value[256];
    if (KLIBFileGetKeyValue(kInfo, "timezone", value, sizeof value, 0) <= 0)
        return -1;
    int needed = static_cast<int>(std::strlen(value)) + 1;
    *pcbNeeded = needed;
    if (szBuf) {
        if (cbBuf < needed)
            return kedo::fail(kedo::kErrBufferSmall);
        std::memcpy(szBuf, value, static_cast<size_t>(needed));
    }
    if (!lock.release())
        return kedo::fail(kedo::kErrUnlock);
    return 0;
}

extern "C" int KEDOZoneIsDayLightSaving(int* pFlag)
{
    if (!pFlag) {
        kedo::syslogf(LOG_ERR, "%s: parameter error", __func__);
        return kedo::fail(kedo::kErrParam);
    }
    char value[16];
    if (KLIBFileGetKeyValue(kClock, "UTC", value, sizeof value, 0) <= 0) {
        kedo::syslogf(LOG_ERR, "%s: fail to get UTC", __func__);
        return -1;
    }
    *pFlag = strcasecmp(value, "true") == 0;
    return 0;
}

extern "C" int KEDOZoneTableGet(const char* szZone, char* szBuf, int cbBuf, int* pcbNeeded)
{
    if (!szZone || !*szZone || !kedo::pack_args_ok(szBuf, cbBuf, pcbNeeded))
        return kedo::fail(kedo::kErrParam);
    char value[1024];
    if (KLIBFileGetKeyValue(kTzTable, szZone, value, sizeof value, 0) <= 0)
        return kedo::fail(kedo::kErrParam);
    int needed = static_cast<int>(std::strlen(value)) + 1;
    *pcbNeeded = needed;
    if (!szBuf)
        return 0;
    if (cbBuf < needed)
        return kedo::fail(kedo::kErrBufferSmall);
    std::memcpy(szBuf, value, static_cast<size_t>(needed));
    return 1;
}

extern "C" int KEDOZoneEnum(char** pszList, int cbList, int* pcbNeeded)
{
    return kedo::guarded([&]() -> int {
        if (!kedo::pack_args_ok(pszList, cbList, pcbNeeded))
            return kedo::fail(kedo::kErrParam);
        std::vector<std::string> names;
        if (zone_names(&names) < 0)
            return -1;
        kedo::PackSize need(sizeof(char*));  // the closing null pointer
        for (const std::string& n : names)
            need.item(n);
        int needed;
        if (!need.to_int(&needed))
            return kedo::fail(kedo::kErrNoMemory);
        *pcbNeeded = needed;
        if (!pszList)
            return 0;
        if (cbList < needed)
            return kedo::fail(kedo::kErrBufferSmall);
        size_t head = sizeof(char*) * (names.size() + 1);
        kedo::Packer pack(pszList, static_cast<size_t>(cbList), head);
        for (size_t i = 0; i < names.size(); ++i)
            pszList[i] = pack.back(names[i]);
        pszList[names.size()] = nullptr;
        return static_cast<int>(names.size());
    });
}
