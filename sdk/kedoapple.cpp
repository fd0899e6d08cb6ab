// The Apple file service: transports and zone of the AFP server line, the
// AppleTalk zones of atalkd.conf, the zone check against the network, and
// the service switch.
#include "kedoapple.h"

#include "kedoafpline.h"
#include "kedoappleparse.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedofilehelp.h"
#include "kedohostname.h"
#include "kedolist.h"
#include "kedolockhold.h"
#include "kedonet.h"
#include "kedonetserv.h"
#include "kedopack.h"
#include "kedoproc.h"
#include "kedoprocout.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using kedo::fail;
namespace apple = kedo::apple;

namespace {

const char kSrc[] = KEDO_SRC;
const char kInfo[] = "/etc/kedoinfo.conf";
const char kAtalkdConf[] = "/usr/kedo/etc/atalkd.conf";
const char kAfpd[] = "/usr/kedo/sbin/afpd";
const char kRcAtalk[] = "/usr/kedo/etc/rc.atalk";
const char kGetzones[] = "/usr/kedo/bin/getzones";
const char kAppleZone[] = "/tmp/applezone";
const char kAtalkdPid[] = "/var/run/atalkd.pid";
const char kAfpdPid[] = "/var/run/afpd.pid";
const char kStartMarker[] = "/var/tmp/startapple";
constexpr int kWriterLocks = KLIB_LOCK_APPLE | KLIB_LOCK_KEDOINFO;
constexpr int kGetzonesLimitMs = 10000;
// Bytes of getzones output kept: far more than the 255 zones of a network.
constexpr size_t kGetzonesKeep = 1u << 20;

int read_key(const char* key, std::string* value)
{
    int need = KLIBFileGetKeyValue(kInfo, key, nullptr, 0, 0);
    if (need <= 0)
        return need;
    std::string buf(static_cast<size_t>(need), '\0');
    int got = KLIBFileGetKeyValue(kInfo, key, buf.data(), need, 0);
    if (got <= 0)
        return got;
    value->assign(buf.c_str());
    return 1;
}

// The zones configured for the interface in atalkd.conf: 1, 0 no line, -1.
int configured_zones(const std::string& iface, std::vector<std::string>* zones)
{
    kedo::File in(kedo::sys_fopen(kAtalkdConf, "re"));
    if (!in)
        return fail(kedo::kErrOpen);
    char* data;
    size_t len;
    while ((data = fgetln(in.get(), &len))) {
        std::string line(data, len);
        if (line.empty() || line[0] == '#' || !apple::line_is_interface(line, iface))
            continue;
        *zones = apple::line_zones(line);
        return 1;
    }
    if (std::ferror(in.get()))
        return fail(kedo::kErrRead);
    return 0;
}

std::string trimmed(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Runs getzones and collects its output, waiting at most 10 s for it to
// end: 0, or -1 (the program did not start, failed, wrote more than any
// zone list or was too slow; a slow one is killed).  The wait ends as soon
// as getzones does, so a quick getzones costs no pause at all.
int run_getzones(std::string* output)
{
    kedo::ProgramOutput out;
    if (!kedo::read_program({kGetzones, "-l"}, &out, kGetzonesKeep, kGetzonesLimitMs))
        return -1;
    if (out.late || out.cut) {
        kedo::syslogf(LOG_ERR, "%s(%d): getzones %s", kSrc, __LINE__,
                      out.late ? "did not end in time" : "wrote too much");
        return -1;
    }
    if (out.rc() != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): getzones failed (%d)", kSrc, __LINE__, out.rc());
        return -1;
    }
    *output = std::move(out.text);
    return 0;
}

// /tmp/applezone receives the zones seen, for the pages that show them.
int store_seen(const std::string& output)
{
    kedo::Rewrite rw;
    if (rw.begin(kAppleZone, static_cast<const struct stat*>(nullptr)) < 0)
        return -1;
    rw.write(output);
    return rw.commit();
}

int detached_rc_atalk(void*)
{
    kedo::RunOptions opt;
    opt.new_session = true;
    return kedo::run({"/bin/sh", kRcAtalk}, opt);
}

int zone_answer(int mode, const std::string& iface, std::vector<std::string>* zones)
{
    switch (mode) {
    case 2: {
        int r = configured_zones(iface, zones);
        if (r <= 0)
            return r == 0 ? fail(kedo::kErrNotFound) : -1;
        return 0;
    }
    case 4: {
        std::vector<std::string> all;
        int r = configured_zones(iface, &all);
        if (r <= 0)
            return r == 0 ? fail(kedo::kErrNotFound) : -1;
        zones->assign(1, all.empty() ? std::string() : trimmed(all[0]));
        return 0;
    }
    case 1: {
        char buf[64];
        if (KEDOAppleIGetZoneValue(buf, sizeof buf) < 0)
            return -1;
        if (*buf) {
            zones->assign(1, buf);
            return 0;
        }
        return zone_answer(4, iface, zones);
    }
    default:
        return fail(kedo::kErrParam);
    }
}

}  // namespace

extern "C" {

int KEDOAppleQueryNetwork(void)
{
    kedo::LockHold lock(KLIB_LOCK_APPLE, kedo::kLockShared);
    if (!lock.held())
        return fail(kedo::kErrLock);
    int mask = kedo::guarded([&]() -> int {
        std::string line;
        std::vector<kedo::AfpWord> words;
        if (kedo::read_afp_server_line(&line, &words) <= 0 || words.size() < 3)
            return -1;
        return (words[1].text == "-tcp" ? APPLE_TRANSPORT_TCP : 0) | (words[2].text == "-ddp" ? APPLE_TRANSPORT_DDP : 0);
    });
    if (!lock.release())
        return fail(kedo::kErrUnlock);
    return mask;
}

int KEDOAppleNetwork(int on, int change, int restart)
{
    kedo::LockHold lock(kWriterLocks, kedo::kLockExclusive);
    if (!lock.held())
        return fail(kedo::kErrLock);
    bool tcp = false, ddp = false;
    int r = kedo::rewrite_afp_server_line(
        [&](const std::string& line, const std::vector<kedo::AfpWord>& words, std::string* out) {
            std::string t = words[1].text, d = words[2].text;
            if (change & APPLE_TRANSPORT_TCP)
                t = on & APPLE_TRANSPORT_TCP ? "-tcp" : "-notcp";
            if (change & APPLE_TRANSPORT_DDP)
                d = on & APPLE_TRANSPORT_DDP ? "-ddp" : "-noddp";
            tcp = t != "-notcp";
            ddp = d != "-noddp";
            *out = line.substr(0, words[1].start) + t + line.substr(words[1].end, words[2].start - words[1].end) + d +
                   line.substr(words[2].end);
            return true;
        });
    if (r == 0 && restart)
        KEDONetService(NETSERV_APPLETALK, !tcp && !ddp ? ACTION_STOP : ACTION_HUP);
    int code = KLIBErrGet();
    if (!lock.release())
        return fail(kedo::kErrUnlock);
    if (r < 0) {
        KLIBErrSet(code);
        return -1;
    }
    return 0;
}

int KEDOAppleNetworkApply(int on) { return KEDOAppleNetwork(on, APPLE_TRANSPORT_TCP | APPLE_TRANSPORT_DDP, 1); }

int KEDOAppleISetZoneValue(const char* szZone)
{
    if (!szZone || (*szZone && !apple::zone_ok(szZone))) {
        kedo::syslogf(LOG_ERR, "%s(%d): invalid parameter", __func__, __LINE__);
        return fail(kedo::kErrParam);
    }
    return kedo::guarded([&]() -> int {
        char host[80];
        if (KEDOLnxGetHostname(host) <= 0 || !kedo::is_host_name(host, 63, false)) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to get host name(%s)", __func__, __LINE__, std::strerror(errno));
            return -1;
        }
        std::string name = std::string(host) + (*szZone ? std::string(":AFPServer@") + szZone : std::string());
        int r = kedo::rewrite_afp_server_line(
            [&](const std::string& line, const std::vector<kedo::AfpWord>& words, std::string* out) {
                *out = line.substr(0, words[0].start) + name + line.substr(words[0].end);
                return true;
            });
        if (r < 0)
            kedo::syslogf(LOG_ERR, "%s(%d): fail to set a line in afpd.conf", __func__, __LINE__);
        return r;
    });
}

int KEDOAppleIResetServerName(void) { return KEDOAppleISetZoneValue(""); }

int KEDOAppleIGetZoneValue(char* szBuf, int cbBuf)
{
    if (!szBuf || cbBuf < 1) {
        kedo::syslogf(LOG_ERR, "%s(%d): invalid parameter(s)", __func__, __LINE__);
        return fail(kedo::kErrParam);
    }
    return kedo::guarded([&]() -> int {
        szBuf[0] = '\0';
        std::string line;
        std::vector<kedo::AfpWord> words;
        if (kedo::read_afp_server_line(&line, &words) <= 0 || words.empty()) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to get a line from afpd.conf", __func__, __LINE__);
            return -1;
        }
        const std::string& first = words[0].text;
        size_t at = first.find("AFPServer@");
        if (at != std::string::npos) {
            std::string zone = first.substr(at + 10);
            if (!zone.empty() && zone.size() < static_cast<size_t>(cbBuf))
                std::memcpy(szBuf, zone.c_str(), zone.size() + 1);
        }
        return 0;
    });
}

int KEDOAppleZoneGet(int mode, int type, const char* szIf, void* pBuf, int cbBuf, int* pcbNeeded)
{
    (void)type;
    if (!szIf || !kedo::pack_args_ok(pBuf, cbBuf, pcbNeeded))
        return fail(kedo::kErrParam);
    *pcbNeeded = 0;
    if (pBuf)
        std::memset(pBuf, 0, static_cast<size_t>(cbBuf));
    kedo::LockHold lock(KLIB_LOCK_APPLE, kedo::kLockShared);
    if (!lock.held())
        return fail(kedo::kErrLock);
    int r = kedo::guarded([&]() -> int {
        std::vector<std::string> zones;
        if (zone_answer(mode, szIf, &zones) < 0)
            return -1;
        std::vector<char*> items;
        for (auto& z : zones)
            items.push_back(z.data());
        int packed = kedo::pack_names(items.data(), static_cast<int>(items.size()), static_cast<char**>(pBuf), cbBuf,
                                      pcbNeeded);
        if (packed < 0 || !pBuf)
            return packed;
        return mode == 2 ? packed : 1;
    });
    int code = KLIBErrGet();
    if (!lock.release())
        return fail(kedo::kErrUnlock);
    if (r < 0)
        KLIBErrSet(code);
    return r;
}

int KEDOAppleSetZone(const char* szIf, const char* szZone)
{
    if (!szIf || !szZone || !apple::interface_ok(szIf) || (*szZone && !apple::zone_ok(szZone)))
        return fail(kedo::kErrParam);
    kedo::LockHold lock(kWriterLocks, kedo::kLockExclusive);
    if (!lock.held())
        return fail(kedo::kErrLock);
    int r = kedo::guarded([&]() -> int {
        std::string current;
        if (read_key("AppleTalk", &current) <= 0)
            return -1;
        if (KLIBProcKillByName("afpd", 0) < 0)
            return -1;
        if (KEDOAppleISetZoneValue(szZone) < 0)
            return -1;
        if (current == szIf)
            return KLIBExecWait(kAfpd, nullptr, nullptr, nullptr, nullptr) == 0 ? 0 : -1;
        if (KLIBFileSetKeyValueEx(kInfo, "AppleTalk", szIf, "%s=\"%s\"\n") < 0)
            return -1;
        if (KLIBProcKillByName("atalkd", 0) < 0)
            return -1;
        return KLIBExecWait(kRcAtalk, nullptr, nullptr, nullptr, nullptr) == 0 ? 0 : -1;
    });
    int code = KLIBErrGet();
    if (!lock.release())
        return fail(kedo::kErrUnlock);
    if (r < 0)
        KLIBErrSet(code);
    return r;
}

int KEDOAppleZoneVerify(void)
{
    return kedo::guarded([&]() -> int {
        // getzones runs before any lock is taken: it may take seconds.
        std::string output;
        if (run_getzones(&output) < 0 || store_seen(output) < 0)
            return -1;
        std::vector<std::string> seen = apple::seen_zones(output);
        kedo::LockHold lock(kWriterLocks, kedo::kLockExclusive);
        if (!lock.held())
            return -1;
        std::string iface;
        if (read_key("AppleTalk", &iface) <= 0)
            return -1;
        std::vector<std::string> configured;
        if (configured_zones(iface, &configured) <= 0)
            return -1;
        size_t matched = 0;
        for (const auto& z : configured)
            if (std::find(seen.begin(), seen.end(), z) != seen.end())
                ++matched;
        if (matched == configured.size())
            return 1;
        int result = KEDOAppleISetZoneValue("*") < 0 ? -1 : 0;
        KLIBProcKillByName("atalkd", 0);
        KLIBProcKillByName("afpd", 0);
        if (kedo::run_detached(detached_rc_atalk, nullptr, 0) < 0)
            result = -1;
        if (!lock.release())
            return -1;
        return result;
    });
}

int KEDOAppleTestAppleRunning(void)
{
    std::string value;
    int r = read_key("runafp", &value);
    if (r < 0) {
        kedo::syslogf(LOG_ERR, "%s:%s(%d) Can't read key SZK_RUNAFP. szValue = [%s], nRet = [%d]", kSrc, __func__,
                      __LINE__, value.c_str(), r);
        return -1;
    }
    if (value == "no")
        return 0;
    if (!BlKLIBPidFileProcAlive(kAtalkdPid))
        return 0;
    struct stat st;
    if (kedo::sys_stat(kStartMarker, &st) == 0)
        return 1;
    return BlKLIBPidFileProcAlive(kAfpdPid) ? 1 : 0;
}

int KEDOAppleEnableAppleNetwork(int on)
{
    if (on != 0 && on != 1)
        return fail(kedo::kErrParam);
    const char* value = on ? "yes" : "no";
    if (KEDOINFOSetKeyValue("runafp", value) < 0) {
        kedo::syslogf(LOG_ERR, "%s:%s(%d) Can't set key value. key = SZK_RUNAFP, value = [%s]", kSrc, __func__,
                      __LINE__, value);
        return -1;
    }
    if (KEDONetService(NETSERV_APPLETALK, on ? ACTION_RESTART : ACTION_STOP) == -1) {
        kedo::syslogf(LOG_ERR, "%s:%s(%d) Call KEDONetService() error", kSrc, __func__, __LINE__);
        return -1;
    }
    return 0;
}

}  // extern "C"
