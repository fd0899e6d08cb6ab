// What the USB backup modules share inside the SDK: one change of the
// status record inside one hold, the backup-disk layout of sector 0, and
// the test hook of the hold.
#ifndef KEDOUSBBKPINT_H
#define KEDOUSBBKPINT_H

#include "kedousbbkp.h"

#include <cstring>
#include <functional>

namespace kedo::usbbkp {

// Runs `change` on the shared record while the semaphore is held; the
// record is stored back when it returns true.  0; -1 (logged).
int change_record(const std::function<bool(USBBKP_INFO&)>& change);

// Makes the device the on-line backup disk (status 0x41, sizes and times
// cleared, its name) in one hold, only while no disk is on-line or the
// on-line one is `replaced` (may be null): 1 when it did, 0 when another
// disk is on-line, -1 when the record failed.
int claim_online(const char* dev, const char* replaced);

// True when sector 0 of the device shows the backup layout: the DOS
// signature, partition 1 of type 0x07, 0x0b or 0x83 starting at 16065.
// `why` (may be null) gets the reason it does not: 1 unreadable, 2 no
// signature, 3 another type, 4 another start; *type the partition type.
bool backup_layout(const char* dev, int* why = nullptr, int* type = nullptr);

// Stores a device name in szDevice: at most 7 characters, NULs after it.
inline void put_device(char* to, const char* from)
{
    const size_t size = sizeof(USBBKP_INFO::szDevice);
    size_t n = strnlen(from, size - 1);
    std::memset(to, 0, size);
    std::memcpy(to, from, n);
}

// Tests only: runs inside every hold, so a test can stop a process there;
// nullptr removes it.
void set_hold_hook(void (*hook)());
// Tests only: runs when a holder that took without undo was found gone,
// before its hold is given back; nullptr removes it.
void set_dead_holder_hook(void (*hook)());

}  // namespace kedo::usbbkp

#endif  // KEDOUSBBKPINT_H
