// The board device as the SDK modules reach it: one way to open it, so that
// the board controller functions and the board clock send their requests
// through the same device (the emulated driver under a test root).
#ifndef KEDOBIOS_H
#define KEDOBIOS_H

namespace kedo {

// Opens /dev/kedobios read-write: the descriptor, or -1 with errno.
int bios_open();

}  // namespace kedo

#endif  // KEDOBIOS_H
