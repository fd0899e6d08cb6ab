// The list of shares the USB backup copies: usbbkpshares of
// /etc/kedoinfo.conf, names separated by ','.
#include "kedousbbkp.h"

#include "kedofile.h"
#include "kedolockhold.h"
#include "kedopack.h"
#include "kedoseam.h"
#include "kedounicase.h"
#include "kedoutil.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <syslog.h>

using namespace kedo;

namespace {

constexpr const char* kInfoFile = "/etc/kedoinfo.conf";
constexpr const char* kListKey = "usbbkpshares";
constexpr const char* kMaxKey = "maxshares";
// Each name's slot in the caller's block.
constexpr size_t kSlot = 493;

bool present(const char* name) { return name && *name; }

// The stored names, empty items skipped: 0; -1 (logged, code set).
int read_list(const char* func, std::vector<std::string>* names)
{
    char max[6];
    if (KLIBFileGetKeyValue(kInfoFile, kMaxKey, max, sizeof max, 0) <= 0) {
        syslogf(LOG_ERR, "%s: Cannot get key value of %s", func, kMaxKey);
        if (KLIBErrGet() == 0)
            KLIBErrSet(kErrNotFound);
        return -1;
    }
    long maxshares = std::strtol(max, nullptr, 10);
    if (maxshares <= 0) {
        syslogf(LOG_ERR, "%s: Cannot get key value of %s", func, kMaxKey);
        return fail(kErrNotFound);
    }
    std::vector<char> value;
    try {
        value.resize(static_cast<size_t>(maxshares) * kSlot);
    } catch (const std::bad_alloc&) {
        syslogf(LOG_ERR, "%s: Cannot alloc memory for pszUSBBKPShares", func);
        return fail(kErrNoMemory);
    }
    if (KLIBFileGetKeyValue(kInfoFile, kListKey, value.data(), static_cast<int>(value.size()), 0) <= 0) {
        syslogf(LOG_ERR, "%s: Key %s doesn't be defined or no value is assigned to key", func, kListKey);
        if (KLIBErrGet() == 0)
            KLIBErrSet(kErrNotFound);
        return -1;
    }
    std::string_view rest(value.data());
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        if (!item.empty())
            names->emplace_back(item);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return 0;
}

// Deletes or renames a name of the list as one step under the kedoinfo
// lock: the stored list is read again inside the hold and written back
// with the first name that matches `name` (any case) removed, or replaced
// by `renamed`, so a change another process made since the caller read the
// list is kept.  Without a stored list to read, the caller's list is
// edited instead (`fallback`).  0; -1 (logged, code set).
int edit_stored(const char* func, const char* name, const char* renamed, const std::function<int()>& fallback)
{
    LockHold lock(KLIB_LOCK_KEDOINFO, kLockExclusive);
    if (!lock.held()) {
        syslogf(LOG_ERR, "%s: Failed to lock kedoinfo(%X)", func, KLIBErrGet());
        return -1;
    }
    std::vector<std::string> names;
    bool stored = read_list(func, &names) == 0;
    KLIBErrSet(0);
    if (!stored)
        return fallback();
    size_t i = 0;
    while (i < names.size() && KLIBUnicodeUTF8StrCaseCmp(names[i].c_str(), name) != 0)
        ++i;
    if (i == names.size())
        return 0;
    if (renamed)
        names[i] = renamed;
    else
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
    std::vector<char*> ptrs;
    for (auto& n : names)
        ptrs.push_back(n.data());
    ptrs.push_back(nullptr);
    if (USBBKPSetBackupShares(ptrs.data(), static_cast<int>(names.size())) != 0) {
        syslogf(LOG_ERR, "USBBKPSetBackupShares() failed cbElement = %d", static_cast<int>(names.size()));
        return -1;
    }
    return lock.release() ? 0 : -1;
}

}  // namespace

extern "C" {

int USBBKPGetBackupShares(char** pszShares, int cbBuf, int* pcbNeeded)
{
    return guarded([&]() -> int {
        if (!pack_args_ok(pszShares, cbBuf, pcbNeeded))
            return fail(kErrParam);
        std::vector<std::string> names;
        if (read_list(__func__, &names) != 0)
            return -1;
        PackSize need;
        for (size_t i = 0; i < names.size(); ++i)
            need.add(kSlot + sizeof(char*));
        if (!need.to_int(pcbNeeded))
            return fail(kErrNoMemory);
        const int count = static_cast<int>(names.size());
        if (!pszShares)
            return count;
        if (static_cast<size_t>(cbBuf) < need.bytes())
            return fail(kErrBufferSmall);
        Packer pack(pszShares, static_cast<size_t>(cbBuf), names.size() * sizeof(char*));
        for (size_t i = 0; i < names.size(); ++i)
            pszShares[i] = pack.back_slot(names[i], kSlot);
        return count;
    });
}

int USBBKPSetBackupShares(char** pszShares, int count)
{
    if (!pszShares) {
        syslogf(LOG_ERR, "%s: pszList shouldn't be NULL", __func__);
        return fail(kErrParam);
    }
    if (count < 0) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return fail(kErrParam);
    }
    return guarded([&]() -> int {
        std::string joined;
        for (int i = 0; i < count; ++i) {
            if (!present(pszShares[i]))
                continue;
            // A ',' would split the name into two on reading, and a name
            // beyond its slot would come back cut.
            if (std::strchr(pszShares[i], ',') || std::strlen(pszShares[i]) >= kSlot) {
                syslogf(LOG_ERR, "%s: share name [%s] cannot be stored in the list", __func__, pszShares[i]);
                return fail(kErrParam);
            }
            if (!joined.empty())
                joined += ',';
            joined += pszShares[i];
        }
        if (KEDOINFOSetKeyValue(kListKey, joined.c_str()) != 0) {
            syslogf(LOG_ERR, "%s: KLIBFileSetKeyValue() failed", __func__);
            return -1;
        }
        return 0;
    });
}

int USBBKPDeleteBackupShare(char** pszShares, const char* szName, int count)
{
    if (!pszShares) {
        syslogf(LOG_ERR, "%s: pszList shouldn't be NULL", __func__);
        return fail(kErrParam);
    }
    if (!szName) {
        syslogf(LOG_ERR, "%s: szDeleteShare shouldn't be NULL", __func__);
        return fail(kErrParam);
    }
    if (count <= 0) {
        syslogf(LOG_ERR, "%s: cbElements should be greater than 0", __func__);
        return fail(kErrParam);
    }
    // The caller's copy loses the name as before; the stored list is
    // edited from what it holds now.
    bool found = false;
    for (int i = 0; i < count && !found; ++i) {
        if (!present(pszShares[i]) || KLIBUnicodeUTF8StrCaseCmp(pszShares[i], szName) != 0)
            continue;
        std::memset(pszShares[i], 0, std::strlen(pszShares[i]));
        found = true;
    }
    return guarded([&]() -> int {
        return edit_stored(__func__, szName, nullptr, [&] {
            if (found && USBBKPSetBackupShares(pszShares, count) != 0) {
                syslogf(LOG_ERR, "USBBKPSetBackupShares() failed cbElement = %d", count);
                return -1;
            }
            return 0;
        });
    });
}

int USBBKPRenameBackupShare(char** pszShares, const char* szOld, const char* szNew, int count)
{
    if (!pszShares) {
        syslogf(LOG_ERR, "%s: pszList shouldn't be NULL", __func__);
        return fail(kErrParam);
    }
    if (!szOld) {
        syslogf(LOG_ERR, "%s: szOldShare shouldn't be NULL", __func__);
        return fail(kErrParam);
    }
    if (count < 0) {
        syslogf(LOG_ERR, "%s: cbElements should be grater than 0", __func__);
        return fail(kErrParam);
    }
    if (!szNew) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return fail(kErrParam);
    }
    if (count == 0)
        return 0;
    return guarded([&]() -> int {
        return edit_stored(__func__, szOld, szNew, [&] {
            for (int i = 0; i < count; ++i) {
                if (!present(pszShares[i]) || KLIBUnicodeUTF8StrCaseCmp(pszShares[i], szOld) != 0)
                    continue;
                char* kept = pszShares[i];
                pszShares[i] = const_cast<char*>(szNew);
                int rc = USBBKPSetBackupShares(pszShares, count);
                pszShares[i] = kept;
                if (rc != 0) {
                    syslogf(LOG_ERR, "USBBKPSetBackupShares() failed cbElement = %d", count);
                    return -1;
                }
                return 0;
            }
            return 0;
        });
    });
}

}  // extern "C"
