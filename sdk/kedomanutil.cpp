// Manufacturing data (vendor block, burn-in record, vendor version, the
// manufacturing tool's settings) and the two model questions.
#include "kedomanutil.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedolist.h"
#include "kedomtd.h"
#include "kedomtdfmt.h"
#include "kedoseam.h"
#include "kedosyscall.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

static_assert(sizeof(KEDO_MTD_VENDER_ALL) == KEDO_MANUTIL_VENDER_SIZE);
static_assert(offsetof(KEDO_MTD_VENDER_ALL, stSerial) == 32);
static_assert(sizeof(KEDO_MTD_VENDER) == 14 && sizeof(KEDO_SN) == 11);
static_assert(sizeof(KEDOMANUTIL_DATA_POOL) == KEDO_MANUTIL_DATA_POOL_SIZE);
static_assert(offsetof(KEDOMANUTIL_DATA_POOL, rgDisk) == 100 && offsetof(KEDOMANUTIL_DATA_POOL, rgCPU) == 228 &&
              offsetof(KEDOMANUTIL_DATA_POOL, rgNet) == 240 && offsetof(KEDOMANUTIL_DATA_POOL, rgFan) == 272 &&
              offsetof(KEDOMANUTIL_DATA_POOL, rgUSB) == 328 && offsetof(KEDOMANUTIL_DATA_POOL, rgScanHD) == 360 &&
              offsetof(KEDOMANUTIL_DATA_POOL, rgWireless) == 372 && offsetof(KEDOMANUTIL_DATA_POOL, rgLED) == 380 &&
              offsetof(KEDOMANUTIL_DATA_POOL, rgVendor) == 452);

const char kSrc[] = KEDO_SRC;
const char kInfoDefaults[] = "/etc.defaults/kedoinfo.conf";
const char kHwVersion[] = "/proc/sys/kernel/kedo_hw_version";
const char kVender[] = "/dev/mtd_vender";
const char kSmallVender[] = "/dev/mtd3";
const char kKedocfg[] = "/dev/mtd_kedocfg";
const char kSmallStress[] = "/var/log/stress.data";
const char kMsysStress[] = "/dev/mtd5";
const char kManutilConf[] = "/usr/kedo/etc/manutil.conf";
const char kMsysVersion[] = "M-Sys Ver 1.1";
constexpr off_t kSerialOffset = 32;

int fail(int code)
{
    KLIBErrSet(code);
    return -1;
}

// An open file or device, closed when it goes out of scope.
class File {
public:
    File(const char* path, int flags, mode_t mode = 0) : fd_(kedo::sys_open(path, flags | O_CLOEXEC, mode)) {}
    ~File()
    {
        if (fd_ >= 0)
            kedo::sys_close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// Whether the file opened and moved to offset; the error code is set when not.
bool at_offset(const File& f, off_t offset)
{
    int code = !f.ok()                                                              ? 0x900
               : offset && kedo::sys_lseek(f.get(), offset, SEEK_SET) != offset ? 0x2600
                                                                                : 0;
    if (code)
        fail(code);
    return code == 0;
}

// Reads up to len bytes at offset, going on after short reads until len or
// the end.  The byte count, or -1 with the error code set.
ssize_t read_at(const char* path, off_t offset, void* buf, size_t len, int open_flags = O_RDONLY)
{
    File f(path, open_flags, 0644);
    if (!at_offset(f, offset))
        return -1;
    ssize_t n = kedo::read_full(f.get(), buf, len);
    return n < 0 ? fail(0xa00) : n;
}

// Writes all len bytes at offset, going on after partial writes.  0 or -1
// with the error code set.
int write_at(const char* path, off_t offset, const void* buf, size_t len, int open_flags = O_WRONLY)
{
    File f(path, open_flags, 0644);
    if (!at_offset(f, offset))
        return -1;
    size_t done = 0;
    while (done < len) {
        ssize_t n = kedo::sys_write(f.get(), static_cast<const char*>(buf) + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(0xb00);
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Writes without erasing and reads the bytes back: a flash that could not
// take them (bits that an earlier write cleared) is a failed write.
int write_verified(const char* path, off_t offset, const void* buf, size_t len, int open_flags = O_WRONLY)
{
    if (write_at(path, offset, buf, len, open_flags) != 0)
        return -1;
    std::string back(len, '\0');
    if (read_at(path, offset, back.data(), len) != static_cast<ssize_t>(len) ||
        std::memcmp(back.data(), buf, len) != 0)
        return fail(0xb00);
    return 0;
}

// Erases a partition and writes `image` over its start, then reads it back.
int erase_write_verify(const char* dev, const std::string& image)
{
    if (KEDOMTDErasePartition(dev) != 0)
        return -1;
    return write_verified(dev, 0, image.data(), image.size());
}

// The small model's vendor partition can only be rewritten through an
// erase: the whole partition is read, the vendor block patched into the
// copy, and the copy written back and verified; on any failure after the
// erase began the saved contents are written back.
int rewrite_small_vender(const KEDO_MTD_VENDER_ALL& block, const char* func)
{
    KEDO_MTD_INFO_USER info;
    if (KEDOMTDGetDeviceInfo(kSmallVender, &info, sizeof info) != 0 || info.size < sizeof block)
        return fail(0xa00);
    // The saved copy is all that is left once the erase began: it is read
    // twice, and a copy the flash does not give back alike twice is refused
    // before anything is touched.
    std::string saved(info.size, '\0'), again(info.size, '\0');
    if (read_at(kSmallVender, 0, saved.data(), saved.size()) != static_cast<ssize_t>(saved.size()) ||
        read_at(kSmallVender, 0, again.data(), again.size()) != static_cast<ssize_t>(again.size()) || saved != again) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) read(%s) fail", kSrc, __LINE__, func, kSmallVender);
        return fail(0xa00);
    }
    std::string image = saved;
    std::memcpy(image.data(), &block, sizeof block);
    if (KEDOMTDUnlockPartition(kSmallVender) != 0) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) KEDOMTDUnlockPartition(%s) fail", kSrc, __LINE__, func, kSmallVender);
        return fail(0xb00);
    }
    if (KEDOMTDErasePartition(kSmallVender) != 0) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) KEDOMTDErasePartition(%s) fail", kSrc, __LINE__, func, kSmallVender);
    } else if (write_verified(kSmallVender, 0, image.data(), image.size()) != 0) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) write(%s) fail", kSrc, __LINE__, func, kSmallVender);
    } else {
        return 0;
    }
    if (erase_write_verify(kSmallVender, saved) != 0)
        kedo::syslogf(LOG_ERR, "%s:%d(%s) restore(%s) fail", kSrc, __LINE__, func, kSmallVender);
    return fail(0xb00);
}

int store_vender_block(const KEDO_MTD_VENDER_ALL& block, const char* func)
{
    if (KEDOIsKivletModel())
        return rewrite_small_vender(block, func);
    // The large model's vendor device is written without erasing.
    if (write_verified(kVender, 0, &block, sizeof block) != 0) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) write(%s) fail", kSrc, __LINE__, func, kVender);
        return -1;
    }
    return 0;
}

// Stores a vendor block of which one half is the caller's and the other
// was just read back from the flash (kept: that read's result); when the
// read failed the message goes to standard output and nothing is written.
int store_vender_half(const KEDO_MTD_VENDER_ALL& block, int kept, const char* message, const char* func)
{
    if (kept != 0) {
        std::printf("%s\n", message);
        std::fflush(stdout);
        return -1;
    }
    return store_vender_block(block, func);
}

const char* vender_device() { return KEDOIsKivletModel() ? kSmallVender : kVender; }

// Where the burn-in record lives, and how it is opened.
struct StressPlace {
    const char* path;
    int extra_flags;
};

StressPlace stress_place()
{
    if (KEDOIsKivletModel())
        return {kSmallStress, O_CREAT};
    if (KEDOMTDIsMSysFlash())
        return {kMsysStress, 0};
    return {kKedocfg, 0};
}

}  // namespace

extern "C" {

int KEDOIsKivletModel(void)
{
    // A question, not an operation: it leaves the caller's error code alone.
    int saved_code = KLIBErrGet();
    int saved_errno = errno;
    int answer = 0;
    char unique[100] = "";
    if (KLIBFileGetKeyValue(kInfoDefaults, "unique", unique, sizeof unique, 0) > 0 && std::strlen(unique) >= 6) {
        size_t len = std::strlen(unique);
        static const char suffix[] = "_kivlet";
        if (std::strncmp(unique, "sdkdebug", 8) == 0 ||
            (len >= sizeof suffix - 1 && std::strcmp(unique + len - (sizeof suffix - 1), suffix) == 0)) {
            answer = 1;
        } else if (FILE* fp = kedo::sys_fopen(kHwVersion, "r")) {
            char line[100];
            if (std::fgets(line, sizeof line, fp)) {
                size_t n = std::strlen(line);
                if (n)
                    line[--n] = '\0';  // the line end
                answer = n >= 2 && line[n - 2] == '-' && line[n - 1] == 'j';
            }
            std::fclose(fp);
        }
    }
    KLIBErrSet(saved_code);
    errno = saved_errno;
    return answer;
}

int KEDOMTDIsMSysFlash(void)
{
    int saved_errno = errno;
    unsigned long word = 0;
    int rc = kedo::sys_flash_type(kedo::kSysFlashType, &word);
    if (rc != 0 && errno == ENOSYS)
        rc = kedo::sys_flash_type(kedo::kSysFlashTypeOld, &word);
    errno = saved_errno;
    return rc == 0 && (word & 1) ? 1 : 0;
}

int KEDOManutilGetMacAddr(KEDO_MTD_VENDER* pVender)
{
    if (!pVender)
        return fail(0xd00);
    std::memset(pVender, 0, sizeof *pVender);
    if (read_at(vender_device(), 0, pVender, sizeof *pVender) < 0)
        return -1;
    kedo::mtd::clear_bad_macs(pVender);
    return 0;
}

int KEDOManutilGetSN(KEDO_SN* pSN)
{
    if (!pSN)
        return fail(0xd00);
    std::memset(pSN, 0, sizeof *pSN);
    if (read_at(vender_device(), kSerialOffset, pSN, sizeof *pSN) < 0)
        return -1;
    kedo::mtd::clear_bad_serial(pSN);
    return 0;
}

int KEDOManutilSetMacAddr(const KEDO_MTD_VENDER* pVender)
{
    if (!pVender)
        return fail(0xd00);
    KEDO_MTD_VENDER_ALL block;
    std::memset(&block, 0, sizeof block);
    int kept = KEDOManutilGetSN(&block.stSerial.serialNumber);
    block.stMac = *pVender;
    return store_vender_half(block, kept, "get serial number error", __func__);
}

int KEDOManutilSetSN(const KEDO_SN* pSN)
{
    if (!pSN)
        return fail(0xd00);
    KEDO_MTD_VENDER_ALL block;
    std::memset(&block, 0, sizeof block);
    int kept = KEDOManutilGetMacAddr(&block.stMac);
    block.stSerial.serialNumber = *pSN;
    return store_vender_half(block, kept, "get MAC error", __func__);
}

int KEDOManutilGetStressData(KEDOMANUTIL_DATA_POOL* pData)
{
    if (!pData)
        return fail(0xd00);
    // A short record never shows the caller's old bytes as data.
    std::memset(pData, 0, sizeof *pData);
    StressPlace place = stress_place();
    if (read_at(place.path, KEDO_MANUTIL_STRESS_OFFSET, pData, sizeof *pData, O_RDONLY | place.extra_flags) < 0)
        return -1;
    kedo::mtd::swap_pool(pData);
    return 0;
}

int KEDOManutilSetStressData(KEDOMANUTIL_DATA_POOL* pData)
{
    if (!pData)
        return fail(0xd00);
    KEDOMANUTIL_DATA_POOL wanted = *pData;
    KEDOMANUTIL_DATA_POOL stored = wanted;
    kedo::mtd::swap_pool(&stored);
    StressPlace place = stress_place();
    int rc = write_at(place.path, KEDO_MANUTIL_STRESS_OFFSET, &stored, sizeof stored, O_WRONLY | place.extra_flags);
    int code = KLIBErrGet();
    // The caller gets the record as stored, whatever the write did.
    KEDOManutilGetStressData(pData);
    if (rc != 0)
        return fail(code);
    // The configuration partition is written without erasing: bits that an
    // earlier record cleared stay cleared, which only the read-back shows.
    if (std::memcmp(pData, &wanted, sizeof wanted) != 0) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) write(%s) fail", kSrc, __LINE__, __func__, place.path);
        return fail(0xb00);
    }
    return 0;
}

int KEDOManutilStressData(KEDOMANUTIL_DATA_POOL* pData, int mode)
{
    if (!pData)
        return fail(0xd00);
    if (mode == KEDO_MANUTIL_STRESS_READ)
        return KEDOManutilGetStressData(pData);
    if (mode == KEDO_MANUTIL_STRESS_WRITE)
        return KEDOManutilSetStressData(pData);
    return fail(0xd00);
}

int KEDOManutilGetVendorVersion(char* szBuf, int cbBuf)
{
    if (!szBuf || cbBuf < KEDO_MANUTIL_VENDOR_VERSION_MAX + 1)
        return fail(0xd00);
    if (KEDOMTDIsMSysFlash()) {
        std::memcpy(szBuf, kMsysVersion, sizeof kMsysVersion);
        return 0;
    }
    ssize_t n = read_at(kVender, KEDO_MANUTIL_VENDOR_VERSION_OFFSET, szBuf, KEDO_MANUTIL_VENDOR_VERSION_MAX);
    if (n < 0)
        return -1;
    szBuf[n] = '\0';
    return 0;
}

int KEDOManutilConfGet(PKLIBSZLIST* ppList)
{
    if (!ppList)
        return fail(0xd00);
    FILE* fp = kedo::sys_fopen(kManutilConf, "r");
    if (!fp)
        return -1;
    // Whole lines, however long: a line is one item.
    char* line = nullptr;
    size_t cap = 0;
    int rc = 0;
    while (::getline(&line, &cap, fp) >= 0) {
        if (line[0] == '#' || line[0] == '\n')
            continue;
        KLIBStrTrimSpace(line, nullptr);
        if (KLIBSzListPush(ppList, line) < 0) {
            rc = -1;
            break;
        }
    }
    if (rc == 0 && std::ferror(fp))
        rc = fail(0xa00);
    std::free(line);
    std::fclose(fp);
    return rc;
}

}  // extern "C"
