// The MTU of eth0: the link state, the interface's MTU, and the stored
// MTUValue that the start scripts apply.
#include "kedonet.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedonetifseam.h"
#include "kedoproc.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using kedo::fail;

namespace {

const char kSrc[] = KEDO_SRC;
const char kInfo[] = "/etc/kedoinfo.conf";
const char kEth0[] = "eth0";
constexpr long kMinMtu = 576;
constexpr long kMaxMtu = 9000;
constexpr unsigned long kApplyPauseUs = 5000000;

// Decimal digits only, 576..9000.
bool mtu_ok(const char* value)
{
    if (!value || !*value || std::strlen(value) > 4)
        return false;
    for (const char* p = value; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    long v = std::strtol(value, nullptr, 10);
    return v >= kMinMtu && v <= kMaxMtu;
}

struct ifreq eth0_request()
{
    struct ifreq ifr = {};
    std::memcpy(ifr.ifr_name, kEth0, sizeof kEth0);
    return ifr;
}

}  // namespace

extern "C" {

int KEDONetGetMTUValue(void)
{
    kedo::IfSocket sock;
    if (!sock.ok())
        return -1;
    struct ifreq ifr = eth0_request();
    if (sock.request(SIOCGIFMTU, &ifr) != 0)
        return 0;
    return ifr.ifr_mtu;
}

int KEDONetGetEthInfo(KEDOETHINFO* pInfo)
{
    if (!pInfo)
        return fail(kedo::kErrParam);
    // A driver without the link request leaves these unknown.
    pInfo->iSpeed = -1;
    pInfo->iDuplex = -1;
    pInfo->iMTU = -1;
    kedo::IfSocket sock;
    if (!sock.ok())
        return fail(0x8100);
    struct ethtool_cmd cmd = {};
    cmd.cmd = ETHTOOL_GSET;
    struct ifreq ifr = eth0_request();
    ifr.ifr_data = reinterpret_cast<char*>(&cmd);
    if (sock.request(SIOCETHTOOL, &ifr) == 0) {
        unsigned speed = ethtool_cmd_speed(&cmd);
        pInfo->iSpeed = (speed == 10 || speed == 100 || speed == 1000) ? static_cast<int>(speed) : -1;
        pInfo->iDuplex = cmd.duplex < 2 ? cmd.duplex : -1;
    } else if (errno != EOPNOTSUPP) {
        return fail(0x8100);
    }
    int mtu = KEDONetGetMTUValue();
    if (mtu <= 0)
        return fail(0x8100);
    pInfo->iMTU = mtu;
    return 0;
}

int KEDOINetSetIfMTU(const char* szValue)
{
    if (!mtu_ok(szValue))
        return fail(kedo::kErrParam);
    int status = KLIBExecWait("/sbin/ifconfig", kEth0, "mtu", szValue, nullptr);
    if (status != 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to ifconfig MTU Value", kSrc, __LINE__);
        return fail(kedo::kErrProgram);
    }
    return 0;
}

int KEDONetMTUValueSave(const char* szValue)
{
    if (!mtu_ok(szValue))
        return fail(kedo::kErrParam);
    if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 5) < 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to lock kedoinfo(%X)", kSrc, __LINE__, KLIBErrGet());
        return -1;
    }
    int set = KLIBFileSetKeyValue(kInfo, "MTUValue", szValue, "%s=\"%s\"\n");
    int code = KLIBErrGet();
    if (set < 0)
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to set MTU value(%X)", kSrc, __LINE__, code);
    if (KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO) < 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to unlock kedoinfo(%X)", kSrc, __LINE__, KLIBErrGet());
        return -1;
    }
    if (set < 0) {
        KLIBErrSet(code);
        return -1;
    }
    return 0;
}

int KEDONetSetMTUValue(const char* szValue)
{
    if (!mtu_ok(szValue))
        return fail(kedo::kErrParam);
    bool failed = false;
    int code = 0;
    KEDOETHINFO eth;
    int speed;
    if (KEDONetGetEthInfo(&eth) < 0) {
        code = KLIBErrGet();
        kedo::syslogf(LOG_ERR, "%s(%d): Can not get EthInfo(%X).", kSrc, __LINE__, code);
        speed = 100;
        failed = true;
    } else if (eth.iSpeed == -1) {
        code = 0x8100;
        kedo::syslogf(LOG_ERR, "%s(%d): Speed is Unknown(%X).", kSrc, __LINE__, code);
        speed = 100;
        failed = true;
    } else {
        speed = eth.iSpeed;
    }
    // Jumbo frames are applied on a gigabit link only; the value is stored
    // either way for the start scripts.
    if (speed == 1000) {
        if (KEDOINetSetIfMTU(szValue) < 0) {
            code = KLIBErrGet();
            kedo::syslogf(LOG_ERR, "%s (%d) Failed to ifconfig MTU Value(%X)", kSrc, __LINE__, code);
            failed = true;
        }
        kedo::sleep_us(kApplyPauseUs);
    }
    if (KEDONetMTUValueSave(szValue) < 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to ifconfig MTU Value(%X)", kSrc, __LINE__, KLIBErrGet());
        return -1;
    }
    if (failed) {
        KLIBErrSet(code ? code : kedo::kErrProgram);
        return -1;
    }
    return 0;
}

}  // extern "C"
