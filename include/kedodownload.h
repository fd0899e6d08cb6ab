/* Download service settings: the keys of /etc/kedoinfo.conf that the
 * download add-on's scheduler reads, as one record, and the signal that
 * makes the scheduler reread them. */
#ifndef KEDODOWNLOAD_H
#define KEDODOWNLOAD_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

/* The download service settings (the caller owns the record).  The struct
 * carries the type's own name, which the web page helpers' exported
 * symbols encode. */
typedef struct KEDO_FETCHPORT_CONF {
    int DLEnabled;        /* download_enabled: "yes" / "no" */
    char szDLTime[12];    /* download_when: the time window, "00:00-00:00" when empty */
    int DLOrder;          /* download_order: 1 "user", else "request" */
    int DLUploadRate;     /* download_ul_rate */
    int DLDownloadRate;   /* download_dl_rate */
    int DLStartPort;      /* download_start_port */
    int DLEndPort;        /* download_end_port */
    int DLPortMapEnabled; /* download_port_map_enabled: "yes" / "no" */
} KEDO_FETCHPORT_CONF, *PKEDO_FETCHPORT_CONF;

/* Reads the keys into the record (no lock): 0, or -1 when a key cannot be
 * read (a missing key reads as empty). */
KEDO_API int KEDODownloadInfoGet(KEDO_FETCHPORT_CONF *pConf);
/* Writes the keys under the kedoinfo lock and, unless defaults are being
 * restored (/tmp/doingdefault.chk), tells the scheduler: 0, or -1. */
KEDO_API int KEDODownloadInfoSet(const KEDO_FETCHPORT_CONF *pConf);
/* Makes a live download scheduler reread its settings: 0 when it was told
 * or none is running, -1 when a live one could not be signalled. */
KEDO_API int KEDODownloadSchedulerHup(void);

KEDO_END_DECLS

#endif /* KEDODOWNLOAD_H */
