// The shared folders' block of the settings backup file: the exporter that
// writes every ordinary shared folder from one pass over smb.conf, and the
// importer that checks every stored folder as the share writer would and
// places the new ones (on the first writable volume when the stored
// directory is not on a writable one or is, holds or lies in another
// folder's), then creates them and, with overwrite, changes the existing
// ones in place.
#include "kedosysbkp.h"

#include "kedoacct.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedolockhold.h"
#include "kedoseam.h"
#include "kedoshare.h"
#include "kedoshareint.h"
#include "kedosysbkpint.h"
#include "kedoutil.h"
#include "kedovol.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kedo::sysbkp {

namespace {

constexpr uint32_t kEventExportFailed = 0x1210000b;
constexpr uint32_t kEventImportFailed = 0x1210000c;
constexpr uint32_t kEventNoVolume = 0x11502008;
constexpr uint32_t kEventShareLimit = 0x12100051;
constexpr int kMaxPathChars = 500;

// One stored folder, in the order of its records.
struct StoredShare {
    std::string name, path, comment, rw, ro, deny;
    int32_t type = 0, browseable = 0;
    std::string unplaced;  // why a new folder has no place of its own
};

bool read_share(RecordReader* rr, StoredShare* s, std::string* why)
{
    return rr->string(&s->name, why) && rr->string(&s->path, why) && rr->string(&s->comment, why) &&
           rr->string(&s->rw, why) && rr->string(&s->ro, why) && rr->string(&s->deny, why) &&
           rr->number(&s->type, why) && rr->number(&s->browseable, why);
}

// The names of the shared folders of the kinds (none when smb.conf holds
// no section): true, false with the code set.
bool share_names(int kinds, std::vector<std::string>* names)
{
    names->clear();
    int needed = 0;
    if (KEDOShareEnum1(nullptr, 0, &needed, kinds) < 0)
        return KLIBErrGet() == kedo::share::kErrNoShare;
    std::vector<char*> buf(static_cast<size_t>(needed) / sizeof(char*) + 1);
    int n = KEDOShareEnum1(buf.data(), needed, &needed, kinds);
    if (n < 0)
        return false;
    names->assign(buf.begin(), buf.begin() + n);
    return true;
}

// One share's record in a block of its own size.
struct ShareBlock {
    std::vector<std::max_align_t> block;
    PKEDOSHARE1 rec() { return reinterpret_cast<PKEDOSHARE1>(block.data()); }
};

// Reads a share's record; false with the failure logged.
bool get_share(const char* fn, const std::string& name, ShareBlock* b)
{
    int needed = 0;
    if (KEDOShareGet(1, name.c_str(), nullptr, 0, &needed) < 0 || needed <= 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to get share size : %x", fn, __LINE__, KLIBErrGet());
        return false;
    }
    b->block.assign(static_cast<size_t>(needed) / sizeof(std::max_align_t) + 1, std::max_align_t{});
    if (KEDOShareGet(1, name.c_str(), b->rec(), needed, &needed) != 1) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to get original share data [%s]: %x", fn, __LINE__, name.c_str(),
                      KLIBErrGet());
        return false;
    }
    return true;
}

// The stored fields as the share writer checks them.  A stored name that
// an existing folder carries exactly is that folder's and passes as it is;
// the path is not checked here (one that may not be used is replaced when
// the folder is applied).
bool check_share(const StoredShare& s, const std::unordered_set<std::string>& existing, std::string* why)
{
    if (!existing.count(s.name) && !kedo::share::new_name_ok(s.name.c_str())) {
        *why = "bad share name";
        return false;
    }
    if (!kedo::share::text_ok(s.comment, true)) {
        *why = "bad comment of share " + s.name;
        return false;
    }
    if (!kedo::share::list_ok(s.rw) || !kedo::share::list_ok(s.ro) || !kedo::share::list_ok(s.deny)) {
        *why = "bad user list of share " + s.name;
        return false;
    }
    if (!(s.type & (SHARE_NA | SHARE_RW | SHARE_RO))) {
        *why = "bad access type of share " + s.name;
        return false;
    }
    return true;
}

// What the block meets on this system: the writable data volumes (bit
// N-1 for volume N) and the first of them, every folder by its
// upper-cased name, and the directories of every folder.
struct Here {
    unsigned writable = 0;
    int target = 0;
    std::vector<std::string> names;
    std::unordered_map<std::string, std::string> by_key;
    std::vector<std::string> paths;
};

// The mounted volumes: the mask of the writable ones and the first of
// them.  False when no list could be had.
bool writable_volumes(unsigned* mask, int* target)
{
    *mask = 0;
    *target = 0;
    PKEDOVOLINFOLIST list = KEDOMountVolInfoGet(0);
    if (!list)
        return false;
    for (PKEDOVOLINFOLIST p = list; p; p = p->next) {
        const KEDOVOLInfo& v = p->sInfo;
        if (v.svi_mounted == 1 && v.svi_writeable == 1 && KEDOVolIdIsValid(v.svi_id)) {
            *mask |= 1u << (v.svi_id - 1);
            if (!*target)
                *target = v.svi_id;
        }
    }
    KEDOMountVolInfoFree(list);
    return true;
}

// Reads the folders here and their directories (the volumes are read by
// the caller): true, false with the reason.
bool folders_here(Here* here, std::string* why)
{
    if (!share_names(7, &here->names)) {
        *why = "shares not readable";
        return false;
    }
    for (const std::string& n : here->names) {
        std::string key;
        if (!name_key(n, &key)) {
            *why = "share name " + n + " not upper-cased";
            return false;
        }
        here->by_key.emplace(key, n);
    }
    kedo::LockHold lock(KLIB_LOCK_SMB, kedo::kLockShared);
    if (!lock.held()) {
        *why = "smb lock not taken";
        return false;
    }
    const int r = kedo::share::for_each_section(
        [&](const std::string&, const kedo::share::Record* rec) {
            if (rec && rec->path && !rec->path->empty())
                here->paths.emplace_back(kedo::share::without_trailing_slash(*rec->path));
        },
        false);
    if (r < 0 && KLIBErrGet() != kedo::kErrOpen) {
        *why = "shares not readable";
        return false;
    }
    return true;
}

// One directory is the other or lies inside it.
bool nested(const std::string& a, const std::string& b)
{
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    return longer.compare(0, shorter.size(), shorter) == 0 &&
           (longer.size() == shorter.size() || longer[shorter.size()] == '/' || shorter == "/");
}

// The path a stored folder is created at: the stored one when it names a
// directory below a writable data volume that the share writer takes;
// otherwise the folder's name on the target volume.
std::string new_path(const StoredShare& s, unsigned writable, int target)
{
    const int vol = kedo::share::share_path_volume(s.path);
    if (vol >= 1 && KEDOVolIdGetByPath(s.path.c_str()) == vol && (writable & (1u << (vol - 1))) &&
        kedo::share::text_ok(s.path, false) && kedo::share::no_link_on_way(s.path))
        return s.path;
    char path[kMaxPathChars + 1];
    std::snprintf(path, sizeof path, "/volume%d/%s", target, s.name.c_str());
    return path;
}

// True when something other than a directory stands at the path or on
// the way to it, from the volume's directory on (the share writer would
// put a directory in place of a file there).
bool file_in_the_way(const std::string& path)
{
    size_t at = path.find('/', 1);
    while (true) {
        const std::string part = path.substr(0, at);
        struct stat st;
        if (kedo::sys_lstat(part.c_str(), &st) != 0)
            return false;
        if (!S_ISDIR(st.st_mode))
            return true;
        if (at == std::string::npos)
            return false;
        at = path.find('/', at + 1);
    }
}

// Gives each new folder the directory it is made at: its stored one, or
// its name on the target volume when the stored one may not be used or
// is, holds or lies in the directory of a folder here or of an earlier
// new one (deleting one folder would take the other's data).  A folder
// whose place is taken even then, or holds a file on its way, keeps the
// reason and is refused alone when applied, so the rest of the restore
// goes on.  Without a writable volume no folder is placed (each is
// refused when applied).
void place_new(std::vector<StoredShare>* stored, const Here& here)
{
    if (!here.target)
        return;
    std::vector<std::string> taken = here.paths;
    for (StoredShare& s : *stored) {
        std::string key;
        if (!name_key(s.name, &key) || here.by_key.count(key))
            continue;
        auto clashes = [&](const std::string& p) {
            for (const std::string& t : taken)
                if (nested(p, t))
                    return true;
            return false;
        };
        std::string path = new_path(s, here.writable, here.target);
        if (clashes(path)) {
            char own[kMaxPathChars + 1];
            std::snprintf(own, sizeof own, "/volume%d/%s", here.target, s.name.c_str());
            path = own;
        }
        if (clashes(path)) {
            s.unplaced = "its directory " + path + " belongs to another share";
            continue;
        }
        if (file_in_the_way(path)) {
            s.unplaced = "a file stands at or on the way to " + path;
            continue;
        }
        s.path = path;
        taken.push_back(path);
    }
}

// Reads the count and every stored folder, and checks them all (a name
// twice, in any case, would fail only once the first one is applied);
// then places the new ones.
bool read_shares(RecordReader* rr, const Here& here, std::vector<StoredShare>* out, std::string* why)
{
    out->clear();
    int32_t count = 0;
    if (!rr->number(&count, why)) {
        *why = "share count: " + *why;
        return false;
    }
    if (count < 0) {
        *why = "negative share count";
        return false;
    }
    const std::unordered_set<std::string> existing(here.names.begin(), here.names.end());
    std::unordered_set<std::string> seen;
    for (int32_t i = 0; i < count; ++i) {
        StoredShare s;
        std::string key;
        if (!read_share(rr, &s, why) || !check_share(s, existing, why))
            return false;
        if (!name_key(s.name, &key) || !seen.insert(key).second) {
            *why = "share " + s.name + " stored twice";
            return false;
        }
        out->push_back(std::move(s));
    }
    place_new(out, here);
    return true;
}

void fill(KEDOSHARE1* rec, const StoredShare& s)
{
    rec->szName = const_cast<char*>(s.name.c_str());
    rec->szPath = const_cast<char*>(s.path.c_str());
    rec->szComment = const_cast<char*>(s.comment.c_str());
    rec->szRW = const_cast<char*>(s.rw.c_str());
    rec->szRO = const_cast<char*>(s.ro.c_str());
    rec->szDeny = const_cast<char*>(s.deny.c_str());
    rec->fType = static_cast<SHARE_ACCESS>(s.type);
    rec->fBrowseable = s.browseable;
}

int share_export(int fd)
{
    static const char kFn[] = "KEDOSysbkpShareExport";
    if (fd < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    // The names, then every record, from one read of smb.conf under one
    // hold of the smb lock.
    std::vector<std::string> names;
    std::unordered_map<std::string, kedo::share::Record> records;
    {
        kedo::LockHold lock(KLIB_LOCK_SMB, kedo::kLockShared);
        std::string conf;
        if (!lock.held() || kedo::share::read_conf(&conf) < 0 ||
            (kedo::share::names_of_kinds_in(conf, SHARE_KIND_NORMAL, &names) < 0 &&
             KLIBErrGet() != kedo::share::kErrNoShare)) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to enumerate shares", kFn, __LINE__);
            return -1;
        }
        if (!names.empty() && kedo::share::for_each_section_in(conf, [&](const std::string& n, kedo::share::Record* r) {
                if (r)
                    records.emplace(n, std::move(*r));
            }) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to read shares", kFn, __LINE__);
            return -1;
        }
    }
    return write_records_block(fd, 0x20, kFn, [&](RecordBuffer* rec) -> int {
        rec->number(static_cast<long>(names.size()));
        for (const std::string& n : names) {
            auto found = records.find(n);
            if (found == records.end() || !found->second.type) {
                kedo::syslogf(LOG_ERR, "%s(%d): fail get info for share [%s]", "KEDOSysbkpIWriteShare", __LINE__,
                              n.c_str());
                return -1;
            }
            const kedo::share::Record& r = found->second;
            const std::optional<std::string>* texts[] = {&r.path, &r.comment, &r.rw, &r.ro, &r.deny};
            if (!rec->string(r.name.c_str()))
                return -1;
            for (const auto* t : texts)
                if (!rec->string(*t ? (*t)->c_str() : ""))
                    return -1;
            rec->number(r.type);
            rec->number(r.browseable);
            if (rec->run(fd, kFn) < 0)
                return -1;
        }
        return 0;
    });
}

// 0; -1 failed (the caller writes the failure event); -2 when the only
// failure was that no volume could take the folders.
int share_import(int fd, int overwrite)
{
    static const char kFn[] = "KEDOSysbkpShareImport";
    Here here;
    if (!writable_volumes(&here.writable, &here.target)) {
        kedo::syslogf(LOG_ERR, "%s(%d): Fail to get volume info", kFn, __LINE__);
        return -1;
    }
    const int64_t left = fd < 0 ? -1 : bytes_left(fd);
    if (left < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    int remaining = IMCIShareGetLimit();
    if (remaining == -1) {
        kedo::syslogf(LOG_ERR, "%s:(%d), ShareGetLimit return -1", kFn, __LINE__);
        return -1;
    }
    std::string why;
    if (!folders_here(&here, &why)) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to enumerate shares: %s", kFn, __LINE__, why.c_str());
        return -1;
    }
    // Every stored folder is read, checked and placed before any is applied.
    std::vector<StoredShare> stored;
    RecordReader rr(fd, left);
    if (!read_shares(&rr, here, &stored, &why)) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to read share parameters: %s", kFn, __LINE__, why.c_str());
        KLIBErrSet(kErrParam);
        return -1;
    }
    bool failed = false, limit = false, no_volume = false;
    for (StoredShare& s : stored) {
        if (!here.target) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to creat share [%s] because no volume exist", kFn, __LINE__,
                          s.name.c_str());
            handler_event(kEventNoVolume, s.name.c_str());
            no_volume = true;
            continue;
        }
        std::string key;
        if (!name_key(s.name, &key)) {
            kedo::syslogf(LOG_ERR, "%s(%d): KLIBUnicodeUTF8StrUpper() failed; [sharename] = [%s]\n", kFn, __LINE__,
                          s.name.c_str());
            continue;
        }
        KEDOSHARE1 rec = {};
        auto found = here.by_key.find(key);
        if (found == here.by_key.end()) {
            if (remaining <= 0) {
                kedo::syslogf(LOG_ERR, "encounter share max problem, no adding anymore, mark log");
                handler_event(kEventShareLimit, s.name.c_str());
                limit = true;
                continue;
            }
            if (!s.unplaced.empty()) {
                kedo::syslogf(LOG_ERR, "%s(%d): fail to set share [%s]: %s", kFn, __LINE__, s.name.c_str(),
                              s.unplaced.c_str());
                failed = true;
                continue;
            }
            // The path was placed when the block was read.
            fill(&rec, s);
            if (KEDOShareSet(1, nullptr, &rec) != 1) {
                kedo::syslogf(LOG_ERR, "%s(%d): fail to set share [%s]", kFn, __LINE__, s.name.c_str());
                failed = true;
                continue;
            }
            --remaining;
            continue;
        }
        if (!overwrite)
            continue;
        // An existing folder keeps its path; the rest, the spelling of its
        // name included, comes from the file.
        ShareBlock cur;
        if (!get_share(kFn, found->second, &cur)) {
            failed = true;
            continue;
        }
        s.path = cur.rec()->szPath;
        fill(&rec, s);
        if (KEDOShareSet(1, found->second.c_str(), &rec) != 1) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to set share [%s] : %x", kFn, __LINE__, s.name.c_str(),
                          KLIBErrGet());
            failed = true;
        }
    }
    if (failed || limit)
        return -1;
    return no_volume ? -2 : 0;
}

}  // namespace

bool read_check_shares(RecordReader* rr, std::string* why)
{
    // Without a list of volumes no folder is placed: the apply step then
    // fails the block before reading it.
    Here here;
    if (!writable_volumes(&here.writable, &here.target))
        here.target = 0;
    if (!folders_here(&here, why))
        return false;
    std::vector<StoredShare> stored;
    return read_shares(rr, here, &stored, why);
}

bool shares_fit(RecordReader* rr, int, std::string* why)
{
    Here here;
    if (!writable_volumes(&here.writable, &here.target)) {
        *why = "volumes not readable";
        return false;
    }
    std::vector<StoredShare> stored;
    if (!folders_here(&here, why) || !read_shares(rr, here, &stored, why))
        return false;
    if (stored.empty())
        return true;
    if (!here.target) {
        *why = "no writable volume for the shared folders";
        return false;
    }
    size_t fresh = 0;
    for (const StoredShare& s : stored) {
        std::string key;
        if (!name_key(s.name, &key)) {
            *why = "share name " + s.name + " not upper-cased";
            return false;
        }
        if (here.by_key.count(key))
            continue;
        if (!s.unplaced.empty()) {
            *why = "share " + s.name + ": " + s.unplaced;
            return false;
        }
        ++fresh;
    }
    const int room = fresh ? IMCIShareGetLimit() : 0;
    if (room < 0 || fresh > static_cast<size_t>(room)) {
        *why = room < 0 ? std::string("share limit not readable")
                        : std::to_string(fresh) + " new shared folders, room for " + std::to_string(room);
        return false;
    }
    return true;
}

}  // namespace kedo::sysbkp

using kedo::sysbkp::RecordReader;

extern "C" int KEDOSysbkpShareExport(int fd)
{
    return kedo::guarded([&] {
        if (kedo::sysbkp::share_export(fd) == 0)
            return 0;
        kedo::sysbkp::handler_event(kedo::sysbkp::kEventExportFailed);
        return -1;
    });
}

extern "C" int KEDOSysbkpShareImport(int fd, long, int overwrite)
{
    return kedo::guarded([&] {
        const int r = kedo::sysbkp::share_import(fd, overwrite);
        if (r == -1)
            kedo::sysbkp::handler_event(kedo::sysbkp::kEventImportFailed);
        return r < 0 ? -1 : 0;
    });
}

extern "C" int KEDOSysbkpIWriteShare(const char* szName, int fd)
{
    static const char kFn[] = "KEDOSysbkpIWriteShare";
    return kedo::guarded([&]() -> int {
        if (!szName || fd < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
            return kedo::fail(kedo::kErrParam);
        }
        int needed = 0;
        if (KEDOShareGet(1, szName, nullptr, 0, &needed) < 0 || needed <= 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail get size for share [%s]", kFn, __LINE__, szName);
            return -1;
        }
        kedo::sysbkp::ShareBlock b;
        b.block.assign(static_cast<size_t>(needed) / sizeof(std::max_align_t) + 1, std::max_align_t{});
        if (KEDOShareGet(1, szName, b.rec(), needed, &needed) != 1) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail get info for share [%s]", kFn, __LINE__, szName);
            return -1;
        }
        const KEDOSHARE1& s = *b.rec();
        const char* texts[] = {s.szName, s.szPath, s.szComment, s.szRW, s.szRO, s.szDeny};
        for (const char* t : texts)
            if (KEDOSysbkpIWriteString(fd, t ? t : "") < 0)
                return -1;
        if (KEDOSysbkpIWriteLong(fd, s.fType) < 0 || KEDOSysbkpIWriteLong(fd, s.fBrowseable) < 0)
            return -1;
        return 0;
    });
}

extern "C" int KEDOSysbkpIReadShare(int fd, PKEDOSHARE1 pShare)
{
    static const char kFn[] = "KEDOSysbkpIReadShare";
    return kedo::guarded([&]() -> int {
        const int64_t left = fd < 0 ? -1 : kedo::sysbkp::bytes_left(fd);
        if (!pShare || left < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
            return kedo::fail(kedo::kErrParam);
        }
        kedo::sysbkp::StoredShare s;
        std::string why;
        RecordReader rr(fd, left);
        if (!kedo::sysbkp::read_share(&rr, &s, &why)) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to read share parameters: %s", kFn, __LINE__, why.c_str());
            return kedo::fail(kedo::kErrParam);
        }
        const std::string* texts[] = {&s.name, &s.path, &s.comment, &s.rw, &s.ro, &s.deny};
        char* out[6] = {};
        for (int i = 0; i < 6; ++i) {
            out[i] = strdup(texts[i]->c_str());
            if (!out[i]) {
                for (char* p : out)
                    std::free(p);
                return kedo::fail(kedo::kErrNoMemory);
            }
        }
        pShare->szName = out[0];
        pShare->szPath = out[1];
        pShare->szComment = out[2];
        pShare->szRW = out[3];
        pShare->szRO = out[4];
        pShare->szDeny = out[5];
        pShare->fType = static_cast<SHARE_ACCESS>(s.type);
        pShare->fBrowseable = s.browseable;
        return 0;
    });
}

extern "C" int IMCIShareGetLimit(void)
{
    return kedo::guarded([]() -> int {
        std::vector<std::string> names;
        if (!kedo::sysbkp::share_names(SHARE_KIND_NORMAL, &names))
            return -1;
        return kedo::sysbkp::model_limit("maxshares", static_cast<int>(names.size()));
    });
}
