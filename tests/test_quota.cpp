// Quotas against the quotactl stand-in: limits in kilobyte blocks (64-bit),
// the errno-to-code table, the enable commands and where they stop, the
// clean of user lists, the format query and the unit conversion.
#include "kedoaccount.h"
#include "kedoerr.h"
#include "kedoquota.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

class Quota : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file("/etc/passwd", "root:x:0:0::/:/bin/sh\nadmin:x:1024:100::/:/bin/csh\nbob:x:1026:100::/:/bin/csh\n");
        write_file("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=WG\n\tsecurity=user\n");
    }
};

KLIBSZLIST* Names(std::vector<const char*> names)
{
    PKLIBSZLIST l = PslKLIBSzListAlloc(256);
    for (const char* n : names)
        KLIBSzListPush(&l, n);
    return l;
}

}  // namespace

TEST_F(Quota, SetAndGetLimits)
{
    const struct {
        float mb;
        const char* blocks;
    } cases[] = {{0.5f, "512 512"}, {0, "0 0"}, {4194304.0f, "4294967296 4294967296"}, {100, "102400 102400"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mb);
        clear_trace("calls");
        KEDOQUOTA q{c.mb, 0};
        ASSERT_EQ(KEDOQuotaSet("BOB", "/dev/md2", &q), 0);
        EXPECT_EQ(trace("calls"), (std::vector<std::string>{std::string("quotactl 80000800 /dev/md2 1026 ") + c.blocks,
                                                            "quotactl 80000100 /dev/md2 0"}));
    }
    write_file("/.fixture/quota", "/dev/md2 1026 512 3145728\n/dev/md2 format 2\n");
    KEDOQUOTA q{};
    ASSERT_EQ(KEDOQuotaGet("bob", "/dev/md2", &q), 0);
    EXPECT_FLOAT_EQ(q.quota, 0.5f);
    EXPECT_FLOAT_EQ(q.used, 3.0f);
    EXPECT_EQ(KEDOQuotaGetFormat("/dev/md2"), 2);
    // Without a limit: quota 0 and the space in use.
    ASSERT_EQ(KEDOQuotaGet("admin", "/dev/md2", &q), 0);
    EXPECT_EQ(q.quota, 0.0f);
}

TEST_F(Quota, RefusalsAndErrnoCodes)
{
    KEDOQUOTA bad[] = {{-1, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}, {INFINITY, 0}};
    for (auto& q : bad) {
        EXPECT_EQ(KEDOQuotaSet("bob", "/dev/md2", &q), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    KEDOQUOTA q{1, 0};
    EXPECT_EQ(KEDOQuotaSet("ghost", "/dev/md2", &q), -1);
    EXPECT_EQ(KLIBErrGet(), 0x1d00);
    EXPECT_TRUE(trace("calls").empty());
    const struct {
        int err;
        int set, get, fmt;
    } cases[] = {{ESRCH, 0x9100, 0x9100, 0x9100},
                 {EINVAL, 0x9200, 0x8100, 0x9200},
                 {ENOENT, 0x700, 0x8100, 0x700},
                 {EIO, 0x8100, 0x8100, 0x8100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        write_file("/.fixture/calls", "quotactl -1 " + std::to_string(c.err) + "\n");
        EXPECT_EQ(KEDOQuotaSet("bob", "/dev/md2", &q), -1);
        EXPECT_EQ(KLIBErrGet(), c.set);
        EXPECT_EQ(KEDOQuotaGet("bob", "/dev/md2", &q), -1);
        EXPECT_EQ(KLIBErrGet(), c.get);
        EXPECT_EQ(KEDOQuotaGetFormat("/dev/md2"), 0);
        EXPECT_EQ(KLIBErrGet(), c.fmt);
        EXPECT_EQ(KEDOQuotaOff("/dev/md2"), 0);
    }
}

TEST_F(Quota, CleanGoesOnAfterAFailureAndUsesHda3)
{
    KLIBSZLIST* l = Names({"ghost", "bob"});
    EXPECT_EQ(KEDOQuotaClean(l), -1);
    EXPECT_EQ(KLIBErrGet(), 0x1d00);
    EXPECT_EQ(trace("calls"), (std::vector<std::string>{"quotactl 80000800 /dev/hda3 1026 0 0",
                                                        "quotactl 80000100 /dev/hda3 0"}));
    KLIBSzListFree(l);
}

TEST_F(Quota, EnableRunsTheFourStepsAndStopsAtTheFirstFailure)
{
    const struct {
        const char* fail;  // the program that exits 1, or nullptr
        int rc, code;
        size_t ran;
    } cases[] = {{nullptr, 0, 0, 4}, {"grep", -1, 0xd00, 1}, {"mount", -1, 0x9300, 2},
                 {"quotacheck", -1, 0x9400, 3}, {"quotaon", -1, 0x9500, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail ? c.fail : "none");
        for (const char* p : {"grep", "mount", "quotacheck", "quotaon"})
            install_program(std::string("/bin/") + p, c.fail && std::string(c.fail) == p ? "exit 1\n" : "exit 0\n");
        clear_trace("commands");
        EXPECT_EQ(KEDOQuotaEnable(2), c.rc);
        if (c.rc) {
            EXPECT_EQ(KLIBErrGet(), c.code);
        }
        std::vector<std::string> all = {"grep volume2 /proc/mounts", "mount -o remount,usrquota,grpquota /volume2",
                                        "quotacheck -c -g -u -F vfsv0 /volume2", "quotaon -F vfsv0 /volume2"};
        all.resize(c.ran);
        EXPECT_EQ(trace("commands"), all);
    }
    kedo::sys_unlink("/bin/grep");
    EXPECT_EQ(KEDOQuotaEnable(2), -1);
    EXPECT_EQ(KLIBErrGet(), 0x9600);
}

TEST_F(Quota, SupportSwitchAndUnits)
{
    EXPECT_EQ(KEDOQuotaIsSupported(), 0);
    write_file("/etc.defaults/kedoinfo.conf", "supportquota=\"YES\"\n");
    EXPECT_EQ(KEDOQuotaIsSupported(), 1);
    EXPECT_FLOAT_EQ(KEDOQuotaUnitTrans(UNIT_MB_B, 2), 2097152.0f);
    EXPECT_FLOAT_EQ(KEDOQuotaUnitTrans(UNIT_B_MB, 1048576), 1.0f);
    EXPECT_FLOAT_EQ(KEDOQuotaUnitTrans(UNIT_MB_GB, 2048), 2.0f);
    EXPECT_FLOAT_EQ(KEDOQuotaUnitTrans(UNIT_GB_MB, 2), 2048.0f);
    EXPECT_FLOAT_EQ(KEDOQuotaUnitTrans(UNIT_MB_KB, 1), 1024.0f);
    EXPECT_FLOAT_EQ(KEDOQuotaUnitTrans(UNIT_KB_MB, 1024), 1.0f);
    EXPECT_EQ(KEDOQuotaUnitTrans(static_cast<UNIT_TRANS>(9), 5), 0.0f);
}

TEST_F(Quota, DeletingAUserClearsItsQuota)
{
    write_file("/etc.defaults/kedoinfo.conf", "supportquota=\"yes\"\n");
    write_file("/etc/shadow", "bob:*:1:0:99999:7:::\n", 0600);
    install_program("/usr/kedo/bin/smbstatus", "exit 0\n");
    char bob[] = "bob";
    char* list[] = {bob};
    ASSERT_EQ(KEDOUserDelete(list, 1), 1);
    EXPECT_EQ(trace("calls"), (std::vector<std::string>{"quotactl 80000800 /dev/hda3 1026 0 0",
                                                        "quotactl 80000100 /dev/hda3 0"}));
}
