// Event mail: the settings, mails built from the installation's templates,
// and their hand-over to the sending child.
#include "kedosetcheck.h"
#include "kedomail.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedohostname.h"
#include "kedolockhold.h"
#include "kedolog.h"
#include "kedomailtpl.h"
#include "kedonetcfg.h"
#include "kedopack.h"
#include "kedosmtpint.h"
#include "kedosys.h"
#include "kedoutil.h"
#include "kedovalid.h"

#include <syslog.h>
#include <time.h>

#include <cstring>
#include <string>

using kedo::fail;
using kedo::kErrBufferSmall;
using kedo::kErrNoMemory;
using kedo::kErrNotFound;
using kedo::kErrParam;

namespace {

const char kInfo[] = "/etc/kedoinfo.conf";
const char kDefaults[] = "/etc.defaults/kedoinfo.conf";
const char kTemplates[] = "/usr/kedo/kedoman/texts/";
const char kDefaultVendorDomain[] = "ormbox.com";
const char kDefaultFromName[] = "Ormbox";
constexpr uint32_t kEvTestMail = 0x11100805;
constexpr int kSendLockTimeout = 15;
constexpr size_t kTagMax = 126;

// A key's value: 1 found, 0 absent (empty value), -1 not readable.
int key(const char* file, const char* name, std::string* value, int size)
{
    std::string buf(static_cast<size_t>(size), '\0');
    int r = KLIBFileGetKeyValue(file, name, buf.data(), size, 0);
    value->assign(buf.c_str());
    return r > 0 ? 1 : r;
}

std::string key_or(const char* file, const char* name, int size, const char* fallback)
{
    std::string v;
    if (key(file, name, &v, size) <= 0 || v.empty())
        return fallback;
    return v;
}

int copy_out(char* buf, int size, const std::string& value)
{
    if (!buf || size <= 0)
        return fail(kErrParam);
    std::snprintf(buf, static_cast<size_t>(size), "%s", value.c_str());
    return 0;
}

// A whole file, read through the seam: false when it cannot be read.
bool read_whole(const std::string& path, std::string* text) { return kedo::read_file(path.c_str(), text) > 0; }

std::string template_path(const std::string& lang, const std::string& resource = "")
{
    std::string p = kTemplates + lang + "/mails";
    if (!resource.empty())
        p += "-" + resource;
    return p;
}

// The configured mail language, "enu" when unset.
std::string mail_language(int size)
{
    return key_or(kInfo, "maillang", size, "enu");
}

// The section of the tag: from the model's variant first, when it exists,
// then from the plain file.
bool template_section(const char* tag, bool english, std::string* out)
{
    if (std::strlen(tag) >= kTagMax)
        return fail(kErrBufferSmall), false;
    std::string lang = english ? "enu" : mail_language(10);
    if (!kedo::smtp::language_ok(lang))
        return fail(kErrParam), false;
    std::string resource = key_or(kDefaults, "resource", 64, "");
    std::string file;
    if (!resource.empty() && kedo::smtp::language_ok(resource)) {
        std::string variant = template_path(lang, resource);
        struct stat st;
        if (kedo::sys_stat(variant.c_str(), &st) == 0 && S_ISREG(st.st_mode) && read_whole(variant, &file) &&
            kedo::mailtpl::section(file, tag, out))
            return true;
    }
    if (read_whole(template_path(lang), &file) && kedo::mailtpl::section(file, tag, out))
        return true;
    return fail(kErrNotFound), false;
}

// The IPv4 addresses of the up interfaces, and their web addresses.
void addresses(std::string* ip, std::string* url)
{
    KLIBNETIF ifs[16] = {};
    int n = KLIBNetEnumIf(ifs, 16);
    std::string web;
    bool port5000 = key(kDefaults, "supportweb", &web, 64) <= 0 || web == "yes";
    for (int i = 0; i < n; ++i) {
        std::string a = ifs[i].szDes;
        if (a.empty() || a == "0.0.0.0")
            continue;
        if (!ip->empty()) {
            *ip += ", ";
            *url += ", ";
        }
        *ip += a;
        *url += "http://" + a + (port5000 ? ":5000/" : "/");
    }
}

struct HashFree {
    void operator()(KLIBSZHASH* h) const { KLIBSzHashFree(h); }
};
using Hash = std::unique_ptr<KLIBSZHASH, HashFree>;

bool set_key(Hash* h, const char* k, const std::string& v)
{
    KLIBSZHASH* raw = h->release();
    int r = KLIBSzHashSetValue(&raw, k, v.c_str());
    h->reset(raw);
    return r >= 0;
}

// Fills the placeholders: the caller's keys and the system's, which win,
// applied key by key in the slot order of the combined hash, each value
// header-safe (its control bytes as blanks).  The caller's hash is read,
// never changed (setting a key may move a hash).
bool fill(std::string* text, KLIBSZHASH* caller)
{
    Hash keys(PshKLIBSzHashAlloc(caller ? caller->nSize + 1024 : 128));
    if (!keys)
        return fail(kErrNoMemory), false;
    if (caller) {
        for (int i = 0; i < caller->nHash; ++i) {
            const KLIBSZPAIR& p = caller->pPairs[i];
            if (p.szKey && p.szVal && !set_key(&keys, p.szKey, p.szVal))
                return false;
        }
    }
    char dfl[256];
    int r = KLIBFileGetKeyValue(kDefaults, "mailfrom", dfl, sizeof dfl, 0);
    std::string company = r < 0 ? kDefaultFromName : (r > 0 ? dfl : "");
    std::string ip, url;
    addresses(&ip, &url);
    time_t t = kedo::now();
    struct tm tm = {};
    localtime_r(&t, &tm);
    char date[32], clock[32];
    std::snprintf(date, sizeof date, "%d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (!set_key(&keys, "%COMPANY_NAME%", company) || !set_key(&keys, "%HOSTNAME%", kedo::smtp::host_name()) ||
        !set_key(&keys, "%IP_ADDR%", ip) || !set_key(&keys, "%HTTP_URL%", url) || !set_key(&keys, "%DATE%", date) ||
        !set_key(&keys, "%TIME%", clock))
        return false;
    for (int i = 0; i < keys->nHash; ++i) {
        const KLIBSZPAIR& p = keys->pPairs[i];
        if (!p.szKey)
            continue;
        if (!p.szVal || !*p.szKey)
            return fail(kErrParam), false;
        // A value may land in the subject: no value ends a line there.
        kedo::mailtpl::replace(text, p.szKey, kedo::smtp::header_safe(p.szVal));
    }
    return true;
}

struct Settings {
    std::string lang, mail1, mail2, smtp, auth, user, pass;
};

bool read_settings(Settings* s)
{
    if (key(kInfo, "maillang", &s->lang, 8) < 0 || key(kInfo, "eventmail1", &s->mail1, 128) < 0 ||
        key(kInfo, "eventmail2", &s->mail2, 128) < 0 || key(kInfo, "eventsmtp", &s->smtp, 128) < 0 ||
        key(kInfo, "eventauth", &s->auth, 8) < 0 || key(kInfo, "eventuser", &s->user, 128) < 0 ||
        key(kInfo, "eventpass", &s->pass, 128) < 0)
        return false;
    if (s->lang.empty())
        s->lang = "enu";
    if (s->mail1.empty() || s->smtp.empty())
        return fail(kErrNotFound), false;
    return true;
}

bool has_line_end(const char* s) { return s && std::strpbrk(s, "\r\n"); }

}  // namespace

namespace kedo::mailtpl {

bool build(const char* tag, KLIBSZHASH* keys, bool english, size_t subject_size, std::string* subject,
           size_t text_size, std::string* text)
{
    std::string mail;
    if (!template_section(tag, english, &mail) || !fill(&mail, keys))
        return false;
    if (subject_size) {
        if (mail.compare(0, 8, "Subject:") != 0)
            return fail(kErrBufferSmall), false;
        *subject = mail.substr(8, mail.find('\n') - 8);
        if (subject->size() >= subject_size)
            return fail(kErrBufferSmall), false;
    }
    if (text_size) {
        if (mail.size() >= text_size)
            return fail(kErrBufferSmall), false;
        *text = mail;
    }
    return true;
}

}  // namespace kedo::mailtpl

extern "C" void KEDOMAN_SYSLOG(char* szText)
{
    if (!szText)
        return;
    for (char* p = szText; *p; ++p)
        if (*p == '%')
            *p = '#';
    kedo::syslogf(LOG_ERR, "kedomail.c: KEDOMAN_SYSLOG: %s", szText);
}

extern "C" int KEDOMailITrimTail(char* szText)
{
    if (!szText) {
        kedo::syslogf(LOG_ERR, "%s: parameter error", __func__);
        return fail(kErrParam);
    }
    size_t n = std::strlen(szText);
    while (n > 0 && std::strchr(" \t\r\n", szText[n - 1]))
        szText[--n] = '\0';
    return 0;
}

extern "C" int KEDOMailGet(int type, PKEDOMAIL1 pMail, int cbMail, int* pcbNeeded)
{
    return kedo::guarded([&]() -> int {
        kedo::LockHold lock(KLIB_LOCK_KEDOINFO, kedo::kLockShared);
        if (!lock.held())
            return -1;
        if (type != 1 || !kedo::pack_args_ok(pMail, cbMail, pcbNeeded))
            return fail(kErrParam);
        std::string smtp, mail1, mail2, test, auth;
        if (key(kInfo, "eventsmtp", &smtp, 128) < 0 || key(kInfo, "eventmail1", &mail1, 128) < 0 ||
            key(kInfo, "eventmail2", &mail2, 128) < 0)
            return -1;
        kedo::PackSize need(sizeof(KEDOMAIL1));
        need.string(smtp);
        need.string(mail1);
        need.string(mail2);
        if (!need.to_int(pcbNeeded))
            return fail(kErrNoMemory);
        if (!pMail)
            return lock.release() ? 1 : -1;
        if (cbMail < *pcbNeeded)
            return fail(kErrBufferSmall);
        key(kInfo, "eventtest", &test, 10);
        key(kInfo, "eventauth", &auth, 8);
        kedo::Packer pack(pMail, static_cast<size_t>(cbMail), sizeof(KEDOMAIL1));
        pMail->szSmtp = pack.front(smtp);
        pMail->szMail1 = pack.front(mail1);
        pMail->szMail2 = pack.front(mail2);
        pMail->blTest = test != "off";
        pMail->blAuth = auth == "yes";
        return lock.release() ? 1 : -1;
    });
}

namespace kedo {

bool mail_settings_ok(const char* smtp, const char* mail1, const char* mail2)
{
    auto address_ok = [](const char* a) { return !a || !*a || BlKLIBIsMailAddr(a); };
    return address_ok(mail1) && address_ok(mail2) && is_host_name(smtp ? smtp : "", 127, true);
}

}  // namespace kedo

extern "C" int KEDOMailSet(int type, const KEDOMAIL1* pMail)
{
    return kedo::guarded([&]() -> int {
        kedo::LockHold lock(KLIB_LOCK_KEDOINFO, kedo::kLockExclusive);
        if (!lock.held())
            return -1;
        if (type != 1 || !pMail)
            return fail(kErrParam);
        if (!kedo::mail_settings_ok(pMail->szSmtp, pMail->szMail1, pMail->szMail2) || has_line_end(pMail->szUser) ||
            has_line_end(pMail->szPass))
            return fail(kErrParam);
        const struct {
            const char* key;
            const char* value;
        } keys[] = {
            {"eventsmtp", pMail->szSmtp},
            {"eventauth", pMail->blAuth ? "yes" : "no"},
            {"eventuser", pMail->szUser},
            {"eventpass", pMail->szPass},
            {"eventmail1", pMail->szMail1},
            {"eventmail2", pMail->szMail2},
            {"eventtest", pMail->blTest ? "on" : "off"},
        };
        for (const auto& k : keys)
            if (k.value && KLIBFileSetKeyValue(kInfo, k.key, k.value, "%s=\"%s\"\n") < 0)
                return -1;
        if (pMail->blTest && pMail->szSmtp && *pMail->szSmtp && pMail->szMail1 && *pMail->szMail1) {
            KEDOMailSendEvent("TestMail", nullptr);
            KEDOLogSet1(KEDO_LOG_SYSTEM, KEDO_LOG_INFO, kEvTestMail, "", "", "", "");
        }
        return lock.release() ? 1 : -1;
    });
}

extern "C" int KEDOMailSendEvent(const char* szTag, PKLIBSZHASH pKeys) { return SendEventMail(szTag, pKeys, ""); }

extern "C" int SendEventMail(const char* szTag, PKLIBSZHASH pKeys, const char* szTo)
{
    return kedo::guarded([&]() -> int {
        if (!szTo || !szTag || !*szTag)
            return -1;
        kedo::LockHold lock(KLIB_LOCK_KEDOINFO, kedo::kLockShared, kSendLockTimeout);
        if (!lock.held())
            return -1;
        std::string subject, text;
        std::string logged = kedo::mailtpl::build(szTag, pKeys, true, 1024, &subject, 0, nullptr) ? subject : szTag;
        KEDOMAN_SYSLOG(logged.data());
        if (!kedo::mailtpl::build(szTag, pKeys, false, 512, &subject, 4096, &text)) {
            std::string line = std::string("SendEventMail tag:") + szTag;
            KEDOMAN_SYSLOG(line.data());
            return 0;
        }
        char from_name[128];
        KEDOMailFromNameGet(from_name, sizeof from_name);
        Settings s;
        if (!read_settings(&s))
            return 0;
        lock.release();
        KEDOSMTP1 m = {};
        m.szSMTP = s.smtp.data();
        bool to_given = *szTo != '\0';
        std::string to = szTo;
        m.szEmail = to_given ? to.data() : s.mail1.data();
        m.szEmailFrom = s.mail1.data();
        m.szMsg = text.data();
        m.szFromName = from_name;
        m.szLang = s.lang.data();
        m.blAuth = s.auth == "yes";
        m.szUser = s.user.data();
        m.szPass = s.pass.data();
        return KEDOIMailFork(&m, to_given ? "" : s.mail2.c_str());
    });
}

extern "C" int KEDOMailTagEnum(PKLIBSZLIST* ppList)
{
    return kedo::guarded([&]() -> int {
        if (!ppList || !*ppList)
            return fail(kErrParam);
        std::string lang = mail_language(10);
        std::string file;
        if (!kedo::smtp::language_ok(lang) || !read_whole(template_path(lang), &file))
            return fail(kedo::kErrOpen);
        for (const auto& tag : kedo::mailtpl::tags(file))
            if (KLIBSzListPush(ppList, tag.c_str()) < 0)
                return -1;
        return 0;
    });
}

extern "C" int KEDOMailCharsetGet(char* szBuf, int cbBuf)
{
    return kedo::guarded([&]() -> int {
        std::string lang = mail_language(10);
        std::string charset;
        if (kedo::smtp::language_ok(lang))
            charset = key_or(("/usr/kedo/kedosdk/texts/" + lang + "/strings").c_str(), "charset", 64, "");
        if (charset.empty())
            charset = "iso-8859-1";
        else if (strcasecmp(charset.c_str(), "shift_jis") == 0)
            charset = "ISO-2022-JP";
        return copy_out(szBuf, cbBuf, charset);
    });
}

extern "C" int KEDOMailVendorDomainGet(char* szBuf, int cbBuf)
{
    return kedo::guarded(
        [&] { return copy_out(szBuf, cbBuf, key_or(kDefaults, "vendordomain", 256, kDefaultVendorDomain)); });
}

extern "C" int KEDOMailFromNameGet(char* szBuf, int cbBuf)
{
    return kedo::guarded([&] { return copy_out(szBuf, cbBuf, key_or(kDefaults, "mailfrom", 256, kDefaultFromName)); });
}
