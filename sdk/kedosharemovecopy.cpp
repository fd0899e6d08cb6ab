// The in-process copy road of shared folders' data: a directory tree copied
// file by file, keeping the number of bytes copied so far in a progress
// key file (read by whoever shows the copy's progress), and the staging
// copy onto another volume built on it.
#include "kedoshare.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedoseam.h"
#include "kedosharedir.h"
#include "kedoutil.h"
#include "kedovol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using kedo::fail;
using kedo::kErrBufferSmall;
using kedo::kErrParam;

namespace {

constexpr size_t kPathMax = 4096;
constexpr size_t kStagingPathMax = 504;
constexpr size_t kBlock = 64 * 1024;
constexpr long long kProgressStep = 10485760;  // bytes between two progress writes
constexpr int kErrMissing = 0x600;
constexpr int kErrSkipped = 0x2700;
constexpr int kErrNoSpace = 0x2900;
constexpr int kErrVolumeFull = 0x2500;
constexpr char kCountKey[] = "COPY_FILE_SIZE";

void store_count(const char* progress, const char* key, long long count)
{
    char value[32];
    std::snprintf(value, sizeof value, "%lld", count);
    if (KLIBFileSetKeyValue(progress, key, value, "%s=\"%s\"\n") < 0)
        kedo::syslogf(LOG_ERR, "%s(%d) KLIBFileSetKeyValue error,file=%s,key='%s'!", KEDO_SRC, __LINE__, progress,
                      key);
}

long long stored_count(const char* progress, const char* key)
{
    char value[1024] = "";
    int rc = KLIBFileGetKeyValue(progress, key, value, sizeof value, 0);
    if (rc < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) KLIBFileGetKeyValue error,file='%s',key='%s'!", KEDO_SRC, __LINE__, progress,
                      key);
        return 0;
    }
    if (rc == 0)
        return 0;
    long long n = std::strtoll(value, nullptr, 10);
    return n < 0 ? 0 : n;
}

constexpr ssize_t kReadFailed = -1;
constexpr ssize_t kWriteFailed = -2;

// Copies the next block (at most kBlock bytes) from file to file, in the
// kernel where it can, else through *buf (made at the first need): the
// bytes copied, 0 at the end, kReadFailed or kWriteFailed (errno set).
ssize_t copy_block(int in, int out, std::unique_ptr<char[]>* buf)
{
    for (;;) {
        if (!*buf) {
            ssize_t got = kedo::sys_copy_range(in, out, kBlock);
            if (got >= 0)
                return got;
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return kWriteFailed;
            buf->reset(new char[kBlock]);
        }
        ssize_t got = kedo::sys_read(in, buf->get(), kBlock);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return kReadFailed;
        if (got > 0 && !kedo::write_full(out, buf->get(), static_cast<size_t>(got)))
            return kWriteFailed;
        return got;
    }
}

using Identity = std::pair<dev_t, ino_t>;

// One recursive copy: the directories it must never enter (the ones it is
// inside of, and the targets it made) and whether an entry was left out.
struct TreeCopy {
    const char* progress;
    std::vector<Identity> no_entry;
    bool skipped = false;

    bool banned(const struct stat& st) const
    {
        for (const Identity& id : no_entry)
            if (id.first == st.st_dev && id.second == st.st_ino)
                return true;
        return false;
    }

    void skip(const std::string& path, const char* why)
    {
        kedo::syslogf(LOG_ERR, "%s(%d) %s skipped: %s", KEDO_SRC, __LINE__, path.c_str(), why);
        skipped = true;
    }

    // 0; -1 to stop the whole copy (no space left), with the code set.
    int copy(const std::string& src, const std::string& dst);
};

int TreeCopy::copy(const std::string& src, const std::string& dst)
{
    if (KEDOShareSetDestFolder(dst.c_str(), 0, 0777) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) Failed to KEDOShareSetDestFolder dir=%s", KEDO_SRC, __LINE__, dst.c_str());
        return -1;
    }
    struct stat st;
    if (kedo::sys_stat(src.c_str(), &st) == 0)
        no_entry.emplace_back(st.st_dev, st.st_ino);
    if (kedo::sys_stat(dst.c_str(), &st) == 0)
        no_entry.emplace_back(st.st_dev, st.st_ino);
    DIR* dir = kedo::sys_opendir(src.c_str());
    if (!dir) {
        kedo::syslogf(LOG_ERR, "%s(%d)open src dir failed,dir=%s", KEDO_SRC, __LINE__, src.c_str());
        return fail(kedo::kErrRead);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
    const size_t ancestors = no_entry.size();
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const std::string from = src + "/" + e->d_name;
        const std::string to = dst + "/" + e->d_name;
        if (from.size() >= kPathMax || to.size() >= kPathMax) {
            skip(from, "path too long");
            continue;
        }
        // A link is followed, but under a test root never out of it.
        if (kedo::sys_lstat(from.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && kedo::under_root()) {
            char resolved[PATH_MAX];
            if (!kedo::sys_realpath(from.c_str(), resolved)) {
                skip(from, "link leads nowhere reachable");
                continue;
            }
        }
        if (kedo::sys_stat(from.c_str(), &st) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) stat dir=%s get error=%d", KEDO_SRC, __LINE__, from.c_str(), errno);
            skip(from, "not reachable");
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (banned(st)) {
                skip(from, "a directory the copy is already inside");
                continue;
            }
            if (copy(from, to) != 0) {
                int code = KLIBErrGet();
                if (code == kErrNoSpace || code == kErrVolumeFull) {
                    kedo::syslogf(LOG_ERR, "%s(%d)Not enough space ", KEDO_SRC, __LINE__);
                    return -1;
                }
                skip(from, "directory not copied");
            }
            no_entry.resize(ancestors);
        } else if (S_ISREG(st.st_mode)) {
            if (CpFileWithCount(from.c_str(), to.c_str(), progress, kCountKey) != 0) {
                kedo::syslogf(LOG_ERR, "%s(%d) cp -af %s %s error!", KEDO_SRC, __LINE__, from.c_str(), to.c_str());
                if (KLIBErrGet() == kErrNoSpace) {
                    kedo::syslogf(LOG_ERR, "%s(%d) error is not enough space", KEDO_SRC, __LINE__);
                    return -1;
                }
                skip(from, "file not copied");
            }
        } else {
            skip(from, "neither a directory nor a regular file");
        }
    }
    return 0;
}

}  // namespace

extern "C" {

int CpFileWithCount(const char* szSrc, const char* szDst, const char* szProgress, const char* szKey)
{
    return kedo::guarded([&]() -> int {
        KLIBErrSet(0);
        if (!szSrc || !szDst || !szProgress || !szKey) {
            kedo::syslogf(LOG_ERR, "%s(%d): bad parameter", KEDO_SRC, __LINE__);
            return fail(kErrParam);
        }
        kedo::Fd in(kedo::sys_open(szSrc, O_RDONLY));
        if (in.get() < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): open file failed", KEDO_SRC, __LINE__);
            return fail(kedo::kErrOpen);
        }
        // The target is truncated: never the source itself.
        struct stat sst, dst;
        if (::fstat(in.get(), &sst) == 0 && kedo::sys_stat(szDst, &dst) == 0 && sst.st_dev == dst.st_dev &&
            sst.st_ino == dst.st_ino) {
            kedo::syslogf(LOG_ERR, "%s(%d): %s and %s are one file", KEDO_SRC, __LINE__, szSrc, szDst);
            return fail(kErrParam);
        }
        kedo::Fd out(kedo::sys_open(szDst, O_WRONLY | O_CREAT | O_TRUNC, 0777));
        if (out.get() < 0) {
            int err = errno;
            kedo::syslogf(LOG_ERR, "%s(%d): open file failed", KEDO_SRC, __LINE__);
            return fail(err == ENOSPC ? kErrNoSpace : kedo::kErrOpen);
        }
        if (::fchmod(out.get(), 0777) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): chmod file failed", KEDO_SRC, __LINE__);
            return fail(kedo::kErrWrite);
        }
        long long count = stored_count(szProgress, szKey);
        KLIBErrSet(0);
        long long written = count;
        std::unique_ptr<char[]> buf;
        for (;;) {
            ssize_t got = copy_block(in.get(), out.get(), &buf);
            if (got == kReadFailed) {
                kedo::syslogf(LOG_ERR, "%s(%d): read error", KEDO_SRC, __LINE__);
                return fail(kedo::kErrRead);
            }
            if (got == kWriteFailed) {
                if (errno == ENOSPC) {
                    KLIBErrSet(kErrNoSpace);
                    kedo::syslogf(LOG_ERR, "%s(%d): write error,not enough space", KEDO_SRC, __LINE__);
                } else {
                    KLIBErrSet(kedo::kErrWrite);
                }
                kedo::syslogf(LOG_ERR, "%s(%d): write error", KEDO_SRC, __LINE__);
                return -1;
            }
            if (got == 0)
                break;
            count += got;
            if (count - written > kProgressStep) {
                store_count(szProgress, szKey, count);
                written = count;
            }
        }
        if (kedo::sys_close(out.release()) != 0) {
            int err = errno;
            kedo::syslogf(LOG_ERR, "%s(%d): write error", KEDO_SRC, __LINE__);
            return fail(err == ENOSPC ? kErrNoSpace : kedo::kErrWrite);
        }
        store_count(szProgress, szKey, count);
        return 0;
    });
}

int ShareDirCopy(const char* szSrc, const char* szDst, const char* szProgress)
{
    return kedo::guarded([&]() -> int {
        if (!szSrc || !szDst || !szProgress) {
            kedo::syslogf(LOG_ERR, "%s(%d)bad NULL parameter", KEDO_SRC, __LINE__);
            return fail(kErrParam);
        }
        if (std::strlen(szSrc) >= kPathMax || std::strlen(szDst) >= kPathMax)
            return fail(kErrBufferSmall);
        if (KEDOPathIsDir(szSrc) != 1) {
            kedo::syslogf(LOG_ERR, "%s(%d)source dir=%s not exist", KEDO_SRC, __LINE__, szSrc);
            return fail(kErrMissing);
        }
        // The target is emptied before the copy: one that is the source or
        // holds it would take the source with it.
        char src_real[PATH_MAX], dst_real[PATH_MAX];
        if (kedo::sys_realpath(szSrc, src_real) && kedo::sys_realpath(szDst, dst_real)) {
            const std::string_view s(src_real), d(dst_real);
            if (s == d || (s.size() > d.size() && s.compare(0, d.size(), d) == 0 && (d == "/" || s[d.size()] == '/'))) {
                kedo::syslogf(LOG_ERR, "%s(%d) target dir=%s holds source dir=%s", KEDO_SRC, __LINE__, szDst, szSrc);
                return fail(kErrParam);
            }
        }
        TreeCopy tree{szProgress, {}, false};
        if (tree.copy(szSrc, szDst) != 0)
            return -1;
        if (tree.skipped)
            return fail(kErrSkipped);
        return 0;
    });
}

int DirCp2NewVolTmp(int iDstVol, int iSrcVol, const char* szShare, const char* szStaging, char* szOut, int cbOut,
                    const char* szProgress)
{
    return kedo::guarded([&]() -> int {
        if (!szShare || !szStaging || !szOut || !szProgress) {
            kedo::syslogf(LOG_ERR, "%s(%d): bad parameter", KEDO_SRC, __LINE__);
            return fail(kErrParam);
        }
        if (iDstVol == iSrcVol) {
            kedo::syslogf(LOG_ERR, "%s(%d): volume id is the same,id=%d", KEDO_SRC, __LINE__, iDstVol);
            return fail(kErrParam);
        }
        if (!KEDOVolIdIsValid(iDstVol) || !KEDOVolIdIsValid(iSrcVol) || !kedo::share::plain_name(szShare) ||
            !kedo::share::plain_name(szStaging)) {
            kedo::syslogf(LOG_ERR, "%s(%d): bad parameter", KEDO_SRC, __LINE__);
            return fail(kErrParam);
        }
        const std::string source = "/volume" + std::to_string(iSrcVol) + "/" + szShare;
        const std::string staging = "/volume" + std::to_string(iDstVol) + "/@tmp/" + szStaging;
        if (source.size() >= kStagingPathMax || staging.size() >= kStagingPathMax)
            return fail(kErrBufferSmall);
        if (cbOut < 0 || static_cast<size_t>(cbOut) < staging.size() + 1) {
            kedo::syslogf(LOG_ERR, "%s(%d) not enough buffer size to put new path=%s", KEDO_SRC, __LINE__,
                          staging.c_str());
            return fail(kErrBufferSmall);
        }
        kedo::share::UmaskScope mask(0);
        errno = 0;
        kedo::syslogf(LOG_ERR, "%s(%d)path %s --> tmp %s ", KEDO_SRC, __LINE__, source.c_str(), staging.c_str());
        kedo::run({"/bin/mkdir", "-p", staging});
        if (ShareDirCopy(source.c_str(), staging.c_str(), szProgress) != 0) {
            int code = KLIBErrGet();
            SHAREIRemoveDir(staging.c_str(), 0);
            kedo::syslogf(LOG_ERR, "%s(%d)[%X]failed to copy share to other volume : %s , szDestPath : %s", KEDO_SRC,
                          __LINE__, code, source.c_str(), staging.c_str());
            return fail(code);
        }
        std::memset(szOut, 0, static_cast<size_t>(cbOut));
        std::memcpy(szOut, staging.c_str(), staging.size());
        return 0;
    });
}

}  // extern "C"
