// The appliance kernel's extra system calls.
//
// On the appliance (32-bit ARM, big-endian) they are made for real.  Under a
// test root they are recorded in .trace/calls ("syscall405 1", "syscall401",
// "syscall263") and answered from .fixture/calls like every machine call;
// the flash-type word comes from the flash emulation.  On any other machine
// they are never issued (the numbers mean other calls there) and fail with
// ENOSYS.
#ifndef KEDOSYSCALL_H
#define KEDOSYSCALL_H

namespace kedo {

constexpr long kSysMtdBuffer = 405;    // argument 1 allocates, 0 frees the MTD driver buffer
constexpr long kSysFlashType = 401;    // fills a word; bit 0 set: M-Systems flash disk
constexpr long kSysFlashTypeOld = 263; // the same on older kernels

// 0, or -1 with errno.
int sys_mtd_buffer(int allocate);
// `number` is kSysFlashType or kSysFlashTypeOld; 0 and *word filled, or -1 with errno.
int sys_flash_type(long number, unsigned long* word);

}  // namespace kedo

#endif  // KEDOSYSCALL_H
