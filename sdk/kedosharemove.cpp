// Moving shared folders' data: preparing an empty directory, the staging
// copy of a directory onto another volume (/volume<N>/@tmp, shared by every
// move onto that volume and emptied by each new copy), its move into
// place, and the move of a share's data around the rewrite of its section.
// cp, mv, rm and mkdir run through the program runner with argument
// vectors.
#include "kedosharemove.h"

#include "kedoshare.h"

#include "kedoerr.h"
#include "kedoseam.h"
#include "kedosharedir.h"
#include "kedoutil.h"
#include "kedovol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>

using kedo::fail;
using kedo::kErrBufferSmall;
using kedo::kErrParam;
using kedo::share::empty_dir;

namespace {

constexpr size_t kPathMax = 4096;
constexpr int kErrMissing = 0x600;
constexpr int kErrRemove = 0x3900;
constexpr int kErrMove = 0x3a00;
constexpr int kErrCopy = 0x3b00;
constexpr int kErrMkdir = 0x3c00;
constexpr int kErrNoSpace = 0x2900;
constexpr int kErrNotMounted = 0x8300;
constexpr int kErrReadOnly = 0x8400;

std::string vol_dir(int vol) { return "/volume" + std::to_string(vol); }

std::string staging_of(int vol) { return vol_dir(vol) + "/@tmp"; }

// A relative path of plain components ("@database", "a/b").
bool plain_subdir(const char* s)
{
    if (!s || !*s || s[0] == '/')
        return false;
    std::string_view rest(s);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view c = rest.substr(0, slash);
        if (c.empty() || c == "." || c == "..")
            return false;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

bool is_dir(const std::string& path) { return KEDOPathIsDir(path.c_str()) == 1; }

bool exists(const std::string& path)
{
    struct stat st;
    return kedo::sys_lstat(path.c_str(), &st) == 0;
}

// Whether `path` is `dir` or lies inside it (both normalised).
bool at_or_under(const std::string& path, const std::string& dir)
{
    return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string parent_of(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Checks that a volume may receive data: 0, or -1 with its code.
int writable_volume(int vol)
{
    VOLUME_HEALTH health = VOLUME_NOT_FOUND;
    if (KEDOVolHealthCheck(vol, &health) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to check volume health, volID = %d", KEDO_SRC, __LINE__,
                      KLIBErrGet(), vol);
        return -1;
    }
    if (health == VOLUME_MOUNTED_RW)
        return 0;
    kedo::syslogf(LOG_ERR, "%s(%d)illegal volume health, volID = %d, VolHealth=%d", KEDO_SRC, __LINE__, vol,
                  static_cast<int>(health));
    kedo::syslogf(LOG_ERR, "%s(%d)volume health has problem, volID = %d, VolHealth=%d", KEDO_SRC, __LINE__, vol,
                  static_cast<int>(health));
    return fail(health == VOLUME_MOUNTED_RO ? kErrReadOnly : kErrNotMounted);
}

// "/bin/mv -f from to": true on status 0.
bool run_mv(const std::string& from, const std::string& to) { return kedo::run({"/bin/mv", "-f", from, to}) == 0; }

// Syncs the file system that holds a path, so that what was moved there
// is on the disk before anything that it replaces goes.
int sync_fs_of(const std::string& path)
{
    kedo::Fd fd(kedo::sys_open(path.c_str(), O_RDONLY | O_DIRECTORY));
    if (fd.get() < 0 || kedo::sys_syncfs(fd.get()) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) failed to sync %s: %s", KEDO_SRC, __LINE__, path.c_str(),
                      std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

namespace kedo::share {

int stage_copy(const std::string& from, int vol, const std::string& name)
{
    // The staging directory is emptied first: a source in it would go too.
    if (at_or_under(from, staging_of(vol))) {
        kedo::syslogf(LOG_ERR, "%s(%d) %s lies in the staging directory", KEDO_SRC, __LINE__, from.c_str());
        return fail(kErrParam);
    }
    if (writable_volume(vol) < 0)
        return -1;
    const std::string staging = staging_of(vol);
    if (KEDOShareSetDestFolder(staging.c_str(), 0, 0777) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to mkdir = %s", KEDO_SRC, __LINE__, KLIBErrGet(), staging.c_str());
        return fail(kErrCopy);
    }
    kedo::share::UmaskScope mask(0);
    const std::string target = staging + "/" + name;
    kedo::syslogf(LOG_ERR, "%s(%d)path %s --> tmp %s ", KEDO_SRC, __LINE__, from.c_str(), target.c_str());
    if (kedo::run({"/bin/cp", "-af", from, target}) == 0)
        return 0;
    SHAREIRemoveDir(target.c_str(), 0);
    kedo::syslogf(LOG_ERR, "%s(%d)[%X]failed to copy share to other volume : %s , szDestPath : %s", KEDO_SRC,
                  __LINE__, kErrCopy, from.c_str(), target.c_str());
    return fail(kErrCopy);
}

int move_in(int vol, const std::string& name, const std::string& to)
{
    const std::string staging = staging_of(vol) + "/" + name;
    if (!is_dir(staging)) {
        kedo::syslogf(LOG_ERR, "%s(%d) no staging copy at %s", KEDO_SRC, __LINE__, staging.c_str());
        return fail(kErrMissing);
    }
    // Only an empty directory may stand where the data goes; mv would put
    // the copy inside anything else.
    if (exists(to) && !(is_dir(to) && empty_dir(to) && kedo::sys_rmdir(to.c_str()) == 0)) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X]failed to clean share at path : %s", KEDO_SRC, __LINE__, kErrRemove,
                      to.c_str());
        return fail(kErrRemove);
    }
    const std::string parent = parent_of(to);
    if (!is_dir(parent))
        kedo::run({"/bin/mkdir", "-p", parent});
    if (!run_mv(staging, to)) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X]failed to change share to other volume : %s , szDestPath : %s", KEDO_SRC,
                      __LINE__, kErrMove, staging.c_str(), to.c_str());
        return fail(kErrMove);
    }
    kedo::sys_chmod(to.c_str(), 0777);
    // Unsynced, the move is not taken as done: the old place, still whole,
    // stays the share's.
    if (sync_fs_of(to) != 0)
        return fail(kErrMove);
    return 0;
}

int check_target(const std::string& to)
{
    if (exists(to) && !(is_dir(to) && empty_dir(to))) {
        kedo::syslogf(LOG_ERR, "%s(%d) %s exists: no move onto it", KEDO_SRC, __LINE__, to.c_str());
        return fail(kErrMove);
    }
    if (path_is_share(to)) {
        kedo::syslogf(LOG_ERR, "%s(%d) %s is another share's path: no move onto it", KEDO_SRC, __LINE__, to.c_str());
        return fail(kErrMove);
    }
    return 0;
}

}  // namespace kedo::share

int kedo::share_move_volume(const std::string& from, const std::string& to,
                            const std::function<int(const std::string& path)>& write_section)
{
    using namespace kedo::share;
    // The staging copy is named after the new directory.
    const std::string name = to.substr(to.find_last_of('/') + 1);
    const int old_vol = KEDOVolIdGetByPath(from.c_str());
    const int new_vol = KEDOVolIdGetByPath(to.c_str());
    if (old_vol < 0 || new_vol < 0 || !KEDOVolIdIsValid(new_vol)) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X]failed to get volume ID , old path : %s , szNewPath : %s", "KEDOShareSet",
                      __LINE__, 0x600, from.c_str(), to.c_str());
        return fail(kErrMissing);
    }
    if (!plain_name(name.c_str()) || old_vol == new_vol)
        return fail(kErrParam);
    if (check_target(to) < 0)
        return -1;
    const std::string staging = staging_of(new_vol);
    auto drop_staging = [&]() {
        int code = KLIBErrGet();
        if (SHAREIRemoveDir(staging.c_str(), 0) < 0)
            kedo::syslogf(LOG_ERR, "%s(%d)[%X]SHAREIRemoveDir() failed, szPath == [%s], type == [0]\n", KEDO_SRC,
                          __LINE__, KLIBErrGet(), staging.c_str());
        return fail(code);
    };
    if (stage_copy(from, new_vol, name) < 0) {
        kedo::syslogf(LOG_ERR,
                      "%s(%d)[%X] Failed to Copy share's data to @tmp: oldvolume = %d , newvolume = %d , "
                      "oldshare=%s, newshare=%s",
                      KEDO_SRC, __LINE__, KLIBErrGet(), old_vol, new_vol, from.c_str(), to.c_str());
        return drop_staging();
    }
    if (write_section(to) < 0)
        return drop_staging();
    if (move_in(new_vol, name, to) < 0) {
        const int code = KLIBErrGet();
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to Move tmp data to new share: volume = %d, newshare=%s", KEDO_SRC,
                      __LINE__, code, new_vol, name.c_str());
        // The share keeps naming the data it has.
        if (write_section(from) < 0)
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] failed to write the share back with path %s", KEDO_SRC, __LINE__,
                          KLIBErrGet(), from.c_str());
        return fail(code);
    }
    if (SHAREIRemoveDir(from.c_str(), 0) < 0)
        kedo::syslogf(LOG_ERR, "%s(%d)[%X]SHAREIRemoveDir() failed, szPath == [%s], type == [0]\n", KEDO_SRC,
                      __LINE__, KLIBErrGet(), from.c_str());
    return 0;
}

extern "C" {

int KEDOShareSetDestFolder(const char* szPath, int keep, int mode)
{
    return kedo::guarded([&]() -> int {
        if (!szPath || szPath[0] != '/')
            return fail(kErrParam);
        if (std::strlen(szPath) >= kPathMax)
            return fail(kErrBufferSmall);
        std::string path(szPath);
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        if (is_dir(path)) {
            if (keep)
                return 0;
            // Only a share-like directory that nothing else needs is emptied.
            if (!kedo::share::dir_removable(path)) {
                kedo::syslogf(LOG_ERR, "%s(%d) %s may not be emptied", KEDO_SRC, __LINE__, path.c_str());
                return fail(kErrParam);
            }
            if (kedo::run({"/bin/rm", "-Rf", path}) < 0) {
                kedo::syslogf(LOG_ERR, "%s(%d)Failed to rmdir : %s", KEDO_SRC, __LINE__, path.c_str());
                return fail(kErrRemove);
            }
        }
        if (kedo::sys_mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
            int err = errno;
            kedo::syslogf(LOG_ERR, "%s(%d)Failed to mkdir : %s , reason=%s", KEDO_SRC, __LINE__, path.c_str(),
                          std::strerror(err));
            return fail(err == ENOSPC ? kErrNoSpace : kErrMkdir);
        }
        return 0;
    });
}

int KEDOShareCopy2Tmp(int src, int dst, const char* szSub, const char* szFrom, const char* szTo)
{
    return kedo::guarded([&]() -> int {
        if (!KEDOVolIdIsValid(src) || !KEDOVolIdIsValid(dst) || !kedo::share::plain_name(szFrom) ||
            !kedo::share::plain_name(szTo) || (szSub && !plain_subdir(szSub)))
            return fail(kErrParam);
        std::string source = vol_dir(src) + "/" + (szSub ? std::string(szSub) + "/" : "") + szFrom;
        if (source.size() >= kPathMax || staging_of(dst).size() + 1 + std::strlen(szTo) >= kPathMax)
            return fail(kErrBufferSmall);
        if (!is_dir(source))
            return fail(kErrMissing);
        return kedo::share::stage_copy(source, dst, szTo);
    });
}

int KEDOShareTmp2New(int vol, const char* szSub, const char* szName)
{
    return kedo::guarded([&]() -> int {
        if (!KEDOVolIdIsValid(vol) || !kedo::share::plain_name(szName) || (szSub && !plain_subdir(szSub)))
            return fail(kErrParam);
        std::string target = vol_dir(vol) + "/" + (szSub ? std::string(szSub) + "/" : "") + szName;
        if (target.size() >= kPathMax || staging_of(vol).size() + 1 + std::strlen(szName) >= kPathMax)
            return fail(kErrBufferSmall);
        if (!is_dir(staging_of(vol) + "/" + szName))
            return fail(kErrMissing);
        // The target is cleaned first: never the staging copy or a part of it.
        if (at_or_under(target, staging_of(vol) + "/" + szName))
            return fail(kErrParam);
        // An old directory there goes first, unless a share needs it.
        if (exists(target)) {
            if (kedo::share::path_is_share(target) || SHAREIRemoveDir(target.c_str(), 0) < 0 ||
                (exists(target) && !empty_dir(target))) {
                kedo::syslogf(LOG_ERR, "%s(%d)[%X]failed to clean share at path : %s", KEDO_SRC, __LINE__,
                              kErrRemove, target.c_str());
                return fail(kErrRemove);
            }
        }
        return kedo::share::move_in(vol, szName, target);
    });
}

}  // extern "C"
