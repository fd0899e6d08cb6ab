// Stand-in for the download add-on's queue library.
//
// The queue is an in-memory SQLite table "tasks"; every condition, limit,
// offset, sort column and direction a caller passes runs there as SQL text,
// as the add-on's own library runs it, so a condition that lets a caller's
// text escape its quotes shows in the rows it returns.  Under a test root
// ($KEDO_ROOT):
//   .fixture/dlqueue.sql   statements run once when the queue is first used
//                          (the rows of the test);
//   .fixture/dlqueue.fail  scripted failures, one a line: "open" (no
//                          handle), "count" (DownloadTaskCount -1), "conf"
//                          (DownloadConfGet -1), "row N" (the N-th row of a
//                          result set, counted from 1, cannot be read);
//   .trace/dlqueue         every call with its arguments, one a line.
// A row's strings stay valid until the next Get or the Close of its handle
// and are then overwritten with a poison pattern (never freed before exit),
// so a caller that kept a pointer instead of copying reads the pattern.
#include "kedodlqueue.h"

#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

std::string root()
{
    const char* r = std::getenv("KEDO_ROOT");
    return r ? r : "";
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void record(const char* fmt, ...)
{
    if (root().empty())
        return;
    char line[8192];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    ::mkdir((root() + "/.trace").c_str(), 0755);
    std::FILE* f = std::fopen((root() + "/.trace/dlqueue").c_str(), "a");
    if (!f)
        return;
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
}

bool scripted(const std::string& what, long* arg = nullptr)
{
    std::istringstream in(file_text(root() + "/.fixture/dlqueue.fail"));
    std::string word;
    long n = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        if (ls >> word && word == what) {
            if (arg && ls >> n)
                *arg = n;
            return true;
        }
    }
    return false;
}

sqlite3* db()
{
    static sqlite3* handle = nullptr;
    if (handle)
        return handle;
    if (sqlite3_open(":memory:", &handle) != SQLITE_OK)
        std::abort();
    const char* schema =
        "CREATE TABLE tasks(task_id INTEGER PRIMARY KEY, username TEXT NOT NULL DEFAULT '',"
        " pid INTEGER DEFAULT 0, url TEXT DEFAULT '', filename TEXT DEFAULT '', status INTEGER DEFAULT 1,"
        " created INTEGER DEFAULT 0, started INTEGER DEFAULT 0, total_size INTEGER DEFAULT 0,"
        " current_size INTEGER DEFAULT 0, current_rate INTEGER DEFAULT 0, extra_info TEXT DEFAULT '',"
        " total_peers INTEGER DEFAULT 0, connected_peers INTEGER DEFAULT 0, total_pieces INTEGER DEFAULT 0,"
        " downloaded_pieces INTEGER DEFAULT 0, available_pieces INTEGER DEFAULT 0, torrent TEXT);";
    if (sqlite3_exec(handle, schema, nullptr, nullptr, nullptr) != SQLITE_OK)
        std::abort();
    std::string seed = file_text(root() + "/.fixture/dlqueue.sql");
    if (!seed.empty() && sqlite3_exec(handle, seed.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "dlqueue: seed: %s\n", sqlite3_errmsg(handle));
        std::abort();
    }
    return handle;
}

struct Row {
    TASK_INFO info{};
    std::string user, url, file, extra;
};

struct Result {
    std::vector<Row> rows;
    size_t next = 0;
    long fail_at = 0;               // 1-based row that cannot be read, 0 none
    std::vector<char*> live;        // strings handed out for the current row
};

// Poisoned buffers of rows already passed, kept until exit.
std::vector<std::unique_ptr<char[]>>& graveyard()
{
    static std::vector<std::unique_ptr<char[]>> g;
    return g;
}

char* hand_out(Result* r, const std::string& s)
{
    std::unique_ptr<char[]> buf(new char[s.size() + 1]);
    std::memcpy(buf.get(), s.c_str(), s.size() + 1);
    char* p = buf.get();
    graveyard().push_back(std::move(buf));
    r->live.push_back(p);
    return p;
}

void poison(Result* r)
{
    for (char* p : r->live) {
        size_t n = std::strlen(p);
        std::memset(p, '#', n);     // same length, still terminated
    }
    r->live.clear();
}

const char* text(sqlite3_stmt* st, int col)
{
    const unsigned char* t = sqlite3_column_text(st, col);
    return t ? reinterpret_cast<const char*>(t) : "";
}

DB_HANDLER* open_query(const std::string& where, const std::string& order, int limit, int offset)
{
    if (scripted("open"))
        return nullptr;
    std::string sql =
        "SELECT task_id, username, pid, url, filename, status, created, started, total_size, current_size,"
        " current_rate, extra_info, total_peers, connected_peers, total_pieces, downloaded_pieces,"
        " available_pieces, torrent IS NOT NULL FROM tasks";
    if (!where.empty())
        sql += " WHERE " + where;
    if (!order.empty())
        sql += " ORDER BY " + order;
    if (limit >= 0)
        sql += " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        record("  sql error: %s", sqlite3_errmsg(db()));
        return nullptr;
    }
    auto* res = new Result;
    while (sqlite3_step(st) == SQLITE_ROW) {
        Row row;
        TASK_INFO& t = row.info;
        t.TaskId = sqlite3_column_int(st, 0);
        row.user = text(st, 1);
        t.Pid = sqlite3_column_int(st, 2);
        row.url = text(st, 3);
        row.file = text(st, 4);
        t.Status = sqlite3_column_int(st, 5);
        t.CreatedTime = static_cast<time_t>(sqlite3_column_int64(st, 6));
        t.StartedTime = static_cast<time_t>(sqlite3_column_int64(st, 7));
        t.TotalSize = static_cast<uint64_t>(sqlite3_column_int64(st, 8));
        t.CurrentSize = static_cast<uint64_t>(sqlite3_column_int64(st, 9));
        t.CurrentRate = static_cast<size_t>(sqlite3_column_int64(st, 10));
        row.extra = text(st, 11);
        t.TotalPeers = sqlite3_column_int(st, 12);
        t.ConnectedPeers = sqlite3_column_int(st, 13);
        t.TotalPieces = sqlite3_column_int(st, 14);
        t.DownloadedPieces = sqlite3_column_int(st, 15);
        t.AvailablePieces = sqlite3_column_int(st, 16);
        t.HasTorrent = sqlite3_column_int(st, 17);
        res->rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    scripted("row", &res->fail_at);
    auto* h = new DB_HANDLER;
    h->NumRows = res->rows.size();
    h->priv = res;
    record("  rows %lu", h->NumRows);
    return h;
}

const char* shown(const char* s) { return s ? s : "(null)"; }

}  // namespace

extern "C" {

DB_HANDLER* DownloadQueueOpen(const char* szCondition)
{
    record("DownloadQueueOpen condition=%s", shown(szCondition));
    return open_query(szCondition ? szCondition : "", "", -1, 0);
}

DB_HANDLER* DownloadQueueOpenCondition(const char* szCondition, int limit, int offset, const char* szColumn, int ascend)
{
    record("DownloadQueueOpenCondition condition=%s limit=%d offset=%d column=%s ascend=%d", shown(szCondition),
           limit, offset, shown(szColumn), ascend);
    std::string order = std::string(szColumn ? szColumn : "task_id") + (ascend ? " ASC" : " DESC");
    return open_query(szCondition ? szCondition : "", order, limit, offset);
}

DB_HANDLER* DownloadQueueOpenProgress(const char* szCondition, int limit, int offset, int ascend)
{
    record("DownloadQueueOpenProgress condition=%s limit=%d offset=%d ascend=%d", shown(szCondition), limit,
           offset, ascend);
    std::string order = std::string("CASE WHEN total_size > 0 THEN current_size * 1.0 / total_size ELSE 0 END") +
                        (ascend ? " ASC" : " DESC") + ", task_id";
    return open_query(szCondition ? szCondition : "", order, limit, offset);
}

TASK_INFO* DownloadQueueGet(DB_HANDLER* h)
{
    if (!h)
        return nullptr;
    auto* res = static_cast<Result*>(h->priv);
    poison(res);
    if (res->next >= res->rows.size())
        return nullptr;
    if (res->fail_at > 0 && static_cast<long>(res->next) + 1 == res->fail_at)
        return nullptr;
    Row& row = res->rows[res->next++];
    row.info.szUser = hand_out(res, row.user);
    row.info.szURL = hand_out(res, row.url);
    row.info.szFilename = hand_out(res, row.file);
    row.info.szExtraInfo = hand_out(res, row.extra);
    return &row.info;
}

void DownloadQueueClose(DB_HANDLER* h)
{
    record("DownloadQueueClose");
    if (!h)
        return;
    auto* res = static_cast<Result*>(h->priv);
    poison(res);
    delete res;
    delete h;
}

int DownloadTaskCount(const char* szUser)
{
    record("DownloadTaskCount user=%s", shown(szUser));
    if (scripted("count"))
        return -1;
    sqlite3_stmt* st = nullptr;
    const char* sql = szUser ? "SELECT count(*) FROM tasks WHERE username = ?1" : "SELECT count(*) FROM tasks";
    if (sqlite3_prepare_v2(db(), sql, -1, &st, nullptr) != SQLITE_OK)
        return -1;
    if (szUser)
        sqlite3_bind_text(st, 1, szUser, -1, SQLITE_TRANSIENT);
    int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
}

int DownloadConfGet(KEDO_FETCHPORT_CONF* pConf)
{
    record("DownloadConfGet");
    if (!pConf || scripted("conf"))
        return -1;
    std::memset(pConf, 0, sizeof *pConf);
    pConf->DLEnabled = 1;
    std::snprintf(pConf->szDLTime, sizeof pConf->szDLTime, "%s", "01:00-05:00");
    pConf->DLOrder = 1;
    pConf->DLUploadRate = 64;
    pConf->DLDownloadRate = 512;
    pConf->DLStartPort = 6881;
    pConf->DLEndPort = 6889;
    pConf->DLPortMapEnabled = 1;
    return 0;
}

}  // extern "C"
