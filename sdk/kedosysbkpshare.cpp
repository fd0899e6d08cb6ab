// The shared folders' block of the settings backup file: the exporter that
// writes every ordinary shared folder, and the importer that checks every
// stored folder as the share writer would, then creates the new ones (on
// the first writable volume when the stored one is not writable) and, with
// overwrite, changes the existing ones in place.
#include "kedosysbkp.h"

#include "kedoacct.h"
#include "kedoerr.h"
#include "kedofile.h"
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
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// Reads the count and every stored folder, and checks them all: a name
// twice (in any case) would fail only once the first one is applied.
bool read_shares(RecordReader* rr, std::vector<StoredShare>* out, std::string* why)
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
    std::vector<std::string> names;
    if (!share_names(7, &names)) {
        *why = "shares not readable";
        return false;
    }
    const std::unordered_set<std::string> existing(names.begin(), names.end());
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
    return true;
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
    std::vector<std::string> names;
    if (!share_names(SHARE_KIND_NORMAL, &names)) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to enumerate shares", kFn, __LINE__);
        return -1;
    }
    return write_block(fd, 0x20, kFn, [&]() -> int {
        if (KEDOSysbkpIWriteLong(fd, static_cast<long>(names.size())) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to write share count", kFn, __LINE__);
            return -1;
        }
        for (const std::string& n : names)
            if (KEDOSysbkpIWriteShare(n.c_str(), fd) < 0)
                return -1;
        return 0;
    });
}

// The mounted volumes: the mask of the writable ones (bit N-1 for volume
// N) and the first of them.  False when no list could be had.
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

// 0; -1 failed (the caller writes the failure event); -2 when the only
// failure was that no volume could take the folders.
int share_import(int fd, int overwrite)
{
    static const char kFn[] = "KEDOSysbkpShareImport";
    unsigned writable = 0;
    int target = 0;
    if (!writable_volumes(&writable, &target)) {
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
    // Every folder here, of every kind, by its upper-cased name.
    std::vector<std::string> names;
    if (!share_names(7, &names)) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to enumerate shares", kFn, __LINE__);
        return -1;
    }
    std::unordered_map<std::string, std::string> here;
    for (const std::string& n : names) {
        std::string key;
        if (!name_key(n, &key)) {
            kedo::syslogf(LOG_ERR, "%s(%d): KLIBUnicodeUTF8StrUpper() failed; [sharename] = [%s]\n", kFn, __LINE__,
                          n.c_str());
            return -1;
        }
        here.emplace(key, n);
    }
    // Every stored folder is read and checked before any is applied.
    std::vector<StoredShare> stored;
    std::string why;
    RecordReader rr(fd, left);
    if (!read_shares(&rr, &stored, &why)) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to read share parameters: %s", kFn, __LINE__, why.c_str());
        KLIBErrSet(kErrParam);
        return -1;
    }
    bool failed = false, limit = false, no_volume = false;
    for (StoredShare& s : stored) {
        if (!target) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to creat share [%s] because no volume exist", kFn, __LINE__,
                          s.name.c_str());
            handler_event(kEventNoVolume, s.name.c_str());
            no_volume = true;
            continue;
        }
        s.path = new_path(s, writable, target);
        std::string key;
        if (!name_key(s.name, &key)) {
            kedo::syslogf(LOG_ERR, "%s(%d): KLIBUnicodeUTF8StrUpper() failed; [sharename] = [%s]\n", kFn, __LINE__,
                          s.name.c_str());
            continue;
        }
        KEDOSHARE1 rec = {};
        auto found = here.find(key);
        if (found == here.end()) {
            if (remaining <= 0) {
                kedo::syslogf(LOG_ERR, "encounter share max problem, no adding anymore, mark log");
                handler_event(kEventShareLimit, s.name.c_str());
                limit = true;
                continue;
            }
            // The share writer replaces a file standing where a new folder
            // goes: a stored folder never costs a file that is there.
            struct stat st;
            const bool file_there = kedo::sys_lstat(s.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
            fill(&rec, s);
            if (file_there || KEDOShareSet(1, nullptr, &rec) != 1) {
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
    std::vector<StoredShare> stored;
    return read_shares(rr, &stored, why);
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
