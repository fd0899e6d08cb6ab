// Passwd-style lookups: a local user's passwd entry (with or without the
// shadow hash) and an entry made up for a Windows-domain user.  Each answers
// in one static entry with fixed field bounds, overwritten by the next call.
#include "kedoacct.h"

#include "kedoerr.h"
#include "kedoseam.h"
#include "kedounicode.h"
#include "kedoutf8cut.h"
#include "kedoutil.h"

#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

using kedo::kErrParam;
using namespace kedo::acct;

namespace {

// The static entry and the bounds of its strings (terminator included).
struct StaticPw {
    char name[493];
    char passwd[1024];
    char gecos[1024];
    char dir[32];
    char shell[256];
    struct passwd pw;
} g_pw;

template <size_t N>
char* copy_bounded(char (&dst)[N], std::string_view src)
{
    kedo::utf8_copy(dst, N, src);
    return dst;
}

struct passwd* fill(const PwEntry& e)
{
    g_pw.pw.pw_name = copy_bounded(g_pw.name, e.name);
    g_pw.pw.pw_passwd = copy_bounded(g_pw.passwd, e.passwd);
    g_pw.pw.pw_uid = e.uid;
    g_pw.pw.pw_gid = e.gid;
    g_pw.pw.pw_gecos = copy_bounded(g_pw.gecos, e.gecos);
    g_pw.pw.pw_dir = copy_bounded(g_pw.dir, e.dir);
    g_pw.pw.pw_shell = copy_bounded(g_pw.shell, e.shell);
    return &g_pw.pw;
}

struct passwd* null_with(int code)
{
    if (code > 0)
        KLIBErrSet(code);
    return nullptr;
}

}  // namespace

extern "C" struct passwd* PpwKLIBGetLocalPwName(const char* szName)
{
    try {
        PwEntry e;
        int code = lookup_pw(szName, &e);
        return code ? null_with(code) : fill(e);
    } catch (const std::bad_alloc&) {
        return null_with(kedo::kErrNoMemory);
    }
}

extern "C" struct passwd* PpwKLIBGetLocalShadow(const char* szName)
{
    try {
        PwEntry e;
        int code = lookup_pw(szName, &e);
        if (code)
            return null_with(code);
        std::vector<std::string> fields;
        if ((code = lookup_shadow(e.name.c_str(), &fields)) != 0)
            return null_with(code);
        e.passwd = fields[1];
        return fill(e);
    } catch (const std::bad_alloc&) {
        return null_with(kedo::kErrNoMemory);
    }
}

extern "C" struct passwd* PpwGetDomainPwNam(const char* szName)
{
    if (!szName || !*szName || !text_ok(szName)) {
        kedo::syslogf(LOG_ERR, "%s(%d) bad parameter", __func__, __LINE__);
        return null_with(kErrParam);
    }
    int chars = KLIBUnicodeUTF8StrCountChar(szName);
    if (chars < 0 || chars > kMaxNameChars) {
        kedo::syslogf(LOG_ERR, "%s(%d) count characters of %s fail", __func__, __LINE__, szName);
        return null_with(kErrParam);
    }
    int uid = KEDOGetDUserUid(szName);
    int gid = KEDOGetDUserGid(szName);
    copy_bounded(g_pw.name, szName);
    copy_bounded(g_pw.gecos, szName);
    g_pw.passwd[0] = '\0';
    g_pw.pw.pw_name = g_pw.name;
    g_pw.pw.pw_passwd = g_pw.passwd;
    g_pw.pw.pw_uid = static_cast<uid_t>(uid);
    g_pw.pw.pw_gid = static_cast<gid_t>(gid);
    g_pw.pw.pw_gecos = g_pw.gecos;
    g_pw.pw.pw_dir = copy_bounded(g_pw.dir, "/");
    g_pw.pw.pw_shell = copy_bounded(g_pw.shell, "/bin/csh");
    return &g_pw.pw;
}

extern "C" struct passwd* PpwGetUserPwNam(const char* szName)
{
    switch (IsDomainUG(szName)) {
    case 1:
        return PpwKLIBGetLocalShadow(szName);
    case 2:
        return PpwGetDomainPwNam(szName);
    default:
        return nullptr;
    }
}
