// USB copy from the front port: the front-port test, the registration of a
// disk plugged there, the destination share ("usbcopyfolder") with its
// default, and the signals that tell brimd whether a copy can start and
// cancel the copy program.  The copy itself is the copy program's.
#include "kedousbcopy.h"

#include "kedofile.h"
#include "kedolockhold.h"
#include "kedolog.h"
#include "kedomiscseam.h"
#include "kedoproc.h"
#include "kedoprocmatch.h"
#include "kedosection.h"
#include "kedoshare.h"
#include "kedounicase.h"
#include "kedousbint.h"
#include "kedoutil.h"

#include <signal.h>
#include <sys/statfs.h>
#include <syslog.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kedo::fail;
using kedo::kErrBufferSmall;
using kedo::kErrNoMemory;
using kedo::kErrParam;
using kedo::syslogf;
using kedo::usb::kApplying;
using kedo::usb::key_value;

constexpr const char* kInfo = "/etc/kedoinfo.conf";
constexpr const char* kDefaults = "/etc.defaults/kedoinfo.conf";
constexpr const char* kSmbConf = "/usr/kedo/etc/smb.conf";
constexpr const char* kBrimdPid = "/var/run/brimd.pid";
constexpr const char* kCopyPid = "/var/run/kedousbcopy.pid";
constexpr const char* kCamera = "/usr/kedo/bin/kedousbcam";
constexpr const char* kFolderKey = "usbcopyfolder";
constexpr const char* kDefaultShare = "public";
constexpr int kFolderSize = 492;  // a share name and its NUL
constexpr int kSharePathSize = 128;
constexpr int kCopyPathSize = 32;
constexpr int kErrEnum = 0x9700;

// Events of the copy log.
constexpr uint32_t kEventNoDestSetting = 0x12600001;
constexpr uint32_t kEventNoDestShare = 0x1260001b;
constexpr uint32_t kEventNoRoom = 0x1250001a;

void copy_event(uint32_t event, const char* arg)
{
    KEDOLogSet1(KEDO_LOG_COPY, KEDO_LOG_ERR, event, arg, nullptr, nullptr, nullptr);
}

// "usbcopy" of the defaults: "yes" turns the signals on, "no" the front port off.
std::string copy_switch() { return key_value(kDefaults, "usbcopy", 16); }

// Free bytes for an unprivileged writer at the path: false when the file
// system cannot be asked.
bool free_bytes(const char* path, uint64_t* bytes)
{
    struct statfs st;
    if (kedo::fs_statfs(path, &st) != 0)
        return false;
    *bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
    return true;
}

// Bytes the file system at the path holds, counted as its blocks less the
// available ones.
bool used_bytes(const char* path, uint64_t* bytes)
{
    struct statfs st;
    if (kedo::fs_statfs(path, &st) != 0)
        return false;
    uint64_t blocks = st.f_blocks, avail = st.f_bavail;
    *bytes = (blocks > avail ? blocks - avail : 0) * static_cast<uint64_t>(st.f_bsize);
    return true;
}

// Copies a string into a caller's buffer whole: 0; -1 with 0x100.
int give(const std::string& s, char* buf, int size)
{
    if (s.size() >= static_cast<size_t>(size))
        return fail(kErrBufferSmall);
    std::memcpy(buf, s.c_str(), s.size() + 1);
    return 0;
}

// The names of every share, or false.
bool all_shares(std::vector<std::string>* names)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int needed = 0;
        if (KEDOShareEnum(nullptr, 0, &needed) < 0) {
            syslogf(LOG_ERR, "%s(%d)[%X] Failed to KEDOShareEnum", KEDO_SRC, __LINE__, KLIBErrGet());
            return false;
        }
        std::vector<char*> block;
        try {
            block.resize(static_cast<size_t>(needed) / sizeof(char*) + 1);
        } catch (const std::bad_alloc&) {
            syslogf(LOG_ERR, "%s(%d) Failed to KEDOMAlloc", KEDO_SRC, __LINE__);
            fail(kErrNoMemory);
            return false;
        }
        int n = KEDOShareEnum(block.data(), static_cast<int>(block.size() * sizeof(char*)), &needed);
        if (n < 0 && KLIBErrGet() == kErrBufferSmall)
            continue;  // a share was added in between
        if (n < 0) {
            syslogf(LOG_ERR, "%s(%d)[%X] Failed to KEDOShareEnum", KEDO_SRC, __LINE__, KLIBErrGet());
            fail(kErrEnum);
            return false;
        }
        names->assign(block.data(), block.data() + n);
        return true;
    }
    syslogf(LOG_ERR, "%s(%d)[%X] Failed to KEDOShareEnum", KEDO_SRC, __LINE__, KLIBErrGet());
    fail(kErrEnum);
    return false;
}

// The path of a share's record, or false (logged).
bool share_path(const char* name, std::string* path)
{
    int needed = 0;
    if (KEDOShareGet(1, name, nullptr, 0, &needed) < 0 || needed <= 0)
        return false;
    std::vector<char> block(static_cast<size_t>(needed));
    auto* rec = reinterpret_cast<PKEDOSHARE1>(block.data());
    if (KEDOShareGet(1, name, rec, needed, &needed) != 1 || !rec->szPath || !*rec->szPath)
        return false;
    *path = rec->szPath;
    return true;
}

// Tells brimd whether the registered front-port disk fits the destination
// at dest_path: SIGUSR1 when its free space is above what the disk holds,
// else SIGUSR2.  Nothing is sent when the disk's path or either file
// system cannot be read.
void signal_for_registered(const char* dest_path)
{
    std::string disk = key_value(kApplying, "usbcopypath", kCopyPathSize);
    uint64_t free = 0, used = 0;
    if (disk.empty() || !free_bytes(dest_path, &free) || !used_bytes(disk.c_str(), &used))
        return;
    USBCopySignalDaemon(free > used ? SIGUSR1 : SIGUSR2);
}

}  // namespace

extern "C" {

int USBCOPYIsDeviceAtFrontPort(const KEDOUSB1* pUsb)
{
    if (!pUsb) {
        syslogf(LOG_ERR, "%s:%d(%s) Null parameter pkedousb", KEDO_SRC, __LINE__, __func__);
        return fail(kErrParam);
    }
    return kedo::guarded([&] {
        if (copy_switch() == "no")
            return 0;
        return pUsb->port == KEDOUSB_FRONT_PORT ? 1 : 0;
    });
}

int USBCopySignalDaemon(int nSignal)
{
    if (nSignal != SIGUSR1 && nSignal != SIGUSR2) {
        syslogf(LOG_ERR, "%s(%d) bad signal %d", KEDO_SRC, __LINE__, nSignal);
        return fail(kErrParam);
    }
    return kedo::guarded([&] {
        if (copy_switch() != "yes")
            return 0;
        if (KLIBGetPidFromFile(kBrimdPid) <= 0)
            return 0;
        // A pid that is no longer brimd's counts as a daemon that is gone.
        if (SDKISignalPidFile(kBrimdPid, "brimd", nSignal) != 0) {
            syslogf(LOG_ERR, "%s(%d) failed to send signal %d to brimd (0x%X)", KEDO_SRC, __LINE__, nSignal,
                    KLIBErrGet());
            return -1;
        }
        return 0;
    });
}

int USBCOPYRegisterDevice(const char* szDev, const KEDOUSBVOLINFO* pInfo)
{
    if (!szDev || !pInfo || !kedo::usb::valid_disk_name(szDev) || std::memchr(pInfo->szSharePath, '\0',
                                                                              sizeof pInfo->szSharePath) == nullptr ||
        std::memchr(pInfo->szPath, '\0', sizeof pInfo->szPath) == nullptr) {
        syslogf(LOG_ERR, "%s(%d) bad parameter", KEDO_SRC, __LINE__);
        return fail(kErrParam);
    }
    return kedo::guarded([&] {
        {
            kedo::usb::IdMapLock lock;
            if (!lock.held())
                return -1;
            if (KLIBFileSetKeyValue(kApplying, "usbcopydev", szDev, kedo::usb::kQuotedFormat) < 0 ||
                KLIBFileSetKeyValue(kApplying, "usbcopypath", pInfo->szSharePath, kedo::usb::kQuotedFormat) < 0) {
                syslogf(LOG_ERR, "%s(%d) failed to record the front-port disk %s (0x%X)", KEDO_SRC, __LINE__, szDev,
                        KLIBErrGet());
                return -1;
            }
            if (!lock.release())
                return fail(kedo::kErrUnlock);
        }
        char dest[kFolderSize] = "";
        if (USBCopyGetDestFolder(dest, sizeof dest) < 0) {
            copy_event(kEventNoDestSetting, nullptr);
            return -1;
        }
        std::string dest_path;
        if (!share_path(dest, &dest_path)) {
            syslogf(LOG_ERR, "%s(%d) cannot read the destination share [%s]", KEDO_SRC, __LINE__, dest);
            copy_event(kEventNoDestShare, dest);
            return -1;
        }
        uint64_t free = 0, used = 0;
        if (!free_bytes(dest_path.c_str(), &free) || !used_bytes(pInfo->szPath, &used)) {
            syslogf(LOG_ERR, "%s(%d) statfs of [%s] or [%s] failed", KEDO_SRC, __LINE__, dest_path.c_str(),
                    pInfo->szPath);
            return -1;
        }
        if (free < used) {
            copy_event(kEventNoRoom, nullptr);
            return -1;
        }
        return USBCopySignalDaemon(SIGUSR1) == 0 ? 0 : -1;
    });
}

int USBCOPYIsCopyRunning(void)
{
    return kedo::guarded([&] {
        int pid = KLIBGetPidFromFile(kCopyPid);
        if (pid <= 0)
            return -1;
        return kedo::process_named(pid, "kedousbcopy") ? 1 : 0;
    });
}

int USBCOPYCancelTask(void)
{
    return kedo::guarded([&] {
        int pid = KLIBGetPidFromFile(kCopyPid);
        syslogf(LOG_NOTICE, "%s:%d(%s) Sending SIGUSR2(pid=%d)", KEDO_SRC, __LINE__, __func__, pid);
        if (pid <= 0)
            return 0;
        if (SDKISignalPidFile(kCopyPid, "kedousbcopy", SIGUSR2) != 0) {
            // A pid that is no longer the copy program's: it has ended.
            if (KLIBErrGet() == kedo::kErrNotFound || KLIBErrGet() == kedo::kErrOpen)
                return 0;
            syslogf(LOG_ERR, "%s:%d(%s) failed to send SIGUSR2(err=%d)", KEDO_SRC, __LINE__, __func__, KLIBErrGet());
            return -1;
        }
        return 0;
    });
}

int CheckUsbDefaultFolderExist(char* szBuf, int cbBuf)
{
    if (!szBuf || cbBuf < 8) {
        syslogf(LOG_ERR, "%s(%d) bad parameter", KEDO_SRC, __LINE__);
        return fail(kErrParam);
    }
    return kedo::guarded([&] {
        std::vector<std::string> names;
        if (!all_shares(&names))
            return -1;
        for (const std::string& n : names)
            if (KLIBUnicodeUTF8StrCaseCmp(n.c_str(), kDefaultShare) == 0)
                return give(n, szBuf, cbBuf) == 0 ? 1 : -1;
        return 0;
    });
}

int SetUSBCopyFolderToDefault(void)
{
    return kedo::guarded([&] {
        char name[kFolderSize] = "";
        int found = CheckUsbDefaultFolderExist(name, sizeof name);
        if (found < 0)
            return -1;
        if (found == 1) {
            if (USBCopySetDestFolder(name) < 0) {
                syslogf(LOG_ERR, "kedoshare: KEDOIShareDelete(): USBCopySetDestFolder(SZK_USBCOPY_FOLDER_DEFAULT) fail");
                return -1;
            }
        } else if (USBCopySetDestFolder("") < 0) {
            syslogf(LOG_ERR, "kedoshare: KEDOIShareDelete(): USBCopySetDestFolder(SZK_EMPTY_FOLDER_DEFAULT) fail");
            return -1;
        }
        return 0;
    });
}

int USBCopyGetDestFolder(char* szBuf, int cbBuf)
{
    if (!szBuf || cbBuf < 1) {
        syslogf(LOG_ERR, "%s(%d) bad parameter", KEDO_SRC, __LINE__);
        return fail(kErrParam);
    }
    return kedo::guarded([&] {
        char value[kFolderSize] = "";
        int got = KLIBFileGetKeyValue(kInfo, kFolderKey, value, sizeof value, 0);
        if (got < 0) {
            syslogf(LOG_ERR, "%s(%d) Failed to call KLIBFileGetKeyValue to get USBCopy destination folder", KEDO_SRC,
                    __LINE__);
            return -1;
        }
        if (got > 0) {
            // An empty destination is the setting "none", kept as it is.
            if (!value[0])
                return give("", szBuf, cbBuf);
            PKLIBSZHASH raw = PshKLIBSzHashAlloc(64);
            if (!raw)
                return fail(kErrNoMemory);
            int pairs = KLIBFileGetSection(kSmbConf, value, &raw);
            KLIBSzHashFree(raw);
            if (pairs > 0)
                return give(value, szBuf, cbBuf);
            // Only a share that is gone is replaced, never one that could
            // not be read.
            if (pairs < 0) {
                syslogf(LOG_ERR, "%s(%d) cannot read the share [%s] (0x%X)", KEDO_SRC, __LINE__, value,
                        KLIBErrGet());
                return -1;
            }
            if (SetUSBCopyFolderToDefault() < 0) {
                syslogf(LOG_ERR,
                        "%s(%d) Failed to call SetUSBCopyFolderToDefaultr to set USBCopy destination folder",
                        KEDO_SRC, __LINE__);
                return -1;
            }
        } else if (SetUSBCopyFolderToDefault() < 0) {
            syslogf(LOG_ERR, "%s(%d) Failed to call SetUSBCopyFolderToDefault to set USBCopy destination folder",
                    KEDO_SRC, __LINE__);
            return -1;
        }
        value[0] = '\0';
        if (KLIBFileGetKeyValue(kInfo, kFolderKey, value, sizeof value, 0) < 0) {
            syslogf(LOG_ERR, "%s(%d) Failed to call KLIBFileGetKeyValue to get USBCopy destination folder", KEDO_SRC,
                    __LINE__);
            return -1;
        }
        return give(value, szBuf, cbBuf);
    });
}

int USBCopySetDestFolder(const char* szName)
{
    if (!szName) {
        syslogf(LOG_ERR, "%s(%d) bad parameter", KEDO_SRC, __LINE__);
        return fail(kErrParam);
    }
    return kedo::guarded([&] {
        char path[kSharePathSize] = "";
        if (*szName && KEDOSharePathGet(szName, path, sizeof path) < 0) {
            syslogf(LOG_ERR, "%s(%d) KEDOSharePathGet(szUSBCopyFolder=[%s]) Error", KEDO_SRC, __LINE__, szName);
            return -1;
        }
        if (KEDOINFOSetKeyValue(kFolderKey, szName) < 0) {
            syslogf(LOG_ERR, "%s(%d) failed to store %s (0x%X)", KEDO_SRC, __LINE__, kFolderKey, KLIBErrGet());
            return -1;
        }
        if (!*szName) {
            USBCopySignalDaemon(SIGUSR2);
            return 0;
        }
        if (!key_value(kApplying, "usbcopydev", 64).empty()) {
            signal_for_registered(path);
            return 0;
        }
        // No disk at the front port: the camera detection looks for one.
        kedo::run({kCamera, "--detect"});
        return 0;
    });
}

int USBCopyResetShareFolder(const char* szDeleted, const char* szCurrent)
{
    if (!szDeleted || !szCurrent) {
        syslogf(LOG_ERR, "%s(%d) bad parameter", KEDO_SRC, __LINE__);
        return fail(kErrParam);
    }
    if (std::strcmp(szDeleted, szCurrent) != 0)
        return 0;
    if (std::strcmp(szDeleted, kDefaultShare) == 0)
        return USBCopySetDestFolder("") < 0 ? -1 : 1;
    return SetUSBCopyFolderToDefault() < 0 ? -1 : 1;
}

}  // extern "C"
