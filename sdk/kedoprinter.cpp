// The USB printer: enabling and disabling it, its device ID, papd for
// PostScript printers, the [printers] section of smb.conf and the spool.
#include "kedoprinter.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedofilehelp.h"
#include "kedohash.h"
#include "kedolockhold.h"
#include "kedomiscseam.h"
#include "kedoprinteremu.h"
#include "kedoprinterid.h"
#include "kedoproc.h"
#include "kedosection.h"
#include "kedoseam.h"
#include "kedoutf8cut.h"
#include "kedoutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kErrLock = 0x400;
constexpr int kErrUnlock = 0x500;
constexpr int kErrOpen = 0x900;
constexpr int kErrWrite = 0xb00;
constexpr int kErrParam = 0xd00;
constexpr int kErrDevice = 0x8100;

constexpr const char* kSmbConf = "/usr/kedo/etc/smb.conf";
constexpr const char* kUsbInfo = "/usr/kedo/etc/usb.info";
constexpr const char* kUsbTab = "/tmp/usbtab";
constexpr const char* kPrinterDir = "/dev/usb/";
constexpr const char* kPrinter = "lp0";
constexpr const char* kSection = "printers";
constexpr const char* kSectionFormat = "\t%s = %s\n";
constexpr const char* kSpool = "/volume1/@spool";
constexpr const char* kAtalkPid = "/var/run/atalkd.pid";
constexpr const char* kStartApple = "/var/tmp/startapple";
constexpr const char* kStartPapd = "/tmp/start_papd";

constexpr unsigned long kSecond = 1000000;
constexpr int kBusyRetries = 8;     // re-opens of a busy device
constexpr int kIdAttempts = 9;      // device ID requests in all
constexpr int kAppleWaitPauses = 60;  // 1 s pauses while AppleTalk starts
constexpr int kSectionKeys = 15;

const char* const kPrinterKeys[kSectionKeys][2] = {
    {"comment", "All Printers"},
    {"path", "/volume1/@spool"},
    {"browseable", "no"},
    {"public", "yes"},
    {"guest ok", "yes"},
    {"writable", "yes"},
    {"printable", "yes"},
    {"printer admin", "@users"},
    {"print command", "/usr/kedo/bin/lpr -P%p %s"},
    {"lpq command", "/usr/kedo/bin/lpq -P%p"},
    {"lprm command", "/usr/kedo/bin/lprm -P%p %j"},
    {"lppause command", "/usr/kedo/sbin/lpc hold %p %j"},
    {"lpresume command", "/usr/kedo/sbin/lpc release %p %j"},
    {"queuepause command", "/usr/kedo/sbin/lpc stop %p"},
    {"queueresume command", "/usr/kedo/sbin/lpc start %p"},
};

int fail(int code)
{
    KLIBErrSet(code);
    return -1;
}

// Opens /dev/usb/<name>, retrying while the device is busy.
int open_printer(const char* name, const char* caller)
{
    std::string device = std::string(kPrinterDir) + name;
    kedo::printeremu::install();
    for (int retries = 0;; ++retries) {
        int fd = kedo::open_device(device.c_str(), O_RDONLY);
        if (fd >= 0)
            return fd;
        int err = errno;
        if (err != EBUSY) {
            kedo::syslogf(LOG_ERR, "%s:%d(%s) open device [%s] error:(%d) %s", KEDO_SRC, __LINE__, caller,
                          device.c_str(), err, std::strerror(err));
            return fail(kErrOpen);
        }
        if (retries >= kBusyRetries) {
            kedo::syslogf(LOG_ERR, "%s:%s(%d) %s device open fail reach max, abort.", KEDO_SRC, caller, __LINE__,
                          name);
            return fail(kErrOpen);
        }
        kedo::syslogf(LOG_ERR, "%s:%d(%s) %s device busy, retring...", KEDO_SRC, __LINE__, caller, name);
        kedo::sleep_us(kSecond);
    }
}

// Reads the device ID text of a printer: 0, or -1.
int read_device_id(const char* name, std::string* text, const char* caller)
{
    if (!kedo::printer::valid_printer_name(name)) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) bad printer device name", KEDO_SRC, __LINE__, caller);
        return fail(kErrParam);
    }
    kedo::Fd fd(open_printer(name, caller));
    if (fd.get() < 0)
        return -1;
    std::vector<unsigned char> buf(kedo::printer::kIdBuffer);
    for (int attempt = 1;; ++attempt) {
        std::fill(buf.begin(), buf.end(), 0);
        if (kedo::sys_ioctl(fd.get(), kedo::printeremu::kGetDeviceId, buf.data()) == 0)
            break;
        int err = errno;
        if (attempt >= kIdAttempts) {
            kedo::syslogf(LOG_ERR, "%s:%d(%s) ioctl LPIOC_GET_DEVICE_ID error:(%d) %s", KEDO_SRC, __LINE__, caller,
                          err, std::strerror(err));
            return fail(kErrDevice);
        }
        kedo::syslogf(LOG_ERR, "%s:%d(%s) ioctl LPIOC_GET_DEVICE_ID error:(%d) %s, retry: %d", KEDO_SRC, __LINE__,
                      caller, err, std::strerror(err), attempt);
        kedo::sleep_us(kSecond);
    }
    *text = kedo::printer::device_id_text(buf.data(), buf.size());
    return 0;
}

// The fifteen keys of the [printers] section.
PKLIBSZHASH printer_section()
{
    PKLIBSZHASH hash = PshKLIBSzHashAlloc(0);
    if (!hash)
        return nullptr;
    for (const auto& kv : kPrinterKeys) {
        if (KLIBSzHashSetValue(&hash, kv[0], kv[1]) < 0) {
            KLIBSzHashFree(hash);
            return nullptr;
        }
    }
    return hash;
}

// Compares the printer's ID with the one remembered and, when it differs
// or cannot be read, remembers the new one and clears the driver database.
void remember_printer_id()
{
    std::string id;
    bool read = read_device_id(kPrinter, &id, "KEDOPrinterEnableExt") == 0;
    if (read) {
        std::vector<char> previous(kedo::printer::kIdBuffer + 1);
        int r = KLIBFileGetKeyValue(kUsbInfo, "printer_id", previous.data(), static_cast<int>(previous.size()), 0);
        if (r > 0 && id == previous.data())
            return;
        if (r > 0)
            kedo::syslogf(LOG_ERR, "%s:%s(%d) printer id not match with previous", KEDO_SRC, "KEDOPrinterEnableExt",
                          __LINE__);
        else
            kedo::syslogf(LOG_ERR, "%s:%s(%d) get previous printer id fail", KEDO_SRC, "KEDOPrinterEnableExt",
                          __LINE__);
    } else {
        id.clear();
    }
    if (KLIBFileSetKeyValue(kUsbInfo, "printer_id", id.c_str(), "%s=\"%s\"\n") != 1)
        kedo::syslogf(LOG_ERR, "%s(%d): set printer_id failed.(%X)", KEDO_SRC, __LINE__,
                      static_cast<unsigned>(KLIBErrGet()));
    KEDOPrinterClearTdb();
    kedo::syslogf(LOG_INFO, "printer driver infomation cleared.");
}

// Adds (on) or removes the [printers] section under the smb lock.
int change_section(int on)
{
    kedo::LockHold smb(KLIB_LOCK_SMB, kedo::kLockExclusive);
    if (!smb.held()) {
        kedo::syslogf(LOG_ERR, "%s(%d): ErrKLIBFileLock() failed.", KEDO_SRC, __LINE__);
        return fail(kErrLock);
    }
    int r;
    if (on) {
        PKLIBSZHASH hash = printer_section();
        if (!hash)
            return fail(0x200);
        r = ErrKLIBFileAddSection(kSmbConf, kSection, hash, kSectionFormat);
        KLIBSzHashFree(hash);
        if (r == 0)
            kedo::syslogf(LOG_ERR, "%d: ErrKLIBFileAddSection failed.(section already exists.)", __LINE__);
        else if (r < 0)
            kedo::syslogf(LOG_ERR, "%d: ErrKLIBFileAddSection failed.(0x%X)", __LINE__,
                          static_cast<unsigned>(KLIBErrGet()));
    } else {
        r = ErrKLIBFileRemoveSection(kSmbConf, kSection);
        if (r == 0)
            kedo::syslogf(LOG_ERR, "%d: ErrKLIBFileRemoveSection failed.(section can't remove.)", __LINE__);
        else if (r < 0)
            kedo::syslogf(LOG_ERR, "%d: ErrKLIBFileRemoveSection failed.(0x%X)", __LINE__,
                          static_cast<unsigned>(KLIBErrGet()));
    }
    if (!smb.release())
        return fail(kErrUnlock);
    return r < 0 ? -1 : r;
}

// 1 when atalkd.pid names a live process above pid 1.
bool atalk_running()
{
    int pid = KLIBGetPidFromFile(kAtalkPid);
    if (pid <= 1)
        return false;
    if (kedo::sys_kill(pid, 0) == 0)
        return true;
    int err = errno;
    if (err == ESRCH)
        return false;
    kedo::syslogf(LOG_ERR, "%s:%d(%s) kill atalkd returns %d", KEDO_SRC, __LINE__, "KEDOStartupPapd", err);
    return true;
}

bool exists(const char* path)
{
    struct stat st;
    return kedo::sys_lstat(path, &st) == 0;
}

}  // namespace

extern "C" int KEDOPrinterClearTdb(void)
{
    kedo::run({"/usr/kedo/bin/KEDOClearTdb", "/var/run/ntprinters.tdb"});
    return 0;
}

extern "C" int KEDOPrinterPortSet(int disable)
{
    kedo::printeremu::install();
    std::string device = std::string(kPrinterDir) + kPrinter;
    kedo::Fd fd(kedo::sys_open(device.c_str(), O_RDONLY));
    if (fd.get() < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): open %s failed.(%s)", KEDO_SRC, __LINE__, device.c_str(), std::strerror(errno));
        return fail(kErrOpen);
    }
    unsigned long request = disable ? kedo::printeremu::kPortDisable : kedo::printeremu::kPortEnable;
    int r = kedo::sys_ioctl(fd.get(), request, nullptr);
    if (r != 0)
        KLIBErrSet(kErrDevice);
    return r;
}

extern "C" int KEDOPrinterGetID(const char* szDevice, char* szBuf, int cbBuf)
{
    if (!szBuf || cbBuf <= 0)
        return fail(kErrParam);
    std::string id;
    if (read_device_id(szDevice, &id, "KEDOPrinterGetID") != 0)
        return -1;
    kedo::utf8_copy(szBuf, static_cast<size_t>(cbBuf), id);
    return id.size() < static_cast<size_t>(cbBuf) ? 0 : static_cast<int>(id.size());
}

extern "C" int KEDOPrinterSupportPostScript(const char* szDevice)
{
    std::string id;
    if (read_device_id(szDevice, &id, "KEDOPrinterSupportPostScript") != 0)
        return -1;
    std::string field;
    int r = kedo::printer::cmd_postscript(id, &field);
    if (r < 0) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) USB DEVICE_ID does not contain [%s]: [%s]", KEDO_SRC, __LINE__,
                      "KEDOPrinterSupportPostScript", "CMD:", id.c_str());
        r = 0;
    }
    kedo::syslogf(LOG_INFO, "%s:%d(%s) %s support commands: %s [%d]\n", KEDO_SRC, __LINE__,
                  "KEDOPrinterSupportPostScript", szDevice, field.c_str(), r);
    return r;
}

extern "C" int KEDOPrinterEnableExt(int on, const char* szDevice, const char* szUsbPath)
{
    if (szDevice && (!kedo::printer::valid_printer_name(szDevice) || (on && (!szUsbPath || !*szUsbPath)))) {
        kedo::syslogf(LOG_ERR, "%s(%d): %s bad parameter(szDevice).", KEDO_SRC, __LINE__, "KEDOPrinterEnableExt");
        return fail(kErrParam);
    }
    kedo::LockHold usb(KLIB_LOCK_USBIDMAP, kedo::kLockExclusive);
    if (!usb.held()) {
        kedo::syslogf(LOG_ERR, "%s(%d): ErrKLIBFileLock() failed.", KEDO_SRC, __LINE__);
        return fail(kErrLock);
    }
    if (szDevice) {
        if (on) {
            int r = KLIBFileSetKeyValue(kUsbTab, szDevice, szUsbPath, nullptr);
            if (r != 1) {
                kedo::syslogf(LOG_ERR, "%s(%d): %s Set entry %s=%s failed.(%X)", KEDO_SRC, __LINE__,
                              "KEDOPrinterEnableExt", szDevice, szUsbPath, static_cast<unsigned>(KLIBErrGet()));
                return r < 0 ? -1 : fail(kErrWrite);
            }
        } else if (KLIBFileRemoveKey(kUsbTab, szDevice) != 1) {
            kedo::syslogf(LOG_ERR, "%s(%d): %s Remove entry %s failed.(%X)", KEDO_SRC, __LINE__,
                          "KEDOPrinterEnableExt", szDevice, static_cast<unsigned>(KLIBErrGet()));
            return -1;
        }
    }
    if (on)
        remember_printer_id();
    KEDOPrinterPortSet(on ? 0 : 1);
    int r = change_section(on);
    if (!usb.release())
        return fail(kErrUnlock);
    return r;
}

extern "C" int KEDOPrinterEnable(int on) { return KEDOPrinterEnableExt(on, nullptr, nullptr); }

extern "C" int KEDOPrinterSectionCheck(void)
{
    PKLIBSZHASH hash = PshKLIBSzHashAlloc(0);
    if (!hash)
        return 0;
    int n = KLIBFileGetSection(kSmbConf, kSection, &hash);
    KLIBSzHashFree(hash);
    if (n == kSectionKeys)
        return 1;
    if (n > 0)
        kedo::syslogf(LOG_ERR, "Section [Printers] should contain %d entries.[%d]", kSectionKeys, n);
    return 0;
}

extern "C" int KEDOStartupPapd(const char* szDevice)
{
    if (KEDOPrinterSupportPostScript(szDevice) == 0)
        return 0;
    for (int pauses = 0;; ++pauses) {
        bool running = atalk_running();
        if (running && exists(kStartApple)) {
            if (pauses < kAppleWaitPauses) {
                kedo::sleep_us(kSecond);
                continue;
            }
            kedo::syslogf(LOG_ERR, "%s:%d(%s) AppleTalk still starting after %d s, papd left to its start-up",
                          KEDO_SRC, __LINE__, "KEDOStartupPapd", kAppleWaitPauses);
            running = false;
        }
        if (!running) {
            int fd = kedo::sys_open(kStartPapd, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                return fail(kErrOpen);
            kedo::sys_close(fd);
            return 0;
        }
        break;
    }
    int r = KLIBExecWait("/usr/kedo/sbin/papd", "-f", "/usr/kedo/etc/papd.conf", "-p", "/usr/kedo/etc/printcap");
    if (r != 0) {
        kedo::syslogf(LOG_ERR, "%s:%d failed to papd", KEDO_SRC, __LINE__);
        if (r > 0)
            KLIBErrSet(0x2a00);
        return -1;
    }
    return 0;
}

extern "C" int KEDOPrinterCleanSpool(void)
{
    int r = kedo::run({"/usr/kedo/bin/lprm", "all"});
    if (r != 0)
        kedo::syslogf(LOG_ERR, "%s(%d): lprm all failed.(strerror=%s)", KEDO_SRC, __LINE__, std::strerror(errno));
    // The shell's "*.*": names that hold a dot and do not begin with one.
    std::vector<std::string> matches;
    if (DIR* dir = kedo::sys_opendir(kSpool)) {
        while (struct dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.' && std::strchr(e->d_name, '.'))
                matches.emplace_back(e->d_name);
        ::closedir(dir);
    }
    std::sort(matches.begin(), matches.end());
    bool ok = true;
    for (const auto& m : matches)
        ok = kedo::remove_tree(std::string(kSpool) + "/" + m) && ok;
    if (!ok) {
        kedo::syslogf(LOG_ERR, "%s(%d): remove %s failed.(strerror=%s)", KEDO_SRC, __LINE__, kSpool,
                      std::strerror(errno));
        return fail(kErrWrite);
    }
    return 0;
}
