// Board controller: control codes through the board device and the serial
// port, events, capability, temperature, feature check, fan keys, serial
// number, power-off and reboot.
#include "kedoboardemu.h"
#include "kedoerr.h"
#include "kedoflashemu.h"
#include "kedohw.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

using namespace kedotest;
namespace be = kedo::boardemu;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

extern "C" int kedotest_fan_speed_set(int value);  // kedotest_c.c

namespace {

// The test side of a pseudo-terminal whose other side stands at /dev/ttyS1.
class SerialPort {
public:
    SerialPort()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || !::ptsname(master_))
            return;
        slave_path_ = ::ptsname(master_);
        // Keeps the line open between the calls, so tcgetattr shows the settings made.
        slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
        make_dir("/dev");
        std::filesystem::create_symlink(slave_path_, at("/dev/ttyS1"));
    }
    bool ok() const { return slave_ >= 0; }
    ~SerialPort()
    {
        ::close(slave_);
        ::close(master_);
    }
    // The bytes written to the port so far (waits up to 1 s for the first).
    std::string read()
    {
        std::string got;
        struct pollfd p = {master_, POLLIN, 0};
        int wait = 1000;
        while (::poll(&p, 1, wait) > 0) {
            char buf[64];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            wait = 50;
        }
        return got;
    }
    struct termios settings() const
    {
        struct termios t = {};
        EXPECT_EQ(0, ::tcgetattr(slave_, &t));
        return t;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

std::vector<std::string> bios_trace() { return trace("kedobios"); }

}  // namespace

TEST(BoardControl, SerialPortSendsTheCommandByteOfEachCode)
{
    write_file("/etc.defaults/kedoinfo.conf", "supportuart2=\"yes\"\n");
    be::make_board();
    SerialPort port;
    ASSERT_TRUE(port.ok()) << "no pseudo-terminal: " << std::strerror(errno);
    const struct {
        int code;
        char byte;
    } table[] = {
        {0x5201, ':'}, {0x0805, '8'}, {0x1234, '\0'}, {0x4003, '5'}, {0x5500, 'q'},
        {0x5600, 'p'}, {0x1100, ';'}, {0x09ff, ';'},  {0x1000, '8'}, {0x5101, '@'},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(0, KEDOHWExternalControl(row.code, 3, "abc"));
        EXPECT_EQ(std::string(1, row.byte), port.read());
    }
    struct termios t = port.settings();
    EXPECT_EQ(B9600, cfgetospeed(&t));
    EXPECT_EQ(B9600, cfgetispeed(&t));
    EXPECT_EQ(CS8, t.c_cflag & CSIZE);
    EXPECT_EQ(0u, t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_EQ(static_cast<tcflag_t>(CLOCAL | CREAD), t.c_cflag & (CLOCAL | CREAD));
    EXPECT_EQ(0u, t.c_lflag);
    // A negative length sends nothing; the board device is never asked.
    EXPECT_EQ(0, KEDOHWExternalControl(0x5201, -1, "x"));
    EXPECT_EQ("", port.read());
    EXPECT_TRUE(bios_trace().empty());
}

TEST(BoardControl, SerialPortThatCannotBeOpenedFails)
{
    write_file("/etc.defaults/kedoinfo.conf", "supportuart2=\"yes\"\n");
    EXPECT_EQ(-1, KEDOHWExternalControl(0x5201, 0, nullptr));
    EXPECT_THAT(trace("syslog"), ElementsAre(HasSubstr("open uart2 error, error=(2)")));
}

TEST(BoardControl, DeviceGetsThePacketOfEachCode)
{
    be::make_board();
    const std::string long_data(200, 'z');
    const struct {
        int code;
        int length;
        const char* data;
        int result;
        const char* traced;  // nullptr: nothing sent
    } table[] = {
        {0x4003, 0, nullptr, 0, "msg 0x4003 0 "},
        {0x5201, 3, "abc", 0, "msg 0x5201 3 616263"},
        {0x5300, 5, "ab\0cd", 0, "msg 0x5300 5 6162"},  // data stops at a zero byte
        {0x5400, 200, long_data.c_str(), 0, nullptr},   // checked below
        {0x5500, -4, "abc", 0, nullptr},
        {0x5600, 2, nullptr, -1, nullptr},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.code);
        clear_trace("kedobios");
        EXPECT_EQ(row.result, KEDOHWExternalControl(row.code, row.length, row.data));
        if (row.traced) {
            EXPECT_THAT(bios_trace(), ElementsAre(row.traced));
        } else if (row.length != 200) {
            EXPECT_TRUE(bios_trace().empty());
        }
    }
    // 200 bytes: the first 127 go, the last byte of the packet stays zero.
    clear_trace("kedobios");
    ASSERT_EQ(0, KEDOHWExternalControl(0x5400, 200, long_data.c_str()));
    std::string hex;
    for (int i = 0; i < 127; ++i)
        hex += "7a";
    EXPECT_THAT(bios_trace(), ElementsAre("msg 0x5400 200 " + hex));
}

TEST(BoardControl, DeviceRulesOfTheEmulation)
{
    be::make_board({5, 80});
    kedo::boardemu::install();
    kedo::Fd ro(kedo::sys_open("/dev/kedobios", O_RDONLY));
    uint32_t word = 0;
    EXPECT_EQ(-1, kedo::sys_ioctl(ro.get(), KEDO_BIOS_CAPABILITY, &word));
    EXPECT_EQ(EBADF, errno);
    kedo::Fd rw(kedo::sys_open("/dev/kedobios", O_RDWR));
    EXPECT_EQ(-1, kedo::sys_ioctl(rw.get(), 0xc0044b03, &word));
    EXPECT_EQ(ENOTTY, errno);
    EXPECT_EQ(-1, kedo::sys_ioctl(rw.get(), 0xc0084b02, &word));  // right number, wrong size
    EXPECT_EQ(ENOTTY, errno);
    KEDOMSGPKT pkt = {};
    pkt.szMsg[127] = 'x';
    EXPECT_EQ(-1, kedo::sys_ioctl(rw.get(), KEDO_BIOS_MSG, &pkt));
    EXPECT_EQ(EINVAL, errno);

    // Board clock records: BCD fields, a 12-hour hour with 0x20 for PM, a zero pad.
    const struct {
        unsigned char rec[8];
        const char* traced;
    } clocks[] = {
        {{0x00, 0x30, 0x12, 0x00, 0x13, 0x12, 0x26, 0}, "clock 2026-12-13 00:30:00 wday 0"},
        {{0x00, 0x05, 0x32, 0x06, 0x01, 0x01, 0x00, 0}, "clock 2000-01-01 12:05:00 wday 6"},
        {{0x59, 0x59, 0x31, 0x03, 0x31, 0x12, 0x99, 0}, "clock 2099-12-31 23:59:59 wday 3"},
        {{0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x08, 0}, "clock 2008-01-01 01:00:00 wday 1"},
        {{0x5a, 0x00, 0x01, 0x01, 0x01, 0x01, 0x08, 0}, "clock-refused 5a00010101010800"},
        {{0x00, 0x00, 0x13, 0x01, 0x01, 0x01, 0x08, 0}, "clock-refused 0000130101010800"},
        {{0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x08, 0}, "clock-refused 0000000101010800"},
        {{0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x08, 1}, "clock-refused 0000010101010801"},
    };
    for (const auto& c : clocks) {
        SCOPED_TRACE(c.traced);
        clear_trace("kedobios");
        unsigned char rec[8];
        std::memcpy(rec, c.rec, 8);
        int rc = kedo::sys_ioctl(rw.get(), KEDO_BIOS_SET_RTC, rec);
        EXPECT_EQ(std::string(c.traced).rfind("clock-refused", 0) == 0 ? -1 : 0, rc);
        EXPECT_THAT(bios_trace(), ElementsAre(c.traced));
    }
}

TEST(BoardControl, NoDeviceFailsEveryRequest)
{
    int degrees = 0;
    unsigned ev = 0;
    EXPECT_EQ(-1, KEDOHWExternalControl(0x5201, 0, nullptr));
    EXPECT_EQ(-1, KEDOHWCapabilityGet());
    EXPECT_EQ(-1, KEDOHWGetEvent(&ev, 0));
    EXPECT_EQ(-1, KEDOHWSysTempDegree(&degrees));
    EXPECT_THAT(trace("syslog"), ElementsAre(HasSubstr("Failed to open /dev/kedobios")));
}

TEST(BoardControl, CapabilityAndTemperature)
{
    be::make_board({0x31, 97});
    EXPECT_EQ(0x31, KEDOHWCapabilityGet());
    int degrees = 0;
    EXPECT_EQ(0, KEDOHWSysTempDegree(&degrees));
    EXPECT_EQ(48, degrees);
    be::set_faults("eio 16\neio 15\n");
    EXPECT_EQ(-1, KEDOHWSysTempDegree(&degrees));
    EXPECT_EQ(-1, KEDOHWCapabilityGet());
    EXPECT_THAT(trace("syslog"), ElementsAre(HasSubstr("Failed to ioctl(), [5(")));
}

TEST(BoardEvents, FetchedWhenQueuedAndTimedOutWhenNot)
{
    be::make_board();
    unsigned ev = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(1, KEDOHWGetEvent(&ev, 0));
    EXPECT_EQ(1, KEDOHWGetEvent(&ev, 1));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 3.0);
    ASSERT_TRUE(be::queue_event(0x21));
    ASSERT_TRUE(be::queue_event(0x22));
    EXPECT_EQ(0, KEDOHWGetEvent(&ev, 0));
    EXPECT_EQ(0x21u, ev);
    EXPECT_EQ(0, KEDOHWGetEvent(&ev, -1));
    EXPECT_EQ(0x22u, ev);
}

TEST(BoardEvents, EventQueuedByAnotherProcessWakesAWaitWithoutLimit)
{
    be::make_board();
    pid_t child = ::fork();
    if (child == 0) {
        ::usleep(300000);
        ::_exit(be::queue_event(7) ? 0 : 1);
    }
    unsigned ev = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, KEDOHWGetEvent(&ev, -1));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(7u, ev);
    EXPECT_GE(waited, 0.25);
    EXPECT_LT(waited, 5.0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(0, status);
}

TEST(BoardEvents, FailedFetchPrintsItsLine)
{
    be::make_board();
    be::queue_event(1);
    be::set_faults("eio 2\n");
    unsigned ev = 99;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(1, KEDOHWGetEvent(&ev, 0));
    EXPECT_EQ("KEDOHWGetEvent: (ERROR) ioctl error\n", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(99u, ev);
}

TEST(BoardFeature, HardwareVersionTable)
{
    const struct {
        const char* version;  // nullptr: no file
        uint32_t capability;
        int result;
        bool asks;  // whether the controller is asked
    } table[] = {
        {nullptr, 1, 0, false},       {"", 1, 0, false},        {"qxa-2\n", 1, 0, false},
        {"board-qxb\n", 1, 0, false}, {"qxc\n", 1, 1, true},    {"qxc\n", 3, 0, true},
        {"r5x\n", 0, 1, false},       {"0123456789qxb\n", 1, 1, false},  // only 11 characters are read
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.version ? row.version : "(none)");
        be::make_board({row.capability, 0});
        std::filesystem::remove(at("/proc/sys/kernel/kedo_hw_version"));
        if (row.version)
            write_file("/proc/sys/kernel/kedo_hw_version", row.version);
        EXPECT_EQ(row.result, KEDOHWFeatureCheck());
        EXPECT_EQ(row.asks, !bios_trace().empty());
    }
}

TEST(BoardFan, KeysOfTheFanSettings)
{
    write_file("/etc/kedoinfo.conf", "");
    EXPECT_EQ(UI_FAN_SPEED_ON, KEDOFanConfigSpeedGet());
    const struct {
        int set;
        const char* stored;
    } table[] = {{UI_FAN_SPEED_OFF, "off"}, {UI_FAN_SPEED_HIGH, "high"}, {UI_FAN_SPEED_LOW, "low"},
                 {UI_FAN_SPEED_ON, "on"},   {7, "on"},                    {-1, "on"}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.set);
        EXPECT_EQ(0, kedotest_fan_speed_set(row.set));
        EXPECT_THAT(read_file("/etc/kedoinfo.conf"), HasSubstr(std::string("fanspeed=\"") + row.stored + "\""));
        EXPECT_EQ(row.set >= 0 && row.set <= 3 ? row.set : 0, KEDOFanConfigSpeedGet());
    }
    write_file("/etc/kedoinfo.conf", "fanspeed=\"ON\"\n");
    EXPECT_EQ(UI_FAN_SPEED_ON, KEDOFanConfigSpeedGet());
    EXPECT_EQ(0, KEDOFanConfigTimeGet());
    EXPECT_EQ(0, KEDOFanConfigTimeSet("45"));
    EXPECT_EQ(45, KEDOFanConfigTimeGet());
    EXPECT_EQ(-1, KEDOFanConfigTimeSet(nullptr));
    EXPECT_EQ(0xd00, KLIBErrGet());
    EXPECT_EQ(45, KEDOFanConfigTimeGet());
    EXPECT_EQ(0, KEDOFanControlSupported());
    write_file("/etc.defaults/kedoinfo.conf", "supportfanctrl=\"yes\"\n");
    EXPECT_EQ(1, KEDOFanControlSupported());
}

TEST(BoardSerial, SerialNumberIsCutAtItsLineEnd)
{
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(0, KEDOSerialGet(buf, sizeof buf));
    EXPECT_STREQ("", buf);
    write_file("/proc/sys/kernel/kedo_serial", "KS00012345\nmore\n");
    EXPECT_EQ(0, KEDOSerialGet(buf, sizeof buf));
    EXPECT_STREQ("KS00012345", buf);
    EXPECT_EQ(0, KEDOSerialGet(buf, 5));
    EXPECT_STREQ("KS00", buf);
    EXPECT_EQ(0, KEDOSerialGet(nullptr, 5));
    EXPECT_EQ(0, KEDOSerialGet(buf, 0));
    EXPECT_THAT(trace("syslog"), ElementsAre(HasSubstr("szSerial can't be null"), HasSubstr("cbSize(0)")));
}

namespace {

void install_power_programs(int final_status = 0)
{
    install_program("/bin/dd", "exit 1\n");
    install_program("/sbin/reboot", "exit " + std::to_string(final_status) + "\n");
    install_program("/sbin/poweroff", "exit " + std::to_string(final_status) + "\n");
}

std::string mark_bytes()
{
    return kedo::flashemu::read_window("/dev/mtd_vender").substr(0x10000, 4);
}

}  // namespace

TEST(BoardPower, ShutdownSequenceInOrder)
{
    const struct {
        int reboot;
        bool msys;
        const char* final_command;
        bool marked;
    } table[] = {
        {1, false, "/sbin/reboot", true},
        {0, false, "/sbin/poweroff", false},
        {1, true, "/sbin/reboot", false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.final_command + std::string(row.msys ? " msys" : ""));
        kedo::flashemu::BoardOptions opt;
        opt.msys = row.msys;
        ASSERT_TRUE(kedo::flashemu::make_board(false, opt));
        be::make_board();
        install_power_programs(3);
        clear_trace("commands");
        EXPECT_EQ(3, KEDOSystemShutdown(row.reboot));
        EXPECT_THAT(trace("commands"), ElementsAre("/bin/dd if=/dev/mtd4 of=/dev/null bs=16384",
                                                   "/bin/dd if=/dev/mtd5 of=/dev/null bs=16384", row.final_command));
        EXPECT_THAT(bios_trace(), ElementsAre("msg 0x4003 0 "));
        EXPECT_EQ(row.marked ? std::string(4, '\x01') : std::string(4, '\xff'), mark_bytes());
    }
}

TEST(BoardPower, FailuresNeverStopTheSequence)
{
    // No board device, no flash, dd failing: the reboot still runs.
    install_power_programs(0);
    EXPECT_EQ(0, KEDOSystemShutdown(1));
    EXPECT_THAT(trace("commands"), ElementsAre(HasSubstr("/bin/dd"), HasSubstr("/bin/dd"), "/sbin/reboot"));
    // A program that is missing gives the runner's status.
    std::filesystem::remove(at("/sbin/poweroff"));
    EXPECT_EQ(127, KEDOSystemShutdown(0));
}

TEST(BoardPower, OtherArgumentDoesNothing)
{
    be::make_board();
    install_power_programs();
    RootSnapshot before;
    for (int arg : {2, -1}) {
        EXPECT_EQ(-1, KEDOSystemShutdown(arg));
        EXPECT_EQ(0xd00, KLIBErrGet());
    }
    EXPECT_TRUE(before.changed_files().empty());
    EXPECT_TRUE(before.new_trace("commands").empty());
    EXPECT_TRUE(before.new_trace("kedobios").empty());
}

TEST(BoardPower, NoRootMark)
{
    EXPECT_EQ(0, KEDOSysNoRootMark());
    EXPECT_TRUE(exists("/.noroot"));
    EXPECT_EQ(0, KEDOSysNoRootMark());  // already there
    std::filesystem::remove(at("/.noroot"));
    make_dir("/.noroot");
    EXPECT_EQ(-1, KEDOSysNoRootMark());
    EXPECT_EQ(0xc00, KLIBErrGet());
    EXPECT_TRUE(trace("commands").empty());
}
