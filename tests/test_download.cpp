// Download service settings: the download_* keys of /etc/kedoinfo.conf read
// into the record and written back in their order, and the scheduler's
// hang-up.
#include "kedodownload.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedotest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kInfo[] = "/etc/kedoinfo.conf";

KEDO_FETCHPORT_CONF record(int enabled, const char* when, int order, int ul, int dl, int start, int end, int map)
{
    KEDO_FETCHPORT_CONF c;
    std::memset(&c, 0, sizeof c);
    c.DLEnabled = enabled;
    std::memcpy(c.szDLTime, when, std::min(std::strlen(when), sizeof c.szDLTime - 1));
    c.DLOrder = order;
    c.DLUploadRate = ul;
    c.DLDownloadRate = dl;
    c.DLStartPort = start;
    c.DLEndPort = end;
    c.DLPortMapEnabled = map;
    return c;
}

}  // namespace

TEST(Download, ReadsTheKeysAsTheTableSays)
{
    const struct {
        const char* file;
        int enabled;
        const char* when;
        int order;
        int ul, dl, start, end;
        int map;
    } cases[] = {
        {"download_enabled=\"yes\"\ndownload_when=\"01:00-05:30\"\ndownload_order=\"user\"\n"
         "download_ul_rate=\"20\"\ndownload_dl_rate=\"300\"\ndownload_start_port=\"6881\"\n"
         "download_end_port=\"6890\"\ndownload_port_map_enabled=\"yes\"\n",
         1, "01:00-05:30", 1, 20, 300, 6881, 6890, 1},
        // Exact comparisons: capitals and other words read as off.
        {"download_enabled=\"YES\"\ndownload_order=\"User\"\ndownload_port_map_enabled=\"on\"\n", 0,
         "00:00-00:00", 0, 0, 0, 0, 0, 0},
        // No keys at all: an empty window reads as the whole-day window.
        {"other=\"1\"\n", 0, "00:00-00:00", 0, 0, 0, 0, 0, 0},
        {"download_when=\"\"\ndownload_ul_rate=\"\"\ndownload_dl_rate=\"-5\"\n", 0, "00:00-00:00", 0, 0, -5, 0, 0,
         0},
    };
    for (const auto& c : cases) {
        write_file(kInfo, c.file);
        KEDO_FETCHPORT_CONF got;
        std::memset(&got, 0x55, sizeof got);
        ASSERT_EQ(KEDODownloadInfoGet(&got), 0) << c.file;
        EXPECT_EQ(got.DLEnabled, c.enabled) << c.file;
        EXPECT_STREQ(got.szDLTime, c.when) << c.file;
        EXPECT_EQ(got.DLOrder, c.order) << c.file;
        EXPECT_EQ(got.DLUploadRate, c.ul) << c.file;
        EXPECT_EQ(got.DLDownloadRate, c.dl) << c.file;
        EXPECT_EQ(got.DLStartPort, c.start) << c.file;
        EXPECT_EQ(got.DLEndPort, c.end) << c.file;
        EXPECT_EQ(got.DLPortMapEnabled, c.map) << c.file;
    }
}

TEST(Download, AnUnreadableKeyFailsWithItsLine)
{
    // A value longer than its field cannot be read: the read fails, never cut.
    write_file(kInfo, "download_enabled=\"yes\"\ndownload_ul_rate=\"12345678901234567890\"\n");
    KEDO_FETCHPORT_CONF got;
    EXPECT_EQ(KEDODownloadInfoGet(&got), -1);
    auto log = trace("syslog");
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("sdk/kedodownload ("), std::string::npos) << log.back();
    EXPECT_NE(log.back().find(") There is an error here."), std::string::npos) << log.back();
    write_file(kInfo, "download_when=\"00:00-00:00 and more\"\n");
    EXPECT_EQ(KEDODownloadInfoGet(&got), -1);
    EXPECT_EQ(KEDODownloadInfoGet(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(Download, WritesTheKeysInTheirOrder)
{
    write_file(kInfo, "hostname=\"nas\"\n");
    write_file("/tmp/doingdefault.chk", "");
    const struct {
        KEDO_FETCHPORT_CONF rec;
        std::vector<std::string> lines;
    } cases[] = {
        {record(1, "02:00-06:00", 1, 10, 200, 6881, 6999, 1),
         {"download_enabled=\"yes\"", "download_order=\"user\"", "download_when=\"02:00-06:00\"",
          "download_ul_rate=\"10\"", "download_dl_rate=\"200\"", "download_start_port=\"6881\"",
          "download_end_port=\"6999\"", "download_port_map_enabled=\"yes\""}},
        // How the services code switches the service off; order 2 is "request".
        {record(0, "", 0, 0, 0, 0, 0, 0),
         {"download_enabled=\"no\"", "download_order=\"request\"", "download_when=\"\"", "download_ul_rate=\"0\"",
          "download_dl_rate=\"0\"", "download_start_port=\"0\"", "download_end_port=\"0\"",
          "download_port_map_enabled=\"no\""}},
        {record(7, "x", 2, -1, 0, 0, 0, 3),
         {"download_enabled=\"yes\"", "download_order=\"request\"", "download_when=\"x\"",
          "download_ul_rate=\"-1\"", "download_dl_rate=\"0\"", "download_start_port=\"0\"",
          "download_end_port=\"0\"", "download_port_map_enabled=\"yes\""}},
    };
    for (const auto& c : cases) {
        write_file(kInfo, "hostname=\"nas\"\n");
        ASSERT_EQ(KEDODownloadInfoSet(&c.rec), 0);
        std::vector<std::string> expect = {"hostname=\"nas\""};
        expect.insert(expect.end(), c.lines.begin(), c.lines.end());
        std::string want;
        for (const auto& l : expect)
            want += l + "\n";
        EXPECT_EQ(read_file(kInfo), want);
    }
    // A window that fills its field without a terminator is written whole
    // and nothing beyond it.
    KEDO_FETCHPORT_CONF full = record(0, "", 0, 0, 0, 0, 0, 0);
    std::memcpy(full.szDLTime, "00:00-23:59!", 12);
    ASSERT_EQ(KEDODownloadInfoSet(&full), 0);
    EXPECT_NE(read_file(kInfo).find("download_when=\"00:00-23:59!\"\n"), std::string::npos);
    EXPECT_EQ(KEDODownloadInfoSet(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(Download, RoundTrip)
{
    write_file(kInfo, "");
    write_file("/tmp/doingdefault.chk", "");
    KEDO_FETCHPORT_CONF rec = record(1, "23:00-07:00", 1, 50, 0, 10000, 10010, 0);
    ASSERT_EQ(KEDODownloadInfoSet(&rec), 0);
    KEDO_FETCHPORT_CONF got;
    ASSERT_EQ(KEDODownloadInfoGet(&got), 0);
    EXPECT_EQ(std::memcmp(&got, &rec, sizeof rec), 0);
}

TEST(Download, TheSchedulerIsToldUnlessDefaultsAreRestored)
{
    write_file(kInfo, "");
    KEDO_FETCHPORT_CONF rec = record(1, "", 0, 0, 0, 0, 0, 0);
    // No scheduler: nothing to tell.
    ASSERT_EQ(KEDODownloadSchedulerHup(), 0);
    ASSERT_EQ(KEDODownloadInfoSet(&rec), 0);
    EXPECT_TRUE(trace("calls").empty());
    // A live process that started before its pid file was written.
    write_file("/proc/stat", "cpu 0 0 0 0\nbtime 1000\n");
    add_process(4000, "scheduler", {"/usr/bin/scheduler"});
    write_file("/var/run/scheduler.pid", "4000\n");
    ASSERT_EQ(KEDODownloadInfoSet(&rec), 0);
    EXPECT_EQ(trace("calls"), std::vector<std::string>{"kill 4000 1"});
    clear_trace("calls");
    write_file("/tmp/doingdefault.chk", "");
    ASSERT_EQ(KEDODownloadInfoSet(&rec), 0);
    EXPECT_TRUE(trace("calls").empty());
    // A live scheduler that cannot be told fails the call; the lock is free.
    std::remove(at("/tmp/doingdefault.chk").c_str());
    write_file("/.fixture/calls", "kill -1 1\n");
    EXPECT_EQ(KEDODownloadSchedulerHup(), -1);
    EXPECT_EQ(KEDODownloadInfoSet(&rec), -1);
    EXPECT_EQ(ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 0), 0);
    KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO);
}
