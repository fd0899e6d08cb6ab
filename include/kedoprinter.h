/* The USB printer (/dev/usb/lp0): enabling and disabling it (the USB
 * device table row, the remembered device ID, the port request and the
 * [printers] section of smb.conf), its IEEE 1284 device ID, the AppleTalk
 * printer daemon for PostScript printers, and the spool.
 *
 * Printer device names are "lp" and one digit.  Failures set the
 * process-wide error code (kedoerr.h): 0xd00 bad argument, 0x400/0x500
 * lock, 0x900 device not opened, 0x8100 device request failed. */
#ifndef KEDOPRINTER_H
#define KEDOPRINTER_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Enables (on non-zero) or disables the printer; with a device name the
 * /tmp/usbtab row of the device is written (with its USB path) or removed:
 * 1 when the [printers] section was added or removed, 0 when it was
 * already so, -1. */
KEDO_API int KEDOPrinterEnableExt(int on, const char *szDevice, const char *szUsbPath);
/* KEDOPrinterEnableExt without device name and USB path. */
KEDO_API int KEDOPrinterEnable(int on);
/* The device ID text into the buffer (cut to cbBuf - 1): 0 when it fitted,
 * its full length when the buffer was too small; -1. */
KEDO_API int KEDOPrinterGetID(const char *szDevice, char *szBuf, int cbBuf);
/* 1 when the device ID's CMD field names POSTSCRIPT, 0 when not or when it
 * has no CMD field; -1 when the ID cannot be read. */
KEDO_API int KEDOPrinterSupportPostScript(const char *szDevice);
/* Starts papd for a PostScript printer, or leaves /tmp/start_papd for the
 * AppleTalk start-up when AppleTalk is not running: 0; -1. */
KEDO_API int KEDOStartupPapd(const char *szDevice);
/* Cancels all jobs and empties the spool /volume1/@spool: 0; -1. */
KEDO_API int KEDOPrinterCleanSpool(void);
/* Clears the Windows printer driver database: always 0. */
KEDO_API int KEDOPrinterClearTdb(void);
/* 1 when the [printers] section has its 15 keys, else 0. */
KEDO_API int KEDOPrinterSectionCheck(void);
/* Sends the port enable (0) or disable (non-zero) request to /dev/usb/lp0:
 * the request's result; -1 when the device cannot be opened. */
KEDO_API int KEDOPrinterPortSet(int disable);

KEDO_END_DECLS

#endif /* KEDOPRINTER_H */
