// Holds file lock bits (kedofile.h) for a scope and releases them on every
// road out.
#ifndef KEDOLOCKHOLD_H
#define KEDOLOCKHOLD_H

#include "kedofile.h"

namespace kedo {

inline constexpr int kLockShared = 5;     // flock mode of a shared hold
inline constexpr int kLockExclusive = 6;  // flock mode of an exclusive hold
inline constexpr int kLockTimeout = 5;    // seconds

class LockHold {
public:
    // Takes the bits in the mode (5 shared, 6 exclusive); held() tells
    // whether they were obtained (the lock service sets the code if not).
    LockHold(int bits, int mode, int timeout = kLockTimeout)
        : bits_(bits), held_(ErrKLIBFileLock(bits | mode, timeout) == 0)
    {
    }
    ~LockHold() { release(); }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    bool held() const { return held_; }
    // Releases the bits now: true, or false when the unlock failed (0x500).
    bool release()
    {
        if (!held_)
            return true;
        held_ = false;
        return KLIBErrKLIBFileUnlock(bits_) == 0;
    }

private:
    int bits_;
    bool held_;
};

}  // namespace kedo

#endif  // KEDOLOCKHOLD_H
