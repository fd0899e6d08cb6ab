// The board controller: control codes (board device or second serial
// port), events, capability word, temperature, feature check, fan settings
// and the serial number.
#include "kedohw.h"

#include "kedobios.h"
#include "kedoboardemu.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using kedo::fail;
using kedo::kErrParam;

static_assert(sizeof(KEDOMSGPKT) == 136, "the board message is 136 bytes");

namespace {

const char kSrc[] = KEDO_SRC;
const char kBios[] = "/dev/kedobios";
const char kUart[] = "/dev/ttyS1";
const char kInfo[] = "/etc/kedoinfo.conf";
const char kDefaults[] = "/etc.defaults/kedoinfo.conf";

// Whether this process talks to the controller through the serial port:
// read once, and again only under a new test root.
int g_uart = -1;

void drop_uart_answer() { g_uart = -1; }

bool use_uart()
{
    static const bool hooked = (kedo::on_root_reload(drop_uart_answer), true);
    (void)hooked;
    if (g_uart < 0) {
        char buf[16] = "";
        g_uart = KLIBFileGetKeyValue(kDefaults, "supportuart2", buf, sizeof buf, 0) > 0 && std::strcmp(buf, "yes") == 0;
    }
    return g_uart == 1;
}

// The command byte of a control code: exact codes first, then the high byte.
char uart_byte(int code)
{
    static const struct {
        int code;
        char byte;
    } exact[] = {
        {0x4002, '4'}, {0x4003, '5'}, {0x5100, 'B'}, {0x5101, '@'}, {0x5102, 'A'}, {0x5200, '8'},
        {0x5201, ':'}, {0x5202, ';'}, {0x5301, '3'}, {0x5302, '2'}, {0x5400, '1'}, {0x5500, 'q'},
        {0x5600, 'p'},
    };
    for (const auto& e : exact)
        if (e.code == code)
            return e.byte;
    switch (code & 0xff00) {
    case 0x0800:
    case 0x1000:
        return '8';
    case 0x0900:
    case 0x1100:
        return ';';
    default:
        return '\0';
    }
}

int uart_send(int code)
{
    kedo::Fd fd(kedo::sys_open(kUart, O_RDWR | O_NOCTTY));
    if (fd.get() < 0) {
        kedo::syslogf(LOG_ERR, "open uart2 error, error=(%d)%s", errno, std::strerror(errno));
        return -1;
    }
    struct termios tio;
    if (tcgetattr(fd.get(), &tio) != 0)
        std::memset(&tio, 0, sizeof tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    tcsetattr(fd.get(), TCSANOW, &tio);
    char byte = uart_byte(code);
    if (kedo::sys_write(fd.get(), &byte, 1) < 1) {
        kedo::syslogf(LOG_ERR, "write to uart2 error, error=(%d)%s", errno, std::strerror(errno));
        return -1;
    }
    return 0;
}

int open_bios()
{
    return kedo::bios_open();
}

// One 32-bit request of the board device: its result, -1 without a device.
int word_request(unsigned long request, uint32_t* value)
{
    kedo::Fd fd(open_bios());
    if (fd.get() < 0)
        return -2;
    return kedo::sys_ioctl(fd.get(), request, value);
}

std::string key_value(const char* file, const char* key)
{
    char buf[1024] = "";
    if (KLIBFileGetKeyValue(file, key, buf, sizeof buf, 0) < 0)
        return {};
    return buf;
}

}  // namespace

int kedo::bios_open()
{
    kedo::boardemu::install();
    return kedo::sys_open(kBios, O_RDWR);
}

extern "C" int KEDOHWExternalControl(int code, int length, const char* data)
{
    if (!data && length != 0)
        return -1;
    if (length < 0)
        return 0;
    if (use_uart())
        return uart_send(code);
    KEDOMSGPKT pkt = {};
    pkt.usNum = code;
    pkt.usLen = length;
    for (int i = 0; i < length && i < 127 && data[i]; ++i)
        pkt.szMsg[i] = data[i];
    kedo::Fd fd(open_bios());
    if (fd.get() < 0)
        return -1;
    return kedo::sys_ioctl(fd.get(), KEDO_BIOS_MSG, &pkt);
}

extern "C" int KEDOHWGetEvent(unsigned* event, int timeout)
{
    if (!event)
        return fail(kErrParam);
    kedo::Fd fd(open_bios());
    if (fd.get() < 0)
        return -1;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int wait_ms = -1;
        if (timeout >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long waited = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            long long left = timeout * 1000LL - waited;
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        struct pollfd p = {fd.get(), POLLIN, 0};
        int r = kedo::sys_poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 1;
        break;
    }
    uint32_t value = 0;
    if (kedo::sys_ioctl(fd.get(), KEDO_BIOS_GET_EVENT, &value) != 0) {
        std::printf("KEDOHWGetEvent: (ERROR) ioctl error\n");
        return 1;
    }
    *event = value;
    return 0;
}

extern "C" int KEDOHWCapabilityGet(void)
{
    uint32_t word = 0;
    if (word_request(KEDO_BIOS_CAPABILITY, &word) != 0)
        return -1;
    return static_cast<int>(word);
}

extern "C" int KEDOHWSysTempDegree(int* degrees)
{
    if (!degrees)
        return fail(kErrParam);
    uint32_t value = 0;
    int r = word_request(KEDO_BIOS_TEMPERATURE, &value);
    if (r == -2) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to open /dev/kedobios", kSrc, __LINE__);
        return -1;
    }
    if (r != 0) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) Failed to ioctl(), [%d(%s)]\n", kSrc, __LINE__, __func__, errno,
                      std::strerror(errno));
        return -1;
    }
    *degrees = static_cast<int32_t>(value) / 2;
    return 0;
}

extern "C" int KEDOHWFeatureCheck(void)
{
    kedo::File f(kedo::sys_fopen("/proc/sys/kernel/kedo_hw_version", "r"));
    char line[12];
    if (!f || !std::fgets(line, sizeof line, f.get()))
        return 0;
    if (std::strstr(line, "qxa") || std::strstr(line, "qxb"))
        return 0;
    if (std::strstr(line, "qxc"))
        return KEDOHWCapabilityGet() == 1 ? 1 : 0;
    return 1;
}

extern "C" int KEDOFanControlSupported(void) { return key_value(kDefaults, "supportfanctrl") == "yes" ? 1 : 0; }

extern "C" int KEDOFanConfigSpeedGet(void)
{
    char buf[1024] = "";
    if (KLIBFileGetKeyValue(kInfo, "fanspeed", buf, sizeof buf, 0) < 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to get fan speed form kedoinfo.conf", kSrc, __LINE__);
        return UI_FAN_SPEED_ON;
    }
    static const char* const names[] = {"on", "off", "high", "low"};
    for (int i = 0; i < 4; ++i)
        if (std::strcmp(buf, names[i]) == 0)
            return i;
    return UI_FAN_SPEED_ON;
}

extern "C" int KEDOFanConfigSpeedSet(UI_FAN_SETTING setting)
{
    static const char* const names[] = {"on", "off", "high", "low"};
    // A C caller may pass any int: read it as one, not as the enumeration.
    int v = 0;
    static_assert(sizeof v == sizeof setting);
    std::memcpy(&v, &setting, sizeof v);
    if (v < 0 || v > 3) {
        kedo::syslogf(LOG_ERR, "%s (%d) Bad FanSpeed: %d", kSrc, __LINE__, v);
        v = UI_FAN_SPEED_ON;
    }
    if (KEDOINFOSetKeyValue("fanspeed", names[v]) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) failed set key %s to %s", kSrc, __LINE__, "fanspeed", names[v]);
        return -1;
    }
    return 0;
}

extern "C" int KEDOFanConfigTimeGet(void)
{
    return static_cast<int>(std::strtol(key_value(kInfo, "fantime").c_str(), nullptr, 10));
}

extern "C" int KEDOFanConfigTimeSet(const char* minutes)
{
    if (!minutes)
        kedo::syslogf(LOG_ERR, "%s(%d) bad parameter", kSrc, __LINE__);
    if (KEDOINFOSetKeyValue("fantime", minutes) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) failed set key %s to %s", kSrc, __LINE__, "fantime",
                      minutes ? minutes : "(null)");
        return -1;
    }
    return 0;
}

extern "C" int KEDOSerialGet(char* buf, int size)
{
    if (!buf) {
        kedo::syslogf(LOG_ERR, "%s (%d) szSerial can't be null", kSrc, __LINE__);
        return 0;
    }
    if (size < 1) {
        kedo::syslogf(LOG_ERR, "%s (%d) cbSize(%d) must be large than 0", kSrc, __LINE__, size);
        return 0;
    }
    std::memset(buf, 0, static_cast<size_t>(size));
    kedo::File f(kedo::sys_fopen("/proc/sys/kernel/kedo_serial", "r"));
    if (f) {
        size_t n = std::fread(buf, 1, static_cast<size_t>(size) - 1, f.get());
        buf[n] = '\0';
        buf[std::strcspn(buf, "\r\n")] = '\0';
    }
    return 0;
}
