// Domain status: the workgroup or realm of the SMB configuration, the
// domain's short workgroup name, and whether an account name is a domain
// account ("DOMAIN\user").
#include "kedoacct.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedokeyline.h"
#include "kedosection.h"
#include "kedoseam.h"
#include "kedoutil.h"
#include "kedoutf8cut.h"

#include <strings.h>
#include <syslog.h>

#include <cstring>
#include <string>

using kedo::fail;
using kedo::kErrParam;
using namespace kedo::acct;

namespace {

const char kSrc[] = KEDO_SRC;

// The [global] section of the SMB configuration: 0, or -1 logged.
int read_global(Hash* global)
{
    PKLIBSZHASH h = PshKLIBSzHashAlloc(1024);
    if (!h)
        return -1;
    if (KLIBFileGetSection(kSmbConf, "global", &h) < 0) {
        KLIBSzHashFree(h);
        kedo::syslogf(LOG_ERR, "%s(%d) KLIBFileGetSection failed [%X]!!", kSrc, __LINE__, KLIBErrGet());
        return -1;
    }
    global->reset(h);
    return 0;
}

// The workgroup or realm and the domain mode from the pairs of [global].
int query_global(KLIBSZHASH* global, char* szBuf, int cbBuf, int* pblDomain)
{
    const char* security = SzKLIBSzHashGetValue(global, "security");
    if (!security) {
        kedo::syslogf(LOG_ERR, "%s(%d) key [security] not found or error!!", kSrc, __LINE__);
        return fail(kedo::kErrNotFound);
    }
    const bool ads = std::strcmp(security, "ads") == 0;
    const char* key = ads ? "realm" : "workgroup";
    const char* value = SzKLIBSzHashGetValue(global, key);
    if (!value) {
        kedo::syslogf(LOG_ERR, "%s(%d) key [%s] not found or error!!", kSrc, __LINE__, key);
        return fail(kedo::kErrNotFound);
    }
    kedo::utf8_copy(szBuf, static_cast<size_t>(cbBuf), value);
    *pblDomain = ads || std::strcmp(security, "domain") == 0;
    return 0;
}

}  // namespace

int kedo::acct::domain_mode_in(std::string_view smb_conf, int* domain)
{
    PKLIBSZHASH h = PshKLIBSzHashAlloc(1024);
    if (!h)
        return fail(kedo::kErrNoMemory);
    const int pairs = kedo::section_pairs_in(smb_conf, "global", &h);
    Hash global(h);
    if (pairs < 0)
        return -1;
    char workgroup[256];
    return query_global(global.get(), workgroup, sizeof workgroup, domain);
}

extern "C" int WINIQuery1(char* szBuf, int cbBuf, int* pblDomain)
{
    return kedo::guarded([&]() -> int {
        if (!szBuf || cbBuf <= 0 || !pblDomain)
            return fail(kErrParam);
        Hash global;
        if (read_global(&global) < 0)
            return -1;
        return query_global(global.get(), szBuf, cbBuf, pblDomain);
    });
}

extern "C" int WINIReadADSWorkgroup(char* szBuf, int cbBuf)
{
    return kedo::guarded([&]() -> int {
        if (!szBuf || cbBuf <= 0)
            return fail(kErrParam);
        kedo::File in(kedo::sys_fopen(kWorkgroup, "r"));
        if (!in) {
            kedo::syslogf(LOG_ERR, "%s(%d) can't open workgroup file (2)\n", kSrc, __LINE__);
            return fail(kErrWorkgroup);
        }
        size_t len;
        char* raw = fgetln(in.get(), &len);
        if (!raw) {
            kedo::syslogf(LOG_ERR, "%s(%d) can't get workgroup information\n", __func__, __LINE__);
            return fail(kErrWorkgroup);
        }
        std::string_view line = listing_line(std::string_view(raw, len));
        size_t blank = line.find(' ');
        if (blank == std::string_view::npos) {
            kedo::syslogf(LOG_ERR, "%s(%d) get workgroup fail\n", __func__, __LINE__);
            return fail(kErrWorkgroup);
        }
        std::string_view name = line.substr(blank + 1);
        if (name.empty()) {
            kedo::syslogf(LOG_ERR, "%s(%d) can't get workgroup name from file (1)\n", kSrc, __LINE__);
            return fail(kErrWorkgroup);
        }
        kedo::utf8_copy(szBuf, static_cast<size_t>(cbBuf), name);
        return 0;
    });
}

extern "C" int WINIIsADS(void)
{
    return kedo::guarded([&]() -> int {
        Hash global;
        if (read_global(&global) < 0)
            return 0;
        const char* security = SzKLIBSzHashGetValue(global.get(), "security");
        return security && std::strcmp(security, "ads") == 0;
    });
}

extern "C" int IsDomainUG(const char* szName)
{
    if (!szName)
        return fail(kErrParam);
    char workgroup[256];
    int domain = 0;
    if (WINIQuery1(workgroup, sizeof workgroup, &domain) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) WINIQuery1 fail\n", __func__, __LINE__);
        return -1;
    }
    if (!domain)
        return 1;
    if (WINIIsADS() && WINIReadADSWorkgroup(workgroup, sizeof workgroup) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) get domain name fail\n", __func__, __LINE__);
        workgroup[0] = '\0';
    }
    const size_t n = std::strlen(workgroup);
    // The domain's name followed by a backslash, case ignored over that length.
    return strncasecmp(szName, workgroup, n) == 0 && szName[n] == '\\' ? 2 : 1;
}
