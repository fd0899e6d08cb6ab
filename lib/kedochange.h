// A change that spans several files (and directories), made so that a kill
// or a power cut at any step leaves it either not begun or completed by the
// next writer.
//
// Each changed file gets a complete, synced copy "<file>.chg" (a Rewrite
// under that name).  Before the first rename an intent record is written
// and synced in /usr/kedo/etc/.change: it names every file of the change
// with the identity (device, inode, size, modification time) of what the
// change found there and of the copy it puts there, and every directory it
// moves.  The files found are kept as hard links "<file>.chgold", the
// copies renamed in their order, the directories synced, and the record
// and the links removed.  A rename that fails in a live process puts back
// what the change had renamed, so a failed request changes nothing.
//
// A writer that finds the record of a change whose process died completes
// it (roll forward: every copy is complete once a record exists), step by
// step and only where a file is still exactly what that change left: a
// file that another request has written since is never replaced, and a
// copy is renamed in only while it is the very copy the record names.
// Leftovers no record names (stray .old, .new, .tmp files) are never
// renamed in and never cause a delete.  Every Rewrite begins with this
// settling, so all writers of the files (account requests, shares,
// printer, Windows settings, group descriptions, ...) first complete a
// pending change; change_settle() does it on its own for a request that
// acts on what the files say before it writes (a folder made for a share).
//
// The records' directory stands only while a record or journal is in it:
// the last one out removes it, so that settling when nothing is pending
// costs one failed open.
//
//   kedo::Change c;
//   kedo::Rewrite* w = c.file("/etc/shadow", 0600, 7);   // nullptr: code set
//   w->write(text);
//   c.move_dir("/mnt/HD_a2/old", "/mnt/HD_a2/new");
//   int r = c.commit();   // 0; -1 nothing changed; -2 a rename failed
//
// The caller holds the lock bits that guard the files for the whole change.
#ifndef KEDOCHANGE_H
#define KEDOCHANGE_H

#include "kedorewrite.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kedo {

// The directory of the intent records.
inline constexpr char kChangeDir[] = "/usr/kedo/etc/.change";
// The suffixes of a change's copy of a file and of its link to the file
// it replaces.
inline constexpr char kChangeSuffix[] = ".chg";
inline constexpr char kChangeKeptSuffix[] = ".chgold";

// Completes every change whose process died, as described above: the number
// of changes it completed (0 when none was pending), or -1 with 0xb00 (and a syslog line) when one could not be completed or its
// record could not be read; the record then stays for a later try.  A
// record that a live process is committing is waited for (up to five
// seconds); the records of this process are left to it.
int change_settle();

// One settling for a request that holds the lock bits of every file it
// writes while this lives: after change_settle() has once succeeded in the
// scope (this thread), further calls in it answer 0 without looking again,
// since no other process can leave a change of those files meanwhile.
// Scopes nest; the outermost decides.
class SettleOnce {
public:
    SettleOnce();
    ~SettleOnce();
    SettleOnce(const SettleOnce&) = delete;
    SettleOnce& operator=(const SettleOnce&) = delete;

private:
    bool outer_;
};

// Whether a change that is not completed names `path` (a file or a
// directory of one): 1 yes, 0 no, -1 with 0x900 when the records cannot be
// read.  For a caller that must not act on such a path.
int change_pending(const char* path);

// Removes what a change of `path` that died before its record was written
// left (its copy, once no live writer holds it, and its kept link when no
// record names it): 0, or -1 with 0x900.  Leftovers of other kinds are not
// looked at.
int change_drop_stale(const char* path);

class Change {
public:
    Change();
    ~Change();  // an uncommitted change drops its copies: nothing changes
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

    // The copy of `path`, begun on first use (after settling pending
    // changes) with the mode and owner of the file, or `new_mode` (by
    // default new_file_mode of the path) when the file does not exist yet;
    // the caller writes the whole new text through it.  Files are renamed
    // by ascending `rank`, then in the order of their first use.  nullptr
    // with the code of Rewrite::begin.
    Rewrite* file(const char* path, mode_t new_mode = kModeByName, int rank = 0);
    // Whether a copy of `path` was begun, and dropping it (the file does
    // not change after all).
    bool has(const char* path) const;
    void drop(const char* path);

    // A directory renamed with the change, `from` to `to` on the same file
    // system, before any file is renamed: 0, or -1 with 0xd00 when `from`
    // is not a directory or `to` exists.
    int move_dir(const char* from, const char* to);

    // Whether anything is to be committed.
    bool empty() const;

    // Completes every copy and makes the change: 0 when every step was
    // made; -1 with 0xb00 when a copy could not be completed, the record
    // not written or a file not kept (nothing changed, the copies
    // removed); -2 with 0xb00 when a rename failed: what the change had
    // renamed is put back (when that too fails, the record stays and the
    // next writer completes the change).  Without anything to commit: 0.
    int commit();
    // Drops every copy and directory move; nothing changes.
    void abort();

private:
    struct Entry;
    std::vector<std::unique_ptr<Entry>> files_;
    std::vector<std::pair<std::string, std::string>> moves_;
    Entry* find(const char* path) const;
};

// A scope that makes every file this process renames in while it is open
// (through a Rewrite or a Change) one change: killed at any step, the next
// writer puts every file of the scope back as it was before the scope, so
// the files are all old or all new.  Each rename is noted first in a
// journal "<pid>.<n>.undo" in kChangeDir (the path, the identity of what
// stood there and of the copy renamed over it), synced, and the file the
// scope found is kept as a link "<file>.chgprev" until the scope ends.
// Rolling back replaces a file only while it is still what the scope put
// there, so a file another request wrote since is never put back over.
// Renames happen at once, so what the scope's code reads or runs next sees
// the new files; effects that are no file (a program run, a machine call,
// a directory made or moved) are not put back.
//
//   kedo::ChangeScope scope;
//   ... any requests that rewrite files ...
//   scope.commit();   // the renames stand: 0, or -1 with 0xb00 (the
//                     // journal stays and the next writer puts them back)
//
// A scope opened inside another one joins it.  Dropping a scope commits it.
inline constexpr char kChangeScopeKeptSuffix[] = ".chgprev";

class ChangeScope {
public:
    ChangeScope();
    ~ChangeScope();
    ChangeScope(const ChangeScope&) = delete;
    ChangeScope& operator=(const ChangeScope&) = delete;
    int commit();

private:
    bool open_ = true;
};

// For the writers: notes in the open scope, if any, that the copy `rw`
// holds is about to be renamed over `path`: 0 (nothing to note, or noted
// and synced), or -1 with 0xb00 (the rename must not be made).
int change_scope_note(const std::string& path, const Rewrite& rw);

// The text of an intent record and its reading, for the recovery and its
// fuzz target.
struct ChangeId {
    bool present = false;  // false: no file stood there
    unsigned long long dev = 0, ino = 0, size = 0, mtime_ns = 0;
};
struct ChangeStep {
    bool dir = false;          // a directory move: from `path` to `copy`
    std::string path;          // the file changed, or the directory moved
    std::string copy;          // the copy renamed over it, or the new name
    std::string kept;          // the link to what it replaces; empty: none
    ChangeId before;           // what the change found at `path`
    ChangeId after;            // the copy (for a move: the directory)
};
std::string change_record_text(const std::vector<ChangeStep>& steps);
// False when the text is not a complete record (the record then is never
// acted on).
bool change_record_parse(const std::string& text, std::vector<ChangeStep>* steps);

}  // namespace kedo

#endif  // KEDOCHANGE_H
