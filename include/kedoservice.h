/* Services whose data lie on a data volume (web pages, photo album,
 * network backup target, download service, video, music, database,
 * printer spool): one symbolic link per service under /var/services points
 * at the data on /volume<N>.  Reading where a service is, proposing a
 * volume, placing, moving and removing its data, switching services off
 * when their volume goes, the stop and start of all network services, and
 * the PHP register_globals switch.
 *
 * Failures set the process-wide error code and return -1 unless stated:
 * 0xd00 bad argument, 0x700 link missing, 0x1400 share missing, 0x2500 no
 * room on the target volume, 0x2800 move failed, 0x2900 no space for
 * /var/services, 0x3900 removal failed, 0x3b00 copy failed, 0x3c00 mkdir
 * failed, 0x6000 share path without volume, 0x8000 system error, 0xa300
 * directory missing. */
#ifndef KEDOSERVICE_H
#define KEDOSERVICE_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

typedef enum SERVICE_ID {
    SERVICE_ID_WEB = 1,
    SERVICE_ID_PHOTO = 2,
    SERVICE_ID_NETBKP = 3,
    SERVICE_ID_DOWNLOAD = 4,
    SERVICE_ID_VIDEO = 5,
    SERVICE_ID_MUSIC = 6,
    SERVICE_ID_MYSQL = 7,
    SERVICE_ID_PRINTER = 8,
    SERVICE_ID_ALL = 9, /* a warning about all services; refused here */
    /* Keeps the type as wide as an int: any value a caller passes is one. */
    SERVICE_ID_INT_RANGE_ = -0x7fffffff - 1
} SERVICE_ID;

/* One service (the caller owns it).  The struct carries the type's own
 * name, which the web page helpers' exported symbols encode. */
typedef struct SERVICE_SETTING {
    SERVICE_ID id;
    int iVol;            /* volume 1..4 of the data, 0 none */
    char szName[52];     /* share or directory name of the data */
    char szLink[52];     /* /var/services/<link name> */
    char szRunkey[52];   /* key of /etc/kedoinfo.conf that switches it; empty for the printer */
    char szPath[52];     /* the link's target when it is an existing directory */
    int iShareType;      /* 0 /volumeN/@name, 1 the shared folder /volumeN/name, 2 /volumeN/@database/name */
    int iServiceType;    /* 1 can be switched on and off, 0 the printer spool */
} SERVICE_SETTING, *PSERVICE_SETTING;

/* Fills the record: 1 the link leads to a directory (iVol, szPath set), 0
 * no volume, -1. */
KEDO_API int KEDOServiceInfoGet(SERVICE_ID id, SERVICE_SETTING *pSetting);
/* The volume that holds the data, searched on the volumes: > 0, 0 none, -1. */
KEDO_API int KEDOServiceDataSearch(const SERVICE_SETTING *pSetting);
/* The volume to propose: the search's answer, else the first writable
 * mounted volume, else 0; -1. */
KEDO_API int KEDOServiceNewVolumeDecide(const SERVICE_SETTING *pSetting);
/* The volume of a shared folder's path: > 0, -1. */
KEDO_API int KEDOServiceVolumeGetbyShare(const char *szShare);
/* The volume of a link's target: > 0, 0 no link or no volume path, -1. */
KEDO_API int KEDOServiceVolumeGetbyLink(const char *szLink);
/* The id of a service share name (any case), 0 for others (0xd00 when empty). */
KEDO_API int KEDOServiceIdGetbyShare(const char *szShare);
/* 1 when the service is on, else 0. */
KEDO_API int KEDOServiceIsEnabled(SERVICE_ID id);
/* Ids 1..8 (all 1) or the enabled ones (all 0); *piCount is the capacity
 * on entry (0 with no array: a size query) and the number found: 0, -1. */
KEDO_API int KEDOServiceGetAll(int *pIds, int *piCount, int all);
/* 1 the data lie on the volume, 0 not, -1. */
KEDO_API int KEDOServiceIsOnVolume(SERVICE_ID id, int iVol);
/* The ids of the services on the volume, capacity as KEDOServiceGetAll: 0, -1. */
KEDO_API int KEDOServiceEnumOnVolume(int *pIds, int *piCount, int iVol);
/* Switches a service off: 0, -1 when the download settings cannot be written. */
KEDO_API int KEDOServiceDisable(SERVICE_ID id);
/* Switches every service off and removes its link; stops at the first
 * failure: 0, -1. */
KEDO_API int KEDOServiceDisableAll(void);
/* Switches off the services on the volume and removes their links, going
 * on after failures: 0 when every link was removed, -1. */
KEDO_API int KEDOServiceDisableOnVolume(int iVol);
/* Points the service's link at its data named szName on the volume: 0, -1. */
KEDO_API int KEDOServiceLinkSet(SERVICE_ID id, const char *szName, int iVol);
/* Removes the service's link: 0, -1 (0x700 when it was missing). */
KEDO_API int KEDOServiceLinkRemove(SERVICE_ID id);
/* Prepares the data place of the service on the volume: 0, -1. */
KEDO_API int KEDOServiceVolumeSet(const SERVICE_SETTING *pSetting, int iVol);
/* Deletes the service's share or data directory: 0, -1. */
KEDO_API int KEDOServiceShareRemove(const SERVICE_SETTING *pSetting);
/* Removes the data place and link when the data directory is empty: 1
 * removed, 0 nothing, -1. */
KEDO_API int KEDOServiceEmptyDataRemove(SERVICE_ID id);
/* Moves the service's data and link to the volume: 0, -1. */
KEDO_API int KEDOServiceDataMove(SERVICE_ID id, int iVol);
/* 1 when /volume<old>/[subdir/]name does not fit on /volume<new>, 0 when
 * it fits, -1. */
KEDO_API int CheckTargetFolderSize(const char *szName, const char *szSubDir, int iOldVol, int iNewVol);
/* 1 stops all network services, 2 starts them, others do nothing: 0, -1. */
KEDO_API int KEDONetServiceAllControl(int action);
/* With action 3 restarts the printer spooler: 0, -1. */
KEDO_API int KEDOServiceRestartfromVolumeNone(int action);
/* Stores the PHP switch register_globals (key and php.ini): 0, -1. */
KEDO_API int KEDOSetPHPConf(int on);
/* 1 the directory holds no entry but "." and "..", 0 it holds one (or the
 * path is empty: 0xd00); 1 with 0xa300 (missing, no directory) or 0x8000
 * when it cannot be opened. */
KEDO_API int KEDOIDirIsEmpty(const char *szDir);

KEDO_END_DECLS

#endif /* KEDOSERVICE_H */
