/* USB copy from the front port, and the file copy of the USB backup
 * program.
 *
 * A disk plugged into the front USB port (port KEDOUSB_FRONT_PORT) on a
 * model whose /etc.defaults/kedoinfo.conf does not say usbcopy="no" is
 * registered as the copy source ("usbcopydev", "usbcopypath" of
 * /tmp/usbdiskapplying).  The destination is a share, "usbcopyfolder" of
 * /etc/kedoinfo.conf (empty: none; by default the share "public", found
 * without regard to case).  The hardware-event daemon brimd
 * (/var/run/brimd.pid) is told by SIGUSR1 that a copy can start (the
 * destination has room for what the disk holds) and by SIGUSR2 that it
 * cannot; signals go out only when usbcopy="yes".  The copy program
 * (/var/run/kedousbcopy.pid) is cancelled with SIGUSR2.  A pid file counts
 * only while it names a live process of the program it belongs to.
 *
 * Results are 0 (or 1 where stated) on success and -1 with the process-wide
 * error code (kedoerr.h) set: 0xd00 bad argument, 0x100 buffer too small. */
#ifndef KEDOUSBCOPY_H
#define KEDOUSBCOPY_H

#include <signal.h>

#include "kedotype.h"
#include "kedousb.h"

KEDO_BEGIN_DECLS

/* 1 when the device sits at the front port, 0 when not or when the model
 * has usbcopy="no"; -1 for a null record. */
KEDO_API int USBCOPYIsDeviceAtFrontPort(const KEDOUSB1 *pUsb);
/* Records the front-port disk and its share path, then compares the
 * destination's free space with the space the disk uses: SIGUSR1 to brimd
 * and 0 when it fits (free >= used); -1 otherwise (an event of the copy log
 * says why). */
KEDO_API int USBCOPYRegisterDevice(const char *szDev, const KEDOUSBVOLINFO *pInfo);
/* 1 when the copy program runs, 0 when its pid file names no live copy
 * program, -1 when the pid file gives no pid. */
KEDO_API int USBCOPYIsCopyRunning(void);
/* Sends SIGUSR2 to the copy program: 0 (also when none runs); -1 when the
 * signal could not be sent. */
KEDO_API int USBCOPYCancelTask(void);

/* The destination share into the buffer ("" for none): 0; -1.  A missing
 * key, or one naming no share, is set to the default first. */
KEDO_API int USBCopyGetDestFolder(char *szBuf, int cbBuf);
/* Sets the destination to the share "public" (its name as stored) or,
 * without such a share, to none: 0; -1. */
KEDO_API int SetUSBCopyFolderToDefault(void);
/* 1 and the name as stored when a share "public" exists (compared without
 * regard to case), 0 when not; -1 (a buffer of at least 8 bytes). */
KEDO_API int CheckUsbDefaultFolderExist(char *szBuf, int cbBuf);
/* Stores the destination (a share with a path, or "" for none) and tells
 * brimd whether a registered front-port disk fits (free > used: SIGUSR1,
 * else SIGUSR2; none: SIGUSR2); without a registered disk the camera
 * detection "/usr/kedo/bin/kedousbcam --detect" runs.  0; -1. */
KEDO_API int USBCopySetDestFolder(const char *szName);
/* After the share szDeleted was deleted: when it equals szCurrent (exact
 * compare), "public" empties the destination and any other name sets the
 * default.  1 changed, 0 the names differ, -1. */
KEDO_API int USBCopyResetShareFolder(const char *szDeleted, const char *szCurrent);
/* Sends SIGUSR1 or SIGUSR2 to brimd when usbcopy="yes": 0 (also when the
 * key says otherwise or no pid file gives a pid); -1 for another signal or
 * a failed send. */
KEDO_API int USBCopySignalDaemon(int nSignal);

/* ------------------------------------------------- USB backup file copy */

/* Set to a nonzero value (from a signal handler, say) to stop the running
 * USBBKPCopyAppleDouble, which then reports -12 at its next check: on
 * entry, before every piece of data, and after a failure. */
KEDO_API extern volatile sig_atomic_t blUSBBkpCopyCancel;

/* Copies one file.  Modes: 0 an AppleDouble file into the two-entry layout
 * (a two-entry source unchanged), 1 a five-entry AppleDouble file kept in
 * that layout (a version-2 source unchanged), 2 and 3 any file unchanged;
 * modes 0 and 3 refuse destination names "??Icon\r" (-32) and names with
 * \ / : * ? " > < | CR or LF (-33).  A converted destination is made anew
 * with mode 0777.  Results: 0; -1 bad arguments, a failed plain copy or
 * not an AppleDouble layout this copy knows; -2 a file not opened; -5 a
 * read or write error, or a source shorter than its entries say; -9 no
 * space left; -12 cancelled; -13 an I/O error; -14 the mode not set; -30
 * Finder information that is not 32 bytes.  On a negative result no
 * destination written by the conversion or by cp is left (a file cp did
 * not touch stays). */
KEDO_API int USBBKPCopyAppleDouble(const char *szSrc, const char *szDst, int mode);

KEDO_END_DECLS

#endif /* KEDOUSBCOPY_H */
