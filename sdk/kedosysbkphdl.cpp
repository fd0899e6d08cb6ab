// The settings table of the settings backup file and the handlers of its
// simple settings.  A handler owns no setting: its exporter takes the
// values from the owner's getter and writes them as records; its importer
// reads the records, checks every field as the owner's setter would (so a
// refused value is known before anything changes), then compares with the
// owner's getter and applies through the owner's setter.
#include "kedosysbkp.h"

#include "kedoapple.h"
#include "kedoclock.h"
#include "kedodisk.h"
#include "kedodiskparse.h"
#include "kedodownload.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohw.h"
#include "kedokeyline.h"
#include "kedolockhold.h"
#include "kedolog.h"
#include "kedomail.h"
#include "kedonet.h"
#include "kedosched.h"
#include "kedoseam.h"
#include "kedosetcheck.h"
#include "kedoshare.h"
#include "kedosvcconf.h"
#include "kedosysbkpint.h"
#include "kedotime.h"
#include "kedousbcopy.h"
#include "kedounicase.h"
#include "kedounicode.h"
#include "kedoutil.h"
#include "kedovalid.h"
#include "kedowin.h"
#include "kedowinint.h"

#include <arpa/inet.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kedo::sysbkp {

namespace {

constexpr char kInfo[] = "/etc/kedoinfo.conf";
constexpr char kDefaults[] = "/etc.defaults/kedoinfo.conf";
constexpr char kUsbBackup[] = "/usr/kedo/bin/kedousbbkp";
constexpr int kShareNameBytes = 493;

// ------------------------------------------------------------ small helpers

// A key of kedoinfo.conf: true with its value ("" when missing), false on
// a read error or a value longer than `width`.
bool info_key(const char* file, const char* key, std::string* value, int width = 1024)
{
    std::vector<char> buf(static_cast<size_t>(width) + 1);
    int r = KLIBFileGetKeyValue(file, key, buf.data(), static_cast<int>(buf.size()), 0);
    if (r < 0)
        return false;
    value->assign(r > 0 ? buf.data() : "");
    return true;
}

// Whether a key is present at all (a value, possibly empty): 1, 0, -1.
int info_has(const char* key)
{
    int needed = KLIBFileGetKeyValue(kInfo, key, nullptr, 0, 0);
    if (needed < 0)
        return -1;
    return needed > 0 ? 1 : 0;
}

bool is_yes(const std::string& v) { return strcasecmp(v.c_str(), "yes") == 0; }

int32_t key_is_yes(const char* key)
{
    std::string v;
    return info_key(kInfo, key, &v) && is_yes(v) ? 1 : 0;
}

std::string cut(const std::string& s, size_t width) { return s.size() > width ? s.substr(0, width) : s; }

void copy_field(char* dst, size_t size, const std::string& s)
{
    std::memset(dst, 0, size);
    std::memcpy(dst, s.data(), std::min(s.size(), size - 1));
}

Field str(const std::string& s)
{
    Field f;
    f.is_string = true;
    f.text = s;
    return f;
}

Field num(int32_t v)
{
    Field f;
    f.value = v;
    return f;
}

// Sets a key of kedoinfo.conf that a handler writes itself, under the
// kedoinfo lock.
bool set_info_locked(const char* key, const std::string& value)
{
    LockHold lock(KLIB_LOCK_KEDOINFO, kLockExclusive, 5);
    if (!lock.held())
        return false;
    if (KLIBFileSetKeyValue(kInfo, key, value.c_str(), "%s=\"%s\"\n") < 0)
        return false;
    return lock.release();
}

// Logs a failed step of a handler and answers -1.
#define STEP_FAIL(...)                                              \
    do {                                                            \
        kedo::syslogf(LOG_ERR, __VA_ARGS__);                        \
        return -1;                                                  \
    } while (0)

// The zone in force (NUL-terminated) and whether it keeps daylight saving.
bool current_zone(std::vector<char>* zone, int* dst)
{
    int needed = 0;
    if (KEDOZoneGet(nullptr, 0, &needed) < 0 || needed < 1)
        return false;
    zone->assign(static_cast<size_t>(needed), '\0');
    return KEDOZoneGet(zone->data(), needed, &needed) >= 0 && KEDOZoneIsDayLightSaving(dst) >= 0;
}

// ----------------------------------------------------------------- settings

// What one setting's handlers do besides the common shape.
struct Setting {
    long id;
    uint32_t export_event;
    uint32_t import_event;
    // The current values as the block's records: 0, -1.
    int (*get)(Fields* out);
    // Applies checked values: 0, -1.
    int (*apply)(const Fields& f, int overwrite);
};

// -- time
constexpr char kTimeSchema[] = "SLSSSSL";

int time_get(Fields* out)
{
    KEDOTIME1 t;
    if (KEDOTimeGet(&t) < 0)
        STEP_FAIL("%s(%d): fail to get time", __func__, __LINE__);
    char now[64];
    std::snprintf(now, sizeof now, "%4d/%02d/%02d %02d:%02d:%02d", static_cast<int>(t.year), static_cast<int>(t.mon),
                  static_cast<int>(t.mday), static_cast<int>(t.hour), static_cast<int>(t.min), static_cast<int>(t.sec));
    KEDONTP ntp;
    std::memset(&ntp, 0, sizeof ntp);
    if (KEDONtpGet(&ntp) < 0)
        STEP_FAIL("%s(%d): fail to get time server", __func__, __LINE__);
    std::vector<char> zone;
    int dst = 0;
    if (!current_zone(&zone, &dst))
        STEP_FAIL("%s(%d): fail to get timezone", __func__, __LINE__);
    *out = {str(now),
            num(ntp.runNtp),
            str(std::string(ntp.szPeriod, strnlen(ntp.szPeriod, sizeof ntp.szPeriod))),
            str(std::string(ntp.szNtpdateServer, strnlen(ntp.szNtpdateServer, sizeof ntp.szNtpdateServer))),
            str(std::string(ntp.szNtpdateServerBk, strnlen(ntp.szNtpdateServerBk, sizeof ntp.szNtpdateServerBk))),
            str(zone.data()),
            num(dst)};
    return 0;
}

bool time_check(Fields* f, std::string* why)
{
    Fields& v = *f;
    v[2].text = cut(v[2].text, 9);
    v[3].text = cut(v[3].text, 63);
    v[4].text = cut(v[4].text, 63);
    if (!ntp_server_ok(v[3].text.c_str()) || !ntp_server_ok(v[4].text.c_str())) {
        *why = "bad time server";
        return false;
    }
    if (!ntp_period_ok(v[2].text.c_str(), v[1].value)) {
        *why = "bad time server period";
        return false;
    }
    if (!v[5].text.empty() && !zone_name_ok(v[5].text.c_str())) {
        *why = "bad time zone";
        return false;
    }
    return true;
}

// With overwrite a stored zone is applied: it must be installed here, so
// that a file whose zone would fail is refused before anything changes.
bool time_fits(RecordReader* rr, int overwrite, std::string* why)
{
    Fields f;
    if (!rr->fields(kTimeSchema, &f, why) || !time_check(&f, why))
        return false;
    if (overwrite && !f[5].text.empty() && !zone_installed(f[5].text.c_str())) {
        *why = "time zone " + f[5].text + " not installed";
        return false;
    }
    return true;
}

int time_apply(const Fields& v, int overwrite)
{
    // The stored clock text (v[0]) is never applied.  The zone is set
    // first: a zone that fails leaves the time server as it was.
    std::vector<char> zone;
    int dst = 0;
    if (!current_zone(&zone, &dst))
        STEP_FAIL("%s(%d): fail to get timezone", __func__, __LINE__);
    KEDONTP cur, stored;
    std::memset(&cur, 0, sizeof cur);
    std::memset(&stored, 0, sizeof stored);
    if (KEDONtpGet(&cur) < 0)
        STEP_FAIL("%s(%d): fail to get time server", __func__, __LINE__);
    // A file from a system without a zone leaves the zone as it is.
    if (overwrite && !v[5].text.empty() && !(dst == v[6].value && v[5].text == zone.data())) {
        if (KEDOZoneSet(v[5].text.c_str(), v[6].value) < 0)
            STEP_FAIL("%s(%d): fail to set timezone", __func__, __LINE__);
    }
    stored.runNtp = v[1].value;
    copy_field(stored.szPeriod, sizeof stored.szPeriod, v[2].text);
    copy_field(stored.szNtpdateServer, sizeof stored.szNtpdateServer, v[3].text);
    copy_field(stored.szNtpdateServerBk, sizeof stored.szNtpdateServerBk, v[4].text);
    if (cur.runNtp == 0 || (overwrite && std::memcmp(&cur, &stored, sizeof cur) != 0)) {
        if (KEDONtpSet(&stored) < 0)
            STEP_FAIL("%s(%d): fail to set time server", __func__, __LINE__);
    }
    return 0;
}

// -- host name
int host_get(Fields* out)
{
    char name[64] = "";
    if (KEDOLnxGetHostname(name) < 0)
        STEP_FAIL("%s(%d): fail to get hostname", __func__, __LINE__);
    *out = {str(name)};
    return 0;
}

bool host_check(Fields* f, std::string* why)
{
    // An empty name (none was set where the file came from) is skipped.
    if (!(*f)[0].text.empty() && !host_name_settable((*f)[0].text.c_str())) {
        *why = "bad host name";
        return false;
    }
    return true;
}

int host_apply(const Fields& v, int overwrite)
{
    char name[64] = "";
    if (KEDOLnxGetHostname(name) < 0)
        STEP_FAIL("%s(%d): fail to get hostname", __func__, __LINE__);
    if (overwrite && !v[0].text.empty() && v[0].text != name && KEDOLnxSetHostname(v[0].text.c_str()) < 0)
        STEP_FAIL("%s(%d): fail to set hostname", __func__, __LINE__);
    return 0;
}

// -- language
int lang_get(Fields* out)
{
    KEDOCODEPAGE cp;
    if (KEDOCodePageGet(1, &cp) < 0)
        STEP_FAIL("%s(%d): fail to get code page", __func__, __LINE__);
    *out = {num(static_cast<int32_t>(cp))};
    return 0;
}

bool lang_check(Fields* f, std::string* why)
{
    if (!file_codepage_ok((*f)[0].value)) {
        *why = "bad code page";
        return false;
    }
    return true;
}

int lang_apply(const Fields& v, int overwrite)
{
    KEDOCODEPAGE cp;
    if (KEDOCodePageGet(1, &cp) < 0)
        STEP_FAIL("%s(%d): fail to get code page", __func__, __LINE__);
    if (overwrite && static_cast<int32_t>(cp) != v[0].value &&
        KEDOCodePageSet(1, static_cast<KEDOCODEPAGE>(v[0].value)) < 0)
        STEP_FAIL("%s(%d): fail to set code page", __func__, __LINE__);
    return 0;
}

// -- mail
// The mail settings in a block of their own size.
bool mail_read(std::vector<char>* block, KEDOMAIL1** mail)
{
    int needed = 0;
    if (KEDOMailGet(1, nullptr, 0, &needed) < 0 || needed <= 0)
        return false;
    block->assign(static_cast<size_t>(needed), 0);
    *mail = reinterpret_cast<KEDOMAIL1*>(block->data());
    return KEDOMailGet(1, *mail, needed, &needed) > 0;
}

int mail_get(Fields* out)
{
    std::vector<char> block;
    KEDOMAIL1* m = nullptr;
    if (!mail_read(&block, &m))
        STEP_FAIL("%s(%d): fail to get mail settings", __func__, __LINE__);
    auto s = [](const char* p) { return std::string(p ? p : ""); };
    *out = {str(s(m->szSmtp)), str(s(m->szMail1)), str(s(m->szMail2)), num(m->blTest ? 1 : 0)};
    return 0;
}

bool mail_check(Fields* f, std::string* why)
{
    const Fields& v = *f;
    if (!mail_settings_ok(v[0].text.c_str(), v[1].text.c_str(), v[2].text.c_str())) {
        *why = "bad mail server or address";
        return false;
    }
    return true;
}

int mail_apply(const Fields& v, int overwrite)
{
    std::string smtp, mail1;
    if (!info_key(kInfo, "eventsmtp", &smtp) || !info_key(kInfo, "eventmail1", &mail1))
        STEP_FAIL("%s(%d): fail to get current mail settings", __func__, __LINE__);
    // With overwrite every stored field is compared, so that an import cut
    // short between the mail settings and the test flag is completed by
    // the next import of the same file.
    std::string mail2, test;
    if (!info_key(kInfo, "eventmail2", &mail2) || !info_key(kInfo, "eventtest", &test))
        STEP_FAIL("%s(%d): fail to get current mail settings", __func__, __LINE__);
    const bool differs = smtp != v[0].text || mail1 != v[1].text || mail2 != v[2].text ||
                         (test == "on") != (v[3].value != 0);
    bool apply = (smtp.empty() && mail1.empty()) || (overwrite && differs);
    if (!apply)
        return 0;
    // The file carries no authentication: the current one is kept.
    std::vector<char> block;
    KEDOMAIL1* cur = nullptr;
    if (!mail_read(&block, &cur))
        STEP_FAIL("%s(%d): fail to get mail settings", __func__, __LINE__);
    KEDOMAIL1 m;
    std::memset(&m, 0, sizeof m);
    m.szSmtp = const_cast<char*>(v[0].text.c_str());
    m.szMail1 = const_cast<char*>(v[1].text.c_str());
    m.szMail2 = const_cast<char*>(v[2].text.c_str());
    m.blTest = 0;
    m.blAuth = cur->blAuth;
    if (KEDOMailSet(1, &m) < 0)
        STEP_FAIL("%s(%d): call KEDOMailSet fail", __func__, __LINE__);
    if (!set_info_locked("eventtest", v[3].value ? "on" : "off"))
        STEP_FAIL("%s(%d): fail to set eventtest", __func__, __LINE__);
    return 0;
}

// -- AppleTalk
int apple_get(Fields* out)
{
    int bits = KEDOAppleQueryNetwork();
    if (bits < 0)
        STEP_FAIL("%s(%d): fail to get apple network", __func__, __LINE__);
    *out = {num(bits & 3)};
    return 0;
}

int apple_apply(const Fields& v, int overwrite)
{
    if (!overwrite)
        return 0;
    int r = KEDOAppleNetwork(v[0].value, 3, 0);
    if (r != 0)
        STEP_FAIL("%s(%d): fail to set apple network %d, result %d, errno %d", __func__, __LINE__, v[0].value, r,
                  errno);
    return 0;
}

// -- Windows
bool win_read(std::vector<char>* block, KEDOWINCONF2** conf)
{
    int needed = 0;
    if (KEDOWinGetConf(1, nullptr, 0, &needed) < 0 || needed <= 0)
        return false;
    block->assign(static_cast<size_t>(needed) + sizeof(KEDOWINCONF2), 0);
    *conf = reinterpret_cast<KEDOWINCONF2*>(block->data());
    return KEDOWinGetConf(1, *conf, static_cast<int>(block->size()), &needed) > 0;
}

int win_get(Fields* out)
{
    std::vector<char> block;
    KEDOWINCONF2* c = nullptr;
    if (!win_read(&block, &c))
        STEP_FAIL("%s(%d): fail to get windows config", __func__, __LINE__);
    // The address is held in network byte order; the file carries it as
    // the number of its dotted form, as the appliance's own word holds it.
    *out = {str(c->szWorkGrp ? c->szWorkGrp : ""),
            num(static_cast<int32_t>(ntohl(static_cast<uint32_t>(c->ipWins))))};
    return 0;
}

bool win_check(Fields* f, std::string* why)
{
    // Empty where no workgroup was set: the workgroup is then left alone.
    if (!(*f)[0].text.empty() && !kedo::win::workgroup_ok((*f)[0].text)) {
        *why = "bad workgroup";
        return false;
    }
    const uint32_t wins = static_cast<uint32_t>((*f)[1].value);
    if (wins != 0) {
        struct in_addr a;
        a.s_addr = htonl(wins);
        char text[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &a, text, sizeof text) || !kedo::win::ipv4_ok(text)) {
            *why = "bad WINS address";
            return false;
        }
    }
    return true;
}

int win_apply(const Fields& v, int overwrite)
{
    std::vector<char> block;
    KEDOWINCONF2* c = nullptr;
    if (!win_read(&block, &c))
        STEP_FAIL("%s(%d): fail to get windows config", __func__, __LINE__);
    const unsigned long wins = htonl(static_cast<uint32_t>(v[1].value));
    const std::string current = c->szWorkGrp ? c->szWorkGrp : "";
    const std::string workgroup = v[0].text.empty() ? current : v[0].text;
    if (!overwrite || workgroup.empty() || (workgroup == current && wins == c->ipWins))
        return 0;
    KEDOWINCONF2 conf;
    conf.szWorkGrp = const_cast<char*>(workgroup.c_str());
    conf.ipWins = wins;
    if (KEDOWinSetConf(1, &conf) < 0)
        STEP_FAIL("%s(%d): fail to set windows config", __func__, __LINE__);
    return 0;
}

// -- disk standby
int sleep_get(Fields* out)
{
    int minutes = 0;
    if (KEDODiskStandbyTimeGet(&minutes) < 0)
        STEP_FAIL("%s(%d): fail to get hd sleep time", __func__, __LINE__);
    *out = {num(minutes)};
    return 0;
}

bool sleep_check(Fields* f, std::string* why)
{
    int value;
    if (!kedo::disk::standby_value((*f)[0].value, &value)) {
        *why = "bad standby time";
        return false;
    }
    return true;
}

int sleep_apply(const Fields& v, int overwrite)
{
    int minutes = 0;
    if (KEDODiskStandbyTimeGet(&minutes) < 0)
        STEP_FAIL("%s(%d): fail to get hd sleep time", __func__, __LINE__);
    if (overwrite && minutes != v[0].value && KEDODiskStandbyTimeSet(v[0].value) < 0)
        STEP_FAIL("%s(%d): fail to set hd sleep time", __func__, __LINE__);
    return 0;
}

// -- FTP
int ftp_get(Fields* out)
{
    int status = KEDOFTPStatusGet();
    KEDO_FTP_CONF c;
    std::memset(&c, 0, sizeof c);
    if (status < 0 || KEDOFTPConfGet(&c) < 0)
        STEP_FAIL("%s(%d): get ftp config failed", __func__, __LINE__);
    *out = {num(status == 1 ? 1 : 0), str(std::string(c.szPort, strnlen(c.szPort, sizeof c.szPort))),
            num(c.FlowControl), num(c.MaxUploadRate), num(c.MaxDownloadRate), num(c.AnonymousLogin)};
    return 0;
}

bool ftp_check(Fields* f, std::string* why)
{
    std::string& port = (*f)[1].text;
    port = cut(port, 7);
    // The setter takes an empty port as 21.
    if (!port.empty() && !port_text_ok(port.c_str())) {
        *why = "bad FTP port";
        return false;
    }
    return true;
}

int ftp_apply(const Fields& v, int overwrite)
{
    KEDO_FTP_CONF cur;
    std::memset(&cur, 0, sizeof cur);
    if (KEDOFTPConfGet(&cur) < 0)
        STEP_FAIL("%s(%d): get ftp config failed", __func__, __LINE__);
    int status = KEDOFTPStatusGet();
    if (status < 0)
        STEP_FAIL("%s(%d): check ftp status failed", __func__, __LINE__);
    const bool running = status == 1;
    KEDO_FTP_CONF next = cur;
    copy_field(next.szPort, sizeof next.szPort, v[1].text);
    next.FlowControl = v[2].value;
    next.MaxUploadRate = v[3].value;
    next.MaxDownloadRate = v[4].value;
    next.AnonymousLogin = v[5].value;
    const bool differ = std::memcmp(&next, &cur, sizeof next) != 0;
    if (!overwrite)
        return 0;
    if (differ) {
        if (KEDOFTPConfSet(next) < 0)
            STEP_FAIL("%s(%d): call KEDOFTPConfSet to set ftpd config", __func__, __LINE__);
        if (KEDOFTPIService(0) < 0)
            STEP_FAIL("%s(%d): call KEDOFTPIService to disable ftpd service", __func__, __LINE__);
    }
    if (v[0].value != 0) {
        if ((!running || differ) && KEDOFTPIService(1) < 0)
            STEP_FAIL("%s(%d): call KEDOFTPIService to enable ftpd failed", __func__, __LINE__);
    } else if (!(!running && differ) && KEDOFTPIService(0) < 0) {
        STEP_FAIL("%s(%d): call KEDOFTPIService to disable ftpd failed", __func__, __LINE__);
    }
    return 0;
}

// -- USB backup schedule
int sched_get(Fields* out)
{
    KEDOSCHEDULE s;
    std::memset(&s, 0, sizeof s);
    int r = KEDOScheduleGet(kUsbBackup, &s);
    if (r < 0)
        STEP_FAIL("%s(%d): failed to get usb backup schedule.", __func__, __LINE__);
    if (r == 0)
        *out = {num(0), num(-1), num(-1), num(-1), num(-1), num(-1)};
    else
        *out = {num(1),
                num(s.iMinStart),
                num(s.iHourStart),
                num(s.iHourLast),
                num(s.iWDays),
                num(s.iHourInterval)};
    return 0;
}

KEDOSCHEDULE sched_of(const Fields& v)
{
    KEDOSCHEDULE s;
    std::memset(&s, 0, sizeof s);
    s.iMinStart = v[1].value;
    s.iHourStart = v[2].value;
    s.iHourLast = v[3].value;
    s.iWDays = v[4].value;
    s.iHourInterval = v[5].value;
    copy_field(s.szCommand, sizeof s.szCommand, kUsbBackup);
    return s;
}

bool sched_check(Fields* f, std::string* why)
{
    if ((*f)[0].value != 0 && !schedule_ok(sched_of(*f))) {
        *why = "bad USB backup schedule";
        return false;
    }
    return true;
}

int sched_apply(const Fields& v, int overwrite)
{
    if (!overwrite)
        return 0;
    KEDOSCHEDULE cur;
    std::memset(&cur, 0, sizeof cur);
    int r = KEDOScheduleGet(kUsbBackup, &cur);
    if (r < 0)
        STEP_FAIL("%s(%d): failed to get usb backup schedule.", __func__, __LINE__);
    const bool on = r == 1, stored = v[0].value != 0;
    if (on == stored && (!on || (cur.iMinStart == v[1].value && cur.iHourStart == v[2].value &&
                                 cur.iHourLast == v[3].value && cur.iWDays == v[4].value &&
                                 cur.iHourInterval == v[5].value)))
        return 0;
    if (stored) {
        KEDOSCHEDULE s = sched_of(v);
        if (KEDOScheduleSet(&s) < 0)
            STEP_FAIL("%s(%d): failed to set usb backup schedule.", __func__, __LINE__);
    } else if (KEDOScheduleRemove(kUsbBackup) < 0) {
        STEP_FAIL("%s(%d): failed to remove usb backup schedule.", __func__, __LINE__);
    }
    return 0;
}

// -- PPPoE
int pppoe_get(Fields* out)
{
    int status = KEDOPPPoEStatusGet();
    PPPOECONFIG c;
    std::memset(&c, 0, sizeof c);
    if (status < 0 || KEDOPPPoEConfGet(&c) < 0)
        STEP_FAIL("%s(%d): fail to get PPPoE setting", __func__, __LINE__);
    *out = {num(status), str(std::string(c.szUser, strnlen(c.szUser, sizeof c.szUser))),
            str(std::string(c.szPassword, strnlen(c.szPassword, sizeof c.szPassword)))};
    return 0;
}

bool pppoe_check(Fields* f, std::string* why)
{
    (*f)[1].text = cut((*f)[1].text, 255);
    (*f)[2].text = cut((*f)[2].text, 31);
    if (!pppoe_account_ok((*f)[1].text.c_str(), (*f)[2].text.c_str())) {
        *why = "bad PPPoE account";
        return false;
    }
    return true;
}

int pppoe_apply(const Fields& v, int overwrite)
{
    PPPOECONFIG cur, stored;
    std::memset(&cur, 0, sizeof cur);
    std::memset(&stored, 0, sizeof stored);
    copy_field(stored.szUser, sizeof stored.szUser, v[1].text);
    copy_field(stored.szPassword, sizeof stored.szPassword, v[2].text);
    if (KEDOPPPoEConfGet(&cur) < 0)
        STEP_FAIL("%s (%d) Failed to get old PPPoE setting", __func__, __LINE__);
    int status = KEDOPPPoEStatusGet();
    if (status < 0)
        STEP_FAIL("%s(%d): Failed to check PPPoE status.", __func__, __LINE__);
    const bool running = status == 1;
    const bool set_here = running || cur.szUser[0] || cur.szPassword[0];
    const bool same = v[0].value == status && v[1].text == cur.szUser && v[2].text == cur.szPassword;
    if (set_here && (same || !overwrite)) {
        kedo::syslogf(LOG_ERR, "%s (%d)Skip restore PPPoE", __func__, __LINE__);
        return 0;
    }
    if (running) {
        if (v[0].value == 1)
            return 0;
        if (KEDOPPPoEEnable(0) < 0)
            STEP_FAIL("%s(%d): Failed to disable PPPoE", __func__, __LINE__);
        if (KEDOPPPoEConfSet(stored) < 0)
            STEP_FAIL("%s (%d) Failed to set new PPPoE config", __func__, __LINE__);
        return 0;
    }
    if (KEDOPPPoEConfSet(stored) < 0)
        STEP_FAIL("%s (%d) Failed to set new PPPoE config", __func__, __LINE__);
    const int on = v[0].value == 1 ? 1 : 0;
    if (KEDOPPPoEEnable(on) == -1) {
        KEDOPPPoEConfSet(cur);
        STEP_FAIL(on ? "%s(%d): Failed to enable PPPoE" : "%s(%d): Failed to disable PPPoE", __func__, __LINE__);
    }
    return 0;
}

// -- USB backup share list
int shares_get(Fields* out)
{
    std::string max;
    if (!info_key(kInfo, "maxshares", &max, 5))
        STEP_FAIL("%s(%d): Cannot get key value of %s", __func__, __LINE__, "maxshares");
    long n = std::strtol(max.c_str(), nullptr, 10);
    int width;
    if (n > 0) {
        width = static_cast<int>(n) * kShareNameBytes - 1;
    } else {
        // No limit stored: the value's own size.
        int needed = KLIBFileGetKeyValue(kInfo, "usbbkpshares", nullptr, 0, 0);
        if (needed < 0)
            STEP_FAIL("%s(%d): Cannot get key value of %s", __func__, __LINE__, "usbbkpshares");
        width = needed > 0 ? needed : 1;
    }
    std::string list;
    if (!info_key(kInfo, "usbbkpshares", &list, width))
        STEP_FAIL("%s(%d): Cannot get key value of %s", __func__, __LINE__, "usbbkpshares");
    *out = {str(list)};
    return 0;
}

// The names of the ordinary shares.
bool share_names(std::vector<std::string>* names)
{
    int needed = 0;
    if (KEDOShareEnum1(nullptr, 0, &needed, 1) < 0)
        return false;
    if (needed <= 0)
        return true;  // no share at all
    std::vector<char*> buf(static_cast<size_t>(needed) / sizeof(char*) + 1);
    int count = KEDOShareEnum1(buf.data(), needed, &needed, 1);
    if (count < 0)
        return false;
    for (int i = 0; i < count && buf[static_cast<size_t>(i)]; ++i)
        names->push_back(buf[static_cast<size_t>(i)]);
    return true;
}

int shares_apply(const Fields& v, int)
{
    std::string kept;
    if (!v[0].text.empty()) {
        std::vector<std::string> names;
        if (!share_names(&names))
            STEP_FAIL("%s(%d): fail to enumerate shares", __func__, __LINE__);
        size_t start = 0;
        const std::string& list = v[0].text;
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            if (comma == std::string::npos)
                comma = list.size();
            std::string name = list.substr(start, comma - start);
            start = comma + 1;
            if (name.empty())
                continue;
            for (const std::string& share : names) {
                if (KLIBUnicodeUTF8StrCaseCmp(name.c_str(), share.c_str()) == 0) {
                    kept += kept.empty() ? name : "," + name;
                    break;
                }
            }
        }
    }
    if (!set_info_locked("usbbkpshares", kept))
        STEP_FAIL("%s(%d): fail to set usbbkpshares", __func__, __LINE__);
    return 0;
}

// -- photo
int photo_get(Fields* out)
{
    *out = {num(key_is_yes("runphoto")), num(key_is_yes("albumdefpublic"))};
    return 0;
}

int photo_apply(const Fields& v, int overwrite)
{
    if (!overwrite || ((v[0].value != 0) == (key_is_yes("runphoto") == 1) &&
                       (v[1].value != 0) == (key_is_yes("albumdefpublic") == 1)))
        return 0;
    if (KEDOPhotoService(v[0].value != 0) < 0)
        STEP_FAIL(v[0].value ? "%s(%d): call KEDOPHOTOService to enable photo failed"
                             : "%s(%d): call KEDOPhotoService to disable photo failed",
                  __func__, __LINE__);
    if (KEDOAlbumDefRightSet(v[1].value != 0) < 0)
        STEP_FAIL("%s(%d): call KEDOAlbumDefRightSet to set public album failed", __func__, __LINE__);
    return 0;
}

// -- web ports
int httpport_get(Fields* out)
{
    std::string add, port;
    if (!info_key(kInfo, "addport", &add) || !info_key(kInfo, "httpport", &port))
        STEP_FAIL("%s(%d): fail to get httpport", __func__, __LINE__);
    *out = {str(add), str(port)};
    return 0;
}

bool httpport_check(Fields* f, std::string* why)
{
    // Empty where the key was missing: that setting is then left alone.
    if (!(*f)[1].text.empty() && !port_text_ok((*f)[1].text.c_str())) {
        *why = "bad web port";
        return false;
    }
    return true;
}

int httpport_apply(const Fields& v, int overwrite)
{
    std::string add, port;
    if (info_has("addport") != 1 || !info_key(kInfo, "addport", &add))
        STEP_FAIL("%s(%d): fail to get current httpport config", __func__, __LINE__);
    if (info_has("httpport") != 1 || !info_key(kInfo, "httpport", &port))
        STEP_FAIL("%s(%d): fail to get current httpport", __func__, __LINE__);
    if (!overwrite || (add == v[0].text && port == v[1].text))
        return 0;
    if (KEDOHttpConfigSet(v[0].text == "yes" ? 1 : 0) < 0)
        STEP_FAIL("%s(%d) Failed to call KEDOHttpConfigSet to set httpport config", __func__, __LINE__);
    if (!v[1].text.empty() && KEDOHttpPortSet(v[1].text.c_str()) < 0)
        STEP_FAIL("%s(%d) Failed to call KEDOHttpPortSet to set httpport", __func__, __LINE__);
    return 0;
}

// -- MTU
int mtu_get(Fields* out)
{
    int mtu = KEDONetGetMTUValue();
    if (mtu < 1)
        STEP_FAIL("%s(%d): check MTU setting failed", __func__, __LINE__);
    *out = {str(std::to_string(mtu))};
    return 0;
}

bool mtu_check(Fields* f, std::string* why)
{
    if (!mtu_text_ok((*f)[0].text.c_str())) {
        *why = "bad MTU";
        return false;
    }
    return true;
}

int mtu_apply(const Fields& v, int overwrite)
{
    int mtu = KEDONetGetMTUValue();
    if (mtu <= 0)
        STEP_FAIL("%s(%d): check MTU setting failed", __func__, __LINE__);
    if (overwrite && v[0].text != std::to_string(mtu) && KEDONetSetMTUValue(v[0].text.c_str()) < 0)
        STEP_FAIL("%s(%d): call KEDONetSetMTUValue to set MTU value failed", __func__, __LINE__);
    return 0;
}

// -- power recovery
int rcpower_get(Fields* out)
{
    std::string v;
    if (!info_key(kInfo, "enableRCPower", &v))
        STEP_FAIL("%s(%d): fail to get enableRCPower", __func__, __LINE__);
    *out = {str(v)};
    return 0;
}

int rcpower_apply(const Fields& v, int overwrite)
{
    std::string cur;
    if (!info_key(kInfo, "enableRCPower", &cur))
        STEP_FAIL("%s(%d): fail to get enableRCPower", __func__, __LINE__);
    if (!overwrite || cur == v[0].text)
        return 0;
    const bool on = v[0].text == "yes";
    if (KEDOHWExternalControl(on ? 0x5500 : 0x5600, 0, nullptr) < 0)
        STEP_FAIL("%s(%d) Failed to call KEDOHWExternalControl to set Power Recovery", __func__, __LINE__);
    if (KEDOSetRCPowerConfig(on ? 1 : 0) < 0)
        STEP_FAIL("%s(%d) Failed to call KEDOSetRCPowerConfig to set Power Recovery Config", __func__, __LINE__);
    return 0;
}

// -- USB copy folder
int usbcopy_get(Fields* out)
{
    std::string v;
    if (!info_key(kInfo, "usbcopyfolder", &v))
        STEP_FAIL("%s(%d): fail to get usbcopyfolder", __func__, __LINE__);
    *out = {str(v)};
    return 0;
}

bool usbcopy_check(Fields* f, std::string* why)
{
    // The share itself is looked up when it is applied, after the shares
    // of the same file.
    if (!(*f)[0].text.empty() && !BlKLIBIsShareName((*f)[0].text.c_str())) {
        *why = "bad USB copy folder";
        return false;
    }
    return true;
}

int usbcopy_apply(const Fields& v, int overwrite)
{
    char cur[kShareNameBytes] = "";
    if (USBCopyGetDestFolder(cur, sizeof cur) < 0)
        STEP_FAIL("%s(%d): fail to get current usbcopy folder", __func__, __LINE__);
    if (overwrite && v[0].text != cur && USBCopySetDestFolder(v[0].text.c_str()) < 0)
        STEP_FAIL("%s(%d) Failed to call USBCopySetDestFolder to set USBCopy destination folder", __func__,
                  __LINE__);
    return 0;
}

// -- web
int web_get(Fields* out)
{
    *out = {num(key_is_yes("runweb"))};
    return 0;
}

int web_apply(const Fields& v, int overwrite)
{
    if (overwrite && KEDOWebService(v[0].value ? 1 : 0) < 0)
        STEP_FAIL(v[0].value ? "%s(%d): call KEDOWebService to enable web failed"
                             : "%s(%d): call KEDOWebService to disable web failed",
                  __func__, __LINE__);
    return 0;
}

// -- write cache
int dcache_get(Fields* out)
{
    *out = {num(KEDODCacheIsWriteEnabled() == 1 ? 1 : 0)};
    return 0;
}

int dcache_apply(const Fields& v, int overwrite)
{
    const int cur = KEDODCacheIsWriteEnabled() == 1 ? 1 : 0;
    if (overwrite && v[0].value != cur && KEDODCacheEnableWrite(v[0].value) != 0)
        STEP_FAIL("%s(%d): call KEDODCacheEnableWrite to set dcache failed", __func__, __LINE__);
    return 0;
}

// -- download service
int fetch_get(Fields* out)
{
    KEDO_FETCHPORT_CONF c;
    std::memset(&c, 0, sizeof c);
    if (KEDODownloadInfoGet(&c) < 0)
        STEP_FAIL("%s (%d) Failed to KEDODownloadInfoGet().", __func__, __LINE__);
    *out = {num(c.DLEnabled),      str(std::string(c.szDLTime, strnlen(c.szDLTime, sizeof c.szDLTime))),
            num(c.DLOrder),        num(c.DLUploadRate),
            num(c.DLDownloadRate), num(c.DLStartPort),
            num(c.DLEndPort),      num(c.DLPortMapEnabled)};
    return 0;
}

bool fetch_check(Fields* f, std::string* why)
{
    (*f)[1].text = cut((*f)[1].text, 11);
    // The time window is written as a key's value: one line.
    if (!kedo::line_writable((*f)[1].text.c_str())) {
        *why = "bad download time";
        return false;
    }
    return true;
}

int fetch_apply(const Fields& v, int)
{
    KEDO_FETCHPORT_CONF c;
    std::memset(&c, 0, sizeof c);
    c.DLEnabled = v[0].value;
    copy_field(c.szDLTime, sizeof c.szDLTime, v[1].text);
    c.DLOrder = v[2].value;
    c.DLUploadRate = v[3].value;
    c.DLDownloadRate = v[4].value;
    c.DLStartPort = v[5].value;
    c.DLEndPort = v[6].value;
    c.DLPortMapEnabled = v[7].value;
    if (KEDODownloadInfoSet(&c) < 0)
        STEP_FAIL("%s (%d) Failed to KEDODownloadInfoSet().", __func__, __LINE__);
    return 0;
}

// -- MySQL
int mysql_get(Fields* out)
{
    *out = {num(key_is_yes("runmysql"))};
    return 0;
}

int mysql_apply(const Fields& v, int overwrite)
{
    if (overwrite && (v[0].value != 0) != (key_is_yes("runmysql") == 1) &&
        KEDOINFOSetKeyValue("runmysql", v[0].value ? "yes" : "no") < 0)
        STEP_FAIL("%s(%d): fail to set runmysql", __func__, __LINE__);
    return 0;
}

// ------------------------------------------------------------------- table

enum Index {
    kTime, kHost, kLang, kMail, kApple, kWindows, kUser, kGroup, kShare, kSleep, kFtp, kSched, kPppoe,
    kShareList, kPhoto, kHttpPort, kMtu, kRcPower, kUsbCopy, kWeb, kDCache, kFetch, kMySql, kQuota, kEnd,
    kEntries
};

const Setting kSettings[kEntries] = {
    {0x1, 0x12100001, 0x12100002, time_get, time_apply},
    {0x2, 0x12100003, 0x12100004, host_get, host_apply},
    {0x8, 0x12100007, 0x12100008, lang_get, lang_apply},
    {0x10, 0x12100009, 0x1210000a, mail_get, mail_apply},
    {0x40, 0x1210000d, 0x1210000e, apple_get, apple_apply},
    {0x80, 0x1210000f, 0x12100010, win_get, win_apply},
    {0x100, 0, 0, nullptr, nullptr},
    {0x200, 0, 0, nullptr, nullptr},
    {0x20, 0, 0, nullptr, nullptr},
    {0x400, 0x12100015, 0x12100016, sleep_get, sleep_apply},
    {0x800, 0x12100017, 0x12100018, ftp_get, ftp_apply},
    {0x1000, 0x12100019, 0x1210001a, sched_get, sched_apply},
    {0x2000, 0x1210001b, 0x1210001c, pppoe_get, pppoe_apply},
    {0x4000, 0x1210001d, 0x1210001e, shares_get, shares_apply},
    {0x8000, 0x1210001f, 0x12100020, photo_get, photo_apply},
    {0x100000, 0x12100109, 0x1210010a, httpport_get, httpport_apply},
    {0x20000, 0x12100103, 0x12100104, mtu_get, mtu_apply},
    {0x40000, 0x12100105, 0x12100106, rcpower_get, rcpower_apply},
    {0x80000, 0x12100107, 0x12100108, usbcopy_get, usbcopy_apply},
    {0x10000, 0x12100101, 0x12100102, web_get, web_apply},
    {0x200000, 0x1210010b, 0x1210010c, dcache_get, dcache_apply},
    {0x400000, 0x1210010d, 0x1210010e, fetch_get, fetch_apply},
    {0x800000, 0x1210010f, 0x12100110, mysql_get, mysql_apply},
    {0x1000000, 0, 0, nullptr, nullptr},
    {kEndId, 0, 0, nullptr, nullptr},
};

const Rules kRules[kEntries] = {
    {kTimeSchema, nullptr, time_check, nullptr, time_fits},
    {"S", nullptr, host_check},
    {"L", nullptr, lang_check},
    {"SSSL", nullptr, mail_check},
    {"L", nullptr, nullptr},
    {"SL", nullptr, win_check},
    {nullptr, nullptr, nullptr, read_user_block, users_fit},
    {nullptr, nullptr, nullptr, read_check_groups, groups_fit},
    {nullptr, nullptr, nullptr, read_check_shares, shares_fit},
    {"L", nullptr, sleep_check},
    {"LSLLLL", nullptr, ftp_check},
    {"LLLLLL", nullptr, sched_check},
    {"LSS", nullptr, pppoe_check},
    {"S", nullptr, nullptr},
    {"LL", "supportphoto", nullptr},
    {"SS", nullptr, httpport_check},
    {"S", "supportMTU", mtu_check},
    {"S", "supportrcpower", nullptr},
    {"S", "usbcopy", usbcopy_check},
    {"L", "supportweb", nullptr},
    {"L", "supportdcacheui", nullptr},
    {"LSLLLLLL", nullptr, fetch_check},
    {"L", "supportmysql", nullptr},
    {nullptr, nullptr, nullptr, read_quota_block},
    {"", nullptr, nullptr},
};

// The common shape of an exporter.
int run_export(Index i, int fd)
{
    const Setting& s = kSettings[i];
    if (!gate_on(i))
        return 0;
    auto failed = [&]() {
        const int code = KLIBErrGet();
        KEDOLogSet1(1, 3, s.export_event, "", "", "", "");
        KLIBErrSet(code);
        return -1;
    };
    if (fd < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return failed();
    }
    Fields f;
    if (s.get(&f) < 0)
        return failed();
    if (KEDOSysbkpIWriteHeader(fd, s.id) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to write header", __func__, __LINE__);
        return failed();
    }
    off_t begin = kedo::sys_lseek(fd, 0, SEEK_CUR);
    if (begin < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to get current location, errno =%d", __func__, __LINE__, errno);
        return failed();
    }
    for (size_t k = 0; k < f.size(); ++k) {
        int r = f[k].is_string ? KEDOSysbkpIWriteString(fd, f[k].text.c_str()) : KEDOSysbkpIWriteLong(fd, f[k].value);
        if (r < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to write record %zu of %s", __func__, __LINE__, k + 1,
                          KEDO_EXP_IMP_FUNC_PAIR[i].szDescription);
            return failed();
        }
    }
    off_t end = kedo::sys_lseek(fd, 0, SEEK_CUR);
    if (end < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to get current location, errno =%d", __func__, __LINE__, errno);
        return failed();
    }
    if (KEDOSysbkpIWriteBlkSize(fd, begin, end) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to write block size", __func__, __LINE__);
        return failed();
    }
    return 0;
}

// The common shape of an importer: read and check, then apply.
int run_import(Index i, int fd, int overwrite)
{
    const Setting& s = kSettings[i];
    const Rules& r = kRules[i];
    if (!gate_on(i))
        return 0;
    auto failed = [&]() {
        const int code = KLIBErrGet();
        KEDOLogSet1(1, 3, s.import_event, "", "", "", "");
        KLIBErrSet(code);
        return -1;
    };
    int64_t left = fd < 0 ? -1 : bytes_left(fd);
    if (left < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return failed();
    }
    Fields f;
    std::string why;
    RecordReader rr(fd, left);
    if (!rr.fields(r.schema, &f, &why) || (r.check && !r.check(&f, &why))) {
        kedo::syslogf(LOG_ERR, "%s(%d): %s refused: %s", __func__, __LINE__, KEDO_EXP_IMP_FUNC_PAIR[i].szDescription,
                      why.c_str());
        KLIBErrSet(kErrParam);
        return failed();
    }
    if (s.apply(f, overwrite) < 0)
        return failed();
    return 0;
}

}  // namespace

// The table in its order; the entries of shares, users, groups and quotas
// come with their own module.
const ExpImpPair KEDO_EXP_IMP_FUNC_PAIR[kEntries + 1] = {
    {KEDOSysbkpTimeExport, KEDOSysbkpTimeImport, "time_desc", 0x1, 1},
    {KEDOSysbkpHostnameExport, KEDOSysbkpHostnameImport, "hostname_desc", 0x2, 1},
    {KEDOSysbkpLangExport, KEDOSysbkpLangImport, "language_desc", 0x8, 1},
    {KEDOSysbkpMailExport, KEDOSysbkpMailImport, "mail_desc", 0x10, 1},
    {KEDOSysbkpAppleExport, KEDOSysbkpAppleImport, "apple_desc", 0x40, 1},
    {KEDOSysbkpWindowsExport, KEDOSysbkpWindowsImport, "windows_desc", 0x80, 1},
    {KEDOSysbkpUserExport, KEDOSysbkpUserImport, "user_desc", 0x100, 1},
    {KEDOSysbkpGroupExport, KEDOSysbkpGroupImport, "group_desc", 0x200, 1},
    {KEDOSysbkpShareExport, KEDOSysbkpShareImport, "share_desc", 0x20, 1},
    {KEDOSysbkpHDSleepTimeExport, KEDOSysbkpHDSleepTimeImport, "hddsleep_desc", 0x400, 1},
    {KEDOSysbkpRunFtpdExport, KEDOSysbkpRunFtpdImport, "runftpd_desc", 0x800, 1},
    {KEDOSysbkpUSBBkpScheduleExport, KEDOSysbkpUSBBkpScheduleImport, "usb_bkp_schedule_desc", 0x1000, 1},
    {KEDOSysbkpPPPoEExport, KEDOSysbkpPPPoEImport, "pppoe_desc", 0x2000, 1},
    {KEDOSysbkpUSBBkpShareListExport, KEDOSysbkpUSBBkpShareListImport, "usb_bkp_sharelist_desc", 0x4000, 1},
    {KEDOSysbkpPhotoExport, KEDOSysbkpPhotoImport, "runphoto_desc", 0x8000, 1},
    {KEDOSysbkpHttpPortExport, KEDOSysbkpHttpPortImport, "httpport_desc", 0x100000, 1},
    {KEDOSysbkpMTUExport, KEDOSysbkpMTUImport, "MTU_desc", 0x20000, 1},
    {KEDOSysbkpRCPowerExport, KEDOSysbkpRCPowerImport, "rcpower_desc", 0x40000, 1},
    {KEDOSysbkpUSBCopySetExport, KEDOSysbkpUSBCopySetImport, "usbcopyset_desc", 0x80000, 1},
    {KEDOSysbkpWebExport, KEDOSysbkpWebImport, "runweb_desc", 0x10000, 1},
    {KEDOSysbkpDCacheExport, KEDOSysbkpDCacheImport, "dcache_desc", 0x200000, 1},
    {KEDOSysbkpFetchportExport, KEDOSysbkpFetchportImport, "fetchport_desc", 0x400000, 1},
    {KEDOSysbkpMySQLExport, KEDOSysbkpMySQLImport, "runmysql_desc", 0x800000, 1},
    {KEDOSysbkpUserQuotaExport, KEDOSysbkpUserQuotaImport, "user_quota_desc", 0x1000000, 1},
    {KEDOSysbkpEndExport, KEDOSysbkpEndImport, "", kEndId, 1},
    {nullptr, nullptr, nullptr, 0, 0},
};

const Rules& rules(int idx) { return kRules[idx]; }

int index_of(long id)
{
    for (int i = 0; i < kEntries; ++i)
        if (KEDO_EXP_IMP_FUNC_PAIR[i].id == id)
            return i;
    return -1;
}

bool gate_on(int idx)
{
    const char* key = kRules[idx].gate;
    if (!key)
        return true;
    std::string v;
    return info_key(kDefaults, key, &v, 64) && is_yes(v);
}

}  // namespace kedo::sysbkp

using kedo::sysbkp::run_export;
using kedo::sysbkp::run_import;

#define KEDO_SYSBKP_HANDLERS(Name, index)                                                        \
    extern "C" int KEDOSysbkp##Name##Export(int fd) { return run_export(kedo::sysbkp::index, fd); } \
    extern "C" int KEDOSysbkp##Name##Import(int fd, long, int overwrite)                        \
    {                                                                                          \
        return kedo::guarded([&] { return run_import(kedo::sysbkp::index, fd, overwrite); });  \
    }

KEDO_SYSBKP_HANDLERS(Time, kTime)
KEDO_SYSBKP_HANDLERS(Hostname, kHost)
KEDO_SYSBKP_HANDLERS(Lang, kLang)
KEDO_SYSBKP_HANDLERS(Mail, kMail)
KEDO_SYSBKP_HANDLERS(Apple, kApple)
KEDO_SYSBKP_HANDLERS(Windows, kWindows)
KEDO_SYSBKP_HANDLERS(HDSleepTime, kSleep)
KEDO_SYSBKP_HANDLERS(RunFtpd, kFtp)
KEDO_SYSBKP_HANDLERS(USBBkpSchedule, kSched)
KEDO_SYSBKP_HANDLERS(PPPoE, kPppoe)
KEDO_SYSBKP_HANDLERS(USBBkpShareList, kShareList)
KEDO_SYSBKP_HANDLERS(Photo, kPhoto)
KEDO_SYSBKP_HANDLERS(HttpPort, kHttpPort)
KEDO_SYSBKP_HANDLERS(MTU, kMtu)
KEDO_SYSBKP_HANDLERS(RCPower, kRcPower)
KEDO_SYSBKP_HANDLERS(USBCopySet, kUsbCopy)
KEDO_SYSBKP_HANDLERS(Web, kWeb)
KEDO_SYSBKP_HANDLERS(DCache, kDCache)
KEDO_SYSBKP_HANDLERS(Fetchport, kFetch)
KEDO_SYSBKP_HANDLERS(MySQL, kMySql)

// The end entry writes no block; reading one releases the created users
// (kedosysbkpuser).
extern "C" int KEDOSysbkpEndExport(int) { return 0; }

extern "C" int KEDOSysbkpEndImport(int, long, int)
{
    kedo::sysbkp::release_created_users();
    return 0;
}
