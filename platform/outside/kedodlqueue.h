// Stand-in for the download add-on's queue library (C linkage): the
// queue's rows, result sets opened by a condition, and the add-on's own
// reading of its settings.  Loaded by test programs only.
#ifndef KEDODLQUEUE_H
#define KEDODLQUEUE_H

#include "kedodownload.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One queue row; the strings belong to the library and stay valid until
 * the next DownloadQueueGet or DownloadQueueClose on the handle. */
typedef struct TASK_INFO {
    int TaskId;
    char* szUser;
    int Pid;
    char* szURL;
    char* szFilename;
    int Status;
    time_t CreatedTime;
    time_t StartedTime;
    uint64_t TotalSize;
    uint64_t CurrentSize;
    size_t CurrentRate;
    char* szExtraInfo;
    int TotalPeers;
    int ConnectedPeers;
    int TotalPieces;
    int DownloadedPieces;
    int AvailablePieces;
    int HasTorrent;
} TASK_INFO;

/* An open result set; callers read NumRows only. */
typedef struct DB_HANDLER {
    unsigned long NumRows;
    void* priv;
} DB_HANDLER;

DB_HANDLER* DownloadQueueOpen(const char* szCondition);
DB_HANDLER* DownloadQueueOpenCondition(const char* szCondition, int limit, int offset, const char* szColumn, int ascend);
DB_HANDLER* DownloadQueueOpenProgress(const char* szCondition, int limit, int offset, int ascend);
TASK_INFO* DownloadQueueGet(DB_HANDLER* h);
void DownloadQueueClose(DB_HANDLER* h);
int DownloadTaskCount(const char* szUser);
int DownloadConfGet(KEDO_FETCHPORT_CONF* pConf);

#ifdef __cplusplus
}
#endif

#endif /* KEDODLQUEUE_H */
