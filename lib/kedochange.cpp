// Changes of several files made through an intent record, and the
// completion of a change whose process died.
#include "kedochange.h"

#include "kedoerr.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>

namespace kedo {

namespace {

constexpr char kHead[] = "kedo change 1\n";
constexpr char kEnd[] = "end\n";
constexpr char kPart[] = ".part";
constexpr char kAside[] = "bad-";
// A scope's journal: its head, the suffix while the scope is open, and the
// suffix once its renames stand (only its kept links are left to remove).
constexpr char kUndoHead[] = "kedo undo 1\n";
constexpr char kUndo[] = ".undo";
constexpr char kDone[] = ".done";
// A record that a live process holds is waited for in steps of this
// length, at most this many: five seconds, the budget of the locks.
constexpr unsigned long kWaitUs = 2000;
constexpr int kWaits = 2500;

// The records this process is committing: settling leaves them alone.
std::mutex g_own_mutex;
std::set<std::string> g_own;
unsigned long g_serial = 0;

void own(const std::string& name, bool add)
{
    std::lock_guard<std::mutex> g(g_own_mutex);
    if (add)
        g_own.insert(name);
    else
        g_own.erase(name);
}

bool owned(const std::string& name)
{
    std::lock_guard<std::mutex> g(g_own_mutex);
    return g_own.count(name) != 0;
}

unsigned long long mtime_ns(const struct stat& st)
{
    return static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
           static_cast<unsigned long long>(st.st_mtim.tv_nsec);
}

ChangeId id_of(const struct stat& st, bool dir)
{
    ChangeId id;
    id.present = true;
    id.dev = static_cast<unsigned long long>(st.st_dev);
    id.ino = static_cast<unsigned long long>(st.st_ino);
    // A directory is known by its inode alone: its size and time change
    // with what is made inside it.
    if (!dir) {
        id.size = static_cast<unsigned long long>(st.st_size);
        id.mtime_ns = mtime_ns(st);
    }
    return id;
}

// The identity of what stands at `path` now: false with errno when it
// cannot be told (a missing path is an identity: not present).
bool id_at(const std::string& path, bool dir, ChangeId* id)
{
    struct stat st;
    if (sys_lstat(path.c_str(), &st) != 0) {
        *id = ChangeId{};
        return errno == ENOENT;
    }
    *id = (dir && !S_ISDIR(st.st_mode)) ? id_of(st, false) : id_of(st, dir);
    return true;
}

bool same(const ChangeId& a, const ChangeId& b)
{
    if (!a.present || !b.present)
        return a.present == b.present;
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

std::string dir_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void put_hex(std::string* out, const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : s) {
        out->push_back(digits[c >> 4]);
        out->push_back(digits[c & 15]);
    }
}

bool get_hex(std::string_view s, std::string* out)
{
    if (s.empty() || s.size() % 2)
        return false;
    out->clear();
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<char>(hi << 4 | lo));
    }
    return out->find('\0') == std::string::npos && (*out)[0] == '/';
}

void put_id(std::string* out, const ChangeId& id)
{
    if (!id.present) {
        out->push_back('-');
        return;
    }
    out->append(std::to_string(id.dev)).push_back('.');
    out->append(std::to_string(id.ino)).push_back('.');
    out->append(std::to_string(id.size)).push_back('.');
    out->append(std::to_string(id.mtime_ns));
}

bool get_id(std::string_view s, ChangeId* id)
{
    *id = ChangeId{};
    if (s == "-")
        return true;
    unsigned long long* fields[] = {&id->dev, &id->ino, &id->size, &id->mtime_ns};
    for (size_t i = 0; i < 4; ++i) {
        const size_t dot = i < 3 ? s.find('.') : s.size();
        if (dot == std::string_view::npos || dot == 0)
            return false;
        std::string_view f = s.substr(0, dot);
        auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), *fields[i]);
        if (ec != std::errc() || end != f.data() + f.size())
            return false;
        s.remove_prefix(i < 3 ? dot + 1 : dot);
    }
    id->present = true;
    return true;
}

// The steps in the order they are made: directory moves, then the files.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> w;
    while (!line.empty()) {
        const size_t sp = line.find(' ');
        w.push_back(line.substr(0, sp));
        if (sp == std::string_view::npos)
            break;
        line.remove_prefix(sp + 1);
    }
    return w;
}

// One step of a record as a line, and back.
void put_step(std::string* out, const ChangeStep& s)
{
    out->append(s.dir ? "d " : "f ");
    put_hex(out, s.path);
    out->push_back(' ');
    put_hex(out, s.copy);
    out->push_back(' ');
    if (s.kept.empty())
        out->push_back('-');
    else
        put_hex(out, s.kept);
    out->push_back(' ');
    put_id(out, s.before);
    out->push_back(' ');
    put_id(out, s.after);
    out->push_back('\n');
}

bool get_step(std::string_view line, ChangeStep* s)
{
    std::vector<std::string_view> w = words(line);
    if (w.size() != 6 || (w[0] != "f" && w[0] != "d"))
        return false;
    s->dir = w[0] == "d";
    return get_hex(w[1], &s->path) && get_hex(w[2], &s->copy) && (w[3] == "-" || get_hex(w[3], &s->kept)) &&
           get_id(w[4], &s->before) && get_id(w[5], &s->after) && s->after.present;
}

// Makes `dir` (and any missing parent), each directory made synced into
// its parent before this returns, so that a record synced in it cannot
// lose its way from the root in a power cut: true (made or found), or
// false with errno.
bool make_dir_synced(const std::string& dir)
{
    if (sys_mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST)
            return true;
        if (errno != ENOENT || dir_of(dir) == dir || !make_dir_synced(dir_of(dir)))
            return false;
        if (sys_mkdir(dir.c_str(), 0700) != 0)
            return errno == EEXIST;
    }
    return sys_fsync_dir(dir_of(dir).c_str()) == 0;
}

// Removes the records' directory once the last record or journal in it is
// gone.  A record of this process (a scope's journal), of another process
// or one set aside keeps it; a process about to create one in it makes it
// again (create_record).  A power cut that loses the removal leaves an
// empty directory, which the next settling removes.
void drop_record_dir()
{
    {
        std::lock_guard<std::mutex> g(g_own_mutex);
        if (!g_own.empty())
            return;
    }
    const int err = errno;
    if (sys_rmdir(kChangeDir) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT && errno != EBUSY)
        syslogf(LOG_WARNING, "lib/kedochange: %s not removed: %s", kChangeDir, std::strerror(errno));
    errno = err;
}

// Locks a record or journal this process has just created at `path`: the
// descriptor, or -1 with errno.  Between the creation and the lock, a
// settler in another process may take the fresh file for the leftover of a
// dead writer and lock it first (it then removes it or sets it aside):
// EEXIST then, and the caller takes a new name.
int lock_created(int fd, const std::string& path)
{
    struct stat mine, named;
    bool taken;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        taken = errno == EWOULDBLOCK;
    } else if (::fstat(fd, &mine) == 0 && sys_lstat(path.c_str(), &named) == 0) {
        // Under the lock the name cannot change any more.
        if (named.st_dev == mine.st_dev && named.st_ino == mine.st_ino)
            return fd;
        taken = true;
    } else {
        taken = errno == ENOENT;
    }
    const int err = taken ? EEXIST : errno;
    if (!taken)
        sys_unlink(path.c_str());
    sys_close(fd);
    errno = err;
    return -1;
}

// Creates a record or journal `name` in the records' directory and locks
// it, making the directory when it is missing (another process may remove
// it at any time it is empty): the descriptor, or -1 with errno (EEXIST:
// the name is taken).  A directory left empty by a failure goes again.
int create_record(const std::string& name)
{
    const std::string path = std::string(kChangeDir) + "/" + name;
    for (int tries = 0;; ++tries) {
        const int fd = sys_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return lock_created(fd, path);
        if (errno == EEXIST)
            return -1;
        if (errno != ENOENT || tries >= 100 || !make_dir_synced(kChangeDir)) {
            drop_record_dir();
            return -1;
        }
    }
}

// Takes the lock of an open record, waiting while a live process holds it:
// 1 taken, 0 not within the wait, -1 with errno.
int lock_record(int fd)
{
    for (int waits = 0;; ++waits) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 1;
        if (errno != EWOULDBLOCK)
            return -1;
        if (waits >= kWaits)
            return 0;
        sleep_us(kWaitUs);
    }
}

// Removes the link a change kept to the file it replaces, while it is a
// name of that very file (written in place since or not): true, or false
// when it could not be removed.
bool drop_kept(const ChangeStep& s)
{
    ChangeId kept;
    if (s.kept.empty() || !id_at(s.kept, false, &kept) || !kept.present || kept.dev != s.before.dev ||
        kept.ino != s.before.ino)
        return true;
    return sys_unlink(s.kept.c_str()) == 0 || errno == ENOENT;
}

// Completes the steps of a dead change, each only where the files are
// still what that change left.  The directories renamed into are added to
// `dirs`.  True, or false when a rename or removal failed.
bool roll_forward(const std::string& record, const std::vector<ChangeStep>& steps, std::set<std::string>* dirs)
{
    bool ok = true;
    for (const ChangeStep& s : steps) {
        ChangeId now, copy;
        if (s.dir) {
            // A directory move: from `path` to `copy`, known by its inode.
            if (!id_at(s.copy, true, &now) || !id_at(s.path, true, &copy)) {
                ok = false;
                continue;
            }
            if (same(now, s.after))
                continue;  // made before the kill
            if (same(copy, s.after) && !now.present) {
                if (sys_rename(s.path.c_str(), s.copy.c_str()) != 0) {
                    ok = false;
                    continue;
                }
                dirs->insert(dir_of(s.path));
                dirs->insert(dir_of(s.copy));
                syslogf(LOG_NOTICE, "lib/kedochange: %s moved to %s to complete change %s", s.path.c_str(),
                        s.copy.c_str(), record.c_str());
                continue;
            }
            syslogf(LOG_ERR, "lib/kedochange: %s no longer what change %s left: not moved", s.path.c_str(),
                    record.c_str());
            continue;
        }
        if (!drop_kept(s)) {
            ok = false;
            continue;
        }
        if (!id_at(s.path, false, &now) || !id_at(s.copy, false, &copy)) {
            ok = false;
            continue;
        }
        if (same(now, s.after))
            continue;  // renamed before the kill
        if (!same(copy, s.after)) {
            // The copy is gone or is not this change's: nothing of it is
            // renamed in, nothing is removed.
            syslogf(LOG_ERR, "lib/kedochange: the copy of %s that change %s made is gone: %s left as it is",
                    s.path.c_str(), record.c_str(), s.path.c_str());
            continue;
        }
        if (same(now, s.before)) {
            if (sys_rename(s.copy.c_str(), s.path.c_str()) != 0) {
                ok = false;
                continue;
            }
            dirs->insert(dir_of(s.path));
            syslogf(LOG_NOTICE, "lib/kedochange: %s completed after an interrupted change", s.path.c_str());
            continue;
        }
        // Another request wrote the file since: its work stands, the copy
        // of this change goes.
        syslogf(LOG_ERR, "lib/kedochange: %s was changed after change %s: its copy dropped", s.path.c_str(),
                record.c_str());
        if (sys_unlink(s.copy.c_str()) != 0 && errno != ENOENT)
            ok = false;
    }
    return ok;
}

bool sync_dirs(const std::set<std::string>& dirs)
{
    bool ok = true;
    for (const std::string& d : dirs)
        if (sys_fsync_dir(d.c_str()) != 0) {
            syslogf(LOG_ERR, "lib/kedochange: directory %s not synced: %s", d.c_str(), std::strerror(errno));
            ok = false;
        }
    return ok;
}

bool ends_with(const std::string& s, const char* tail)
{
    const size_t n = std::strlen(tail);
    return s.size() > n && s.compare(s.size() - n, n, tail) == 0;
}

bool is_journal(const std::string& name) { return ends_with(name, kUndo) || ends_with(name, kDone); }

// The steps of a scope's journal, in the order they were noted.  A last
// line cut short was being written when its process died: its rename was
// never made, so it is left out.  False when the head is not a journal's.
bool journal_parse(const std::string& text, std::vector<ChangeStep>* steps)
{
    steps->clear();
    std::string_view rest(text);
    if (rest.substr(0, sizeof kUndoHead - 1) != kUndoHead)
        return false;
    rest.remove_prefix(sizeof kUndoHead - 1);
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
        ChangeStep s;
        if (!get_step(rest.substr(0, nl), &s) || s.dir)
            return rest.find('\n', nl + 1) == std::string_view::npos;
        steps->push_back(std::move(s));
    }
    return true;
}

// Puts back every file of a dead scope that is still what the scope put
// there (`undo`), or, for a scope whose renames stood, only drops its kept
// links; its copies left unrenamed go too.  The directories renamed into
// are added to `dirs`.  Sets *restored when a file was put back; false
// when a step failed.
bool undo_scope(const std::string& journal, const std::vector<ChangeStep>& steps, bool undo,
                std::set<std::string>* dirs, bool* restored)
{
    bool ok = true;
    std::set<std::string> done;
    for (const ChangeStep& head : steps) {
        if (!done.insert(head.path).second)
            continue;
        ChangeId now, id;
        if (!id_at(head.path, false, &now)) {
            ok = false;
            continue;
        }
        // The steps of this path.  A step whose `before` is not what the
        // scope's previous rename left starts a run anew (another request
        // wrote the file in between): the file goes back to the start of
        // the last run, and only while it is what that run renamed in.
        std::vector<const ChangeStep*> mine;
        for (const ChangeStep& s : steps)
            if (s.path == head.path)
                mine.push_back(&s);
        size_t start = 0;
        for (size_t i = 1; i < mine.size(); ++i)
            if (!same(mine[i - 1]->after, mine[i]->before))
                start = i;
        const ChangeStep& first = *mine[start];
        bool ours = false;
        for (size_t i = 0; i < mine.size(); ++i) {
            const ChangeStep& s = *mine[i];
            ours = ours || (i >= start && same(now, s.after));
            if (id_at(s.copy, false, &id) && same(id, s.after) && !same(now, s.after) &&
                sys_unlink(s.copy.c_str()) != 0 && errno != ENOENT)
                ok = false;
        }
        if (undo && ours) {
            ChangeId kept;
            int r = -1;
            if (!first.before.present)
                r = sys_unlink(first.path.c_str());
            else if (id_at(first.kept, false, &kept) && kept.present && kept.dev == first.before.dev &&
                     kept.ino == first.before.ino)
                r = sys_rename(first.kept.c_str(), first.path.c_str());
            if (r != 0) {
                syslogf(LOG_ERR, "lib/kedochange: %s not put back after interrupted change %s", first.path.c_str(),
                        journal.c_str());
                ok = false;
                continue;
            }
            dirs->insert(dir_of(first.path));
            *restored = true;
            syslogf(LOG_NOTICE, "lib/kedochange: %s put back after an interrupted change", first.path.c_str());
        } else if (undo && !same(now, first.before)) {
            syslogf(LOG_ERR, "lib/kedochange: %s was changed after change %s: left as it is", first.path.c_str(),
                    journal.c_str());
        }
        for (const ChangeStep* s : mine)
            if (!drop_kept(*s))
                ok = false;
    }
    return ok;
}

// Opens a record or journal of the directory for settling and locks it:
// without waiting for a live writer, or waiting as lock_record does.  1
// with the descriptor in `held`, locked and still named `name`, and read
// into `text` unless it is nullptr; 0 when there is nothing to settle
// (gone, held by a live writer, replaced); -1 (logged where the lock stays
// taken).
int open_for_settling(const std::string& name, bool wait, Fd* held, std::string* text)
{
    const std::string path = std::string(kChangeDir) + "/" + name;
    held->reset(sys_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (held->get() < 0)
        return errno == ENOENT ? 0 : -1;
    struct stat mine, named;
    if (::fstat(held->get(), &mine) != 0 || !S_ISREG(mine.st_mode))
        return -1;
    if (!wait) {
        if (::flock(held->get(), LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK ? 0 : -1;
    } else if (const int locked = lock_record(held->get()); locked <= 0) {
        syslogf(LOG_ERR, "lib/kedochange: change record %s stays in use", name.c_str());
        return -1;
    }
    // Under its lock the name cannot change: only the holder renames or
    // removes a record.
    if (sys_lstat(path.c_str(), &named) != 0 || named.st_dev != mine.st_dev || named.st_ino != mine.st_ino)
        return 0;
    return !text || read_to_end(held->get(), &mine, text) ? 1 : -1;
}

// Sets an unreadable record or journal aside for a look by hand; it is
// never acted on.  0, or -1.
int set_aside(const std::string& name, const char* kind)
{
    syslogf(LOG_ERR, "lib/kedochange: change %s %s unreadable: set aside", kind, name.c_str());
    const std::string path = std::string(kChangeDir) + "/" + name;
    const std::string aside = std::string(kChangeDir) + "/" + kAside + name;
    return sys_rename(path.c_str(), aside.c_str()) == 0 ? 0 : -1;
}

// Settles one scope journal: a live scope's is left alone, a dead one's
// files put back (or, once its renames stood, its kept links dropped).  1
// when it put a file back, 0 when it did not, or -1 (logged).
int settle_journal(const std::string& name)
{
    const std::string path = std::string(kChangeDir) + "/" + name;
    if (owned(name))
        return 0;
    Fd held;
    std::string text;
    if (const int opened = open_for_settling(name, false, &held, &text); opened <= 0)
        return opened;
    // A journal cut within its head was made by a scope killed before its
    // first note (or was just made by a live scope that this settling
    // locked first: that scope takes a new name).  Its head is synced
    // before any note, and a note before its rename: it names nothing to
    // put back, and it goes rather than keep the directory for good.
    if (text.size() < sizeof kUndoHead - 1 && std::string_view(kUndoHead).substr(0, text.size()) == text)
        return sys_unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
    std::vector<ChangeStep> steps;
    if (!journal_parse(text, &steps))
        return set_aside(name, "journal");
    std::set<std::string> dirs;
    bool restored = false;
    if (!undo_scope(name, steps, ends_with(name, kUndo), &dirs, &restored) || !sync_dirs(dirs)) {
        syslogf(LOG_ERR, "lib/kedochange: interrupted change %s not put back", name.c_str());
        return -1;
    }
    return sys_unlink(path.c_str()) == 0 || errno == ENOENT ? (restored ? 1 : 0) : -1;
}

// Settles one record of the directory: 1 when it completed a change, 0 when
// there was nothing to do, or -1 (logged).
int settle_one(const std::string& name)
{
    // A record or journal set aside is left for a look by hand.
    if (name.compare(0, sizeof kAside - 1, kAside) == 0)
        return 0;
    if (is_journal(name))
        return settle_journal(name);
    const std::string path = std::string(kChangeDir) + "/" + name;
    const bool part = name.size() > sizeof kPart - 1 &&
                      name.compare(name.size() - (sizeof kPart - 1), sizeof kPart - 1, kPart) == 0;
    if (owned(name))
        return 0;
    // A record still being written is locked by its live writer: not
    // waited for.
    Fd held;
    std::string text;
    if (const int opened = open_for_settling(name, !part, &held, part ? nullptr : &text); opened <= 0)
        return opened;
    if (part) {
        // Its writer died before the change began: nothing was renamed.
        return sys_unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
    }
    std::vector<ChangeStep> steps;
    if (!change_record_parse(text, &steps))
        return set_aside(name, "record");
    std::set<std::string> dirs;
    if (!roll_forward(name, steps, &dirs) || !sync_dirs(dirs)) {
        syslogf(LOG_ERR, "lib/kedochange: interrupted change %s not completed", name.c_str());
        return -1;
    }
    return sys_unlink(path.c_str()) == 0 || errno == ENOENT ? 1 : -1;
}

// The names in the records' directory, and whether it stands (`found`,
// unless nullptr); false with errno.
bool record_names(std::vector<std::string>* names, bool* found = nullptr)
{
    names->clear();
    if (found)
        *found = false;
    DIR* d = sys_opendir(kChangeDir);
    if (!d)
        return errno == ENOENT || errno == ENOTDIR;
    if (found)
        *found = true;
    while (struct dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            names->emplace_back(e->d_name);
    ::closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

}  // namespace

std::string change_record_text(const std::vector<ChangeStep>& steps)
{
    std::string out(kHead);
    for (const ChangeStep& s : steps)
        put_step(&out, s);
    out.append(kEnd);
    return out;
}

bool change_record_parse(const std::string& text, std::vector<ChangeStep>* steps)
{
    steps->clear();
    std::string_view rest(text);
    if (rest.substr(0, sizeof kHead - 1) != kHead)
        return false;
    rest.remove_prefix(sizeof kHead - 1);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        if (nl == std::string_view::npos)
            return false;
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        if (line == "end")
            return rest.empty();
        ChangeStep s;
        if (!get_step(line, &s))
            return false;
        steps->push_back(std::move(s));
    }
    return false;
}

namespace {

// The scope of SettleOnce in this thread, and whether it has settled.
thread_local bool t_settle_scope = false;
thread_local bool t_settled = false;

}  // namespace

SettleOnce::SettleOnce() : outer_(!t_settle_scope) { t_settle_scope = true; }

SettleOnce::~SettleOnce()
{
    if (!outer_)
        return;
    t_settle_scope = false;
    t_settled = false;
}

int change_settle()
{
    if (t_settled)
        return 0;
    std::vector<std::string> names;
    bool found = false;
    if (!record_names(&names, &found)) {
        syslogf(LOG_ERR, "lib/kedochange: change records not readable: %s", std::strerror(errno));
        KLIBErrSet(kErrWrite);
        return -1;
    }
    // Changes are completed before scopes are put back: a change made
    // inside a scope is then put back with the scope.
    std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return !is_journal(n); });
    bool ok = true;
    int completed = 0;
    // Whether a record set aside keeps the directory for good: no try to
    // remove it then.
    bool kept = false;
    for (const std::string& n : names) {
        kept = kept || n.compare(0, sizeof kAside - 1, kAside) == 0;
        const int r = settle_one(n);
        if (r < 0)
            ok = false;
        else
            completed += r;
    }
    // Emptied here, or left empty by a process killed before it removed
    // the directory: it goes, so that the next settling is one failed open.
    // A record another process still holds keeps it.
    if (found && !kept && ok)
        drop_record_dir();
    if (!ok) {
        KLIBErrSet(kErrWrite);
        return -1;
    }
    t_settled = t_settle_scope;
    return completed;
}

int change_pending(const char* path)
{
    std::vector<std::string> names;
    if (!record_names(&names)) {
        KLIBErrSet(kErrOpen);
        return -1;
    }
    const std::string p(path);
    for (const std::string& n : names) {
        std::string text;
        std::vector<ChangeStep> steps;
        const std::string rec = std::string(kChangeDir) + "/" + n;
        int fd = sys_open(rec.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        Fd held(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0 || !read_to_end(fd, &st, &text) || !change_record_parse(text, &steps))
            continue;
        for (const ChangeStep& s : steps) {
            for (const std::string* q : {&s.path, &s.copy}) {
                if (*q == p || (s.dir && q->size() > p.size() && q->compare(0, p.size(), p) == 0 &&
                                (*q)[p.size()] == '/') ||
                    (s.dir && p.size() > q->size() && p.compare(0, q->size(), *q) == 0 && p[q->size()] == '/'))
                    return 1;
            }
        }
    }
    return 0;
}

int change_drop_stale(const char* path)
{
    if (remove_stale_twin(path, kChangeSuffix) < 0)
        return -1;
    const std::string kept = std::string(path) + kChangeKeptSuffix;
    struct stat st;
    if (sys_lstat(kept.c_str(), &st) != 0)
        return 0;
    const int named = change_pending(kept.c_str());
    if (named < 0)
        return -1;
    if (named == 0 && sys_unlink(kept.c_str()) != 0 && errno != ENOENT) {
        KLIBErrSet(kErrOpen);
        return -1;
    }
    return 0;
}

struct Change::Entry {
    std::string path;
    int rank = 0;
    Rewrite rw;
};

Change::Change() = default;

Change::~Change() { abort(); }

Change::Entry* Change::find(const char* path) const
{
    for (const auto& e : files_)
        if (e->path == path)
            return e.get();
    return nullptr;
}

Rewrite* Change::file(const char* path, mode_t new_mode, int rank)
{
    if (Entry* e = find(path))
        return &e->rw;
    auto e = std::make_unique<Entry>();
    e->path = path;
    e->rank = rank;
    struct stat st;
    const bool have = sys_stat(path, &st) == 0;
    if (!have && errno != ENOENT) {
        KLIBErrSet(kErrOpen);
        return nullptr;
    }
    if (e->rw.begin(path, have ? &st : nullptr, new_mode, kChangeSuffix) < 0)
        return nullptr;
    // A kept link that no record names any more (pending changes were
    // settled by begin) is a leftover of this mechanism: it goes.
    const std::string kept = e->path + kChangeKeptSuffix;
    if (sys_unlink(kept.c_str()) != 0 && errno != ENOENT) {
        KLIBErrSet(kErrWrite);
        return nullptr;
    }
    files_.push_back(std::move(e));
    return &files_.back()->rw;
}

bool Change::has(const char* path) const { return find(path) != nullptr; }

void Change::drop(const char* path)
{
    files_.erase(std::remove_if(files_.begin(), files_.end(), [&](const auto& e) { return e->path == path; }),
                 files_.end());
}

int Change::move_dir(const char* from, const char* to)
{
    struct stat st;
    if (sys_lstat(from, &st) != 0 || !S_ISDIR(st.st_mode) || sys_lstat(to, &st) == 0 || errno != ENOENT) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    moves_.emplace_back(from, to);
    return 0;
}

bool Change::empty() const { return files_.empty() && moves_.empty(); }

void Change::abort()
{
    files_.clear();  // each Rewrite removes its copy
    moves_.clear();
}

int Change::commit()
{
    if (empty())
        return 0;
    std::stable_sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a->rank < b->rank; });
    // Every copy complete and synced before the record says it is.
    for (auto& e : files_) {
        if (e->rw.prepare() < 0) {
            syslogf(LOG_ERR, "lib/kedochange: copy of %s not written", e->path.c_str());
            const int code = KLIBErrGet();
            abort();
            KLIBErrSet(code ? code : kErrWrite);
            return -1;
        }
    }
    std::vector<ChangeStep> steps;
    for (const auto& m : moves_) {
        ChangeStep s;
        s.dir = true;
        s.path = m.first;
        s.copy = m.second;
        if (!id_at(s.path, true, &s.before) || !s.before.present) {
            abort();
            KLIBErrSet(kErrWrite);
            return -1;
        }
        s.after = s.before;
        steps.push_back(std::move(s));
    }
    for (const auto& e : files_) {
        ChangeStep s;
        s.path = e->path;
        s.copy = e->rw.twin();
        struct stat st;
        if (!id_at(s.path, false, &s.before) || !e->rw.copy_stat(&st)) {
            abort();
            KLIBErrSet(kErrWrite);
            return -1;
        }
        if (s.before.present)
            s.kept = s.path + kChangeKeptSuffix;
        s.after = id_of(st, false);
        steps.push_back(std::move(s));
    }

    // Inside a scope, every file is noted in its journal before the record
    // can complete the change: the scope then puts it back with the rest.
    for (const auto& e : files_) {
        if (change_scope_note(e->path, e->rw) < 0) {
            abort();
            KLIBErrSet(kErrWrite);
            return -1;
        }
    }

    // The record: written whole under a name of its own, synced, then
    // given its name; its lock is held until it is removed.
    std::string name, part, rec;
    Fd held;
    const std::string text = change_record_text(steps);
    bool written = true;
    for (int tries = 0; tries < 1000; ++tries) {
        {
            std::lock_guard<std::mutex> g(g_own_mutex);
            name = std::to_string(::getpid()) + "." + std::to_string(++g_serial);
        }
        rec = std::string(kChangeDir) + "/" + name;
        part = rec + kPart;
        struct stat st;
        if (sys_lstat(rec.c_str(), &st) == 0 || errno != ENOENT)
            continue;
        int fd = create_record(name + kPart);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            written = false;
            break;
        }
        held.reset(fd);
        own(name, true);
        written = write_full(fd, text.data(), text.size()) && sys_fsync(fd) == 0 &&
                  sys_rename(part.c_str(), rec.c_str()) == 0 && sys_fsync_dir(kChangeDir) == 0;
        break;
    }
    if (!written || held.get() < 0) {
        syslogf(LOG_ERR, "lib/kedochange: change record not written: %s", std::strerror(errno));
        if (held.get() >= 0) {
            struct stat st;
            if (sys_lstat(rec.c_str(), &st) == 0)
                sys_unlink(rec.c_str());
            sys_unlink(part.c_str());
        }
        abort();
        if (!name.empty())
            own(name, false);
        if (held.get() >= 0)
            drop_record_dir();
        KLIBErrSet(kErrWrite);
        return -1;
    }

    // The files replaced are kept until every rename stands.
    auto drop_links = [&] {
        for (const ChangeStep& st : steps)
            if (!st.kept.empty())
                drop_kept(st);
    };
    auto forget_record = [&] {
        sys_unlink(rec.c_str());
        held.reset();
        own(name, false);
        drop_record_dir();
    };
    for (const ChangeStep& st : steps) {
        if (st.kept.empty())
            continue;
        if (sys_link(st.path.c_str(), st.kept.c_str()) != 0) {
            syslogf(LOG_ERR, "lib/kedochange: %s not kept: %s", st.path.c_str(), std::strerror(errno));
            drop_links();
            forget_record();
            abort();
            KLIBErrSet(kErrWrite);
            return -1;
        }
    }

    // The renames, in order.
    std::set<std::string> dirs;
    size_t made = 0;
    bool ok = true;
    for (const auto& m : moves_) {
        if (sys_rename(m.first.c_str(), m.second.c_str()) != 0) {
            syslogf(LOG_ERR, "lib/kedochange: %s not moved to %s: %s", m.first.c_str(), m.second.c_str(),
                    std::strerror(errno));
            ok = false;
            break;
        }
        ++made;
        dirs.insert(dir_of(m.first));
        dirs.insert(dir_of(m.second));
    }
    for (size_t i = 0; ok && i < files_.size(); ++i) {
        if (files_[i]->rw.install() != 0) {
            syslogf(LOG_ERR, "lib/kedochange: rename of %s failed: the change is put back", files_[i]->path.c_str());
            ok = false;
            break;
        }
        ++made;
        dirs.insert(dir_of(files_[i]->path));
    }
    if (!ok) {
        // Put back what was renamed, newest first; the copies not renamed go
        // with their Rewrite.
        bool back = true;
        for (size_t i = made; i-- > 0;) {
            const ChangeStep& st = steps[i];
            int r;
            if (st.dir)
                r = sys_rename(st.copy.c_str(), st.path.c_str());
            else if (st.kept.empty())
                r = sys_unlink(st.path.c_str());
            else
                r = sys_rename(st.kept.c_str(), st.path.c_str());
            if (r != 0) {
                syslogf(LOG_ERR, "lib/kedochange: %s not put back: %s", st.path.c_str(), std::strerror(errno));
                back = false;
            }
        }
        if (back) {
            sync_dirs(dirs);
            drop_links();
            forget_record();
            abort();
        } else {
            // Left for the next writer to complete.
            for (auto& e : files_)
                e->rw.keep();
            files_.clear();
            moves_.clear();
            held.reset();
            own(name, false);
        }
        KLIBErrSet(kErrWrite);
        return -2;
    }
    files_.clear();
    moves_.clear();
    // The new names durable before the record goes; when they may not be,
    // the record stays (completing it later finds every step made).
    if (sync_dirs(dirs)) {
        drop_links();
        forget_record();
    } else {
        held.reset();
        own(name, false);
    }
    return 0;
}

namespace {

// The scope open in this process: its depth, its journal (once a rename was
// noted) and what was noted in it.
struct OpenScope {
    int depth = 0;
    pid_t pid = 0;        // the process that opened it (a child it forks notes nothing)
    bool broken = false;  // a note failed: no rename of the scope is made
    std::string name;
    Fd fd;
    std::vector<ChangeStep> steps;
};
OpenScope g_scope;

void close_scope()
{
    g_scope.depth = 0;
    g_scope.pid = 0;
    g_scope.broken = false;
    g_scope.name.clear();
    g_scope.fd.reset();
    g_scope.steps.clear();
}

// Makes the journal of the open scope: true, or false with errno.
bool start_journal()
{
    for (int tries = 0; tries < 1000; ++tries) {
        std::string name;
        {
            std::lock_guard<std::mutex> g(g_own_mutex);
            name = std::to_string(::getpid()) + "." + std::to_string(++g_serial) + kUndo;
        }
        const std::string path = std::string(kChangeDir) + "/" + name;
        int fd = create_record(name);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        own(name, true);
        // Synced with its directory before any rename it is to undo.
        if (write_full(fd, kUndoHead, sizeof kUndoHead - 1) && sys_fsync(fd) == 0 &&
            sys_fsync_dir(kChangeDir) == 0) {
            g_scope.fd.reset(fd);
            g_scope.name = name;
            return true;
        }
        const int err = errno;
        sys_unlink(path.c_str());
        sys_close(fd);
        own(name, false);
        drop_record_dir();
        errno = err;
        return false;
    }
    errno = EEXIST;
    return false;
}

}  // namespace

int change_scope_note(const std::string& path, const Rewrite& rw)
{
    if (g_scope.depth == 0 || g_scope.pid != ::getpid())
        return 0;
    struct stat st;
    ChangeStep s;
    s.path = path;
    s.copy = rw.twin();
    if (g_scope.broken || !rw.copy_stat(&st) || !id_at(path, false, &s.before)) {
        g_scope.broken = true;
        KLIBErrSet(kErrWrite);
        return -1;
    }
    s.after = id_of(st, false);
    const ChangeStep* last = nullptr;
    for (const ChangeStep& n : g_scope.steps) {
        if (n.path != path)
            continue;
        if (same(n.after, s.after))
            return 0;  // noted already (a change's file, renamed now)
        last = &n;
    }
    // The file is kept when the scope first touches it, and kept anew when
    // another request rewrote it since the scope's last rename: putting
    // back then goes to what that request left, never over its success.
    const bool first = !last || !same(last->after, s.before);
    if (first && s.before.present)
        s.kept = path + kChangeScopeKeptSuffix;
    // The line is synced before the link it names is made and before the
    // rename: a kill between them leaves nothing the line does not name.
    std::string line;
    put_step(&line, s);
    const bool ok = (g_scope.fd.get() >= 0 || start_journal()) &&
                    (s.kept.empty() || sys_unlink(s.kept.c_str()) == 0 || errno == ENOENT) &&
                    write_full(g_scope.fd.get(), line.data(), line.size()) && sys_fsync(g_scope.fd.get()) == 0 &&
                    (s.kept.empty() || sys_link(path.c_str(), s.kept.c_str()) == 0);
    if (!ok) {
        syslogf(LOG_ERR, "lib/kedochange: %s not noted for its change: %s", path.c_str(), std::strerror(errno));
        g_scope.broken = true;
        KLIBErrSet(kErrWrite);
        return -1;
    }
    g_scope.steps.push_back(std::move(s));
    return 0;
}

ChangeScope::ChangeScope()
{
    if (g_scope.depth++ == 0)
        g_scope.pid = ::getpid();
}

ChangeScope::~ChangeScope() { commit(); }

int ChangeScope::commit()
{
    if (!open_)
        return 0;
    open_ = false;
    if (--g_scope.depth > 0 || g_scope.fd.get() < 0) {
        if (g_scope.depth == 0)
            close_scope();
        return 0;
    }
    // The renames stand once the journal is marked so (and the mark is
    // synced); only then do the kept links go.
    const std::string undo = std::string(kChangeDir) + "/" + g_scope.name;
    const std::string done_name = g_scope.name.substr(0, g_scope.name.size() - (sizeof kUndo - 1)) + kDone;
    const std::string done = std::string(kChangeDir) + "/" + done_name;
    own(done_name, true);
    int r = 0;
    if (sys_rename(undo.c_str(), done.c_str()) != 0 || sys_fsync_dir(kChangeDir) != 0) {
        syslogf(LOG_ERR, "lib/kedochange: change journal %s not closed: %s", g_scope.name.c_str(),
                std::strerror(errno));
        KLIBErrSet(kErrWrite);
        r = -1;
    } else {
        for (const ChangeStep& st : g_scope.steps)
            drop_kept(st);
        sys_unlink(done.c_str());
    }
    own(g_scope.name, false);
    own(done_name, false);
    close_scope();
    if (r == 0)
        drop_record_dir();
    return r;
}

}  // namespace kedo
