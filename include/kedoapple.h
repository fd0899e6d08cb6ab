/* The Apple file service: the AFP server line of afpd.conf (transports and
 * zone), the AppleTalk zones of atalkd.conf, the check of the zones seen on
 * the network, and the service switch.
 *
 * Readers hold the apple lock (KLIB_LOCK_APPLE) shared, writers the apple
 * and kedoinfo locks exclusively, for at most 5 s. */
#ifndef KEDOAPPLE_H
#define KEDOAPPLE_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Transport mask bits. */
#define APPLE_TRANSPORT_TCP 0x1
#define APPLE_TRANSPORT_DDP 0x2

/* The transport mask of the server line, -1. */
KEDO_API int KEDOAppleQueryNetwork(void);
/* Sets the transports of the change mask to those of the on mask, and
 * reloads or stops the service when restart is non-zero: 0, -1. */
KEDO_API int KEDOAppleNetwork(int on, int change, int restart);
KEDO_API int KEDOAppleNetworkApply(int on);
/* Sets the AFP server zone ("" for none) of the server line: 0, -1. */
KEDO_API int KEDOAppleISetZoneValue(const char *szZone);
KEDO_API int KEDOAppleIResetServerName(void);
/* The AFP server zone, or "": 0, -1. */
KEDO_API int KEDOAppleIGetZoneValue(char *szBuf, int cbBuf);
/* Zones of an interface: mode 2 all (the count), 4 the first, 1 the AFP
 * server's (1); -1. */
KEDO_API int KEDOAppleZoneGet(int mode, int type, const char *szIf, void *pBuf, int cbBuf, int *pcbNeeded);
/* Sets the zone and the AppleTalk interface, restarting what they need: 0, -1. */
KEDO_API int KEDOAppleSetZone(const char *szIf, const char *szZone);
/* 1 the configured zones are seen, 0 zone reset and service restarted, -1. */
KEDO_API int KEDOAppleZoneVerify(void);
/* 1 running or starting, 0 not, -1. */
KEDO_API int KEDOAppleTestAppleRunning(void);
/* Switches the service off (0) or on (1): 0, -1. */
KEDO_API int KEDOAppleEnableAppleNetwork(int on);

KEDO_END_DECLS

#endif /* KEDOAPPLE_H */
