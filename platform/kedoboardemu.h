// The board controller emulation: the board driver's character device
// /dev/kedobios, served under a test root in place of the kernel driver.
//
// Layout under $KEDO_ROOT (logical paths):
//   /dev/kedobios                  a regular file: the device node (remove it
//                                  and the open fails with ENOENT)
//   /.fixture/kedobios/board       the description: lines "capability <word>"
//                                  and "temperature <half degrees>"
//   /.fixture/kedobios/events      queued events, one number a line, oldest first
//   /.fixture/kedobios/faults      lines "eio <request number>": that request
//                                  fails with EIO
//   /.trace/kedobios               one line per request the driver took:
//     "msg <code> <length> <data>"  (code as 0x%x, the 128 data bytes in hex
//                                    up to the last non-zero byte)
//     "clock YYYY-MM-DD HH:MM:SS wday <n>"  (a decoded clock record, 24-hour)
//     "clock-refused <16 hex digits>"        (bad BCD, hour or pad)
//     "event <code>", "capability", "temperature"
//
// The driver takes exactly the five request words of the board (send a
// message 0xc0884b01, fetch an event 0xc0044b02, set the clock 0xc0084b06,
// capability 0xc0044b0f, temperature 0xc0044b10) and answers ENOTTY to any
// other; a descriptor not opened O_RDWR gets EBADF.  A message whose last
// data byte is not zero is refused (EINVAL).  The device is readable in
// poll only while an event is queued; fetching an event with none queued
// fails with EAGAIN.  All state lives in the files above, under an flock, so
// another process (a test's child) can queue events while a call waits.
#ifndef KEDOBOARDEMU_H
#define KEDOBOARDEMU_H

#include <cstdint>
#include <string>

namespace kedo::boardemu {

struct Board {
    uint32_t capability = 0;
    int32_t temperature = 80;  // half degrees
};

// Creates the device node and the description under the current root;
// drops earlier events, faults and the trace.
bool make_board(const Board& board = {});
// Appends an event to the queue (callable from any process).
bool queue_event(uint32_t event);
// Replaces the fault plan ("eio 2\n"...); empty text removes it.
void set_faults(const std::string& plan);
// Registers the driver (idempotent; the board functions call it).
void install();

}  // namespace kedo::boardemu

#endif  // KEDOBOARDEMU_H
