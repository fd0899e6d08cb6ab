// The read side of the user accounts: one user's record, the expiry test,
// the user enumeration and count, and the guest and anonymous switches.
#include "kedoacct.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedolockhold.h"
#include "kedopack.h"
#include "kedoseam.h"
#include "kedostr.h"
#include "kedoutil.h"

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

using kedo::fail;
using kedo::kErrBufferSmall;
using kedo::kErrNoMemory;
using kedo::kErrOpen;
using kedo::kErrParam;
using namespace kedo::acct;

namespace {

const char kSrc[] = KEDO_SRC;

// A key of /etc.defaults/kedoinfo.conf equals the text exactly.
bool default_is(const char* key, const char* text)
{
    char value[16];
    return KLIBFileGetKeyValue(kInfoDefaults, key, value, sizeof value, 0) > 0 && std::strcmp(value, text) == 0;
}

// The mail address stored for a user, whatever its length; empty when
// there is none.  A read error is logged and leaves it empty.
std::string read_mail(const char* name)
{
    int n = KLIBFileGetKeyValue(kMail, name, nullptr, 0, 0);
    if (n > 0) {
        std::string mail(static_cast<size_t>(n), '\0');
        if (KLIBFileGetKeyValue(kMail, name, mail.data(), n, 0) == n) {
            mail.resize(static_cast<size_t>(n) - 1);
            return mail;
        }
    }
    int code = KLIBErrGet();
    if (n != 0 && code != kErrOpen)
        kedo::syslogf(LOG_ERR, "%s(%d) mail of %s not read (%X)", kSrc, __LINE__, name, code);
    return {};
}

bool flags_select_local(int flags) { return flags == 0 || (flags & KEDO_USER_LOCAL); }

// A numeric field of a passwd line as the C library's passwd reader takes
// it: strtoul's number (leading blanks and a sign allowed) that ends the
// field and fits 32 bits.  A '+' or '-' entry may leave it without a
// number (0).  False for a malformed field or a line that ends before it.
bool pw_id_field(std::string_view* rest, bool maybe_empty, unsigned long* id)
{
    const size_t colon = rest->find(':');
    const std::string_view digits = rest->substr(0, colon);
    *rest = colon == std::string_view::npos ? std::string_view() : rest->substr(colon + 1);
    if (digits.empty() && colon == std::string_view::npos)
        return false;
    if (kedo::acct::plain_digits(digits, id))
        return true;
    const std::string field(digits);
    char* end = nullptr;
    const unsigned long long v = std::strtoull(field.c_str(), &end, 10);
    if (end == field.c_str()) {
        *id = 0;
        return maybe_empty && field.empty();
    }
    if (*end != '\0' || v > 0xffffffffULL)
        return false;
    *id = static_cast<unsigned long>(v);
    return true;
}

// One line of /etc/passwd (without its newline) as the C library's passwd
// reader takes it: false for a blank, comment or malformed line, else the
// name and the uid.
bool pw_entry(std::string_view line, std::string_view* name, unsigned long* uid)
{
    const size_t nul = line.find('\0');
    if (nul != std::string_view::npos)
        line = line.substr(0, nul);
    while (!line.empty() && std::strchr(" \t\n\v\f\r", line.front()))
        line.remove_prefix(1);
    if (line.empty() || line.front() == '#')
        return false;
    size_t colon = line.find(':');
    *name = line.substr(0, colon);
    std::string_view rest = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    const bool compat = !name->empty() && (name->front() == '+' || name->front() == '-');
    *uid = 0;
    if (rest.empty() && compat)
        return true;
    colon = rest.find(':');  // the password
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    unsigned long gid = 0;
    return pw_id_field(&rest, compat, uid) && pw_id_field(&rest, compat, &gid);
}

// The local users the flags select (names in file order, or only the
// count), with the damaged-file test.  The file is read whole once.  0,
// or the error code.
int local_users(std::vector<std::string>* names, int* count)
{
    std::string text;
    const int r = read_text(kPasswd, &text);
    if (r <= 0)
        return r == 0 ? kErrOpen : KLIBErrGet();
    std::vector<std::string_view> views;
    if (int code = local_user_lines(text, KEDOIsGuestSupported() != 0, names ? &views : nullptr, count))
        return code;
    if (names)
        names->assign(views.begin(), views.end());
    return 0;
}

// The domain users the flags select, pushed into the list (or only
// counted): the number, or -1 with the code.
int domain_users(int flags, PKLIBSZLIST* list)
{
    if (!domain_joined())
        return 0;
    if (flags == 0 || (flags & KEDO_USER_DOMAIN))
        return KEDOPushDUser(list);
    if (flags & KEDO_USER_DOMAIN_USED)
        return KEDOPushDUserUsed(list);
    return 0;
}

}  // namespace

namespace kedo::acct {

int local_user_lines(std::string_view passwd, bool guest, std::vector<std::string_view>* names, int* count)
{
    int entries = 0;
    *count = 0;
    std::string_view rest(passwd);
    while (!rest.empty()) {
        const size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        std::string_view name;
        unsigned long uid = 0;
        if (!pw_entry(line, &name, &uid))
            continue;
        ++entries;
        if (uid < kFirstUserUid || (uid == kGuestUid && !guest))
            continue;
        ++*count;
        if (names)
            names->push_back(name);
    }
    if (entries <= 1 || (entries == 2 && guest))
        return kErrDamaged;
    return 0;
}

}  // namespace kedo::acct

extern "C" int KEDOIsGuestSupported(void) { return default_is("guestsupport", "no") ? 0 : 1; }

extern "C" int KEDOIsAnonymousAllowed(void) { return default_is("allowanonymous", "yes") ? 1 : 0; }

extern "C" int KEDOUserGet(int type, const char* szName, PKEDOUSER1 pUser, int cbUser, int* pcbNeeded)
{
    return kedo::guarded([&]() -> int {
        if (type != 1 || !name_ok(szName) || !kedo::pack_args_ok(pUser, cbUser, pcbNeeded))
            return fail(kErrParam);
        kedo::LockHold lock(KLIB_LOCK_PW, kedo::kLockShared);
        if (!lock.held())
            return fail(kedo::kErrLock);
        PwEntry pw;
        int code = lookup_pw(szName, &pw);
        if (code)
            return fail(code > 0 ? code : kErrNoUser);
        std::vector<std::string> shadow;
        if ((code = lookup_shadow(pw.name.c_str(), &shadow)) != 0)
            return fail(code);
        const std::string mail = read_mail(pw.name.c_str());
        // The stored (escaped) full name is at least as long as its decoded form.
        kedo::PackSize need(sizeof(KEDOUSER1));
        need.string(pw.name);
        need.string(shadow[1]);
        need.string(pw.gecos);
        need.string(mail);
        if (!need.to_int(pcbNeeded))
            return fail(kErrNoMemory);
        if (!pUser)
            return 0;
        if (static_cast<size_t>(cbUser) < need.bytes())
            return fail(kErrBufferSmall);
        std::string fullname(pw.gecos.size() + 1, '\0');
        int n = KLIBStrDecodeColon(pw.gecos.c_str(), fullname.data(), static_cast<int>(fullname.size()));
        if (n < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) full name [%s] of %s not decoded", kSrc, __LINE__, pw.gecos.c_str(),
                          pw.name.c_str());
            fullname = pw.gecos;
        } else {
            fullname.resize(static_cast<size_t>(n));
        }
        kedo::Packer pack(pUser, static_cast<size_t>(cbUser), sizeof(KEDOUSER1));
        pUser->szName = pack.front(pw.name);
        pUser->szPasswd = pack.front(shadow[1]);
        pUser->szFullname = pack.front(fullname);
        pUser->expire = shadow[7].empty() ? 0 : static_cast<int32_t>(std::strtol(shadow[7].c_str(), nullptr, 10));
        pUser->szMail = pack.front(mail);
        if (!lock.release())
            return fail(kedo::kErrUnlock);
        return 1;
    });
}

extern "C" int KEDOUserCheckExpired(const char* szName)
{
    return kedo::guarded([&]() -> int {
        int needed = 0;
        if (KEDOUserGet(1, szName, nullptr, 0, &needed) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) size of user %s not read (%X)", kSrc, __LINE__, szName ? szName : "",
                          KLIBErrGet());
            return -1;
        }
        std::vector<std::max_align_t> block(static_cast<size_t>(needed) / sizeof(std::max_align_t) + 1);
        PKEDOUSER1 user = reinterpret_cast<PKEDOUSER1>(block.data());
        if (KEDOUserGet(1, szName, user, needed, &needed) != 1) {
            kedo::syslogf(LOG_ERR, "%s(%d) user %s not read (%X)", kSrc, __LINE__, szName, KLIBErrGet());
            return -1;
        }
        if (user->expire <= 0)
            return 0;
        // Expired from local midnight at the end of the expiry day on.
        tzset();
        const long long end = (static_cast<long long>(user->expire) + 1) * 86400LL + timezone;
        return static_cast<long long>(kedo::now()) >= end ? 1 : 0;
    });
}

extern "C" int KEDOUserEnum(int flags, char** pszNames, int cbBuf, int* pcbNeeded)
{
    return kedo::guarded([&]() -> int {
        if ((flags != 0 && !(flags & 0x31)) ||
            !kedo::pack_args_ok(pszNames, cbBuf, pcbNeeded, static_cast<int>(sizeof(char*))))
            return fail(kErrParam);
        kedo::LockHold lock(KLIB_LOCK_PW, kedo::kLockShared);
        if (!lock.held())
            return fail(kedo::kErrLock);
        PKLIBSZLIST raw = PslKLIBSzListAlloc(pszNames ? 2 * cbBuf : 1024);
        if (!raw)
            return -1;
        List list(raw);
        if (flags_select_local(flags)) {
            std::vector<std::string> names;
            int count = 0;
            if (int code = local_users(&names, &count))
                return fail(code);
            for (const std::string& n : names)
                if (!push(&list, n))
                    return -1;
        }
        PKLIBSZLIST l = list.release();
        int domain = domain_users(flags, &l);
        list.reset(l);
        if (domain < 0)
            return -1;

        if (kedo::pack_names(list->pszItem, list->nItem, pszNames, cbBuf, pcbNeeded) < 0)
            return -1;
        if (!pszNames)
            return 0;
        if (!lock.release())
            return fail(kedo::kErrUnlock);
        return list->nItem;
    });
}

extern "C" int KEDOUserTotalNum(int flags)
{
    return kedo::guarded([&]() -> int {
        if (flags != 0 && !(flags & 0x7))
            return fail(kErrParam);
        kedo::LockHold lock(KLIB_LOCK_PW, kedo::kLockShared);
        if (!lock.held())
            return fail(kedo::kErrLock);
        int total = 0;
        if (flags_select_local(flags)) {
            if (int code = local_users(nullptr, &total))
                return fail(code);
        }
        // With bit 0x1 only the local users count (the account limit).
        if (!(flags & KEDO_USER_LOCAL)) {
            int domain = domain_users(flags, nullptr);
            if (domain < 0)
                return -1;
            total += domain;
        }
        if (!lock.release())
            return fail(kedo::kErrUnlock);
        return total;
    });
}
