// Package analysis: partial packages, version and model checks, the
// migration flags derived from the installed build, the default file system
// key, and the dotted version comparison.
#include "kedoseam.h"
#include "kedotest.h"
#include "updater.h"

#include <unistd.h>

#include <string>
#include <vector>

using namespace kedotest;

namespace {

constexpr const char* kWork = "/volume1/upd@te";

struct Version {
    std::string major, minor, phase, build, unique;
};

std::string VersionText(const Version& v, bool withUnique)
{
    std::string s;
    if (!v.major.empty())
        s += "majorversion=\"" + v.major + "\"\n";
    if (!v.minor.empty())
        s += "minorversion=\"" + v.minor + "\"\n";
    if (!v.phase.empty())
        s += "buildphase=\"" + v.phase + "\"\n";
    if (!v.build.empty())
        s += "buildnumber=\"" + v.build + "\"\n";
    if (withUnique && !v.unique.empty())
        s += "unique=\"" + v.unique + "\"\n";
    return s;
}

class Analyze : public ::testing::Test {
protected:
    void SetUp() override
    {
        UPDTResetState();
        make_dir(kWork);
        make_dir("/var/log");
        ASSERT_EQ(kedo::sys_chdir(kWork), 0);
        ASSERT_NE(kedo::sys_getcwd(gszWorkDir, sizeof gszWorkDir), nullptr);
    }
    void TearDown() override { ASSERT_EQ(chdir("/"), 0); }

    void Installed(const Version& v)
    {
        write_file("/etc.defaults/VERSION", VersionText(v, false));
        if (!v.unique.empty())
            write_file("/etc.defaults/kedoinfo.conf", "unique=\"" + v.unique + "\"\n");
    }
    void Package(const Version& v) { write_file(std::string(kWork) + "/VERSION", VersionText(v, true)); }

    int Run(const Version& org, const Version& pkg)
    {
        Installed(org);
        Package(pkg);
        return ErrUPDTIAnalyze();
    }

    static bool SyslogHas(const std::string& text)
    {
        for (const auto& line : trace("syslog"))
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
};

const char* kModel = "marvolen_ixp420_1hd";

}  // namespace

TEST_F(Analyze, VersionChecksTable)
{
    const struct {
        Version org, pkg;
        int rc;
        const char* message;  // expected in syslog, or nullptr
    } cases[] = {
        {{"2", "0", "3", "300", kModel}, {"2", "0", "3", "300", kModel}, 10, "orgBuildNumber = 300, newBuildNumber=300"},
        {{"2", "0", "3", "300", kModel}, {"2", "0", "3", "301", kModel}, 0, nullptr},
        {{"2", "0", "beta2", "300", kModel}, {"2", "0", "rc1", "100", kModel}, 0, nullptr},
        {{"2", "0", "rc2", "300", kModel}, {"2", "0", "rc1", "400", kModel}, 10, "orgSubLvl = 2, newSubLvl=1"},
        {{"2", "0", "beta2", "300", kModel}, {"2", "0", "gamma1", "400", kModel}, 10, "orgDevLvl = 2, newDevLvl=0"},
        {{"2", "0", "RC1", "300", kModel}, {"2", "0", "rc1", "301", kModel}, 0, nullptr},
        {{"2", "0", "alpha3", "300", kModel}, {"2", "0", "alpha3", "300", kModel}, 10, "orgBuildNumber = 300"},
        {{"2", "0", "2", "900", kModel}, {"2", "0", "3", "100", kModel}, 0, nullptr},
        {{"2", "0", "3", "100", kModel}, {"2", "0", "2", "900", kModel}, 10, nullptr},
        {{"2", "0", "beta1", "100", kModel}, {"2", "0", "1", "50", kModel}, 0, nullptr},
        {{"2", "0", "3", "100", kModel}, {"2", "1", "3", "900", kModel}, 10, "orgMinor=0, newMinor=1"},
        {{"1", "0", "3", "100", kModel}, {"2", "0", "3", "900", kModel}, 13, "orgMajorVersion=1, newMajorVersion=2"},
        {{"2", "0", "3", "100", kModel}, {"3", "0", "3", "900", kModel}, 13, "orgMajorVersion=2, newMajorVersion=3"},
        {{"2", "0", "3", "100", kModel}, {"2", "0", "3", "101", "MARVOLEN_IXP420_1HD"}, 0, nullptr},
        {{"2", "0", "3", "100", kModel}, {"2", "0", "3", "101", "pellwick_ixp420_1hd"}, 12,
         "szOrgCompany = [marvolen_ixp420_1hd], szNewCompany=[pellwick_ixp420_1hd]"},
    };
    for (const auto& c : cases) {
        clear_trace("syslog");
        UPDTResetState();
        EXPECT_EQ(Run(c.org, c.pkg), c.rc) << c.org.phase << "." << c.org.build << " -> " << c.pkg.phase << "."
                                           << c.pkg.build;
        if (c.message) {
            EXPECT_TRUE(SyslogHas(c.message)) << c.message;
        } else if (c.rc == 10) {
            EXPECT_TRUE(trace("syslog").empty());
        }
    }
}

TEST_F(Analyze, MissingOrBrokenRecords)
{
    Version good{"2", "0", "3", "300", kModel};
    Version newer{"2", "0", "3", "301", kModel};
    const struct {
        Version org, pkg;
        int rc;
        const char* message;
    } cases[] = {
        {{"2", "0", "3", "300", ""}, newer, 8, nullptr},
        {good, {"2", "0", "3", "301", ""}, 9, nullptr},
        {{"2", "0", "3", "", kModel}, newer, 6, "fail to read buildnumber"},
        {{"2", "", "3", "300", kModel}, newer, 6, "fail to read minor version"},
        {{"2", "0", "", "300", kModel}, newer, 6, "fail to read buildphase"},
        {{"0", "0", "3", "300", kModel}, newer, 6, "buildnumber or major version == 0"},
        {{"2", "0", "3", "abc", kModel}, newer, 6, "buildnumber or major version == 0"},
        {good, {"", "0", "3", "301", kModel}, 7, "fail to read new major version"},
        {good, {"2", "0", "3", "", kModel}, 7, "fail to read new build number"},
        {good, {"2", "0", "3", "0", kModel}, 7, "buildnumber or major version == 0"},
        // A value longer than its field is no value.
        {good, {"2", "0", "3", "1234567890", kModel}, 7, "fail to read new build number"},
    };
    for (const auto& c : cases) {
        clear_trace("syslog");
        UPDTResetState();
        EXPECT_EQ(Run(c.org, c.pkg), c.rc);
        if (c.message) {
            EXPECT_TRUE(SyslogHas(c.message)) << c.message;
        }
    }
}

TEST_F(Analyze, EmptyModelIdentifiersAreMissing)
{
    Installed({"2", "0", "3", "300", kModel});
    write_file("/etc.defaults/kedoinfo.conf", "unique=\"\"\n");
    Package({"2", "0", "3", "301", kModel});
    EXPECT_EQ(ErrUPDTIAnalyze(), 8);
    write_file("/etc.defaults/kedoinfo.conf", std::string("unique=\"") + kModel + "\"\n");
    write_file(std::string(kWork) + "/VERSION", VersionText({"2", "0", "3", "301", ""}, true) + "unique=\"\"\n");
    EXPECT_EQ(ErrUPDTIAnalyze(), 9);
}

TEST_F(Analyze, PackageFilesAndPartialPackages)
{
    Installed({"2", "0", "3", "300", kModel});
    // No VERSION, an empty one, and a directory: 7 naming the file.
    EXPECT_EQ(ErrUPDTIAnalyze(), 7);
    EXPECT_TRUE(SyslogHas("the file [/volume1/upd@te/VERSION]"));
    write_file(std::string(kWork) + "/VERSION", "");
    EXPECT_EQ(ErrUPDTIAnalyze(), 7);
    kedo::sys_unlink((std::string(kWork) + "/VERSION").c_str());
    make_dir(std::string(kWork) + "/VERSION");
    EXPECT_EQ(ErrUPDTIAnalyze(), 7);
    kedo::sys_rmdir((std::string(kWork) + "/VERSION").c_str());

    Package({"2", "0", "3", "301", kModel});
    // An empty UPDATELIST counts as absent.
    write_file(std::string(kWork) + "/UPDATELIST", "");
    EXPECT_EQ(ErrUPDTIAnalyze(), 0);
    UPDTResetState();
    write_file(std::string(kWork) + "/UPDATELIST", "zImage\n");
    EXPECT_EQ(ErrUPDTIAnalyze(), 13);
    EXPECT_EQ(gUpdtFlags.blPartialPackage, 0);
    write_file(std::string(kWork) + "/DEPENDENCY", "2.0.3.300\n");
    EXPECT_EQ(ErrUPDTIAnalyze(), 6);
    EXPECT_EQ(gUpdtFlags.blPartialPackage, 1);
}

TEST_F(Analyze, UpgradeLineInTheUpdateLog)
{
    ASSERT_EQ(Run({"2", "0", "3", "300", kModel}, {"2", "0", "3", "301", kModel}), 0);
    std::string log = read_file("/var/log/kedoupdate.log");
    EXPECT_NE(log.find("\tUpgrade from version 2.0.3.300 to version 2.0.3.301\n"), std::string::npos) << log;
}

TEST_F(Analyze, SkipRuleForOldVyxBuilds)
{
    // Installed major 1 on a "vyx" model: no version checks, the five
    // old-configuration flags set, the model still checked above build 42.
    EXPECT_EQ(Run({"1", "3", "1", "100", "VYX_model"}, {"2", "0", "3", "50", "vyx_MODEL"}), 0);
    EXPECT_TRUE(SyslogHas("Skip OS build version checking..."));
    EXPECT_EQ(gUpdtFlags.blAppleTalkScript + gUpdtFlags.blPrinterConfig + gUpdtFlags.blFtpAccount +
                  gUpdtFlags.blProfile + gUpdtFlags.blJumboFrameScript,
              5);
    EXPECT_EQ(gUpdtFlags.blMtu + gUpdtFlags.blFtpPort + gUpdtFlags.blMediaDb + gUpdtFlags.blPhotoDb, 0);
    EXPECT_EQ(gUpdtFlags.blMtdBuffer, 1);

    UPDTResetState();
    EXPECT_EQ(Run({"1", "3", "1", "100", "vyx_model"}, {"2", "0", "3", "50", "vyx_other"}), 12);
    UPDTResetState();
    EXPECT_EQ(Run({"1", "3", "1", "42", "vyx_model"}, {"2", "0", "3", "50", "vyx_other"}), 0);
}

TEST_F(Analyze, MigrationFlagsFollowTheInstalledBuild)
{
    struct Flags {
        int atalk, printer, ftp, profile, jumbo, mtu, mtdbuf, ftpport, photo, media;
    };
    const struct {
        const char* phase;
        const char* build;
        Flags f;
    } cases[] = {
        {"beta1", "100", {1, 1, 1, 1, 1, 1, 0, 1, 0, 1}},
        {"1", "107", {1, 1, 1, 1, 1, 1, 0, 1, 0, 1}},
        {"1", "108", {0, 1, 1, 1, 1, 1, 0, 1, 0, 1}},
        {"3", "210", {0, 1, 1, 1, 1, 1, 0, 1, 0, 1}},
        {"3", "211", {0, 0, 1, 1, 1, 1, 0, 1, 0, 1}},
        {"3", "229", {0, 0, 1, 1, 1, 1, 0, 1, 0, 1}},
        {"3", "250", {0, 0, 0, 1, 1, 1, 0, 1, 0, 1}},
        {"3", "251", {0, 0, 0, 0, 1, 1, 0, 1, 0, 1}},
        {"3", "308", {0, 0, 0, 0, 0, 1, 0, 1, 0, 1}},
        {"3", "350", {0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
        {"3", "351", {0, 0, 0, 0, 0, 0, 1, 1, 0, 1}},
        {"3", "401", {0, 0, 0, 0, 0, 0, 1, 1, 1, 1}},
        {"3", "421", {0, 0, 0, 0, 0, 0, 1, 1, 1, 1}},
        {"3", "424", {0, 0, 0, 0, 0, 0, 1, 0, 1, 1}},
        {"3", "425", {0, 0, 0, 0, 0, 0, 1, 0, 0, 1}},
        {"3", "447", {0, 0, 0, 0, 0, 0, 1, 0, 0, 1}},
        {"3", "448", {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        UPDTResetState();
        ASSERT_EQ(Run({"2", "0", c.phase, c.build, "pellwick_powerpc_2hd"}, {"2", "0", "3", "900", "pellwick_powerpc_2hd"}),
                  0)
            << c.phase << " " << c.build;
        const UPDTFLAGS& g = gUpdtFlags;
        Flags got{g.blAppleTalkScript, g.blPrinterConfig, g.blFtpAccount, g.blProfile, g.blJumboFrameScript,
                  g.blMtu,             g.blMtdBuffer,     g.blFtpPort,    g.blPhotoDb, g.blMediaDb};
        EXPECT_EQ(std::vector<int>({got.atalk, got.printer, got.ftp, got.profile, got.jumbo, got.mtu, got.mtdbuf,
                                    got.ftpport, got.photo, got.media}),
                  std::vector<int>({c.f.atalk, c.f.printer, c.f.ftp, c.f.profile, c.f.jumbo, c.f.mtu, c.f.mtdbuf,
                                    c.f.ftpport, c.f.photo, c.f.media}))
            << c.phase << " " << c.build;
        EXPECT_EQ(g.blDefaultFs, 0);  // not one of the default file system models
        EXPECT_EQ(g.blFisRecovery, 0);
    }
    // Installed 2.1 is no old 2.0 build: nothing to migrate.
    UPDTResetState();
    ASSERT_EQ(Run({"2", "1", "3", "100", kModel}, {"2", "1", "3", "900", kModel}), 0);
    EXPECT_EQ(gUpdtFlags.blMediaDb + gUpdtFlags.blFtpPort + gUpdtFlags.blPrinterConfig, 0);
    EXPECT_EQ(gUpdtFlags.blMtdBuffer, 1);
}

TEST_F(Analyze, FisRecoveryOnlyForTheSmallModelBuild284)
{
    const char* unique = "marvolen_powerpc_r5x+_1hd";
    for (int kivlet : {1, 0}) {
        UPDTResetState();
        gblKivlet = kivlet;
        ASSERT_EQ(Run({"2", "0", "3", "284", unique}, {"2", "0", "3", "900", "MARVOLEN_POWERPC_R5X+_1HD"}), 0);
        EXPECT_EQ(gUpdtFlags.blFisRecovery, kivlet);
    }
    UPDTResetState();
    gblKivlet = 1;
    ASSERT_EQ(Run({"2", "0", "3", "285", unique}, {"2", "0", "3", "900", unique}), 0);
    EXPECT_EQ(gUpdtFlags.blFisRecovery, 0);
}

TEST_F(Analyze, DefaultFileSystemKeyIsPreparedUnderItsLock)
{
    // Build 261 of a default file system model with /writeable: the flag is
    // set and "defaultfs" comes from the model's defaults.
    make_dir("/writeable");
    Installed({"2", "0", "3", "261", "pellwick_ixp420_1hd"});
    write_file("/etc.defaults/kedoinfo.conf", "unique=\"pellwick_ixp420_1hd\"\ndefaultfs=\"ext3\"\n");
    write_file("/etc/kedoinfo.conf", "hostname=\"NAS\"\n");
    Package({"2", "0", "3", "900", "pellwick_ixp420_1hd"});
    ASSERT_EQ(ErrUPDTIAnalyze(), 0);
    EXPECT_EQ(gUpdtFlags.blDefaultFs, 1);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "hostname=\"NAS\"\ndefaultfs=\"ext3\"\n");
    EXPECT_TRUE(SyslogHas("updater:"));
    EXPECT_TRUE(SyslogHas("can not get [defaultfs] in [/etc/kedoinfo.conf]"));
    EXPECT_TRUE(exists("/tmp/lock/lock_kedoinfo"));  // written under its lock

    // Neither file has it: "reiserfs".
    UPDTResetState();
    write_file("/etc.defaults/kedoinfo.conf", "unique=\"pellwick_ixp420_1hd\"\n");
    write_file("/etc/kedoinfo.conf", "hostname=\"NAS\"\n");
    ASSERT_EQ(ErrUPDTIAnalyze(), 0);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "hostname=\"NAS\"\ndefaultfs=\"reiserfs\"\n");

    // Without /writeable the flag stays clear and nothing is written.
    UPDTResetState();
    kedo::sys_rmdir("/writeable");
    write_file("/etc/kedoinfo.conf", "hostname=\"NAS\"\n");
    ASSERT_EQ(ErrUPDTIAnalyze(), 0);
    EXPECT_EQ(gUpdtFlags.blDefaultFs, 0);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "hostname=\"NAS\"\n");
}

TEST_F(Analyze, FullWriteableAreaGives16)
{
    // The old writable area is the proc file system here, which has no
    // free blocks at all: below 2 MiB, so the package is refused.
    ASSERT_EQ(symlink("/proc", at("/writeable").c_str()), 0);
    write_file("/etc/kedoinfo.conf", "defaultfs=\"ext3\"\n");
    EXPECT_EQ(Run({"2", "0", "3", "261", "pellwick_ixp420_1hd"}, {"2", "0", "3", "900", "pellwick_ixp420_1hd"}), 16);
    EXPECT_EQ(gUpdtFlags.blDefaultFs, 1);
    // The flags after the default file system were not reached.
    EXPECT_EQ(gUpdtFlags.blMediaDb, 0);
}

TEST_F(Analyze, DefaultFileSystemModelsTable)
{
    make_dir("/writeable");
    write_file("/etc/kedoinfo.conf", "defaultfs=\"ext3\"\n");
    const struct {
        const char* unique;
        int flag;
    } cases[] = {
        {"pellwick_ixp420_1hd", 1},       {"MARVOLEN_IXP420_1HD", 1}, {"marvolen_powerpc_r5x+_1hd", 1},
        {"Pellwick_PowerPC_1hd", 1},      {"pellwick_ixp420_2hd", 0}, {"pellwick_ixp420_1hd_x", 0},
        {"marvolen_powerpc_r5x+", 0},
    };
    for (const auto& c : cases) {
        UPDTResetState();
        ASSERT_EQ(Run({"2", "0", "3", "261", c.unique}, {"2", "0", "3", "900", c.unique}), 0) << c.unique;
        EXPECT_EQ(gUpdtFlags.blDefaultFs, c.flag) << c.unique;
        UPDTResetState();
        ASSERT_EQ(Run({"2", "0", "3", "262", c.unique}, {"2", "0", "3", "900", c.unique}), 0) << c.unique;
        EXPECT_EQ(gUpdtFlags.blDefaultFs, 0) << c.unique;  // a newer build has it already
    }
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "defaultfs=\"ext3\"\n");
}

TEST(VersionCompare, DottedVersions)
{
    const struct {
        const char* a;
        const char* b;
        int rc;
    } cases[] = {
        {"2.0.1", "2.0.1", 0},    {"2.0.10", "2.0.9", 1},  {"2.0", "2.0.0", -1},   {"", "0", -1},
        {"1.rc", "1.beta", 1},    {"1.alpha", "1.0", -1},  {"1.RC", "1.rc", 0},    {"1.x", "1.0", 0},
        {"1.beta", "1.alpha", 1}, {"3", "2.9.9", 1},       {"2..1", "2.0.1", 0},   {"", "", 0},
        // Only the first 32 characters count.
        {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.5", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.6", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UPDTVersionCompare(c.a, c.b), c.rc) << c.a << " vs " << c.b;
        EXPECT_EQ(UPDTVersionCompare(c.b, c.a), -c.rc) << c.b << " vs " << c.a;
    }
    EXPECT_EQ(UPDTVersionCompare(nullptr, "1"), 0);
    EXPECT_EQ(UPDTVersionCompare("1", nullptr), 0);
}
