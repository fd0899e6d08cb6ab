// File helpers: listing sub-directories, removing and adding key lines,
// replacing text, matching and rewriting lines by their fields, commenting
// lines, writing a hash, unique names, reversing and reading lines, finding
// a line, and the file-system type under a path.  Every rewrite goes
// through kedo::Rewrite.
#include "kedofilehelp.h"

#include "kedochange.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedokeyline.h"
#include "kedorewrite.h"
#include "kedosection.h"
#include "kedoseam.h"
#include "kedostr.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#ifndef KEDO_SRC
#define KEDO_SRC "lib/kedofileutil"
#endif

namespace {

using kedo::fail;
using kedo::File;
using kedo::kErrCreate;
using kedo::kErrNoMemory;
using kedo::kErrNotFound;
using kedo::kErrOpen;
using kedo::kErrParam;
using kedo::kErrRead;
using kedo::kErrWrite;

constexpr int kErrKeyExists = 0x2100;
constexpr int kErrMove = 0x2800;

constexpr int kListStart = 512;

// Calls fn(line) for every line of the stream: its bytes with the newline
// when it has one, NUL bytes included, whatever its length.  fn returns
// false to stop early.  0 at the end (or on a stop); -1 with 0xa00 on a read
// error, 0x200 when the line buffer could not grow.
template <typename Fn>
int each_line(FILE* in, Fn&& fn)
{
    size_t len = 0;
    char* p;
    while ((p = fgetln(in, &len)) != nullptr) {
        if (!fn(std::string_view(p, len)))
            return 0;
    }
    if (std::ferror(in))
        return fail(kErrRead);
    if (!std::feof(in))
        return fail(kErrNoMemory);
    return 0;
}

std::string_view without_newline(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    return line;
}

bool is_comment(std::string_view line) { return !line.empty() && (line[0] == ';' || line[0] == '#'); }

// The line as a C string (up to its first NUL, as the C string functions
// see it).
std::string c_line(std::string_view line) { return std::string(line.substr(0, line.find('\0'))); }

// Rewrites a file line by line through fn(line, &rewrite); fn returns 0 to
// go on, 1 to stop reading, -1 to fail (code set).  A file that cannot be
// opened is 0x900.
template <typename Fn>
int rewrite_lines(const char* file, Fn&& fn)
{
    FILE* raw = nullptr;
    int o = kedo::open_original(file, &raw);
    if (o == 0)
        return fail(kErrOpen);
    if (o < 0)
        return -1;
    File in(raw);
    kedo::Rewrite rw;
    if (rw.begin(file, in.get()) != 0)
        return -1;
    int result = 0;
    int r = each_line(in.get(), [&](std::string_view line) {
        result = fn(line, rw);
        return result == 0;
    });
    if (r < 0 || result < 0)
        return -1;
    return rw.commit(in.get());
}

PKLIBSZLIST* ensure_list(PKLIBSZLIST* pp)
{
    if (!*pp)
        *pp = PslKLIBSzListAlloc(kListStart);
    return *pp ? pp : nullptr;
}

// True when the last byte of the open file is not a newline (a non-empty
// file whose last line is unterminated).
bool lacks_final_newline(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size == 0)
        return false;
    char c = 0;
    return ::pread(fd, &c, 1, st.st_size - 1) == 1 && c != '\n';
}

// A whole line to be written: text that would split into several lines is
// refused.
bool single_line(std::string_view line) { return without_newline(line).find_first_of("\r\n") == line.npos; }

int g_tmp_counter = 0;

}  // namespace

// ------------------------------------------------------------ directories

extern "C" int KLIBFileEnumDir(const char* szDir, const char* szPattern, PKLIBSZLIST* ppList, int flags)
{
    try {
        if (!szDir || !ppList || flags < 0)
            return fail(kErrParam);
        if (!(flags & (KLIB_ENUM_DIR | KLIB_ENUM_OTHER)))
            flags |= KLIB_ENUM_DIR | KLIB_ENUM_OTHER;
        DIR* dir = kedo::sys_opendir(szDir);
        if (!dir)
            return fail(kErrOpen);
        if (!ensure_list(ppList)) {
            ::closedir(dir);
            return fail(kErrNoMemory);
        }
        while (struct dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            std::string path = std::string(szDir) + "/" + e->d_name;
            struct stat st;
            if (kedo::sys_stat(path.c_str(), &st) != 0)
                continue;
            if ((flags & KLIB_ENUM_DIR) && S_ISDIR(st.st_mode) &&
                (!szPattern || BlKLIBILineMatch(e->d_name, szPattern, flags)))
                KLIBSzListPush(ppList, e->d_name);
        }
        ::closedir(dir);
        return (*ppList)->nItem;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

// ------------------------------------------------------------ key lines

extern "C" int KLIBFileRemoveKey(const char* szFile, const char* szKey)
{
    try {
        if (!szFile || !szKey)
            return fail(kErrParam);
        struct stat st;
        if (kedo::sys_stat(szFile, &st) != 0)
            return -1;
        int removed = 0;
        int r = rewrite_lines(szFile, [&](std::string_view line, kedo::Rewrite& rw) {
            if (kedo::line_has_key(line, szKey))
                ++removed;
            else
                rw.write(line);
            return 0;
        });
        if (r < 0)
            return -1;
        if (removed == 0)
            KLIBErrSet(kErrNotFound);
        return removed;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

extern "C" int KLIBFileAddKeyValue(const char* szFile, const char* szKey, const char* szValue, const char* szFormat)
{
    try {
        if (!szFile || !szKey || !szValue || !kedo::key_value_writable(szKey, szValue))
            return fail(kErrParam);
        std::string line;
        if (!kedo::format_key_line(szFormat ? szFormat : "%s=%s\n", szKey, szValue, &line))
            return fail(kErrParam);
        // Opened once a pending change of several files is settled, so the
        // line is never added to a file that change still has to replace.
        FILE* raw = nullptr;
        const int opened = kedo::open_original(szFile, &raw, "r+");
        if (opened < 0)
            return -1;
        if (opened == 0) {
            // Created only when absent: a file made meanwhile is not clobbered.
            int fd = kedo::sys_open(szFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kedo::new_file_mode(szFile));
            if (fd < 0)
                return fail(kErrParam);
            bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
            if (kedo::sys_close(fd) != 0 || !ok)
                return fail(kErrWrite);
            return 1;
        }
        File f(raw);
        bool found = false;
        if (each_line(f.get(), [&](std::string_view l) {
                found = kedo::line_has_key(l, szKey);
                return !found;
            }) < 0)
            return -1;
        if (found)
            return KLIBErrSet(kErrKeyExists), 0;
        // Never glue the new line to an unterminated last line.
        if (lacks_final_newline(fileno(f.get())))
            line.insert(0, "\n");
        if (std::fseek(f.get(), 0, SEEK_END) != 0 || std::fwrite(line.data(), 1, line.size(), f.get()) != line.size() ||
            std::fflush(f.get()) != 0 || ::fsync(fileno(f.get())) != 0)
            return fail(kErrWrite);
        if (std::fclose(f.release()) != 0)
            return fail(kErrWrite);
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

extern "C" int KLIBFileSetKeyValueEx(const char* szFile, const char* szKey, const char* szValue, const char* szFormat)
{
    return KLIBFileSetKeyValue(szFile, szKey, szValue, szFormat);
}

// ------------------------------------------------------------ text replacement

extern "C" int KLIBFileReplaceSubStr(const char* szFile, const char* szFind, const char* szReplace)
{
    try {
        if (!szFile || !szFind || !szReplace || !*szFind)
            return fail(kErrParam);
        std::string_view find(szFind), repl(szReplace);
        int count = 0;
        int r = rewrite_lines(szFile, [&](std::string_view line, kedo::Rewrite& rw) {
            size_t pos = 0;
            for (size_t hit; (hit = line.find(find, pos)) != line.npos; pos = hit + find.size()) {
                rw.write(line.substr(pos, hit - pos));
                rw.write(repl);
                ++count;
            }
            rw.write(line.substr(pos));
            return 0;
        });
        return r < 0 ? -1 : count;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

// ------------------------------------------------------------ field lines

extern "C" BOOL BlKLIBIFieldLineMatch(const char* szLine, PKLIBSZLIST pList, const char* szSep)
{
    try {
        if (!szLine)
            return fail(kErrParam);
        if (!pList || pList->nItem <= 0)
            return 1;
        if (szLine[0] == ';' || szLine[0] == '#')
            return 0;
        if (!szSep)
            return fail(kErrParam);
        std::string copy(szLine);
        char* cursor = copy.data();
        for (int i = 0; i < pList->nItem; ++i) {
            const char* item = SzKLIBSzListGet(pList, i);
            char* field = SzKLIBStrNextToken(&cursor, szSep);
            if (!field)
                return 0;
            if (item && *item && std::strcmp(item, field) != 0)
                return 0;
        }
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

extern "C" int KLIBFileRemoveFieldLine(const char* szFile, PKLIBSZLIST pList, const char* szLine, const char* szSep)
{
    try {
        if (!szFile || !pList || pList->nItem <= 0 || !szSep || (szLine && !single_line(szLine)))
            return fail(kErrParam);
        std::string repl = szLine ? szLine : "";
        if (!repl.empty() && repl.back() != '\n')
            repl += '\n';
        int matched = 0;
        int r = rewrite_lines(szFile, [&](std::string_view line, kedo::Rewrite& rw) {
            int m = BlKLIBIFieldLineMatch(c_line(line).c_str(), pList, szSep);
            if (m < 0)
                return -1;
            if (m) {
                ++matched;
                rw.write(repl);
            } else {
                rw.write(line);
            }
            return 0;
        });
        return r < 0 ? -1 : matched;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

extern "C" int KLIBFileSetFieldLine(const char* szFile, PKLIBSZLIST pList, const char* szLine, int flags,
                                    const char* szSep)
{
    try {
        if (!szFile || !szSep)
            return fail(kErrParam);
        if (!szLine)
            return 1;
        if (!single_line(szLine))
            return fail(kErrParam);
        std::string line = szLine;
        if ((!pList || pList->nItem <= 0) && flags != 0) {
            // Append road: in place, never glued to an unterminated last
            // line, once a pending change of several files is settled.
            if (kedo::change_settle() < 0)
                return -1;
            int fd = kedo::sys_open(szFile, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kedo::new_file_mode(szFile));
            FILE* raw = fd < 0 ? nullptr : ::fdopen(fd, "a+");
            if (!raw) {
                if (fd >= 0)
                    kedo::sys_close(fd);
                return fail(kErrOpen);
            }
            File f(raw);
            if (lacks_final_newline(fileno(f.get())))
                line.insert(0, "\n");
            if (std::fwrite(line.data(), 1, line.size(), f.get()) != line.size() || std::fflush(f.get()) != 0 ||
                ::fsync(fileno(f.get())) != 0)
                return fail(kErrWrite);
            if (std::fclose(f.release()) != 0)
                return fail(kErrWrite);
            return 0;
        }
        if (line.empty() || line.back() != '\n')
            line += '\n';
        bool matched = false;
        int r = rewrite_lines(szFile, [&](std::string_view l, kedo::Rewrite& rw) {
            if (!matched) {
                int m = BlKLIBIFieldLineMatch(c_line(l).c_str(), pList, szSep);
                if (m < 0)
                    return -1;
                if (m) {
                    matched = true;
                    if (flags & KLIB_FIELD_LINE_AFTER)
                        rw.write(l);
                    rw.write(line);
                    return 0;
                }
            }
            rw.write(l);
            return 0;
        });
        if (r < 0)
            return -1;
        return matched ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

extern "C" int KLIBFileGetFieldLines(const char* szFile, PKLIBSZLIST pList, PKLIBSZLIST* ppResult,
                                     const char* szSep)
{
    try {
        if (!szFile || !ppResult || !szSep)
            return fail(kErrParam);
        File in(kedo::sys_fopen(szFile, "re"));
        if (!in)
            return fail(kErrOpen);
        if (!ensure_list(ppResult))
            return fail(kErrNoMemory);
        bool failed = false;
        int r = each_line(in.get(), [&](std::string_view line) {
            std::string s = c_line(line);
            int m = BlKLIBIFieldLineMatch(s.c_str(), pList, szSep);
            if (m < 0 || (m && KLIBSzListPush(ppResult, s.c_str()) < 0)) {
                failed = true;
                return false;
            }
            return true;
        });
        if (r < 0 || failed)
            return -1;
        return (*ppResult)->nItem;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

// ------------------------------------------------------------ comments

namespace {

std::string_view skip_blanks(std::string_view s)
{
    size_t i = s.find_first_not_of(" \t");
    return i == s.npos ? std::string_view() : s.substr(i);
}

}  // namespace

extern "C" int ErrKLIBFileComment(const char* szFile, const char* szText, int flags)
{
    try {
        if (!szFile || !szText || !*szText)
            return fail(kErrParam);
        const bool comment = flags & KLIB_COMMENT_ON;
        const bool last = flags & KLIB_COMMENT_LAST;
        const bool prefix = flags & KLIB_COMMENT_PREFIX;
        if (last && !comment)
            return fail(kErrRead);
        std::string_view text = prefix ? skip_blanks(szText) : std::string_view(szText);
        auto matches = [&](std::string_view line) {
            if (prefix)
                return skip_blanks(line).substr(0, text.size()) == text;
            return line.find(text) != line.npos;
        };

        FILE* raw = nullptr;
        if (kedo::open_original(szFile, &raw) <= 0)
            return fail(kErrRead);
        File in(raw);
        kedo::Rewrite rw;
        if (rw.begin(szFile, in.get()) != 0)
            return fail(kErrCreate);
        bool changed = false;
        std::string held;  // comment-last: the lines from the latest match on
        bool holding = false;
        int r = each_line(in.get(), [&](std::string_view line) {
            if (comment && last) {
                if (!is_comment(line) && matches(line)) {
                    rw.write(held);
                    held.assign(line);
                    holding = true;
                } else if (holding) {
                    held.append(line);
                } else {
                    rw.write(line);
                }
            } else if (comment) {
                if (!changed && !is_comment(line) && matches(line)) {
                    rw.write(";");
                    changed = true;
                }
                rw.write(line);
            } else {
                if (!changed && !line.empty() && line[0] == ';' &&
                    (prefix ? skip_blanks(line.substr(1)).substr(0, text.size()) == text : matches(line))) {
                    rw.write(line.substr(1));
                    changed = true;
                } else {
                    rw.write(line);
                }
            }
            return true;
        });
        if (r < 0)
            return -1;
        if (holding) {
            rw.write(";");
            rw.write(held);
            changed = true;
        }
        if (!changed) {
            rw.abort();
            KLIBErrSet(kErrNotFound);
            return 0;
        }
        if (rw.commit(in.get()) != 0)
            return KLIBErrGet() == kErrRead ? -1 : fail(kErrMove);
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

// ------------------------------------------------------------ hashes

extern "C" int KLIBFileWriteHash(const char* szFile, PKLIBSZHASH pHash, const char* szFormat)
{
    try {
        if (!szFile || !pHash)
            return fail(kErrParam);
        // The pairs are formed first, so that a bad format fails before the
        // file is touched.
        char* buf = nullptr;
        size_t len = 0;
        FILE* mem = ::open_memstream(&buf, &len);
        if (!mem)
            return fail(kErrNoMemory);
        int w = KLIBIHashWriteSection(mem, nullptr, pHash, szFormat);
        bool closed = std::fclose(mem) == 0;
        std::string text(buf ? buf : "", buf ? len : 0);
        std::free(buf);
        if (w < 0)
            return -1;
        if (!closed)
            return fail(kErrNoMemory);
        FILE* raw = nullptr;
        int o = kedo::open_original(szFile, &raw);
        if (o < 0)
            return fail(kErrOpen);
        File in(raw);
        kedo::Rewrite rw;
        if (rw.begin(szFile, in.get()) != 0)
            return fail(kErrOpen);
        rw.write(text);
        return rw.commit();
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

extern "C" void KLIBSzHashDump(PKLIBSZHASH pHash)
{
    try {
        if (!pHash)
            return;
        PKLIBSZLIST keys = PslKLIBSzListAlloc(2000);
        if (!keys)
            return;
        if (KLIBSzHashEnumKey(pHash, &keys) >= 0) {
            for (int i = 0; i < keys->nItem; ++i) {
                const char* key = SzKLIBSzListGet(keys, i);
                const char* value = SzKLIBSzHashGetValue(pHash, key);
                std::printf("%ith item: key=%s,value=%s\n", i, key, value ? value : "");
            }
        }
        KLIBSzListFree(keys);
    } catch (const std::bad_alloc&) {
        KLIBErrSet(kErrNoMemory);
    }
}

// ------------------------------------------------------------ names and lines

extern "C" int KLIBFileTmpName(const char* szBase, char* szBuf, int cbBuf)
{
    if (!szBase || !szBuf || cbBuf < 0)
        return -1;
    std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%d-%d", static_cast<int>(::getpid()), g_tmp_counter++);
    size_t base = std::strlen(szBase), tail = std::strlen(suffix);
    if (base + tail + 1 > static_cast<size_t>(cbBuf))
        return -1;
    std::memcpy(szBuf, szBase, base);
    std::memcpy(szBuf + base, suffix, tail + 1);
    return 0;
}

extern "C" int KLIBFileReverseLines(const char* szFile)
{
    try {
        if (!szFile)
            return -1;
        FILE* raw = nullptr;
        int o = kedo::open_original(szFile, &raw);
        if (o <= 0)
            return o == 0 ? fail(kErrOpen) : -1;
        File in(raw);
        // Whole lines, whatever their length; a last line without a newline
        // keeps that form at the end of the result instead of being glued to
        // the line that follows it.
        std::vector<std::string> lines;
        bool final_newline = false;
        if (each_line(in.get(), [&](std::string_view line) {
                final_newline = !line.empty() && line.back() == '\n';
                lines.emplace_back(without_newline(line));
                return true;
            }) < 0)
            return -1;
        kedo::Rewrite rw;
        if (rw.begin(szFile, in.get()) != 0)
            return -1;
        for (size_t i = lines.size(); i-- > 0;) {
            rw.write(lines[i]);
            if (i > 0 || final_newline)
                rw.write("\n", 1);
        }
        if (rw.commit(in.get()) != 0) {
            kedo::syslogf(LOG_ERR, "%s line %d: fail to rename errno=%d", KEDO_SRC, __LINE__, errno);
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

extern "C" int KLIBFileReadLines(const char* szFile, PKLIBSZLIST* ppList)
{
    try {
        if (!szFile || !ppList)
            return fail(kErrParam);
        File in(kedo::sys_fopen(szFile, "re"));
        if (!in)
            return fail(kErrOpen);
        if (!ensure_list(ppList))
            return fail(kErrNoMemory);
        char buf[1024];
        while (std::fgets(buf, sizeof buf, in.get())) {
            if (KLIBSzListPush(ppList, buf) < 0)
                return -1;
        }
        return std::ferror(in.get()) ? -1 : 0;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

extern "C" int KLIBFileFindLine(const char* szFile, const char* szLine)
{
    try {
        if (!szFile || !szLine)
            return fail(kErrParam);
        File in(kedo::sys_fopen(szFile, "re"));
        if (!in)
            return fail(kErrOpen);
        std::string_view want(szLine);
        int number = 0, found = 0;
        int r = each_line(in.get(), [&](std::string_view line) {
            ++number;
            if (without_newline(line) == want)
                found = number;
            return found == 0;
        });
        return r < 0 ? -1 : found;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

// ------------------------------------------------------------ file systems

extern "C" int KEDOGetFSType(const char* szPath, int blFallBack)
{
    struct statfs fs;
    bool ok = szPath && kedo::sys_statfs(szPath, &fs) == 0;
    if (!ok) {
        if (!blFallBack || (szPath && errno != ENOENT))
            return -1;
        char cwd[4097];
        if (!kedo::sys_getcwd(cwd, sizeof cwd) || kedo::sys_statfs(cwd, &fs) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) statfs failed", "KEDOGetFSType", __LINE__);
            return -1;
        }
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x25521814:  // reiserfs as the appliance's kernel reports it
    case 0x52654973:  // reiserfs of mainline kernels ("ReIs")
        return FSTYPE_REISER;
    case 0x4D44:
        return FSTYPE_FAT;
    case 0xEF53:
        return FSTYPE_EXT3;
    case 0x5346544E:
        return FSTYPE_NTFS;
    default:
        return -1;
    }
}

// Removes a file, link or directory tree without following links.
bool kedo::remove_tree(const std::string& path)
{
    struct stat st;
    if (kedo::sys_lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return kedo::sys_unlink(path.c_str()) == 0 || errno == ENOENT;
    DIR* dir = kedo::sys_opendir(path.c_str());
    if (!dir)
        return false;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(dir);
    bool ok = true;
    for (const auto& n : names)
        ok = kedo::remove_tree(path + "/" + n) && ok;
    return ok && (kedo::sys_rmdir(path.c_str()) == 0 || errno == ENOENT);
}
