// The account commit: twins of the account files renamed together, with
// hard-linked backups that put every file back when a rename fails.
#include "kedoacctcommit.h"

#include "kedoacct.h"
#include "kedoerr.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <set>

namespace kedo::acct {

namespace {

const char kSrc[] = KEDO_SRC;
constexpr char kAfpdConf[] = "/usr/kedo/etc/afpd.conf";

std::string backup_name(const char* path) { return std::string(path) + ".old"; }

bool exists(const std::string& path)
{
    struct stat st;
    return sys_lstat(path.c_str(), &st) == 0;
}

// Removes a leftover; true when it is gone.
bool remove_leftover(const std::string& path)
{
    if (sys_unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    return !exists(path);
}

std::string dir_of(const char* path)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

const char* acct_path(AcctFile f)
{
    switch (f) {
    case AcctFile::Mail: return kMail;
    case AcctFile::GroupDesc: return kGroupDesc;
    case AcctFile::Htpasswd: return kHtpasswd;
    case AcctFile::Afpd: return kAfpdConf;
    case AcctFile::SmbConf: return kSmbConf;
    case AcctFile::SmbPasswd: return kSmbPasswd;
    case AcctFile::Group: return kGroup;
    case AcctFile::Shadow: return kShadow;
    case AcctFile::Passwd: return kPasswd;
    case AcctFile::Count: break;
    }
    return "";
}

int acct_lock_bit(AcctFile f)
{
    switch (f) {
    case AcctFile::GroupDesc:
    case AcctFile::Group: return kLockGroup;
    case AcctFile::SmbConf: return kLockSmb;
    case AcctFile::Afpd: return kLockApple;
    default: return kLockPasswd;
    }
}

AccountCommit::AccountCommit(int bits) : lock_(bits, kLockExclusive), bits_(bits) {}

AccountCommit::~AccountCommit() { drop_all(); }

bool AccountCommit::add_lock(int bits)
{
    if ((bits_ & bits) == bits)
        return true;
    extra_ = std::make_unique<LockHold>(bits & ~bits_, kLockExclusive);
    if (!extra_->held()) {
        extra_.reset();
        return false;
    }
    bits_ |= bits;
    return true;
}

int AccountCommit::clean_stale()
{
    bool ok = true;
    for (size_t i = 0; i < twins_.size(); ++i) {
        auto f = static_cast<AcctFile>(i);
        if (!(bits_ & acct_lock_bit(f)) || twins_[i])
            continue;
        const char* path = acct_path(f);
        std::string twin;
        if (rewrite_twin_name(path, &twin) && !remove_leftover(twin))
            ok = false;
        if (!remove_leftover(backup_name(path)))
            ok = false;
    }
    if (!ok) {
        syslogf(LOG_ERR, "%s(%d): a leftover twin or backup could not be removed", kSrc, __LINE__);
        return fail(kErrWrite);
    }
    return 0;
}

Rewrite* AccountCommit::twin(AcctFile f)
{
    auto& slot = twins_[index(f)];
    if (slot)
        return slot.get();
    const char* path = acct_path(f);
    auto rw = std::make_unique<Rewrite>();
    struct stat st;
    bool have = sys_stat(path, &st) == 0;
    if (!have && errno != ENOENT) {
        KLIBErrSet(kErrOpen);
        return nullptr;
    }
    if (rw->begin(path, have ? &st : nullptr) < 0)
        return nullptr;
    slot = std::move(rw);
    return slot.get();
}

void AccountCommit::drop(AcctFile f) { twins_[index(f)].reset(); }

void AccountCommit::drop_all()
{
    for (auto& t : twins_)
        t.reset();
}

int AccountCommit::commit()
{
    // Every twin complete and synced before anything is renamed.
    for (auto& t : twins_) {
        if (t && t->prepare() < 0) {
            syslogf(LOG_ERR, "%s(%d): twin %s not written", kSrc, __LINE__, t->twin().c_str());
            drop_all();
            return fail(kErrWrite);
        }
    }
    // Backups of the current files.
    std::array<bool, static_cast<size_t>(AcctFile::Count)> backed{};
    auto remove_backups = [&] {
        for (size_t i = 0; i < twins_.size(); ++i)
            if (backed[i])
                sys_unlink(backup_name(acct_path(static_cast<AcctFile>(i))).c_str());
    };
    for (size_t i = 0; i < twins_.size(); ++i) {
        if (!twins_[i])
            continue;
        const char* path = acct_path(static_cast<AcctFile>(i));
        if (!exists(path))
            continue;
        std::string old = backup_name(path);
        remove_leftover(old);
        if (sys_link(path, old.c_str()) != 0) {
            syslogf(LOG_ERR, "%s(%d): backup of %s not made", kSrc, __LINE__, path);
            remove_backups();
            drop_all();
            return fail(kErrWrite);
        }
        backed[i] = true;
    }
    // The renames, in order; a failure puts back what was renamed.
    for (size_t i = 0; i < twins_.size(); ++i) {
        if (!twins_[i])
            continue;
        if (twins_[i]->install() == 0)
            continue;
        const char* failed = acct_path(static_cast<AcctFile>(i));
        syslogf(LOG_ERR, "%s(%d): rename of %s failed, the files renamed before it are put back", kSrc, __LINE__,
                failed);
        for (size_t j = 0; j < i; ++j) {
            if (!twins_[j])
                continue;
            const char* path = acct_path(static_cast<AcctFile>(j));
            int r = backed[j] ? sys_rename(backup_name(path).c_str(), path) : sys_unlink(path);
            if (r != 0)
                syslogf(LOG_ERR, "%s(%d): %s not put back", kSrc, __LINE__, path);
            else
                backed[j] = false;
        }
        remove_backups();
        drop_all();
        return fail(kErrWrite);
    }
    // The new names durable before the backups go.
    std::set<std::string> dirs;
    for (size_t i = 0; i < twins_.size(); ++i)
        if (twins_[i])
            dirs.insert(dir_of(acct_path(static_cast<AcctFile>(i))));
    for (const std::string& d : dirs)
        if (sys_fsync_dir(d.c_str()) != 0)
            syslogf(LOG_ERR, "%s(%d): directory %s not synced", kSrc, __LINE__, d.c_str());
    remove_backups();
    drop_all();
    return 0;
}

bool AccountCommit::release()
{
    bool ok = true;
    if (extra_) {
        ok = extra_->release();
        extra_.reset();
    }
    return lock_.release() && ok;
}

}  // namespace kedo::acct
