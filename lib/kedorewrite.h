// The one way this system rewrites a file: a complete copy "<file>.tmp" is
// written, given the original's mode and owner, flushed, synced and renamed
// over the original.  A reader sees the old file or the new one, never a
// mix; a failed rewrite removes its copy and leaves the original untouched.
//
//   FILE* in = nullptr;                      // the caller closes it
//   int r = kedo::open_original(path, &in);  // 1 open, 0 missing, -1 code set
//   if (r < 0) return -1;
//   kedo::Rewrite rw;
//   if (rw.begin(path, in) < 0) return -1;   // in == nullptr: a new file
//   while (in && (line = fgetln(in, &len))) rw.write(line, len);
//   return rw.commit(in);   // 0xa00 when `in` had a read error, 0x200 when
//                           // fgetln ran out of memory, 0xb00 ...
//
// The caller holds the lock bit that guards the file.  Writers that do not
// still never mix: the copy is held under an exclusive flock from creation
// to rename, a writer that finds another's live copy waits for it (up to
// five seconds, then 0xb00), and a copy whose writer died is removed.
// Dropping a Rewrite without commit() removes its copy.
#ifndef KEDOREWRITE_H
#define KEDOREWRITE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace kedo {

// The mode of a file a writer creates: 0600 for a private file (one that
// holds passwords or their hashes), 0644 for any other.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kNewFileMode = 0644;
// A writer's stated mode "none": the file's name decides (new_file_mode).
inline constexpr mode_t kModeByName = static_cast<mode_t>(-1);

// The mode a file of this logical path gets when a writer creates it
// without stating one: kPrivateFileMode for the files of this system that
// hold passwords or password hashes (the account and SMB password files,
// the web server's password file, the PPP and rsync secrets, the network
// backup records, everything in the Samba private directory), else
// kNewFileMode.  Every writer that creates a file takes its mode from here
// or from its caller, so a private file is never wider than 0600 from the
// moment it exists, whichever writer makes it.
mode_t new_file_mode(const char* path);

// The twin name "<path>.tmp" of a rewrite; false when the path is too long
// for it (longer names are refused, never truncated).
bool rewrite_twin_name(const char* path, std::string* twin);

// What stands under the twin name of `path`: 0 nothing, 1 a copy whose
// writer died or gave up (its lock is free), 2 a copy that a live writer
// holds; -1 with 0x900 when it cannot be told.
int rewrite_twin_state(const char* path);
// Removes the twin of `path` ("<path><suffix>") unless a live writer
// holds it: 0 when none is
// left, 1 when a live writer's copy stays, -1 with 0x900.
int remove_stale_twin(const char* path, const char* suffix = ".tmp");

// Opens a file that is about to be rewritten, for reading, once pending
// changes of several files are settled (change_settle; its failure is -1
// with 0xb00).  1 and *in set
// when it is open; 0 when it does not exist (ENOENT: the caller creates
// it); -1 with 0xd00 for a directory, a FIFO or socket, or a name too
// long for the copy; 0x900 for any other failure to open.
int open_original(const char* path, FILE** in, const char* mode = "r");
// The same as a descriptor (read-only, or read-write with `update`), with
// the file's attributes in *st, for a caller that reads it whole.
int open_original_fd(const char* path, bool update, int* fd, struct stat* st);

// Reads an open file from where it stands to its end into `text`: in one
// read sized for it when `st` (its attributes, or nullptr) states a regular
// file's size, which ends where a read of that size gives less than was
// asked; else (a /proc file states no size) until a read gives nothing.
// False with errno (and `text` empty) when a read fails.
bool read_to_end(int fd, const struct stat* st, std::string* text);

// Syncs the directory that holds `path` after a rename into it, so that the
// new name survives a power cut: 0, or -1 with 0xb00 and a syslog line.
int sync_parent_dir(const char* path);

class Rewrite {
public:
    Rewrite() = default;
    ~Rewrite();
    Rewrite(const Rewrite&) = delete;
    Rewrite& operator=(const Rewrite&) = delete;

    // Creates the copy of the logical `path` (0600, then the mode and owner
    // of `original`; a new file without an original gets exactly
    // `new_mode`, or new_file_mode(path) when the caller states none,
    // whatever the umask: a secret file is never wider than 0600 from the
    // moment it exists).  Pending changes of several files
    // are settled first (change_settle in kedochange.h).  0, or -1 with
    // 0xd00 (name too long), 0x900 (copy not created) or 0xb00 (mode or
    // owner not given, another writer's copy stayed in use, a pending
    // change not settled, or the file at `path` no longer the `original`
    // read: settling replaced it).
    int begin(const char* path, FILE* original, mode_t new_mode = kModeByName);
    // Same, with the original's attributes given by a stat result, or
    // none; `suffix` names the copy "<path><suffix>".
    int begin(const char* path, const struct stat* original, mode_t new_mode = kModeByName,
              const char* suffix = ".tmp");

    // Appends bytes to the copy; a failure is remembered for commit().
    void write(const char* data, size_t len);
    void write(std::string_view text) { write(text.data(), text.size()); }
    // Completes the rewrite.  When `source` (the original being copied) has
    // its error indicator set, the copy is dropped: -1 with 0xa00; the same
    // with 0x200 when the last fgetln call ran out of memory.  Else
    // flush, fsync, rename, close and sync the directory: 0, or -1 with
    // 0xb00 (the copy removed when the rename was not made; a failed
    // directory sync leaves the new file in place).
    int commit(FILE* source = nullptr);
    // commit() in two steps, for a caller that renames several copies in
    // an order of its own: prepare() completes and syncs the copy, still
    // held, without renaming it (0, or -1 with the code of commit() and the
    // copy removed); install() renames it over the original (0, or -1 with
    // 0xb00, the copy kept for the caller to drop) and leaves the directory
    // sync to the caller (sync_parent_dir).
    int prepare(FILE* source = nullptr);
    int install();
    // Drops the copy; the original stays as it was.
    void abort();
    // Leaves a copy completed by prepare() under the twin name for a
    // caller that renames it itself, and closes it (its flock goes too).
    void keep();

    // The logical name of the copy.
    const std::string& twin() const { return twin_; }
    // The attributes of the copy while it is held (after prepare(): what
    // install() puts in place): true, or false when none is held.
    bool copy_stat(struct stat* st) const;

private:
    std::string path_;
    std::string twin_;
    bool twin_is_ours() const;

    std::string buf_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    int fd_ = -1;
    bool created_ = false;
    bool failed_ = false;
};

}  // namespace kedo

#endif  // KEDOREWRITE_H
