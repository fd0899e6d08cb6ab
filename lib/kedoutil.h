// Small internal helpers that nearly every module needs: the error codes
// shared by many modules, the usual way to report a failure, and the owner
// of an open stream (descriptors have kedo::Fd in kedoseam.h).  Codes that
// only one module sets stay in that module.
#ifndef KEDOUTIL_H
#define KEDOUTIL_H

#include "kedoerr.h"
#include "kedoseam.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace kedo {

// Error codes set by many modules.
inline constexpr int kErrBufferSmall = 0x100;  // caller's buffer too small, output limit exceeded
inline constexpr int kErrNoMemory = 0x200;     // an allocation failed
inline constexpr int kErrLock = 0x400;         // a file lock was not obtained
inline constexpr int kErrUnlock = 0x500;       // a file lock could not be released
inline constexpr int kErrOpen = 0x900;         // a file could not be opened
inline constexpr int kErrRead = 0xa00;         // a read failed
inline constexpr int kErrWrite = 0xb00;        // a write, flush, sync, close or rename failed
inline constexpr int kErrCreate = 0xc00;       // a directory or scratch file could not be made
inline constexpr int kErrParam = 0xd00;        // bad parameter
inline constexpr int kErrNotFound = 0x2000;    // a key, line, value or entry was not found
inline constexpr int kErrProgram = 0x2a00;     // a program failed, or a limit is reached

// Sets the error code and returns the usual failure value.
inline int fail(int code)
{
    KLIBErrSet(code);
    return -1;
}

// Runs the body of a public function; running out of memory inside it is
// reported as 0x200 and -1 instead of escaping through a C caller.
template <class Body>
int guarded(Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

// Owns an open stream and closes it when it goes out of scope.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Calls each(line) for every line of a text, without its '\n' (a last
// line without one too), until each returns false.
template <class Each>
void for_lines(std::string_view text, Each each)
{
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        if (!each(text.substr(0, nl)) || nl == std::string_view::npos)
            return;
        text.remove_prefix(nl + 1);
    }
}

// Removes a file, link or directory tree without following links: true
// when nothing is left at `path`.
bool remove_tree(const std::string& path);

}  // namespace kedo

#endif  // KEDOUTIL_H
