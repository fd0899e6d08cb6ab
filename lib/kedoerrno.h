// Translation of a system errno into the SDK's error codes, the same way
// wherever a function reports what a system call said.
#ifndef KEDOERRNO_H
#define KEDOERRNO_H

namespace kedo {

enum class ErrnoUse {
    Plain,      // any system call
    EmptyTest,  // testing a directory for emptiness
    MakeDir,    // creating a directory
};

// ENOENT 0x700 (0xa300 with ENOTDIR in the emptiness test), ESRCH 0x9100,
// EINVAL 0x9200, ENOSPC 0x2900; any other value 0x8100 (0x8000 in the
// emptiness test, 0x3c00 while creating a directory).
int errno_code(int err, ErrnoUse use = ErrnoUse::Plain);
// Sets the translated code of errno and returns -1.
int fail_errno(ErrnoUse use = ErrnoUse::Plain);

}  // namespace kedo

#endif  // KEDOERRNO_H
