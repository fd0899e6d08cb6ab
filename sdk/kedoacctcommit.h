// The account commit: one request of the account writers changes up to
// nine files that must agree.  Each changed file is written as a complete
// copy and all are renamed together as one change of several files
// (kedochange.h): a request killed at any step is completed by the next
// writer of any of these files, and a request whose copy could not be
// written changes nothing.
//
//   AccountCommit c(kLockUser);              // takes the lock bits
//   if (!c.held()) return fail(0x400);
//   c.clean_stale();                         // completes a killed change
//   kedo::Rewrite* w = c.twin(AcctFile::Passwd);
//   w->write(text);
//   if (c.commit() < 0) ...                  // -1 copy, -2 rename; 0xb00
#ifndef KEDOACCTCOMMIT_H
#define KEDOACCTCOMMIT_H

#include "kedochange.h"
#include "kedolockhold.h"
#include "kedorewrite.h"

#include <memory>
#include <string>
#include <string_view>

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
    // Completes every change of several files that a killed request left,
    // whatever its files (not only those of the bits held): 0, or -1 with
    // 0xb00 when one stays pending.
    int clean_stale();
    // The twin of a file, begun on first use with the original's mode and
    // owner (a new file: new_file_mode, 0600 for the secret ones: shadow,
    // smbpasswd, .htpasswd); nullptr with the code set.
    Rewrite* twin(AcctFile f);
    // Writes the whole new text of a file to its twin (begun as above):
    // 0, or -1 with the code set.
    int put(AcctFile f, std::string_view text);
    // Whether a twin of the file was begun.
    bool has_twin(AcctFile f) const { return change_.has(acct_path(f)); }
    // Drops a begun twin: the file does not change after all.
    void drop(AcctFile f);
    // Renames every twin in the fixed order: 0; -1 with 0xb00 when a twin
    // could not be completed (every file as before); -2 with 0xb00 when a
    // rename failed (the change stays pending and the next writer
    // completes it).  Without twins there is nothing to do.
    int commit();
    // Releases the locks: true, or false with 0x500.
    bool release();

private:
    LockHold lock_;
    std::unique_ptr<LockHold> extra_;
    int bits_;
    Change change_;
};

}  // namespace kedo::acct

#endif  // KEDOACCTCOMMIT_H
