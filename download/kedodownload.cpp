// Download task lists: the queue's tasks of one user, one page at a time,
// one task's details, the task limits, the page links, the torrent test and
// the progress of applying the download settings.  The queue lies in the
// download add-on's library, which the loading program carries.
#include "kedo_download.h"

#include "kedodlqueue.h"
#include "kedofile.h"
#include "kedoproc.h"
#include "kedoutf8cut.h"
#include "kedoweblog.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <syslog.h>

namespace {

const char kSource[] = "kedodownload";
const char kApplyFile[] = "/tmp/download_apply.tmp";
const char kPageTarget[] = "download_management.cgi";
const int kTasksAll = 600;
const int kTasksPerUser = 150;

// Reads a key of the apply-progress file: true when it has a value.
bool apply_value(const char* key, char* value, int size)
{
    return KLIBFileGetKeyValue(kApplyFile, key, value, size, 0) >= 2 && value[0] != '\0';
}

// A user name that may be put between the quotes of the queue's condition:
// no quote, no control byte, no backslash at the end (where the database
// reads backslash escapes it would escape the closing quote).  A backslash
// elsewhere stays: domain accounts are DOMAIN\user.
bool user_name_ok(const char* user)
{
    if (!user)
        return false;
    size_t n = std::strlen(user);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(user[i]);
        if (c == '\'' || c < 0x20 || c == 0x7f)
            return false;
    }
    return n == 0 || user[n - 1] != '\\';
}

// The condition that selects what the user sees: all for "admin" in any
// case (*all set), else "username='<user>'" with every quote doubled.
// False for a refused name.
bool user_condition(const char* user, std::string* cond, bool* all)
{
    if (!user_name_ok(user)) {
        kedoweb_syslog(LOG_ERR, "%s (%d) Bad user name.", kSource, __LINE__);
        return false;
    }
    *all = strcasecmp(user, "admin") == 0;
    if (*all)
        return true;
    std::string quoted;
    for (const char* p = user; *p; p++) {
        quoted += *p;
        if (*p == '\'')
            quoted += '\'';
    }
    *cond = "username='" + quoted + "'";
    return true;
}

// A sort column the queue can take as it is: 1-31 of [A-Za-z0-9_].
bool column_ok(const char* col)
{
    size_t n = std::strlen(col);
    if (n < 1 || n > 31)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(col[i]);
        if (!(std::isalnum(c) || c == '_'))
            return false;
    }
    return true;
}

// Copies a queue row into the caller's record; the two strings are
// allocated already.  The user and file names are cut to their fields on a
// character boundary.
void copy_row(TASKINFO* t, const TASK_INFO* row, char* url, char* extra)
{
    t->TaskId = row->TaskId;
    kedo::utf8_copy(t->szUserName, sizeof t->szUserName, row->szUser ? row->szUser : "");
    t->Pid = row->Pid;
    t->szURL = url;
    kedo::utf8_copy(t->szFileName, sizeof t->szFileName, row->szFilename ? row->szFilename : "");
    t->Status = static_cast<TASK_STATUS>(row->Status);
    t->CreatedTime = row->CreatedTime;
    t->StartedTime = row->StartedTime;
    t->TotalSize = row->TotalSize;
    t->CurrentSize = row->CurrentSize;
    t->CurrentRate = row->CurrentRate;
    t->szExtraInfo = extra;
    t->TotalPeers = row->TotalPeers;
    t->ConnectedPeers = row->ConnectedPeers;
    t->TotalPieces = row->TotalPieces;
    t->DownloadedPieces = row->DownloadedPieces;
    t->AvailablePieces = row->AvailablePieces;
}

// A copy of a row's string in memory of its own, NULL (logged) when it
// cannot be had.
char* dup_text(const char* s, int line)
{
    size_t n = std::strlen(s ? s : "") + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (!p) {
        kedoweb_syslog(LOG_ERR, "%s (%d) Failed to alloc %d", kSource, line, static_cast<int>(n));
        return nullptr;
    }
    std::memcpy(p, s ? s : "", n);
    return p;
}

// Percent-encodes every byte outside [A-Za-z0-9._-] of a link value.
std::string link_value(const char* s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char* p = s ? s : ""; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

KEDO_WEB_EXPORT int DownloadApplyMsgGet(char* szKey, char* szValue, int iSize)
{
    if (!szKey || !szValue || iSize == 0) {
        kedoweb_syslog(LOG_ERR, "%s(%d) : param error", __func__, __LINE__);
        return -1;
    }
    if (iSize > 0 && apply_value(szKey, szValue, iSize))
        return 0;
    kedoweb_syslog(LOG_ERR, "%s(%d):failed to get progress tmp file :%s, key=%s", __func__, __LINE__, kApplyFile,
                   szKey);
    return -1;
}

KEDO_WEB_EXPORT BOOL DownloadCheckIfApply()
{
    char step[20] = "";
    if (!apply_value("STEP", step, sizeof step))
        return FALSE;
    if (std::strcmp(step, "FINISH") == 0 || std::strcmp(step, "ERROR") == 0)
        return FALSE;
    char pid[20] = "";
    if (!apply_value("PID", pid, sizeof pid)) {
        kedoweb_syslog(LOG_ERR, "%s(%d):failed to get progress tmp file :%s", __func__, __LINE__, kApplyFile);
        return FALSE;
    }
    long n = std::strtol(pid, nullptr, 10);
    if (n <= 0 || n > 0x7fffffffL)
        return FALSE;
    return BlKLIBProcAlive(static_cast<pid_t>(n)) ? TRUE : FALSE;
}

KEDO_WEB_EXPORT int KEDODownloadTaskRowCount(char* szUsername)
{
    std::string cond;
    bool all = false;
    if (!user_condition(szUsername, &cond, &all))
        return 0;
    DB_HANDLER* h = DownloadQueueOpen(all ? nullptr : cond.c_str());
    if (!h)
        return 0;
    unsigned long n = h->NumRows;
    DownloadQueueClose(h);
    return static_cast<int>(n);
}

KEDO_WEB_EXPORT TASKINFO_REC* TasklistReverse(TASKINFO_REC* pSourceList)
{
    TASKINFO_REC* head = nullptr;
    while (pSourceList) {
        TASKINFO_REC* next = pSourceList->next;
        pSourceList->next = head;
        head = pSourceList;
        pSourceList = next;
    }
    return head;
}

KEDO_WEB_EXPORT void KEDODownloadTaskListFree(TASKINFO_REC* pList)
{
    while (pList) {
        TASKINFO_REC* next = pList->next;
        std::free(pList->TaskInfo.szURL);
        std::free(pList->TaskInfo.szExtraInfo);
        std::free(pList);
        pList = next;
    }
}

KEDO_WEB_EXPORT TASKINFO_REC* KEDODownloadTaskListGet(int iPage, char* szColumnSort, int Ascend, char* szUsername)
{
    if (iPage < 1)
        iPage = 1;
    const char* column = szColumnSort && column_ok(szColumnSort) ? szColumnSort : "task_id";
    int ascend = Ascend ? 1 : 0;
    std::string cond;
    bool all = false;
    if (!user_condition(szUsername, &cond, &all))
        return nullptr;
    const char* where = all ? nullptr : cond.c_str();
    int offset = KEDO_DOWNLOAD_PAGE_SIZE * (iPage - 1);
    DB_HANDLER* h = strcasecmp(column, "progress") == 0
                        ? DownloadQueueOpenProgress(where, KEDO_DOWNLOAD_PAGE_SIZE, offset, ascend)
                        : DownloadQueueOpenCondition(where, KEDO_DOWNLOAD_PAGE_SIZE, offset, column, ascend);
    if (!h)
        return nullptr;
    TASKINFO_REC* list = nullptr;
    while (const TASK_INFO* row = DownloadQueueGet(h)) {
        auto* node = static_cast<TASKINFO_REC*>(std::calloc(1, sizeof(TASKINFO_REC)));
        if (!node)
            kedoweb_syslog(LOG_ERR, "%s (%d) Failed to alloc %d", kSource, __LINE__,
                           static_cast<int>(sizeof(TASKINFO_REC)));
        char* url = node ? dup_text(row->szURL, __LINE__) : nullptr;
        char* extra = url ? dup_text(row->szExtraInfo, __LINE__) : nullptr;
        if (!extra) {
            std::free(url);
            std::free(node);
            KEDODownloadTaskListFree(list);
            DownloadQueueClose(h);
            return nullptr;
        }
        copy_row(&node->TaskInfo, row, url, extra);
        node->next = list;
        list = node;
    }
    DownloadQueueClose(h);
    return TasklistReverse(list);
}

KEDO_WEB_EXPORT int KEDODownloadTaskDetailGet(int TaskID, TASKINFO* TaskInfo)
{
    if (!TaskInfo) {
        kedoweb_syslog(LOG_ERR, "%s (%d). Bad parameter.", kSource, __LINE__);
        return -1;
    }
    std::memset(TaskInfo, 0, sizeof *TaskInfo);
    char cond[64];
    std::snprintf(cond, sizeof cond, "task_id='%d'", TaskID);
    DB_HANDLER* h = DownloadQueueOpen(cond);
    if (!h)
        return 0;
    int rc = 0;
    if (const TASK_INFO* row = DownloadQueueGet(h)) {
        char* url = dup_text(row->szURL, __LINE__);
        char* extra = url ? dup_text(row->szExtraInfo, __LINE__) : nullptr;
        if (extra) {
            copy_row(TaskInfo, row, url, extra);
        } else {
            std::free(url);
            rc = -1;
        }
    }
    DownloadQueueClose(h);
    return rc;
}

KEDO_WEB_EXPORT void KEDODownloadTaskDetailFree(TASKINFO* pInfo)
{
    if (!pInfo)
        return;
    std::free(pInfo->szURL);
    std::free(pInfo->szExtraInfo);
    pInfo->szURL = nullptr;
    pInfo->szExtraInfo = nullptr;
}

KEDO_WEB_EXPORT int GetServerInfo(KEDO_FETCHPORT_CONF* pSystemConfig)
{
    if (!pSystemConfig)
        return -1;
    return DownloadConfGet(pSystemConfig) == -1 ? -1 : 0;
}

KEDO_WEB_EXPORT int KEDOCheckTaskLimit(char* szUser)
{
    // A refused name never reaches the queue.
    if (!user_name_ok(szUser)) {
        kedoweb_syslog(LOG_ERR, "%s (%d) Bad user name.", kSource, __LINE__);
        return 1;
    }
    int all = DownloadTaskCount(nullptr);
    if (all < 0)
        return 1;
    if (std::strcmp(szUser, "admin") == 0)
        return all >= kTasksAll ? 9 : 0;
    int own = DownloadTaskCount(szUser);
    if (own < 0)
        return 1;
    if (own >= kTasksPerUser)
        return 9;
    return all >= kTasksAll ? 8 : 6;
}

KEDO_WEB_EXPORT void KEDOPrintPageList(int currPage, int iTotalPage, char* szUsername, char* szID, char* szSort,
                                       int iOrder, const char* szPrevPage, const char* szNextPage, int iScript)
{
    (void)szUsername;
    if (iTotalPage < 1)
        iTotalPage = 1;
    if (currPage < 1)
        currPage = 1;
    const char sep = iScript ? ' ' : '\n';
    const std::string id = link_value(szID);
    const std::string sort = link_value(szSort);
    if (currPage != 1)
        std::printf("<a href=\"%s?id=%s&pageno=%d&sort=%s&order=%d\">&lt;%s</a>%c", kPageTarget, id.c_str(),
                    currPage - 1, sort.c_str(), iOrder, szPrevPage ? szPrevPage : "", sep);
    int first, last;
    if (currPage <= 11) {
        first = 1;
        last = iTotalPage < 12 ? iTotalPage : 12;
    } else if (iTotalPage - currPage <= 6) {
        first = iTotalPage - 11;
        last = iTotalPage;
    } else {
        first = currPage - 5;
        last = currPage + 6;
    }
    if (first < 1)
        first = 1;
    for (int page = first; page <= last; page++) {
        if (page == currPage)
            std::printf("<font color=red>[%d]</font>%c", page, sep);
        else
            std::printf("<a href=\"%s?id=%s&pageno=%d&sort=%s&order=%d\">[%d]</a>%c", kPageTarget, id.c_str(), page,
                        sort.c_str(), iOrder, page, sep);
    }
    if (currPage < iTotalPage)
        std::printf("<a href=\"%s?id=%s&pageno=%d&sort=%s&order=%d\">%s&gt;</a>%c", kPageTarget, id.c_str(),
                    currPage + 1, sort.c_str(), iOrder, szNextPage ? szNextPage : "", sep);
}

KEDO_WEB_EXPORT int KEDODownloadIsTorrent(int TaskId)
{
    if (TaskId <= 0) {
        kedoweb_syslog(LOG_ERR, "%s (%d) Bad parameter.", kSource, __LINE__);
        return 1;
    }
    char cond[64];
    std::snprintf(cond, sizeof cond, "task_id = %d and torrent isnull", TaskId);
    DB_HANDLER* h = DownloadQueueOpen(cond);
    if (!h)
        return 1;
    int rc = h->NumRows > 0 ? 0 : 1;
    DownloadQueueClose(h);
    return rc;
}
