// Download task lists for the download pages: counting and listing a
// user's tasks, one task's details, the task limits, the page links under
// the list, the torrent test and whether the download settings are still
// being applied.  The tasks live in the download add-on's queue, reached
// through its library, which the loading program carries.
//
// C++ declarations: the CGI programs link against the type-encoded names
// of these signatures, so the record types carry exactly these names.
#ifndef KEDO_DOWNLOAD_WEB_H
#define KEDO_DOWNLOAD_WEB_H

#include "kedotype.h"
#include "kedodownload.h"

#include <stdint.h>
#include <time.h>

// The add-on's task states, carried through unchanged.
typedef enum TASK_STATUS {
    TASK_WAITING = 1,
    TASK_DOWNLOADING = 2,
    TASK_PAUSED = 3,
    TASK_FINISHING = 4,
    TASK_FINISHED = 5,
    TASK_HASH_CHECKING = 6,
    TASK_ERROR = 101,
    TASK_ERROR_BROKEN_LINK = 102,
    TASK_ERROR_DEST_NO_EXIST = 103,
    TASK_ERROR_DEST_DENY = 104,
    TASK_ERROR_DISK_FULL = 105,
    TASK_ERROR_QUOTA_REACHED = 106,
    TASK_ERROR_TIMEOUT = 107
} TASK_STATUS;

// One task, handed to the caller (szURL and szExtraInfo are allocated for it).
typedef struct TASKINFO {
    int TaskId;
    char szUserName[128];
    int Pid;
    char* szURL;
    char szFileName[4096];
    TASK_STATUS Status;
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
} TASKINFO;

// A page of tasks as a singly linked list (KEDODownloadTaskListFree).
typedef struct TASKINFO_REC {
    TASKINFO TaskInfo;
    struct TASKINFO_REC* next;
} TASKINFO_REC;

#define KEDO_DOWNLOAD_PAGE_SIZE 15

// TRUE while the download settings are being applied by a live process.
BOOL DownloadCheckIfApply();
// Reads a key of the apply-progress file: 0 found (a value of 1 or more
// bytes), -1 otherwise.
int DownloadApplyMsgGet(char* szKey, char* szValue, int iSize);
// The number of tasks the user sees ("admin" in any case: all); 0 on failure.
int KEDODownloadTaskRowCount(char* szUsername);
// One page (15 tasks) sorted by a column, in the queue's order; NULL when
// there are none or on failure.
TASKINFO_REC* KEDODownloadTaskListGet(int iPage, char* szColumnSort, int Ascend, char* szUsername);
void KEDODownloadTaskListFree(TASKINFO_REC* pList);
// Reverses the list in place; returns the new head.
TASKINFO_REC* TasklistReverse(TASKINFO_REC* pSourceList);
// One task: 0 (a missing task leaves the record zeroed), -1 on a bad
// argument or an allocation failure.
int KEDODownloadTaskDetailGet(int TaskID, TASKINFO* TaskInfo);
void KEDODownloadTaskDetailFree(TASKINFO* pInfo);
// The download service settings through the add-on: 0 or -1.
int GetServerInfo(KEDO_FETCHPORT_CONF* pSystemConfig);
// Whether a new task may be added: 0 or 6 yes, 1 the count failed, 8 the
// appliance is full, 9 the user (or "admin", the appliance) is full.
int KEDOCheckTaskLimit(char* szUser);
// Prints the page links under the list.
void KEDOPrintPageList(int currPage, int iTotalPage, char* szUsername, char* szID, char* szSort, int iOrder,
                       const char* szPrevPage, const char* szNextPage, int iScript);
// 0 when the task exists and did not come from a torrent, else 1.
int KEDODownloadIsTorrent(int TaskId);

#endif /* KEDO_DOWNLOAD_WEB_H */
