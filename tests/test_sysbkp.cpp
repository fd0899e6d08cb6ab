// The settings backup file: records byte for byte, the export and import
// drivers, the check of a whole file before anything changes, and the
// handlers of the simple settings against the real owners on a fixture
// system.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedoseam.h"
#include "kedosvcconf.h"
#include "kedosysbkp.h"
#include "kedosysbkpint.h"
#include "kedosysbkptest.h"
#include "kedotest.h"
#include "kedowin.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kInfo[] = "/etc/kedoinfo.conf";
const char kFile[] = "/volume1/settings.kvb";

// The entries the common fixture exports (users and quotas wait for their
// module; AppleTalk and Windows, shares and groups have tests of their own).
constexpr long kBuilt = 0x1 | 0x2 | 0x8 | 0x10 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x4000 | 0x8000 | 0x100000 |
                        0x20000 | 0x40000 | 0x10000 | 0x200000 | 0x400000 | 0x800000;

bool has(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Names in a directory under the root, sorted.
std::vector<std::string> list_dir(const std::string& logical)
{
    std::vector<std::string> out;
    DIR* d = kedo::sys_opendir(logical.c_str());
    if (!d)
        return out;
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.push_back(e->d_name);
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::string info_value(const std::string& key)
{
    char buf[512] = "";
    return KLIBFileGetKeyValue(kInfo, key.c_str(), buf, sizeof buf, 0) > 0 ? buf : "";
}

// True when the clock was set (the kernel's zone aside).
bool clock_set()
{
    for (const auto& l : trace("calls"))
        if (l.compare(0, 13, "settimeofday ") == 0 && l.compare(0, 18, "settimeofday zone ") != 0)
            return true;
    return false;
}

class Sysbkp : public ::testing::Test {
protected:
    void SetUp() override
    {
        kedo::set_fake_sleep(true);
        make_system();
    }

    static void make_system() { settings_system(); }

    static std::string exported(long mask)
    {
        EXPECT_EQ(KEDOSysbkpExport(kFile, mask), 0) << std::hex << mask;
        return read_file(kFile);
    }
};

// --------------------------------------------------------------- records

TEST_F(Sysbkp, RecordsAreBigEndianWordsAndUnpadded)
{
    int fd = kedo::sys_open("/tmp/rec", O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(KEDOSysbkpIWriteString(fd, ""), 0);
    ASSERT_EQ(KEDOSysbkpIWriteString(fd, "abc"), 0);
    ASSERT_EQ(KEDOSysbkpIWriteLong(fd, -2), 0);
    ASSERT_EQ(KEDOSysbkpIWriteHeader(fd, 0x2), 0);
    off_t begin = kedo::sys_lseek(fd, 0, SEEK_CUR);
    ASSERT_EQ(KEDOSysbkpIWriteString(fd, "x"), 0);
    off_t end = kedo::sys_lseek(fd, 0, SEEK_CUR);
    ASSERT_EQ(KEDOSysbkpIWriteBlkSize(fd, begin, end), 0);
    EXPECT_EQ(kedo::sys_lseek(fd, 0, SEEK_CUR), end);
    EXPECT_EQ(KEDOSysbkpIWriteHeader(fd, 0x4), -1);  // no such entry
    kedo::sys_close(fd);
    std::string want = srec("") + srec("abc") + lrec(-2) + word(2) + word(1) + word(10) + srec("x") + word(4);
    EXPECT_EQ(read_file("/tmp/rec"), want);

    fd = kedo::sys_open("/tmp/rec", O_RDONLY);
    char* text = nullptr;
    long v = 0;
    ASSERT_EQ(KEDOSysbkpIReadString(fd, &text), 0);
    EXPECT_STREQ(text, "");
    std::free(text);
    ASSERT_EQ(KEDOSysbkpIReadString(fd, &text), 0);
    EXPECT_STREQ(text, "abc");
    std::free(text);
    EXPECT_EQ(KEDOSysbkpIReadString(fd, &text), -1);  // a long record
    kedo::sys_lseek(fd, 9 + 12, SEEK_SET);
    ASSERT_EQ(KEDOSysbkpIReadLong(fd, &v), 0);
    EXPECT_EQ(v, -2);
    int32_t words[3];
    EXPECT_EQ(KEDOSysbkpRawIntRead(fd, words, 6), -1);  // not whole words
    EXPECT_EQ(KEDOSysbkpRawIntRead(fd, words, 12), 12);
    EXPECT_EQ(words[0], 2);
    EXPECT_EQ(words[2], 10);
    kedo::sys_lseek(fd, 0, SEEK_END);
    EXPECT_EQ(KEDOSysbkpRawIntRead(fd, words, 4), 0);  // end of file
    kedo::sys_close(fd);
}

TEST_F(Sysbkp, StringReaderNeverReadsPastWhatWasStored)
{
    const std::string cases[] = {
        word(1) + word(0),                       // length 0
        word(1) + word(-1),                      // negative
        word(1) + word(4) + "abcd",              // no NUL
        word(1) + word(4) + std::string("a\0b\0", 4),  // NUL inside
        word(1) + word(100) + std::string("ab\0", 3),  // longer than the file
        word(1) + word(0x7fffffff),              // would allocate 2 GiB
        word(1),                                 // cut in its words
    };
    for (const auto& c : cases) {
        write_file("/tmp/rec", c);
        int fd = kedo::sys_open("/tmp/rec", O_RDONLY);
        char* text = nullptr;
        EXPECT_EQ(KEDOSysbkpIReadString(fd, &text), -1) << c.size();
        EXPECT_EQ(text, nullptr);
        kedo::sys_close(fd);
    }
}

// ---------------------------------------------------------------- export

TEST_F(Sysbkp, ExportWritesTheExactBytes)
{
    EXPECT_EQ(exported(0), header(0));
    EXPECT_EQ(file_mode(kFile), 0600u);
    EXPECT_EQ(exported(0x2), header(2) + block(2, srec("NAS1")));
    EXPECT_EQ(exported(0x400000 | 0x8000),
              header(0x408000) + block(0x8000, lrec(0) + lrec(1)) +
                  block(0x400000, lrec(0) + srec("00:00-00:00") + lrec(0) + lrec(0) + lrec(0) + lrec(0) +
                                      lrec(0) + lrec(0)));
    // A gate that is off writes no block (write cache, USB copy).
    EXPECT_EQ(exported(0x200000 | 0x80000), header(0x280000));
    EXPECT_EQ(exported(0x1000 | 0x800),
              header(0x1800) + block(0x800, lrec(0) + srec("21") + lrec(0) + lrec(0) + lrec(0) + lrec(0)) +
                  block(0x1000, lrec(0) + lrec(-1) + lrec(-1) + lrec(-1) + lrec(-1) + lrec(-1)));
}

TEST_F(Sysbkp, ExportBlocksChainBySizeAndLongBodies)
{
    // 1015 characters make a 1024-byte body, 1016 a 1025-byte one.
    for (size_t n : {1015u, 1016u}) {
        std::string list(n, 'a');
        write_file(kInfo, "maxshares=\"0\"\nusbbkpshares=\"" + list + "\"\n");
        std::string f = exported(0x4000);
        EXPECT_EQ(f, header(0x4000) + block(0x4000, srec(list)));
        EXPECT_EQ(word_at(f, 20), static_cast<int32_t>(n + 9));
    }
    write_file(kInfo, kBaseInfo);
    std::string f = exported(kBuilt);
    size_t pos = 12;
    std::vector<int32_t> ids;
    while (pos < f.size()) {
        ASSERT_LE(pos + 12, f.size());
        ids.push_back(word_at(f, pos));
        EXPECT_EQ(word_at(f, pos + 4), 1);
        pos += 12 + static_cast<size_t>(word_at(f, pos + 8));
    }
    EXPECT_EQ(pos, f.size());
    // Table order; the write cache's gate is off.
    EXPECT_EQ(ids, (std::vector<int32_t>{0x1, 0x2, 0x8, 0x10, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000,
                                         0x100000, 0x20000, 0x40000, 0x10000, 0x400000, 0x800000}));
}

TEST_F(Sysbkp, FailedExportKeepsTheOldFile)
{
    write_file(kFile, "old", 0644);
    // Every setting: the users' exporter is not in this build yet.
    EXPECT_EQ(KEDOSysbkpExport(kFile, KEDO_SYSBKP_ALL_SETTINGS), -1);
    EXPECT_EQ(read_file(kFile), "old");
    EXPECT_EQ(list_dir("/volume1"), std::vector<std::string>{"settings.kvb"});
    EXPECT_TRUE(has(trace("syslog"), "Fail to export"));
    // A write that fails part-way.
    for (unsigned long k = 1; k < 8; ++k) {
        kedo::fault_arm(k);
        int r = KEDOSysbkpExport(kFile, kBuilt);
        kedo::fault_arm(0);
        if (r == 0)
            break;
        EXPECT_EQ(read_file(kFile), "old") << k;
        EXPECT_EQ(list_dir("/volume1"), std::vector<std::string>{"settings.kvb"}) << k;
    }
    // A success replaces a file of another mode by a private one.
    ASSERT_EQ(KEDOSysbkpExport(kFile, 0x2), 0);
    EXPECT_EQ(file_mode(kFile), 0600u);
}

TEST_F(Sysbkp, ExportKilledAnywhereLeavesOldOrWholeNewFile)
{
    std::string whole = exported(kBuilt);
    write_file(kFile, "old", 0600);
    std::mt19937 rng(7);
    for (int round = 0; round < 30; ++round) {
        pid_t pid = start_process([] {
            for (;;)
                KEDOSysbkpExport(kFile, kBuilt);
            return 0;
        });
        ::usleep(1000 + rng() % 20000);
        ::kill(pid, SIGKILL);
        wait_process(pid);
        std::string now = read_file(kFile);
        EXPECT_TRUE(now == "old" || now == whole) << round << " " << now.size();
        EXPECT_EQ(file_mode(kFile), 0600u);
    }
}

// ---------------------------------------------------------------- import

TEST_F(Sysbkp, RoundTripRestoresSettingsAndBouncesServices)
{
    std::string f = exported(kBuilt);
    KLIBFileSetKeyValue(kInfo, "runmysql", "yes", "%s=\"%s\"\n");
    KLIBFileSetKeyValue(kInfo, "ftpport", "2121", "%s=\"%s\"\n");
    KLIBFileSetKeyValue(kInfo, "ntpdate_server", "other.example", "%s=\"%s\"\n");
    clear_trace("commands");
    ASSERT_EQ(KEDOSysbkpImport(kFile, kBuilt, 1), 0);
    EXPECT_EQ(info_value("runmysql"), "no");
    EXPECT_EQ(info_value("ftpport"), "21");
    EXPECT_EQ(info_value("ntpdate_server"), "time_1.example");
    auto cmds = trace("commands");
    EXPECT_TRUE(has(cmds, "stop"));
    EXPECT_TRUE(has(cmds, "start"));
    EXPECT_TRUE(has(trace("syslog"), "imported /volume1/settings.kvb: time_desc hostname_desc"));
    // The scratch file is gone.
    for (const auto& name : list_dir("/tmp"))
        EXPECT_EQ(name.find("importprocess"), std::string::npos) << name;
}

TEST_F(Sysbkp, WindowsAndAppleTalkSettingsRoundTrip)
{
    const char* smb = "/usr/kedo/etc/smb.conf";
    write_file(smb, "[global]\n\tworkgroup=OLDGROUP\n\tsecurity=user\n[public]\n\tpath=/volume1/public\n");
    KLIBFileSetKeyValue(kInfo, "runsamba", "yes", "%s=\"%s\"\n");
    KLIBFileSetKeyValue(kInfo, "wins", "none", "%s=\"%s\"\n");
    write_file("/etc/sysconfig/network-scripts/ifcfg-eth0", "BOOTPROTO=dhcp\n");
    for (const char* p : {"/usr/kedo/sbin/smbd", "/usr/kedo/sbin/nmbd"})
        install_program(p, "exit 0\n");
    std::string f = exported(0x40 | 0x80);
    write_file(smb, "[global]\n\tworkgroup=NEWGROUP\n\tsecurity=user\n[public]\n\tpath=/volume1/public\n");
    const std::string afpd = read_file("/usr/kedo/etc/afpd.conf");
    ASSERT_EQ(KEDOSysbkpImport(kFile, 0x40 | 0x80, 1), 0) << ::testing::PrintToString(trace("syslog"));
    int needed = 0;
    ASSERT_EQ(KEDOWinGetConf(1, nullptr, 0, &needed), 0);
    std::vector<char> block(static_cast<size_t>(needed));
    auto* conf = reinterpret_cast<KEDOWINCONF2*>(block.data());
    ASSERT_EQ(KEDOWinGetConf(1, conf, needed, &needed), 1);
    EXPECT_STREQ(conf->szWorkGrp, "OLDGROUP");
    EXPECT_NE(read_file(smb).find("[public]"), std::string::npos);
    EXPECT_EQ(read_file("/usr/kedo/etc/afpd.conf"), afpd);
}

TEST_F(Sysbkp, WinsAddressIsABigEndianWordOfItsDottedForm)
{
    // The appliance writes 192.168.1.2 as the bytes c0 a8 01 02, whatever
    // the byte order of this machine.
    const char* smb = "/usr/kedo/etc/smb.conf";
    write_file(smb, "[global]\n\tworkgroup=GROUP\n\tsecurity=user\n\twins server=192.168.1.2\n");
    KLIBFileSetKeyValue(kInfo, "runsamba", "yes", "%s=\"%s\"\n");
    KLIBFileSetKeyValue(kInfo, "wins", "192.168.1.2", "%s=\"%s\"\n");
    write_file("/etc/sysconfig/network-scripts/ifcfg-eth0", "BOOTPROTO=static\n");
    for (const char* p : {"/usr/kedo/sbin/smbd", "/usr/kedo/sbin/nmbd"})
        install_program(p, "exit 0\n");
    std::string f = exported(0x80);
    EXPECT_EQ(f.substr(f.size() - 4), std::string("\xc0\xa8\x01\x02", 4));

    // And such a word imports as that address; an empty workgroup (none
    // where the file came from) leaves the workgroup as it is.
    write_file(kFile, header(0) + block(0x80, srec("") + lrec(static_cast<int32_t>(0x0a000005))));
    ASSERT_EQ(KEDOSysbkpImport(kFile, 0x80, 1), 0) << ::testing::PrintToString(trace("syslog"));
    EXPECT_EQ(info_value("wins"), "manual");
    int needed = 0;
    ASSERT_EQ(KEDOWinGetConf(1, nullptr, 0, &needed), 0);
    std::vector<char> buf(static_cast<size_t>(needed));
    auto* conf = reinterpret_cast<KEDOWINCONF2*>(buf.data());
    ASSERT_EQ(KEDOWinGetConf(1, conf, needed, &needed), 1);
    EXPECT_STREQ(conf->szWorkGrp, "GROUP");
    EXPECT_EQ(conf->ipWins, static_cast<unsigned long>(inet_addr("10.0.0.5")));
}

TEST_F(Sysbkp, ImportOfHeaderOnlyFileSucceeds)
{
    write_file(kFile, header(0));
    clear_trace("commands");
    EXPECT_EQ(KEDOSysbkpImport(kFile, KEDO_SYSBKP_ALL_SETTINGS, 0), 0);
    EXPECT_TRUE(has(trace("commands"), "stop"));
    EXPECT_TRUE(has(trace("syslog"), "no blocks"));
}

TEST_F(Sysbkp, TruncatedFilesChangeNothing)
{
    std::string f = exported(kBuilt);
    std::vector<size_t> bounds{12};
    for (size_t pos = 12; pos < f.size();) {
        pos += 12 + static_cast<size_t>(word_at(f, pos + 8));
        bounds.push_back(pos);
    }
    write_file(kInfo, std::string(kBaseInfo) + "runmysql=\"yes\"\n");
    RootSnapshot snap;
    for (size_t n = 0; n < f.size(); ++n) {
        if (std::find(bounds.begin(), bounds.end(), n) != bounds.end())
            continue;
        write_file("/volume1/cut.kvb", f.substr(0, n));
        KLIBErrSet(0);
        ASSERT_EQ(KEDOSysbkpImport("/volume1/cut.kvb", kBuilt, 1), -1) << n;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << n;
    }
    std::vector<std::string> want{"/volume1/cut.kvb"};
    EXPECT_EQ(changed(snap), want);
    EXPECT_TRUE(snap.new_trace("commands").empty());
    EXPECT_TRUE(snap.new_trace("calls").empty());
}

TEST_F(Sysbkp, DamagedFilesAreRefusedWhole)
{
    const std::string f = exported(kBuilt);
    std::vector<std::string> mutants;
    for (size_t i = 0; i < f.size(); ++i)
        for (int bit : {0, 7}) {
            std::string m = f;
            m[i] = static_cast<char>(m[i] ^ (1 << ((bit + i) % 8)));
            mutants.push_back(m);
        }
    // Every block's size and every record's length word set to -1, 0 and
    // 2^31-1.
    for (size_t pos = 12; pos < f.size();) {
        const size_t end = pos + 12 + static_cast<size_t>(word_at(f, pos + 8));
        std::vector<size_t> at{pos + 8};
        for (size_t r = pos + 12; r < end;) {
            at.push_back(r + 4);
            r += 8 + static_cast<size_t>(word_at(f, r + 4));
        }
        for (size_t w : at)
            for (int32_t v : {-1, 0, 0x7fffffff}) {
                std::string m = f;
                m.replace(w, 4, word(v));
                mutants.push_back(m);
            }
        pos = end;
    }
    int refused = 0;
    for (const auto& m : mutants) {
        write_file("/volume1/bad.kvb", m);
        {
            // A mutant that is still a valid file would be applied: only
            // the refused ones are imported.
            kedo::Fd fd(kedo::sys_open("/volume1/bad.kvb", O_RDONLY));
            std::vector<kedo::sysbkp::Block> blocks;
            kedo::sysbkp::Refusal refusal;
            if (kedo::sysbkp::check_file(fd.get(), kBuilt, &blocks, &refusal))
                continue;
        }
        ++refused;
        RootSnapshot snap;
        int r = KEDOSysbkpImport("/volume1/bad.kvb", kBuilt, 1);
        EXPECT_TRUE(has(snap.new_trace("syslog"), "refused /volume1/bad.kvb"));
        EXPECT_EQ(r, -1);
        EXPECT_TRUE(changed(snap).empty());
        EXPECT_TRUE(snap.new_trace("commands").empty());
        EXPECT_EQ(snap.new_trace("syslog").size(), 1u);
    }
    EXPECT_GT(refused, static_cast<int>(mutants.size() / 2));
}

TEST_F(Sysbkp, EachFieldIsCheckedAsItsSetterWould)
{
    const struct {
        const char* what;
        std::string blk;
    } cases[] = {
        {"newline in NTP server",
         block(1, srec("2026/01/01 00:00:00") + lrec(1) + srec("daily") + srec("a\nb") + srec("") + srec("Tokyo") +
                      lrec(0))},
        {"../ in the zone",
         block(1, srec("") + lrec(1) + srec("daily") + srec("ntp") + srec("") + srec("../etc") + lrec(0))},
        {"quote in the host name", block(2, srec("NAS\"1"))},
        {"code page out of range", block(8, lrec(99))},
        {"bad mail address", block(0x10, srec("smtp") + srec("a b@c") + srec("") + lrec(0))},
        {"standby time", block(0x400, lrec(7777))},
        {"FTP port out of range", block(0x800, lrec(1) + srec("70000") + lrec(0) + lrec(0) + lrec(0) + lrec(0))},
        {"schedule hour", block(0x1000, lrec(1) + lrec(0) + lrec(25) + lrec(25) + lrec(127) + lrec(0))},
        {"PPPoE user with a blank", block(0x2000, lrec(0) + srec("a b") + srec("pw"))},
        {"web port zero", block(0x100000, srec("yes") + srec("0"))},
        {"MTU", block(0x20000, srec("100"))},
        {"newline in the download time",
         block(0x400000, lrec(1) + srec("01:00\n02:00") + lrec(0) + lrec(0) + lrec(0) + lrec(0) + lrec(0) + lrec(0))},
        {"slash in the workgroup", block(0x80, srec("A/B") + lrec(0))},
        {"workgroup of 16 bytes", block(0x80, srec("ABCDEFGHIJKLMNOP") + lrec(0))},
        {"unknown id", block(4, "")},
        {"wrong record type", block(2, lrec(1))},
    };
    for (const auto& c : cases) {
        // The bad block comes last: nothing before it is applied either.
        write_file("/volume1/bad.kvb", header(0) + block(0x8000, lrec(1) + lrec(1)) + c.blk);
        RootSnapshot snap;
        KLIBErrSet(0);
        EXPECT_EQ(KEDOSysbkpImport("/volume1/bad.kvb", 0x1ffffff, 1), -1) << c.what;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << c.what;
        EXPECT_TRUE(changed(snap).empty()) << c.what;
        EXPECT_TRUE(snap.new_trace("commands").empty()) << c.what;
    }
}

TEST_F(Sysbkp, GenuineOddValuesImport)
{
    // '"' in the PPPoE password, '_' in host and NTP names, bytes after a
    // block's last record, an empty mail block from a system without mail.
    std::string f = header(0) +
                    block(1, srec("2026/01/01 00:00:00") + lrec(1) + srec("weekly") + srec("ntp_a.example") +
                                 srec("") + srec("Berlin") + lrec(1)) +
                    block(2, srec("my_nas") + "trailing") + block(0x10, srec("") + srec("") + srec("") + lrec(0)) +
                    block(0x2000, lrec(0) + srec("user@isp") + srec("pa\"ss"));
    write_file(kFile, f);
    ASSERT_EQ(KEDOSysbkpImport(kFile, kBuilt, 1), 0);
    EXPECT_TRUE(has(trace("calls"), "sethostname my_nas"));
    EXPECT_EQ(info_value("ntpdate_server"), "ntp_a.example");
    EXPECT_EQ(info_value("ntpdate_period"), "weekly");
    EXPECT_EQ(info_value("timezone"), "Berlin");
    EXPECT_EQ(read_file("/etc/sysconfig/clock"), "ZONE=Timezone/Berlin\nUTC=true\nARC=false\n");
    EXPECT_EQ(info_value("eventauth"), "yes");
    // The clock is never set from the file.
    EXPECT_FALSE(clock_set());
}

TEST_F(Sysbkp, MaskSelectsBlocksAndGatesSkipThem)
{
    std::string f = header(0) + block(0x8000, lrec(1) + lrec(0)) + block(0x800000, lrec(1)) +
                    block(0x200000, lrec(1));
    write_file(kFile, f);
    // MySQL is not in the all-settings mask; the write cache's gate is off.
    ASSERT_EQ(KEDOSysbkpImport(kFile, KEDO_SYSBKP_ALL_SETTINGS, 1), 0);
    EXPECT_EQ(info_value("runphoto"), "yes");
    EXPECT_EQ(info_value("albumdefpublic"), "no");
    EXPECT_EQ(info_value("runmysql"), "no");
    ASSERT_EQ(KEDOSysbkpImport(kFile, 0x800000, 1), 0);
    EXPECT_EQ(info_value("runmysql"), "yes");
    // A gated-off block is framed only: a bad body there is no refusal.
    write_file(kFile, header(0) + block(0x200000, "junk"));
    EXPECT_EQ(KEDOSysbkpImport(kFile, KEDO_SYSBKP_ALL_SETTINGS, 1), 0);
}

TEST_F(Sysbkp, ImporterFailureFailsTheImport)
{
    // The share list can only be matched against shares once they exist.
    write_file(kFile, header(0) + block(0x4000, srec("a,b")) + block(0x800000, lrec(1)));
    EXPECT_EQ(KEDOSysbkpImport(kFile, 0x1ffffff, 1), -1);
    EXPECT_EQ(info_value("runmysql"), "yes");  // later blocks still applied
    EXPECT_TRUE(has(trace("syslog"), "Failed to restore usb_bkp_sharelist_desc"));
    auto cmds = trace("commands");
    EXPECT_TRUE(has(cmds, "start"));
}

TEST_F(Sysbkp, ImportsAreOneAtATime)
{
    write_file(kFile, header(0) + block(0x800000, lrec(1)));
    pid_t holder = start_process([] {
        if (ErrKLIBFileLock(KLIB_LOCK_EXPORTS | 6, 5) < 0)
            return 1;
        ::sleep(30);
        return 0;
    });
    for (int i = 0; i < 200; ++i) {
        // The holder has the lock once the import below fails on it.
        RootSnapshot snap;
        KLIBErrSet(0);
        int r = KEDOSysbkpImport(kFile, 0x800000, 1);
        if (r == -1 && KLIBErrGet() == 0x400) {
            EXPECT_TRUE(changed(snap).empty());
            EXPECT_TRUE(snap.new_trace("commands").empty());
            EXPECT_EQ(info_value("runmysql"), "no");
            break;
        }
        ASSERT_EQ(r, 0);  // the holder had not started yet
        KLIBFileSetKeyValue(kInfo, "runmysql", "no", "%s=\"%s\"\n");
        ::usleep(20000);
    }
    ::kill(holder, SIGKILL);
    wait_process(holder);
    EXPECT_EQ(KEDOSysbkpImport(kFile, 0x800000, 1), 0);
    EXPECT_EQ(info_value("runmysql"), "yes");
}

TEST_F(Sysbkp, ScratchAndCopyNeverFollowLinks)
{
    write_file("/secret", "keep");
    kedo::sys_symlink("/secret", "/tmp/importprocess");
    write_file(kFile, header(0) + block(0x800000, lrec(1)));
    ASSERT_EQ(KEDOSysbkpImport(kFile, 0x800000, 1), 0);
    EXPECT_EQ(read_file("/secret"), "keep");
    EXPECT_EQ(list_dir("/tmp"), (std::vector<std::string>{"importprocess", "lock"}));
    // The export replaces a link at its path, never writes through it.
    ::unlink(at(kFile).c_str());
    kedo::sys_symlink("/secret", kFile);
    ASSERT_EQ(KEDOSysbkpExport(kFile, 0x2), 0);
    EXPECT_EQ(read_file("/secret"), "keep");
    EXPECT_EQ(file_mode(kFile), 0600u);
}

// -------------------------------------------------------------- handlers

TEST_F(Sysbkp, FtpDecisionTable)
{
    const struct {
        bool running;     // FTP runs here
        bool same;        // stored settings equal the current ones
        int stored_on;
        int overwrite;
        const char* want; // FTP script actions, in order
    } cases[] = {
        {false, false, 1, 0, ""},
        {true, true, 0, 0, ""},
        {false, false, 1, 1, "stop start"},
        {false, true, 1, 1, "start"},
        {true, false, 1, 1, "stop start"},
        {true, true, 1, 1, ""},
        {false, false, 0, 1, "stop"},
        {false, true, 0, 1, "stop"},
        {true, false, 0, 1, "stop stop"},
        {true, true, 0, 1, "stop"},
    };
    for (const auto& c : cases) {
        make_system();
        KLIBFileSetKeyValue(kInfo, "runftpd", c.running ? "yes" : "no", "%s=\"%s\"\n");
        if (c.running)
            add_process(300, "ftpd", {"ftpd"});
        else
            ::unlink(at("/proc/300/comm").c_str());
        clear_trace("commands");
        std::string body = lrec(c.stored_on) + srec(c.same ? "21" : "2121") + lrec(0) + lrec(0) + lrec(0) + lrec(0);
        ASSERT_EQ(import_body(KEDOSysbkpRunFtpdImport, body, c.overwrite), 0)
            << c.running << c.same << c.stored_on << c.overwrite;
        std::string actions;
        for (const auto& l : trace("commands"))
            if (l.find("S99ftpd.sh") != std::string::npos)
                actions += (actions.empty() ? "" : " ") + l.substr(l.rfind(' ') + 1);
        EXPECT_EQ(actions, c.want) << c.running << c.same << c.stored_on << c.overwrite;
        // The passive range and auto-deny stay as they are.
        EXPECT_EQ(info_value("ftplowport"), "55536");
        EXPECT_EQ(info_value("ftpipautodeny"), "yes");
        EXPECT_EQ(info_value("ftpport"), c.overwrite && !c.same ? "2121" : "21");
    }
}

TEST_F(Sysbkp, PppoeDecisionTable)
{
    const struct {
        bool running;
        const char* cur_user;
        int stored_on;
        const char* stored_user;
        int overwrite;
        const char* want_user;  // the account afterwards
        const char* want;       // adsl programs run
        bool skipped;
    } cases[] = {
        {false, "", 1, "new", 0, "new", "start", false},  // nothing here: filled in
        {false, "", 0, "new", 0, "new", "stop", false},
        {false, "old", 1, "new", 0, "old", "", true},     // set here, no overwrite
        {false, "old", 0, "old", 1, "old", "", true},     // the same
        {false, "old", 1, "new", 1, "new", "start", false},
        {false, "old", 0, "new", 1, "new", "stop", false},
        {true, "old", 1, "new", 1, "old", "", false},     // running and stored on: unchanged
        {true, "old", 0, "new", 1, "new", "stop", false},
        {true, "old", 1, "new", 0, "old", "", true},
    };
    for (const auto& c : cases) {
        make_system();
        if (*c.cur_user) {
            PPPOECONFIG cur = {};
            std::strcpy(cur.szUser, c.cur_user);
            std::strcpy(cur.szPassword, "pw");
            ASSERT_EQ(KEDOPPPoEConfSet(cur), 0);
        }
        if (c.running) {
            KLIBFileSetKeyValue(kInfo, "pppoe_enable", "yes", "%s=\"%s\"\n");
            add_process(400, "adsl-connect", {"adsl-connect"});
        }
        clear_trace("commands");
        clear_trace("syslog");
        std::string body = lrec(c.stored_on) + srec(c.stored_user) + srec("pw");
        const std::string what = std::string(c.running ? "running " : "") + c.cur_user + ">" + c.stored_user +
                                 (c.stored_on ? " on" : " off") + (c.overwrite ? " overwrite" : "");
        EXPECT_EQ(import_body(KEDOSysbkpPPPoEImport, body, c.overwrite), 0) << what;
        PPPOECONFIG conf;
        ASSERT_EQ(KEDOPPPoEConfGet(&conf), 0);
        EXPECT_STREQ(conf.szUser, c.want_user) << what;
        std::string ran;
        for (const auto& l : trace("commands"))
            if (l.find("/usr/sbin/adsl-") == 0)
                ran += (ran.empty() ? "" : " ") + l.substr(std::strlen("/usr/sbin/adsl-"));
        EXPECT_EQ(ran, c.want) << what;
        EXPECT_EQ(has(trace("syslog"), "3 pppoe_apply") && has(trace("syslog"), "Skip restore PPPoE"), c.skipped)
            << what;
    }
}

TEST_F(Sysbkp, MailFilledInOnlyWhereNoneIsSet)
{
    const struct {
        const char* smtp;
        const char* mail1;
        int overwrite;
        bool applied;
    } cases[] = {
        {"", "", 0, true},
        {"smtp.here", "", 0, false},
        {"", "me@here.example", 0, false},
        {"smtp.here", "me@here.example", 1, true},
        // Same servers, but the file's test flag is on: applied, so that an
        // import cut short before the flag is completed by the next one.
        {"smtp.file", "me@file.example", 1, true},
    };
    for (const auto& c : cases) {
        make_system();
        KLIBFileSetKeyValue(kInfo, "eventsmtp", c.smtp, "%s=\"%s\"\n");
        KLIBFileSetKeyValue(kInfo, "eventmail1", c.mail1, "%s=\"%s\"\n");
        std::string body = srec("smtp.file") + srec("me@file.example") + srec("") + lrec(1);
        ASSERT_EQ(import_body(KEDOSysbkpMailImport, body, c.overwrite), 0) << c.smtp << c.mail1;
        EXPECT_EQ(info_value("eventsmtp") == "smtp.file", c.applied || std::string(c.smtp) == "smtp.file");
        EXPECT_EQ(info_value("eventtest"), c.applied ? "on" : "off") << c.smtp << c.mail1;
        EXPECT_EQ(info_value("eventauth"), "yes");
    }
    // Everything as the file has it: nothing is written.
    RootSnapshot snap;
    ASSERT_EQ(import_body(KEDOSysbkpMailImport, srec("smtp.file") + srec("me@file.example") + srec("") + lrec(1), 1),
              0);
    EXPECT_EQ(changed(snap), std::vector<std::string>{});
}

TEST_F(Sysbkp, TimeServerAndZoneRules)
{
    auto block = [](const char* period) {
        return srec("1999/01/01 00:00:00") + lrec(1) + srec(period) + srec("ntp.file") + srec("") + srec("Berlin") +
               lrec(1);
    };
    const std::string stored = block("monthly");
    KLIBFileSetKeyValue(kInfo, "run_ntpdate", "no", "%s=\"%s\"\n");
    // A period the time-server setter does not take (cut to nine
    // characters, "weeklyXXX") refuses the block before anything changes.
    const std::string info = read_file(kInfo);
    EXPECT_EQ(import_body(KEDOSysbkpTimeImport, block("weeklyXXXXXXX"), 1), -1);
    EXPECT_EQ(read_file(kInfo), info);
    // NTP off here: filled in even without overwrite; the zone only with
    // overwrite.
    ASSERT_EQ(import_body(KEDOSysbkpTimeImport, stored, 0), 0);
    EXPECT_EQ(info_value("ntpdate_server"), "ntp.file");
    EXPECT_EQ(info_value("timezone"), "Tokyo");
    // NTP on: kept without overwrite.
    KLIBFileSetKeyValue(kInfo, "ntpdate_server", "mine", "%s=\"%s\"\n");
    ASSERT_EQ(import_body(KEDOSysbkpTimeImport, stored, 0), 0);
    EXPECT_EQ(info_value("ntpdate_server"), "mine");
    ASSERT_EQ(import_body(KEDOSysbkpTimeImport, stored, 1), 0);
    EXPECT_EQ(info_value("ntpdate_server"), "ntp.file");
    EXPECT_EQ(info_value("timezone"), "Berlin");
    EXPECT_FALSE(clock_set());
}

TEST_F(Sysbkp, UsbShareListAndDownloadApplyWithoutOverwrite)
{
    KLIBFileSetKeyValue(kInfo, "usbbkpshares", "old", "%s=\"%s\"\n");
    ASSERT_EQ(import_body(KEDOSysbkpUSBBkpShareListImport, srec(""), 0), 0);
    EXPECT_EQ(info_value("usbbkpshares"), "");
    // Names are matched against the ordinary shares without regard to case;
    // others are dropped.
    write_file("/usr/kedo/etc/smb.conf", "[a]\n\tpath=/volume1/a\n[b]\n\tpath=/volume1/b\n[usbshare1]\n\tpath=/volumeUSB1/usbshare\n");
    ASSERT_EQ(import_body(KEDOSysbkpUSBBkpShareListImport, srec("a,,B,zz,usbshare1"), 0), 0);
    EXPECT_EQ(info_value("usbbkpshares"), "a,B");
    std::string body = lrec(1) + srec("01:00-05:30xyz") + lrec(1) + lrec(20) + lrec(300) + lrec(6881) +
                       lrec(6890) + lrec(1);
    ASSERT_EQ(import_body(KEDOSysbkpFetchportImport, body, 0), 0);
    EXPECT_EQ(info_value("download_enabled"), "yes");
    EXPECT_EQ(info_value("download_when"), "01:00-05:30");
    EXPECT_EQ(info_value("download_start_port"), "6881");
}

TEST_F(Sysbkp, UsbCopyFolderAppliesThroughItsOwner)
{
    write_file("/etc.defaults/kedoinfo.conf", "usbcopy=\"yes\"\n");
    write_file("/usr/kedo/etc/smb.conf", "[public]\n\tpath=/volume1/public\n[docs]\n\tpath=/volume1/docs\n");
    install_program("/usr/kedo/bin/kedousbcam", "exit 0\n");
    ASSERT_EQ(import_body(KEDOSysbkpUSBCopySetImport, srec("docs"), 1), 0);
    EXPECT_EQ(info_value("usbcopyfolder"), "docs");
    EXPECT_TRUE(has(trace("commands"), "/usr/kedo/bin/kedousbcam --detect"));
    // Without overwrite, or naming no share: the setting stays.
    ASSERT_EQ(import_body(KEDOSysbkpUSBCopySetImport, srec("public"), 0), 0);
    EXPECT_EQ(import_body(KEDOSysbkpUSBCopySetImport, srec("gone"), 1), -1);
    EXPECT_EQ(info_value("usbcopyfolder"), "docs");
}

}  // namespace
