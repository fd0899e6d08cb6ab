// The account commit: copies of the account files renamed together as one
// change of several files.
#include "kedoacctcommit.h"

#include "kedoacct.h"
#include "kedoerr.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <syslog.h>

namespace kedo::acct {

namespace {

const char kSrc[] = KEDO_SRC;
constexpr char kAfpdConf[] = "/usr/kedo/etc/afpd.conf";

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

AccountCommit::~AccountCommit() = default;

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
    if (change_settle() < 0) {
        syslogf(LOG_ERR, "%s(%d): an interrupted change of the account files stays pending", kSrc, __LINE__);
        return fail(kErrWrite);
    }
    // Copies whose writers died before their change began: nothing names
    // them, they go (of every account file, whatever the bits held).
    for (size_t i = 0; i < static_cast<size_t>(AcctFile::Count); ++i) {
        const char* path = acct_path(static_cast<AcctFile>(i));
        if (remove_stale_twin(path) < 0 || change_drop_stale(path) < 0) {
            syslogf(LOG_ERR, "%s(%d): a leftover copy of %s could not be removed", kSrc, __LINE__, path);
            return fail(kErrWrite);
        }
    }
    return 0;
}

Rewrite* AccountCommit::twin(AcctFile f)
{
    return change_.file(acct_path(f), kModeByName, static_cast<int>(f));
}

int AccountCommit::put(AcctFile f, std::string_view text)
{
    Rewrite* w = twin(f);
    if (!w)
        return -1;
    w->write(text);
    return 0;
}

void AccountCommit::drop(AcctFile f) { change_.drop(acct_path(f)); }

int AccountCommit::commit()
{
    const int r = change_.commit();
    if (r < 0)
        syslogf(LOG_ERR, "%s(%d): account files not %s", kSrc, __LINE__, r == -1 ? "written" : "all renamed");
    return r;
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
