// Manufacturing data and model checks, against the flash emulation.
#include "kedoerr.h"
#include "kedoflashemu.h"
#include "kedomanutil.h"
#include "kedomtd.h"
#include "kedotest.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

using namespace kedotest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fe = kedo::flashemu;

namespace {

const char kLargeUnique[] = "unique=\"marvolen_ixp420_1hd\"\n";
const char kSmallUnique[] = "unique=\"marvolen_powerpc_r5x+_1hd_kivlet\"\n";

KEDO_MAC_ADDR mac(std::initializer_list<unsigned char> bytes, int sum_delta = 0)
{
    KEDO_MAC_ADDR m{};
    unsigned sum = 0;
    size_t i = 0;
    for (unsigned char b : bytes) {
        m.rgAddr[i++] = b;
        sum += b;
    }
    m.bChkSum = static_cast<unsigned char>(sum + static_cast<unsigned>(sum_delta));
    return m;
}

KEDO_SN serial(const char* text, int sum_delta = 0)
{
    KEDO_SN sn{};
    std::memcpy(sn.rgSN, text, 10);
    unsigned sum = 0;
    for (char c : sn.rgSN)
        sum += static_cast<unsigned char>(c);
    sn.bChkSum = static_cast<unsigned char>(sum + static_cast<unsigned>(sum_delta));
    return sn;
}

std::string bytes_of(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// The 43-byte vendor block as stored.
std::string vender_block(const KEDO_MAC_ADDR& m1, const KEDO_MAC_ADDR& m2, const KEDO_SN& sn)
{
    KEDO_MTD_VENDER_ALL all{};
    all.stMac.macAddr1 = m1;
    all.stMac.macAddr2 = m2;
    all.stSerial.serialNumber = sn;
    return bytes_of(&all, sizeof all);
}

// A board of the given model whose vendor partition starts with `vendor`
// (0xFF after it) and whose other contents are the board maker's.
void board(bool small, const std::string& vendor, bool strict = true, const std::string& kedocfg = {})
{
    write_file("/etc.defaults/kedoinfo.conf", small ? kSmallUnique : kLargeUnique);
    fe::BoardOptions opt;
    opt.strict = strict;
    opt.images["vendor"] = vendor;
    opt.images["kedocfg"] = kedocfg;
    ASSERT_TRUE(fe::make_board(small, opt));
}

}  // namespace

TEST(Manutil, KivletModelFromUniqueAndHardwareVersion)
{
    struct {
        const char* unique;  // nullptr: no key
        const char* hw;      // nullptr: no file
        int want;
    } cases[] = {
        {nullptr, "R5X-j\n", 0},
        {"abc_kivlet", nullptr, 1},
        {"sdkdebug", nullptr, 1},
        {"SDKDEBUG_x", nullptr, 0},
        {"kivlet_abc", nullptr, 0},
        {"ab-jx", "R5X-j\n", 0},  // five characters: the hardware is not asked
        {"marvolen_ixp420_1hd", "R5X-j\n", 1},
        {"marvolen_ixp420_1hd", "R5X-j", 0},  // the last character is taken as the line end
        {"marvolen_ixp420_1hd", "-j\n", 1},
        {"marvolen_ixp420_1hd", "j\n", 0},
        {"marvolen_ixp420_1hd", "R5X-k\n", 0},
        {"marvolen_ixp420_1hd", "", 0},
        {"marvolen_ixp420_1hd", nullptr, 0},
    };
    for (const auto& c : cases) {
        write_file("/etc.defaults/kedoinfo.conf", c.unique ? std::string("unique=\"") + c.unique + "\"\n" : "x=1\n");
        if (c.hw)
            write_file("/proc/sys/kernel/kedo_hw_version", c.hw);
        else
            std::remove(at("/proc/sys/kernel/kedo_hw_version").c_str());
        KLIBErrSet(0x4200);
        EXPECT_EQ(KEDOIsKivletModel(), c.want) << (c.unique ? c.unique : "-") << " / " << (c.hw ? c.hw : "-");
        EXPECT_EQ(KLIBErrGet(), 0x4200);
    }
}

TEST(Manutil, FlashTypeAsksTheOlderCallOnlyWhenTheNewOneIsMissing)
{
    struct {
        const char* fixture;
        bool msys;
        int want;
        std::vector<std::string> calls;
    } cases[] = {
        {"", false, 0, {"syscall401"}},
        {"", true, 1, {"syscall401"}},
        {"syscall401 -1 38\n", true, 1, {"syscall401", "syscall263"}},
        {"syscall401 -1 1\n", true, 0, {"syscall401"}},
        {"syscall401 -1 38\nsyscall263 -1 38\n", true, 0, {"syscall401", "syscall263"}},
    };
    for (const auto& c : cases) {
        fe::BoardOptions opt;
        opt.msys = c.msys;
        ASSERT_TRUE(fe::make_board(false, opt));
        write_file("/.fixture/calls", c.fixture);
        clear_trace("calls");
        EXPECT_EQ(KEDOMTDIsMSysFlash(), c.want) << c.fixture;
        EXPECT_EQ(trace("calls"), c.calls) << c.fixture;
    }
}

TEST(Manutil, VendorBlockChecksumsGuardTheStoredValues)
{
    KEDO_MAC_ADDR good = mac({0x00, 0x11, 0x32, 0x0a, 0xbc, 0xde});
    KEDO_MAC_ADDR bad = mac({0x00, 0x11, 0x32, 0x0a, 0xbc, 0xdf}, 1);
    board(false, vender_block(good, bad, serial("KS12345678")));
    KEDO_MTD_VENDER v;
    ASSERT_EQ(KEDOManutilGetMacAddr(&v), 0);
    EXPECT_EQ(bytes_of(&v.macAddr1, 7), bytes_of(&good, 7));
    EXPECT_EQ(bytes_of(v.macAddr2.rgAddr, 6), std::string(6, '\0'));
    EXPECT_EQ(v.macAddr2.bChkSum, bad.bChkSum);
    KEDO_SN sn;
    ASSERT_EQ(KEDOManutilGetSN(&sn), 0);
    EXPECT_EQ(bytes_of(sn.rgSN, 10), "KS12345678");

    board(false, vender_block(good, good, serial("KS12345678", 3)));
    ASSERT_EQ(KEDOManutilGetSN(&sn), 0);
    EXPECT_EQ(bytes_of(sn.rgSN, 10), std::string(10, '\0'));
    EXPECT_EQ(sn.bChkSum, serial("KS12345678", 3).bChkSum);

    EXPECT_EQ(KEDOManutilGetMacAddr(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    std::remove(at("/dev/mtd_vender").c_str());
    EXPECT_EQ(KEDOManutilGetSN(&sn), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
}

TEST(Manutil, LargeModelSetSerialKeepsTheMacsAndChecksWhatTheFlashTook)
{
    // The large model writes its vendor device without erasing: on a NOR
    // flash that works only where the bits can still be cleared.
    KEDO_MAC_ADDR good = mac({0x00, 0x11, 0x32, 0x0a, 0xbc, 0xde});
    KEDO_MAC_ADDR bad = mac({1, 2, 3, 4, 5, 6}, 1);
    std::string stored = vender_block(good, bad, serial("KS12345678"));
    std::memset(stored.data() + 32, 0xFF, 11);  // serial never written
    board(false, stored, /*strict=*/false);
    KEDO_SN sn = serial("KS00000042");
    ASSERT_EQ(KEDOManutilSetSN(&sn), 0);
    KEDO_MAC_ADDR zeroed = bad;
    std::memset(zeroed.rgAddr, 0, 6);
    EXPECT_EQ(fe::read_window("/dev/mtd4").substr(0, 43), vender_block(good, zeroed, sn));

    // A second serial cannot be programmed over the first: reported, not hidden.
    KEDO_SN other = serial("ZZ99999999");
    EXPECT_EQ(KEDOManutilSetSN(&other), -1);
    EXPECT_EQ(KLIBErrGet(), 0xb00);
    EXPECT_THAT(trace("syslog").back(), HasSubstr("sdk/kedomanutil:"));
    EXPECT_THAT(trace("syslog").back(), HasSubstr("(KEDOManutilSetSN) write(/dev/mtd_vender) fail"));
}

TEST(Manutil, SmallModelRewritesTheWholeVendorPartitionThroughAnErase)
{
    KEDO_MAC_ADDR m1 = mac({0x00, 0x11, 0x32, 1, 2, 3});
    KEDO_MAC_ADDR m2 = mac({0x00, 0x11, 0x32, 4, 5, 6});
    std::string vendor = vender_block(m1, m2, serial("KS12345678")) + fe::pattern("rest", 0x10000 - 43);
    board(true, vendor);
    ASSERT_EQ(KEDOMTDLockPartition("/dev/mtd3"), 0);
    KEDO_MTD_VENDER v{};
    v.macAddr1 = mac({0x00, 0x11, 0x32, 9, 9, 9});
    v.macAddr2 = m2;
    ASSERT_EQ(KEDOManutilSetMacAddr(&v), 0);
    std::string after = fe::read_window("/dev/mtd3");
    EXPECT_EQ(after.substr(0, 43), vender_block(v.macAddr1, m2, serial("KS12345678")));
    // Everything after the block survives the erase.
    EXPECT_EQ(after.substr(43), vendor.substr(43));
    // The rewrite went through unlock and erase, in strict mode.
    auto flash = trace("flash");
    EXPECT_THAT(flash, testing::Contains("erase /dev/mtd3 0x00000000 0x00010000"));
    EXPECT_THAT(flash, testing::Contains("unlock /dev/mtd3 0x00000000 0x00010000"));
}

TEST(Manutil, SmallModelPutsTheSavedPartitionBackWhenTheRewriteFails)
{
    KEDO_MAC_ADDR m1 = mac({0x00, 0x11, 0x32, 1, 2, 3});
    std::string vendor = vender_block(m1, m1, serial("KS12345678")) + fe::pattern("rest", 0x10000 - 43);
    // Reads of /dev/mtd3: 1 the MACs to keep, 2 and 3 the saved copy, 4 the verify.
    struct {
        const char* plan;
        const char* message;
        int code;
        int erases;  // erases done: the rewrite's and the restore's
    } cases[] = {
        {"fail write /dev/mtd3 1\n", "(KEDOManutilSetSN) write(/dev/mtd3) fail", 0xb00, 2},
        {"fail erase /dev/mtd3 1\n", "(KEDOManutilSetSN) KEDOMTDErasePartition(/dev/mtd3) fail", 0xb00, 1},
        {"corrupt read /dev/mtd3 4\n", "(KEDOManutilSetSN) write(/dev/mtd3) fail", 0xb00, 2},
        // A saved copy that does not read alike twice is never erased over.
        {"corrupt read /dev/mtd3 2\n", "(KEDOManutilSetSN) read(/dev/mtd3) fail", 0xa00, 0},
        {"corrupt read /dev/mtd3 3\n", "(KEDOManutilSetSN) read(/dev/mtd3) fail", 0xa00, 0},
        {"fail read /dev/mtd3 3\n", "(KEDOManutilSetSN) read(/dev/mtd3) fail", 0xa00, 0},
    };
    for (const auto& c : cases) {
        board(true, vendor);
        fe::set_faults(c.plan);
        clear_trace("syslog");
        KEDO_SN sn = serial("NEW0000001");
        EXPECT_EQ(KEDOManutilSetSN(&sn), -1) << c.plan;
        EXPECT_EQ(KLIBErrGet(), c.code) << c.plan;
        EXPECT_EQ(fe::read_window("/dev/mtd3"), vendor) << c.plan;
        EXPECT_THAT(trace("syslog"), testing::Contains(HasSubstr(c.message))) << c.plan;
        auto flash = trace("flash");
        EXPECT_EQ(std::count(flash.begin(), flash.end(), "erase /dev/mtd3 0x00000000 0x00010000"), c.erases)
            << c.plan;
    }
    // When the half to keep cannot be read, nothing is written.
    board(true, vendor);
    fe::set_faults("fail read /dev/mtd3 1\n");
    clear_trace("flash");
    KEDO_SN sn = serial("NEW0000001");
    testing::internal::CaptureStdout();
    EXPECT_EQ(KEDOManutilSetSN(&sn), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "get MAC error\n");
    EXPECT_EQ(KLIBErrGet(), 0xa00);
    fe::set_faults("fail read /dev/mtd3 1\n");
    testing::internal::CaptureStdout();
    KEDO_MTD_VENDER v{};
    EXPECT_EQ(KEDOManutilSetMacAddr(&v), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "get serial number error\n");
    EXPECT_EQ(fe::read_window("/dev/mtd3"), vendor);
    for (const auto& line : trace("flash"))
        EXPECT_THAT(line, testing::StartsWith("fail read")) << line;
}

TEST(Manutil, StressRecordIsBigEndianOnTheFlashAndReadBackChecked)
{
    board(false, "", /*strict=*/false, std::string(0x10000, '\xff'));
    KEDOMANUTIL_DATA_POOL rec{};
    std::strcpy(rec.szModel, "RS-409");
    rec.uint32Result = 0x01020304;
    rec.rgFan[1].uint16RPM = 0x0a0b;
    rec.rgScanHD[0].uint32BadSector = 7;
    rec.rgDisk[0].fThroughput = 1.0f;  // 0x3f800000
    ASSERT_EQ(KEDOManutilStressData(&rec, KEDO_MANUTIL_STRESS_WRITE), 0);
    std::string cfg = fe::read_window("/dev/mtd_kedocfg");
    EXPECT_EQ(cfg.substr(544, 7), std::string("RS-409\0", 7));
    EXPECT_EQ(cfg.substr(544 + 96, 4), "\x01\x02\x03\x04");
    EXPECT_EQ(cfg.substr(544 + 100 + 4, 4), std::string("\x3f\x80\x00\x00", 4));
    EXPECT_EQ(cfg.substr(544 + 272 + 4 + 2, 2), "\x0a\x0b");
    EXPECT_EQ(cfg.substr(544 + 368, 4), std::string("\0\0\0\x07", 4));
    KEDOMANUTIL_DATA_POOL back;
    std::memset(&back, 0x55, sizeof back);
    ASSERT_EQ(KEDOManutilStressData(&back, KEDO_MANUTIL_STRESS_READ), 0);
    EXPECT_EQ(bytes_of(&back, sizeof back), bytes_of(&rec, sizeof rec));

    // Without an erase a new record cannot set cleared bits: 0xb00, and the
    // caller holds what the flash really has.
    KEDOMANUTIL_DATA_POOL next = rec;
    next.uint32Result = 0x0f0f0f0f;
    EXPECT_EQ(KEDOManutilSetStressData(&next), -1);
    EXPECT_EQ(KLIBErrGet(), 0xb00);
    EXPECT_EQ(next.uint32Result, 0x01020304u & 0x0f0f0f0fu);

    EXPECT_EQ(KEDOManutilStressData(nullptr, 1), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDOManutilStressData(&rec, 2), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(Manutil, SmallModelStressFileIsCreatedAndAShortOneReadsAsZeros)
{
    board(true, "");
    make_dir("/var/log");
    KEDOMANUTIL_DATA_POOL rec;
    std::memset(&rec, 0xAA, sizeof rec);
    // Created when missing: an empty record.
    ASSERT_EQ(KEDOManutilGetStressData(&rec), 0);
    EXPECT_TRUE(exists("/var/log/stress.data"));
    EXPECT_EQ(bytes_of(&rec, sizeof rec), std::string(sizeof rec, '\0'));
    // A record cut short after 100 bytes: the rest is zero, not stale.
    write_file("/var/log/stress.data", std::string(544, 'x') + std::string(96, 'M') + std::string("\0\0\x01\0", 4));
    std::memset(&rec, 0xAA, sizeof rec);
    ASSERT_EQ(KEDOManutilGetStressData(&rec), 0);
    EXPECT_EQ(rec.szModel[63], 'M');
    EXPECT_EQ(rec.uint32Result, 0x100u);
    EXPECT_EQ(rec.rgDisk[0].uint8IsOK, 0);
    EXPECT_EQ(rec.rgVendor[0].rgcData[199], 0);
    // Writing into the file works without erasing.
    rec.rgNet[3].uint32Speed = 1000;
    ASSERT_EQ(KEDOManutilSetStressData(&rec), 0);
    EXPECT_EQ(read_file("/var/log/stress.data").substr(544 + 240 + 24 + 4, 4), std::string("\0\0\x03\xe8", 4));
}

TEST(Manutil, VendorVersionFromTheVendorDeviceOrTheFlashDiskText)
{
    std::string vendor(0x12000, '\xff');
    vendor += "Kestrova vendor 2.0 build 0001 longer than thirty-nine";
    board(false, vendor);
    char buf[40];
    std::memset(buf, 'z', sizeof buf);
    ASSERT_EQ(KEDOManutilGetVendorVersion(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, vendor.substr(0x12000, 39).c_str());
    EXPECT_EQ(KEDOManutilGetVendorVersion(buf, 39), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    // The small board's vendor partition ends before 0x12000.
    board(true, "");
    EXPECT_EQ(KEDOManutilGetVendorVersion(buf, sizeof buf), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2600);

    fe::BoardOptions opt;
    opt.msys = true;
    ASSERT_TRUE(fe::make_board(false, opt));
    write_file("/etc.defaults/kedoinfo.conf", kLargeUnique);
    ASSERT_EQ(KEDOManutilGetVendorVersion(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "M-Sys Ver 1.1");
}

TEST(Manutil, ConfGetPushesTrimmedLinesAndSkipsCommentsAndEmptyLines)
{
    PKLIBSZLIST list = PslKLIBSzListAlloc(64);
    ASSERT_NE(list, nullptr);
    // Missing file: -1 without an error code.
    KLIBErrSet(0);
    EXPECT_EQ(KEDOManutilConfGet(&list), -1);
    EXPECT_EQ(KLIBErrGet(), 0);
    // Enough lines to make the list grow (and move).
    std::string conf = "# manufacturing tool\n\n  burnin=yes  \n\tdisks = 4\n#x\n";
    for (int i = 0; i < 40; ++i)
        conf += "item" + std::to_string(i) + "\n";
    // A line longer than any read buffer stays one item.
    std::string long_line = "serials=" + std::string(3000, '7');
    conf += long_line + "\nlast";
    write_file("/usr/kedo/etc/manutil.conf", conf);
    ASSERT_EQ(KEDOManutilConfGet(&list), 0);
    ASSERT_EQ(list->nItem, 44);
    EXPECT_STREQ(SzKLIBSzListGet(list, 0), "burnin=yes");
    EXPECT_STREQ(SzKLIBSzListGet(list, 1), "disks = 4");
    EXPECT_STREQ(SzKLIBSzListGet(list, 41), "item39");
    EXPECT_EQ(SzKLIBSzListGet(list, 42), long_line);
    EXPECT_STREQ(SzKLIBSzListGet(list, 43), "last");
    KLIBSzListFree(list);
    EXPECT_EQ(KEDOManutilConfGet(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    // A file that opens but cannot be read is a failure, not an empty list.
    std::remove(at("/usr/kedo/etc/manutil.conf").c_str());
    make_dir("/usr/kedo/etc/manutil.conf");
    list = PslKLIBSzListAlloc(64);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KEDOManutilConfGet(&list), -1);
    EXPECT_EQ(KLIBErrGet(), 0xa00);
    EXPECT_EQ(list->nItem, 0);
    KLIBSzListFree(list);
}

TEST(Manutil, ABoardFromTheMakerCarriesAValidVendorBlock)
{
    write_file("/etc.defaults/kedoinfo.conf", kLargeUnique);
    ASSERT_TRUE(fe::make_board(false));
    KEDO_MTD_VENDER v;
    ASSERT_EQ(KEDOManutilGetMacAddr(&v), 0);
    EXPECT_EQ(bytes_of(v.macAddr2.rgAddr, 6), std::string("\x00\x11\x32\x00\x00\x02", 6));
    KEDO_SN sn;
    ASSERT_EQ(KEDOManutilGetSN(&sn), 0);
    EXPECT_EQ(bytes_of(sn.rgSN, 10), "KS00000001");
    char version[40];
    ASSERT_EQ(KEDOManutilGetVendorVersion(version, sizeof version), 0);
    EXPECT_STREQ(version, "Kestrova vendor 1.0");
}
