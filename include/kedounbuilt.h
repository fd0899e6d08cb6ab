/* Functions of modules that are not part of this build yet: the USB
 * backup disks' initialisation and the eSATA backup disk.  They are declared here with their
 * final signatures so that callers build against them; until their
 * modules land, each one fails with error 0x2a00 and a syslog line saying
 * that it is not available, and answers its failure value.  The modules
 * that bring them replace their declarations here and their definitions
 * in sdk/kedounbuilt.cpp. */
#ifndef KEDOUNBUILT_H
#define KEDOUNBUILT_H

#include "kedoaccount.h"
#include "kedoshare.h"
#include "kedotype.h"
#include "kedousb.h"
#include "kedousbbkp.h"

KEDO_BEGIN_DECLS

/* Prepares a USB backup disk (FSTYPE 0..2): 0; -1. */
KEDO_API int KEDOUSBBackupVolInit(const char *szDev, FSTYPE fsType);
/* The eSATA backup disk: its plug-in, removal and the on-line switch: 0; -1. */
KEDO_API int KEDOSATAHotPlugIn(const char *szDev, const unsigned char *pSector, FSTYPE fs);
KEDO_API int KEDOSATAHotPullOut(const char *szDev);
KEDO_API int KEDOSATASetAlternativeBkpDisk(const char *szDev);

KEDO_END_DECLS

#endif /* KEDOUNBUILT_H */
