// Thin wrappers over file system calls and the command runner, on logical
// paths.
#include "kedofile.h"

#include "kedoseam.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies a stream mode the way the callers have always had it: at most
// seven characters.
std::string short_mode(const char* mode)
{
    return std::string(mode, strnlen(mode, 7));
}

// Splits a command line into words: blanks separate words, single quotes
// keep text literally, double quotes and backslashes group.  False when the
// line holds a shell operator outside quotes (it would need a shell) or an
// unclosed quote.
bool split_words(const char* line, std::vector<std::string>* words)
{
    std::string word;
    bool inWord = false;
    for (const char* p = line; *p; ++p) {
        char c = *p;
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord)
                words->push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            const char* end = std::strchr(p + 1, '\'');
            if (!end)
                return false;
            word.append(p + 1, static_cast<size_t>(end - p - 1));
            p = end;
        } else if (c == '"') {
            for (++p; *p && *p != '"'; ++p) {
                if (*p == '$' || *p == '`')
                    return false;
                if (*p == '\\' && (p[1] == '"' || p[1] == '\\'))
                    ++p;
                word.push_back(*p);
            }
            if (!*p)
                return false;
        } else if (c == '\\') {
            if (!p[1])
                return false;
            word.push_back(*++p);
        } else if (std::strchr("|&;<>()$`*?[]{}~#", c)) {
            return false;
        } else {
            word.push_back(c);
        }
    }
    if (inWord)
        words->push_back(word);
    return true;
}

}  // namespace

extern "C" int KLIBSysRename(const char* szFrom, const char* szTo) { return kedo::sys_rename(szFrom, szTo); }
extern "C" int KLIBSysUnlink(const char* szPath) { return kedo::sys_unlink(szPath); }
extern "C" int KLIBSysRemove(const char* szPath) { return kedo::sys_remove(szPath); }
extern "C" int KLIBSysRmdir(const char* szPath) { return kedo::sys_rmdir(szPath); }

extern "C" int KLIBSysSystem(const char* szCommand)
{
    if (!szCommand)
        return 0;
    std::vector<std::string> words;
    if (!split_words(szCommand, &words) || words.empty()) {
        errno = EINVAL;
        return -1;
    }
    kedo::RunOptions opt;
    opt.stdin_path = nullptr;
    opt.stdout_path = nullptr;
    opt.stderr_path = nullptr;
    int rc = kedo::run(words, opt);
    if (rc < 0)
        return -1;
    if (rc > 128 && rc != kedo::kRunNotFound)
        return rc - 128;  // killed by that signal
    return rc << 8;       // exited with that status
}

extern "C" FILE* KLIBSysFopen(const char* szPath, const char* szMode)
{
    if (!szPath || !szMode) {
        errno = EINVAL;
        return nullptr;
    }
    return kedo::sys_fopen(szPath, short_mode(szMode).c_str());
}

extern "C" FILE* KLIBSysFdopen(int fd, const char* szMode)
{
    if (!szMode) {
        errno = EINVAL;
        return nullptr;
    }
    return ::fdopen(fd, short_mode(szMode).c_str());
}

extern "C" FILE* KLIBSysFreopen(const char* szPath, const char* szMode, FILE* fp)
{
    if (!szMode || !fp) {
        errno = EINVAL;
        return nullptr;
    }
    return kedo::sys_freopen(szPath, short_mode(szMode).c_str(), fp);
}
