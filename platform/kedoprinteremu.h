// The USB printer emulation: /dev/usb/lp<n> nodes served under a test root
// in place of the kernel's usblp driver and the appliance's port requests.
//
// A node is a regular file under the root with a description beside it,
// the node's path followed by ".desc", made of lines "<key> <values>":
//   id <hex digits>     the bytes LPIOC_GET_DEVICE_ID copies (the ID's
//                       2-byte big-endian length first, then its text), up
//                       to the request's size; no line: an empty buffer
//   idfail <n>          the first n device ID requests of this process fail
//                       with EIO
//   fail <request> <errno>
//                       the request (LPIOC_GET_DEVICE_ID, LPIOC_SOFT_RESET,
//                       PORT_ENABLE or PORT_DISABLE) fails with that errno
// Every request served appends "<request> <node> <result> [<errno>]" to
// $KEDO_ROOT/.trace/calls.  Opening a busy node is the business of
// .fixture/busy (kedomiscseam.h).
#ifndef KEDOPRINTEREMU_H
#define KEDOPRINTEREMU_H

namespace kedo::printeremu {

// The device ID request for a buffer of 4095 bytes.
inline constexpr unsigned long kGetDeviceId = 0x8fff5001;
// The appliance's printer driver: port enable and disable.
inline constexpr unsigned long kPortEnable = 0x40005008;
inline constexpr unsigned long kPortDisable = 0x40005007;

// Registers the driver for /dev/usb/lp nodes (idempotent).
void install();

}  // namespace kedo::printeremu

#endif  // KEDOPRINTEREMU_H
