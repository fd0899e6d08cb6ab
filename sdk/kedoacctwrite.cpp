// Shared pieces of the account writers.
#include "kedoacctwrite.h"

#include "kedoacct.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedoicu.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace kedo::acct {

namespace {

const char kSrc[] = KEDO_SRC;
constexpr char kSchedulerPid[] = "/var/run/scheduler.pid";

}  // namespace

bool new_name_form_ok(const char* name)
{
    if (!name)
        return false;
    bool ascii = true;
    for (const char* p = name; *p; ++p)
        ascii = ascii && static_cast<unsigned char>(*p) < 0x80;
    if (ascii)
        return true;
    icu_ready();
    std::u16string u;
    if (utf8_to_utf16(name, &u) < 0)
        return false;
    for (size_t i = 0; i < u.size();) {
        UChar32 c;
        U16_NEXT(u.data(), i, u.size(), c);
        if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
            return false;
    }
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
    if (U_FAILURE(err))
        return false;
    UBool normal = unorm2_isNormalized(nfc, u.data(), static_cast<int32_t>(u.size()), &err);
    return U_SUCCESS(err) && normal;
}

bool field_text_ok(const char* text) { return text_ok(text); }

std::vector<Line> lines_of(std::string_view text)
{
    std::vector<Line> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            out.push_back({text.substr(pos), {}});
            break;
        }
        out.push_back({text.substr(pos, nl - pos), text.substr(nl, 1)});
        pos = nl + 1;
    }
    return out;
}

int read_file_or_empty(const char* path, std::string* text)
{
    text->clear();
    int r = read_text(path, text);
    return r < 0 ? -1 : 0;
}

bool defaults_key_is(const char* key, const char* text)
{
    char value[64];
    return KLIBFileGetKeyValue(kInfoDefaults, key, value, sizeof value, 0) > 0 && std::strcmp(value, text) == 0;
}

void signal_scheduler()
{
    if (!defaults_key_is("support_download", "yes"))
        return;
    std::string text;
    struct stat pidfile, proc;
    if (read_text(kSchedulerPid, &text) <= 0 || sys_stat(kSchedulerPid, &pidfile) != 0) {
        syslogf(LOG_ERR, "%s(%d): %s not read", kSrc, __LINE__, kSchedulerPid);
        return;
    }
    char* end = nullptr;
    long pid = std::strtol(text.c_str(), &end, 10);
    bool digits = end != text.c_str() && (*end == '\0' || *end == '\n');
    // A stale pid file may name a process that took the number later.
    if (!digits || pid <= 1 || pid > 0x3fffffff || pid == ::getpid() ||
        sys_stat(("/proc/" + std::to_string(pid)).c_str(), &proc) != 0 || proc.st_mtime > pidfile.st_mtime ||
        sys_kill(static_cast<pid_t>(pid), 0) != 0) {
        syslogf(LOG_ERR, "%s(%d): no scheduler process to signal (%s)", kSrc, __LINE__, kSchedulerPid);
        return;
    }
    if (sys_kill(static_cast<pid_t>(pid), SIGUSR1) != 0)
        syslogf(LOG_ERR, "%s(%d): the scheduler was not signalled", kSrc, __LINE__);
}

}  // namespace kedo::acct
