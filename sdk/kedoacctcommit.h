// The account commit: one request of the account writers changes up to
// nine files that must agree.  Each changed file is written as a synced
// twin "<file>.tmp"; the commit then hard-links every current file to
// "<file>.old", renames the twins in one fixed order, syncs the
// directories and removes the backups.  A failed rename puts every file
// renamed before it back from its backup (or removes it when there was
// none) and drops the other twins, so that a failed request leaves every
// file as it was.
//
//   AccountCommit c(kLockUser);              // takes the lock bits
//   if (!c.held()) return fail(0x400);
//   c.clean_stale();                         // leftovers of a crash
//   kedo::Rewrite* w = c.twin(AcctFile::Passwd);
//   w->write(text);
//   if (c.commit() < 0) ...                  // code 0xb00 set
#ifndef KEDOACCTCOMMIT_H
#define KEDOACCTCOMMIT_H

#include "kedolockhold.h"
#include "kedorewrite.h"

#include <array>
#include <memory>
#include <string>

namespace kedo::acct {

// The files of the account commit, in the order their twins are renamed.
enum class AcctFile { Mail, GroupDesc, Htpasswd, Afpd, SmbConf, SmbPasswd, Group, Shadow, Passwd, Count };

// The logical path of a file, and the lock bit that guards it.
const char* acct_path(AcctFile f);
int acct_lock_bit(AcctFile f);

inline constexpr int kLockPasswd = 0x10;
inline constexpr int kLockGroup = 0x20;
inline constexpr int kLockSmb = 0x40;
inline constexpr int kLockApple = 0x1000;

class AccountCommit {
public:
    // Takes the bits exclusively (5 seconds).
    explicit AccountCommit(int bits);
    ~AccountCommit();
    AccountCommit(const AccountCommit&) = delete;
    AccountCommit& operator=(const AccountCommit&) = delete;

    bool held() const { return lock_.held(); }
    // Takes more bits, nested, for the rest of the request: true, or false
    // with 0x400.
    bool add_lock(int bits);
    // Removes the twins and backups that a crashed request left of the
    // files whose bits are held: 0, or -1 with 0xb00 when one stays.
    int clean_stale();
    // The twin of a file, begun on first use with the original's mode and
    // owner; nullptr with the code set.
    Rewrite* twin(AcctFile f);
    // Whether a twin of the file was begun.
    bool has_twin(AcctFile f) const { return twins_[index(f)] != nullptr; }
    // Drops a begun twin: the file does not change after all.
    void drop(AcctFile f);
    // Renames every twin in the fixed order: 0, or -1 with 0xb00 and every
    // file as before.  Without twins there is nothing to do.
    int commit();
    // Releases the locks: true, or false with 0x500.
    bool release();

private:
    static size_t index(AcctFile f) { return static_cast<size_t>(f); }
    void drop_all();

    LockHold lock_;
    std::unique_ptr<LockHold> extra_;
    int bits_;
    std::array<std::unique_ptr<Rewrite>, static_cast<size_t>(AcctFile::Count)> twins_;
};

}  // namespace kedo::acct

#endif  // KEDOACCTCOMMIT_H
