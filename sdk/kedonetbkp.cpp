// The network-backup records of /etc/kedonetbkp.conf: enumeration, reading,
// writing, deletion and renaming of a shared folder's record, with the
// crontab line that starts the backup program for it.
//
// Every writer holds the lock bit KLIB_LOCK_TAPEBKP exclusively from its
// first read to its last write (readers hold it shared), so concurrent
// changes lose no record.  The lock comes before /etc/crontab's (taken by
// the schedule functions) and is never asked for twice: the public
// functions lock, the workers below them do not.
#include "kedonetbkp.h"
#include "kedonetbkpint.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedokeyline.h"
#include "kedolist.h"
#include "kedolockhold.h"
#include "kedolog.h"
#include "kedopack.h"
#include "kedorewrite.h"
#include "kedosection.h"
#include "kedoseam.h"
#include "kedostr.h"
#include "kedounicase.h"
#include "kedoutil.h"
#include "kedovalid.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using kedo::fail;

namespace {

constexpr char kConf[] = "/etc/kedonetbkp.conf";
constexpr char kFormat[] = "\t%s=\"%s\"\n";
constexpr char kProgram[] = "/usr/kedo/bin/kedonetbkp";
constexpr char kQueueNow[] = "/tmp/netbkp_create.queue.tmp";
constexpr char kInfoDefaults[] = "/etc.defaults/kedoinfo.conf";
constexpr int kErrNoRecord = 0x1400;
constexpr int kErrRename = 0x8100;
constexpr int kNameUpper = 493;  // upper-cased name with its NUL
constexpr unsigned long kCancelPauseUs = 2000000;

struct HashFree {
    void operator()(KLIBSZHASH* h) const { KLIBSzHashFree(h); }
};
using Hash = std::unique_ptr<KLIBSZHASH, HashFree>;
struct ListFree {
    void operator()(KLIBSZLIST* l) const { KLIBSzListFree(l); }
};
using List = std::unique_ptr<KLIBSZLIST, ListFree>;

// The crontab command of a folder's backup.
std::string command_of(const char* name) { return std::string(kProgram) + " -a \"" + name + "\""; }

bool has_line_break_or_quote(const char* s) { return s && std::strpbrk(s, "\"\r\n") != nullptr; }

// The text a record keeps under a key, its default when missing.
std::string value_or(PKLIBSZHASH hash, const char* key, const char* fallback)
{
    const char* v = SzKLIBSzHashGetValue(hash, key);
    return v ? v : fallback;
}

int decimal(const std::string& text)
{
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || v < INT_MIN || v > INT_MAX)
        return 0;
    return static_cast<int>(v);
}

bool set_value(Hash* hash, const char* key, const std::string& value)
{
    KLIBSZHASH* h = hash->release();
    int r = KLIBSzHashSetValue(&h, key, value.c_str());
    hash->reset(h);
    return r >= 0;
}

// Creates a missing record file, mode 0600 from the start (it holds
// passwords): 0, or -1 with 0x900.
int ensure_conf()
{
    kedo::Fd fd(kedo::sys_open(kConf, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (fd.get() >= 0 || errno == EEXIST)
        return 0;
    kedo::syslogf(LOG_ERR, "%s(%d): cannot create %s: %s", KEDO_SRC, __LINE__, kConf, std::strerror(errno));
    return fail(kedo::kErrOpen);
}

// The names of the record file's sections, as spelled: 1 listed, 0 no
// file (the list empty), -1 with the code set.
int record_sections(List* names)
{
    names->reset(PslKLIBSzListAlloc(1024));
    if (!*names)
        return fail(kedo::kErrNoMemory);
    struct stat st;
    if (kedo::sys_stat(kConf, &st) != 0 && errno == ENOENT)
        return 0;
    PKLIBSZLIST raw = names->release();
    int listed = KLIBFileEnumSection(kConf, &raw);
    names->reset(raw);
    return listed < 0 ? -1 : 1;
}

// Reads a section of the record file into the hash: 1 read, 0 no such
// section (or no file), -1 with the code set.
int read_section(const char* name, Hash* hash)
{
    List names;
    int listed = record_sections(&names);
    if (listed <= 0)
        return listed;
    bool found = false;
    for (int i = 0; i < names->nItem && !found; ++i)
        found = std::strcmp(names->pszItem[i], name) == 0;
    if (!found)
        return 0;
    KLIBSZHASH* h = hash->release();
    int r = KLIBFileGetSection(kConf, name, &h);
    hash->reset(h);
    return r < 0 ? -1 : 1;
}

// Writes the record's section: replaced when it exists, appended when not.
int write_section(const char* name, PKLIBSZHASH hash)
{
    if (kedo::netbkp::replace_link(kConf, 0600) < 0 || ensure_conf() < 0)
        return -1;
    int added = ErrKLIBFileAddSection(kConf, name, hash, kFormat);
    if (added < 0)
        return -1;
    if (added == 0 && ErrKLIBFileSetSection(kConf, name, name, hash, kFormat) < 0)
        return -1;
    return 0;
}

}  // namespace

namespace kedo::netbkp {

int replace_link(const char* path, mode_t mode)
{
    struct stat st;
    if (kedo::sys_lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : fail(kedo::kErrOpen);
    if (!S_ISLNK(st.st_mode))
        return 0;
    FILE* raw = nullptr;
    if (kedo::open_original(path, &raw) < 0)
        return -1;
    kedo::File in(raw);
    // Only a regular file is copied: a device may be endless (or a whole
    // disk), so a link to one is refused like a link to a directory.
    struct stat target;
    if (in && (::fstat(fileno(in.get()), &target) != 0 || !S_ISREG(target.st_mode))) {
        kedo::syslogf(LOG_ERR, "%s(%d): %s is a symbolic link to no regular file: refused", KEDO_SRC, __LINE__,
                      path);
        return fail(kedo::kErrParam);
    }
    kedo::Rewrite rw;
    if (rw.begin(path, static_cast<const struct stat*>(nullptr), mode) < 0)
        return -1;
    size_t len = 0;
    char* p;
    while (in && (p = fgetln(in.get(), &len)) != nullptr)
        rw.write(p, len);
    if (rw.commit(in.get()) < 0)
        return -1;
    kedo::syslogf(LOG_NOTICE, "%s(%d): %s was a symbolic link: replaced by a file of its own", KEDO_SRC, __LINE__,
                  path);
    return 0;
}

}  // namespace kedo::netbkp

namespace {

// ------------------------------------------------------------------ reading

struct Record {
    std::string name, server, ip, pass, time;
    int status = 0;
    int ssh = 0;
};

// One record by name: 1, 0 with 0x1400 when there is none, -1.
int get_record(const char* name, Record* rec)
{
    Hash hash(PshKLIBSzHashAlloc(1024));
    if (!hash)
        return fail(kedo::kErrNoMemory);
    int r = read_section(name, &hash);
    if (r < 0)
        return -1;
    if (r == 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): %s: KLIBFileGetSection() failed, szName=%s", KEDO_SRC, __LINE__,
                      "KEDONetBackupGet", name);
        KLIBErrSet(kErrNoRecord);
        return 0;
    }
    rec->name = name;
    rec->server = value_or(hash.get(), "bkp_server", "");
    rec->ip = value_or(hash.get(), "bkp_ip", "");
    rec->pass = value_or(hash.get(), "server_pass", "");
    rec->time = value_or(hash.get(), "last_bkp_time", "");
    rec->status = decimal(value_or(hash.get(), "last_bkp_status", "0"));
    rec->ssh = decimal(value_or(hash.get(), "ssh", "0"));
    return 1;
}

// ------------------------------------------------------------------ writing

// Creates or replaces a record, and its schedule by the option.  1, -1.
int set_record(const char* old_name, const KEDO_NET_BACKUP_CONF& conf, int option, const KEDOSCHEDULE* schedule)
{
    Hash hash(PshKLIBSzHashAlloc(1024));
    if (!hash)
        return fail(kedo::kErrNoMemory);
    bool existing = false;
    if (old_name) {
        int r = read_section(old_name, &hash);
        if (r < 0)
            return -1;
        existing = r > 0;
    }
    std::string old_server = value_or(hash.get(), "bkp_server", "");
    std::string time, status = "0";
    if (existing) {
        if (conf.szLastBkpTime && *conf.szLastBkpTime) {
            time = conf.szLastBkpTime;
            status = std::to_string(conf.iBkpStatus).substr(0, 3);
        }
        if (old_server != conf.szBkpServer) {
            time.clear();
            status = "0";
        }
    }
    if (!set_value(&hash, "last_bkp_time", time) || !set_value(&hash, "last_bkp_status", status) ||
        !set_value(&hash, "bkp_server", conf.szBkpServer) ||
        !set_value(&hash, "bkp_ip", conf.szBkpIP ? conf.szBkpIP : "") ||
        !set_value(&hash, "server_pass", conf.szPass ? conf.szPass : "") ||
        !set_value(&hash, "ssh", conf.iSsh ? "1" : "0"))
        return fail(kedo::kErrNoMemory);
    if (write_section(conf.szName, hash.get()) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): cannot write the record of %s (0x%x)", KEDO_SRC, __LINE__, conf.szName,
                      KLIBErrGet());
        return -1;
    }
    if (option == NETBKP_OPT_SKIP_SCHEDULE)
        return 1;
    // The old name's line goes when the folder changed its name or has no
    // schedule any more; the schedule is written under the record's own
    // command, whatever the caller left in it.
    if (old_name && (!schedule || std::strcmp(old_name, conf.szName) != 0)) {
        std::string old_command = command_of(old_name);
        if (KEDOScheduleRemove(old_command.c_str()) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): KEDOScheduleRemove(%s)", KEDO_SRC, __LINE__, old_command.c_str());
            return -1;
        }
    }
    std::string command = command_of(conf.szName);
    if (!schedule) {
        if (!old_name && KEDOScheduleRemove(command.c_str()) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): KEDOScheduleRemove(%s)", KEDO_SRC, __LINE__, command.c_str());
            return -1;
        }
        return 1;
    }
    KEDOSCHEDULE mine = *schedule;
    if (command.size() >= sizeof mine.szCommand)
        return fail(kedo::kErrParam);
    std::memset(mine.szCommand, 0, sizeof mine.szCommand);
    std::memcpy(mine.szCommand, command.data(), command.size());
    if (KEDOScheduleSet(&mine) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): schedule setting is failed : %d,%d,%d,%d,%s", KEDO_SRC, __LINE__,
                      mine.iHourStart, mine.iMinStart, mine.iHourInterval, mine.iHourLast, mine.szCommand);
        return -1;
    }
    return 1;
}

// ----------------------------------------------------------------- deletion

std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && std::strchr(" \t\r\n", s.front()))
        s.remove_prefix(1);
    while (!s.empty() && std::strchr(" \t\r\n", s.back()))
        s.remove_suffix(1);
    return s;
}

// The name of a header line ("[name]" after trimming; the text between the
// '[' and the last ']', trimmed), or false for any other line.
bool header_name(std::string_view line, std::string* name)
{
    std::string_view t = trim_blanks(line);
    if (t.empty() || t.front() != '[')
        return false;
    size_t close = t.rfind(']');
    if (close == std::string_view::npos)
        return false;
    *name = std::string(trim_blanks(t.substr(1, close - 1)));
    return true;
}

// The upper-cased form of a name: 0, or -1 with the code set.
int upper(const std::string& name, std::string* out)
{
    char buf[kNameUpper];
    int n = KLIBUnicodeUTF8StrUpper(name.c_str(), buf, sizeof buf);
    if (n < 0)
        return -1;
    if (n >= static_cast<int>(sizeof buf))
        return fail(kedo::kErrBufferSmall);
    out->assign(buf);
    return 0;
}

// Writes the record file less the sections whose upper-cased names are in
// the hash (but the one spelled exactly `keep`, when given) into the
// rewrite's copy, completed and synced but not renamed.  The number of
// sections dropped, or -1 with the code set (the copy gone).
int modify_conf(PKLIBSZHASH drop, kedo::Rewrite* rw, const char* keep = nullptr)
{
    if (kedo::netbkp::replace_link(kConf, 0600) < 0)
        return -1;
    FILE* raw = nullptr;
    int opened = kedo::open_original(kConf, &raw);
    if (opened <= 0)
        return opened == 0 ? fail(kedo::kErrOpen) : -1;
    kedo::File in(raw);
    if (rw->begin(kConf, in.get()) < 0)
        return -1;
    int dropped = 0;
    bool skipping = false;
    size_t len = 0;
    char* p;
    while ((p = fgetln(in.get(), &len)) != nullptr) {
        std::string_view line(p, len);
        std::string name;
        if (header_name(line, &name)) {
            std::string key;
            if (upper(name, &key) < 0) {
                kedo::syslogf(LOG_ERR, "%s(%d): %s: cannot upper-case [%s]", KEDO_SRC, __LINE__,
                              "NetBackupIModifyConf", name.c_str());
                rw->abort();
                return -1;
            }
            skipping = SzKLIBSzHashGetValue(drop, key.c_str()) != nullptr && !(keep && name == keep);
            if (skipping) {
                ++dropped;
                continue;
            }
        }
        if (!skipping)
            rw->write(line);
    }
    if (rw->prepare(in.get()) < 0)
        return -1;
    return dropped;
}

// Deletes the records and schedules of the names, in any case, but the
// record spelled exactly `keep` (when given) with its schedule: sections
// removed, -1.
int delete_records(char** names, int count, const char* keep = nullptr)
{
    if (count == 0)
        return 0;
    size_t bytes = static_cast<size_t>(count) * kNameUpper;
    Hash drop(bytes <= INT_MAX ? PshKLIBSzHashAlloc(static_cast<int>(bytes)) : nullptr);
    if (!drop) {
        kedo::syslogf(LOG_ERR, "%s(%d): %s: [pshHashDel] PshKLIBSzHashAlloc() failed\n", KEDO_SRC, __LINE__,
                      "KEDONetBackupDelete");
        return fail(kedo::kErrNoMemory);
    }
    char running[1024] = "";
    struct stat st;
    bool queue = kedo::sys_stat(kQueueNow, &st) == 0;
    if (queue) {
        // The first line of the queue is the folder whose backup runs now.
        kedo::File q(kedo::sys_fopen(kQueueNow, "r"));
        if (q && std::fgets(running, sizeof running, q.get()))
            running[std::strcspn(running, "\r\n")] = '\0';
    }
    // Sections go by their upper-cased names, so a record spelled in
    // another case than the name asked for goes too: its schedule and
    // running backup are found under the record's own spelling.
    std::vector<std::pair<std::string, std::string>> sections;  // upper-cased, as spelled
    List listed_names;
    if (record_sections(&listed_names) < 0)
        return -1;
    for (int i = 0; i < listed_names->nItem; ++i) {
        std::string k;
        if (upper(listed_names->pszItem[i], &k) == 0)
            sections.emplace_back(k, listed_names->pszItem[i]);
    }
    for (int i = 0; i < count; ++i) {
        const char* name = names[i];
        if (!name || !*name)
            return fail(kedo::kErrParam);
        std::string key;
        if (upper(name, &key) < 0)
            return -1;
        std::vector<std::string> spellings;
        if (!keep || std::strcmp(name, keep) != 0)
            spellings.emplace_back(name);
        for (const auto& [k, s] : sections)
            if (k == key && s != name && (!keep || s != keep))
                spellings.push_back(s);
        for (const std::string& spelling : spellings) {
            if (*running && spelling == running) {
                KEDONetBkpCancelCurrRsync();
                kedo::sleep_us(kCancelPauseUs);
            }
            std::string command = command_of(spelling.c_str());
            if (KEDOCrontabLineSet(command.c_str(), nullptr) < 0) {
                kedo::syslogf(LOG_ERR, "%s(%d): %s: KEDOCrontabLineSet(%s) failed", KEDO_SRC, __LINE__,
                              "KEDONetBackupDelete", command.c_str());
                return -1;
            }
        }
        if (SzKLIBSzHashGetValue(drop.get(), key.c_str())) {
            kedo::syslogf(LOG_ERR, "%s(%d): %s: duplicate name [%s] skipped", KEDO_SRC, __LINE__,
                          "KEDONetBackupDelete", name);
            continue;
        }
        if (!set_value(&drop, key.c_str(), name))
            return fail(kedo::kErrNoMemory);
    }
    if (kedo::sys_stat(kConf, &st) != 0 && errno == ENOENT)
        return 0;
    kedo::Rewrite rw;
    int dropped = modify_conf(drop.get(), &rw, keep);
    if (dropped <= 0) {
        rw.abort();
        return dropped;
    }
    if (rw.install() < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): %s: rename failed\n", KEDO_SRC, __LINE__, "KEDONetBackupDelete");
        rw.abort();
        return fail(kErrRename);
    }
    kedo::sync_parent_dir(kConf);
    return dropped;
}

bool feature_on()
{
    char value[16] = "";
    return KLIBFileGetKeyValue(kInfoDefaults, "netbkp", value, sizeof value, 0) > 0 && strcasecmp(value, "yes") == 0;
}

// Carries the record and schedule of a renamed folder over: 0, -1.
int rename_record(const char* old_name, const char* new_name)
{
    Record rec;
    int r = get_record(old_name, &rec);
    if (r == 0)
        return 0;
    if (r < 0) {
        kedo::syslogf(LOG_ERR,
                      "%s(%d): %s: KEDONetBackupGet(szShare=[%s], pMyData, pcbMyNeed=[%d], &pcbMyNeed) failed!",
                      KEDO_SRC, __LINE__, "KEDONetBkpRename", old_name, 0);
        return -1;
    }
    KEDOSCHEDULE schedule{};
    std::string old_command = command_of(old_name);
    int scheduled = KEDOScheduleGet(old_command.c_str(), &schedule);
    if (scheduled < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): schedule getting is failed", KEDO_SRC, __LINE__);
        return -1;
    }
    KEDO_NET_BACKUP_CONF conf{};
    conf.szName = const_cast<char*>(new_name);
    conf.szBkpServer = rec.server.data();
    conf.szBkpIP = rec.ip.data();
    conf.szPass = rec.pass.data();
    conf.szLastBkpTime = rec.time.data();
    conf.iBkpStatus = rec.status;
    conf.iSsh = rec.ssh;
    // The new record is written before the old one goes, so that a failure
    // or a kill between leaves the job under one name or both, never under
    // none.  The old one goes by its own spelling only: a case-only rename
    // keeps the new record.
    Hash present(PshKLIBSzHashAlloc(1024));
    if (!present)
        return fail(kedo::kErrNoMemory);
    const int new_existed = read_section(new_name, &present);
    if (new_existed < 0)
        return -1;
    char* new_list[] = {const_cast<char*>(new_name)};
    // Takes a new record this rename made away again, keeping the old one.
    auto drop_new = [&] {
        if (new_existed == 0 && delete_records(new_list, 1, old_name) < 0)
            kedo::syslogf(LOG_ERR, "%s(%d): %s: the record of [%s] could not be taken away", KEDO_SRC, __LINE__,
                          "KEDONetBkpRename", new_name);
    };
    int option = scheduled > 0 ? NETBKP_OPT_SET_SCHEDULE : NETBKP_OPT_SKIP_SCHEDULE;
    if (set_record(nullptr, conf, option, scheduled > 0 ? &schedule : nullptr) < 0) {
        int code = KLIBErrGet();
        kedo::syslogf(LOG_ERR, "%s(%d): %s: KEDONetBackupSet(szOldName=[%s], %s) failed!", KEDO_SRC, __LINE__,
                      "KEDONetBkpRename", old_name,
                      scheduled > 0 ? "NETBKP_OPT_SET_SCHEDULE" : "NETBKP_OPT_SKIP_SCHEDULE");
        drop_new();
        return fail(code);
    }
    char* old_list[] = {const_cast<char*>(old_name)};
    if (delete_records(old_list, 1, new_name) < 0) {
        int code = KLIBErrGet();
        kedo::syslogf(LOG_ERR, "%s(%d): %s: KEDONetBackupDeleteOne(szOldName=[%s]) failed!", KEDO_SRC, __LINE__,
                      "KEDONetBkpRename", old_name);
        // The old record stays: the new one goes again, and the old one
        // gets its schedule back (the deletion removes the crontab line
        // before it rewrites the record file).
        drop_new();
        if (scheduled > 0 && old_command.size() < sizeof schedule.szCommand) {
            std::memset(schedule.szCommand, 0, sizeof schedule.szCommand);
            std::memcpy(schedule.szCommand, old_command.data(), old_command.size());
            if (KEDOScheduleSet(&schedule) < 0)
                kedo::syslogf(LOG_ERR, "%s(%d): %s: the schedule of [%s] could not be put back", KEDO_SRC,
                              __LINE__, "KEDONetBkpRename", old_name);
        }
        return fail(code);
    }
    KEDOLogSet1(7, 1, 0x12900012, old_name, new_name, "", "");
    return 0;
}

// The server and address reach the backup program's rsync as the host of
// its remote: checked as the server test and the recovery check them where
// they use them (the server may carry the leading '*' that the host check
// skips; the address may be missing).  The other strings go into lines
// of the record file.
bool record_strings_ok(const KEDO_NET_BACKUP_CONF& c)
{
    const char* server = c.szBkpServer && *c.szBkpServer == '*' ? c.szBkpServer + 1 : c.szBkpServer;
    return kedo::netbkp::host_ok(server) && (!c.szBkpIP || !*c.szBkpIP || kedo::netbkp::host_ok(c.szBkpIP)) &&
           !has_line_break_or_quote(c.szName) && !has_line_break_or_quote(c.szPass) &&
           !has_line_break_or_quote(c.szLastBkpTime);
}

}  // namespace

extern "C" {

int KEDONetBackupEnum(char** pszBuf, int cbBuf, int* pcbNeed)
{
    return kedo::guarded([&]() -> int {
        if (!kedo::pack_args_ok(pszBuf, cbBuf, pcbNeed))
            return fail(kedo::kErrParam);
        kedo::LockHold lock(KLIB_LOCK_TAPEBKP, kedo::kLockShared);
        if (!lock.held())
            return -1;
        List names;
        const int listed = record_sections(&names);
        if (listed < 0) {
            if (names)
                kedo::syslogf(LOG_ERR, "%s(%d): %s KLIBFileEnumSection(SZF_NETBKP_CONF) failed!", KEDO_SRC,
                              __LINE__, "KEDONetBackupEnum");
            return -1;
        }
        return kedo::pack_names(names->pszItem, names->nItem, pszBuf, cbBuf, pcbNeed);
    });
}

int KEDONetBackupGet(const char* szName, KEDO_NET_BACKUP_CONF* pBuf, int cbBuf, int* pcbNeed, int option,
                     KEDOSCHEDULE* pSchedule)
{
    return kedo::guarded([&]() -> int {
        if (!szName || !*szName || !kedo::pack_args_ok(pBuf, cbBuf, pcbNeed) ||
            (option != NETBKP_OPT_GET_SCHEDULE && option != NETBKP_OPT_SKIP_SCHEDULE) ||
            (option == NETBKP_OPT_GET_SCHEDULE && !pSchedule)) {
            kedo::syslogf(LOG_ERR, "%s(%d): %s: bad parameters!", KEDO_SRC, __LINE__, "KEDONetBackupGet");
            return fail(kedo::kErrParam);
        }
        Record rec;
        {
            kedo::LockHold lock(KLIB_LOCK_TAPEBKP, kedo::kLockShared);
            if (!lock.held())
                return -1;
            if (get_record(szName, &rec) <= 0)
                return -1;
        }
        kedo::PackSize need(sizeof(KEDO_NET_BACKUP_CONF));
        for (const std::string* s : {&rec.name, &rec.server, &rec.ip, &rec.pass, &rec.time})
            need.string(*s);
        if (!need.to_int(pcbNeed))
            return fail(kedo::kErrNoMemory);
        if (!pBuf)
            return 0;
        if (static_cast<size_t>(cbBuf) < need.bytes())
            return fail(kedo::kErrBufferSmall);
        kedo::Packer pack(pBuf, static_cast<size_t>(cbBuf), sizeof(KEDO_NET_BACKUP_CONF));
        pBuf->szName = pack.front(rec.name);
        pBuf->szBkpServer = pack.front(rec.server);
        pBuf->szBkpIP = pack.front(rec.ip);
        pBuf->szPass = pack.front(rec.pass);
        pBuf->szLastBkpTime = pack.front(rec.time);
        pBuf->iBkpStatus = rec.status;
        pBuf->iSsh = rec.ssh;
        if (option == NETBKP_OPT_GET_SCHEDULE) {
            std::string command = command_of(szName);
            if (KEDOScheduleGet(command.c_str(), pSchedule) < 0) {
                kedo::syslogf(LOG_ERR, "%s(%d): schedule getting is failed", KEDO_SRC, __LINE__);
                return -1;
            }
        }
        return 1;
    });
}

int KEDONetBackupSetParam(const char* szParam, KEDO_NET_BACKUP_CONF* pBuf, int* pcbSize)
{
    return kedo::guarded([&]() -> int {
        if (!szParam || !pcbSize || (pBuf && *pcbSize < 1) || (!pBuf && *pcbSize != 0)) {
            kedo::syslogf(LOG_ERR, "%s(%d): szCreateParam == NULL", KEDO_SRC, __LINE__);
            return fail(kedo::kErrParam);
        }
        PKLIBSZLIST raw = PslKLIBSzListAlloc(1024);
        if (!raw)
            return fail(kedo::kErrNoMemory);
        int n = KLIBStrSep(szParam, ":", &raw);
        List fields(raw);
        if (n < 0)
            return -1;
        constexpr int kFields = 7;
        if (fields->nItem < kFields) {
            kedo::syslogf(LOG_ERR, "%s(%d): field number = [%d] < %d ", KEDO_SRC, __LINE__, fields->nItem, kFields);
            return fail(kedo::kErrParam);
        }
        kedo::PackSize need(sizeof(KEDO_NET_BACKUP_CONF));
        for (int i = 0; i < 5; ++i)
            if (*fields->pszItem[i])
                need.string(fields->pszItem[i]);
        int needed;
        if (!need.to_int(&needed))
            return fail(kedo::kErrNoMemory);
        int size = *pcbSize;
        *pcbSize = needed;
        if (!pBuf)
            return 0;
        if (size < needed)
            return fail(kedo::kErrBufferSmall);
        kedo::Packer pack(pBuf, static_cast<size_t>(size), sizeof(KEDO_NET_BACKUP_CONF));
        char** slots[] = {&pBuf->szName, &pBuf->szBkpServer, &pBuf->szBkpIP, &pBuf->szPass, &pBuf->szLastBkpTime};
        for (int i = 0; i < 5; ++i)
            *slots[i] = *fields->pszItem[i] ? pack.front(fields->pszItem[i]) : nullptr;
        pBuf->iBkpStatus = decimal(fields->pszItem[5]);
        pBuf->iSsh = decimal(fields->pszItem[6]);
        return 1;
    });
}

int KEDONetBackupSet(const char* szOldName, const KEDO_NET_BACKUP_CONF* pConf, int option,
                     const KEDOSCHEDULE* pSchedule)
{
    return kedo::guarded([&]() -> int {
        if (!pConf || !pConf->szName || !pConf->szBkpServer ||
            (option != NETBKP_OPT_SET_SCHEDULE && option != NETBKP_OPT_SKIP_SCHEDULE) ||
            !BlKLIBIsShareName(pConf->szName) || !record_strings_ok(*pConf) || (szOldName && !*szOldName)) {
            kedo::syslogf(LOG_ERR, "%s(%d): %s: bad parameters!", KEDO_SRC, __LINE__, "KEDONetBackupSet");
            return fail(kedo::kErrParam);
        }
        kedo::LockHold lock(KLIB_LOCK_TAPEBKP, kedo::kLockExclusive);
        if (!lock.held())
            return -1;
        return set_record(szOldName, *pConf, option, pSchedule);
    });
}

int KEDONetBackupDelete(char** pszList, int count)
{
    return kedo::guarded([&]() -> int {
        if (!pszList || count < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): %s: Bad arguments; nItem = [%d], pszList = [%p]\n", KEDO_SRC, __LINE__,
                          "KEDONetBackupDelete", count, static_cast<void*>(pszList));
            return fail(kedo::kErrParam);
        }
        kedo::LockHold lock(KLIB_LOCK_TAPEBKP, kedo::kLockExclusive);
        if (!lock.held())
            return -1;
        return delete_records(pszList, count);
    });
}

int KEDONetBackupDeleteOne(const char* szName)
{
    if (!szName) {
        kedo::syslogf(LOG_ERR, "%s(%d): %s: Bad arguments; szName is NULL\n", KEDO_SRC, __LINE__,
                      "KEDONetBackupDeleteOne");
        return fail(kedo::kErrParam);
    }
    char* list[] = {const_cast<char*>(szName)};
    return KEDONetBackupDelete(list, 1);
}

int KEDONetBkpRename(const char* szOld, const char* szNew)
{
    return kedo::guarded([&]() -> int {
        if (!szOld || !szNew)
            return fail(kedo::kErrParam);
        if (!feature_on() || std::strcmp(szOld, szNew) == 0)
            return 0;
        if (!*szOld || !BlKLIBIsShareName(szNew))
            return fail(kedo::kErrParam);
        kedo::LockHold lock(KLIB_LOCK_TAPEBKP, kedo::kLockExclusive);
        if (!lock.held())
            return -1;
        return rename_record(szOld, szNew);
    });
}

int NetBackupIModifyConf(PKLIBSZHASH pshHash)
{
    return kedo::guarded([&]() -> int {
        if (!pshHash)
            return fail(kedo::kErrParam);
        kedo::LockHold lock(KLIB_LOCK_TAPEBKP, kedo::kLockExclusive);
        if (!lock.held())
            return -1;
        kedo::Rewrite rw;
        int dropped = modify_conf(pshHash, &rw);
        if (dropped >= 0)
            rw.keep();
        return dropped;
    });
}

int KEDONetBackupEnumByKey(const char* szConf, const char* szKey, PKLIBSZHASH* ppshHash)
{
    return kedo::guarded([&]() -> int {
        if (!szConf || !szKey || !ppshHash || !*ppshHash) {
            kedo::syslogf(LOG_ERR,
                          "%s(%d): %s: Bad arguments: NULL == szConf || NULL == szKey || NULL == ppshHash \n",
                          KEDO_SRC, __LINE__, "KEDONetBackupEnumByKey");
            return fail(kedo::kErrParam);
        }
        std::unique_ptr<kedo::LockHold> lock;
        if (std::strcmp(szConf, kConf) == 0) {
            lock = std::make_unique<kedo::LockHold>(KLIB_LOCK_TAPEBKP, kedo::kLockShared);
            if (!lock->held())
                return -1;
        }
        kedo::File in(kedo::sys_fopen(szConf, "r"));
        if (!in)
            return fail(kedo::kErrOpen);
        std::string section;
        bool inside = false, taken = false;
        size_t len = 0;
        char* p;
        while ((p = fgetln(in.get(), &len)) != nullptr) {
            std::string_view line(p, len);
            std::string name;
            if (header_name(line, &name)) {
                section = name;
                inside = true;
                taken = false;
                continue;
            }
            if (!inside || taken || !kedo::line_has_key(trim_blanks(line), szKey))
                continue;
            std::string_view t = trim_blanks(line);
            std::string value(kedo::trim_space(t.substr(t.find('=') + 1)));
            if (KLIBSzHashSetValue(ppshHash, section.c_str(), value.c_str()) < 0)
                return fail(kedo::kErrNoMemory);
            taken = true;
        }
        if (kedo::fgetln_out_of_memory())
            return fail(kedo::kErrNoMemory);
        if (std::ferror(in.get()))
            return fail(kedo::kErrRead);
        return KLIBSzHashGetCount(*ppshHash);
    });
}

}  // extern "C"
