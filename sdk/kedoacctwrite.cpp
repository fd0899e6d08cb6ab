// Shared pieces of the account writers.
#include "kedoacctwrite.h"

#include "kedoacct.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedoicu.h"
#include "kedoprocmatch.h"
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
    // The pid file's process is taken when it started no later than the
    // file was written: a stale file may name a process that took the
    // number later.
    if (SDKISignalPidFile(kSchedulerPid, nullptr, SIGUSR1) != 0)
        syslogf(LOG_ERR, "%s(%d): the scheduler was not signalled (%X)", kSrc, __LINE__,
                static_cast<unsigned>(KLIBErrGet()));
}

}  // namespace kedo::acct
