// Services on volumes: the service table, links under /var/services on
// fixture volumes, enabling and disabling, removals that never leave the
// table's own data places, moves, the room check and the PHP switch.
#include "kedodownload.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohostile.h"
#include "kedoseam.h"
#include "kedoservice.h"
#include "kedoshare.h"
#include "kedotest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kInfo[] = "/etc/kedoinfo.conf";

// The shared-folder functions the moves and the directory test call.
bool shares_built()
{
    KLIBErrSet(0);
    return !(KEDOPathIsDir("/") == -1 && KLIBErrGet() == 0x2a00);
}

// The staging copies and moves of share data.
bool share_moves_built()
{
    KLIBErrSet(0);
    return !(KEDOShareTmp2New(0, nullptr, nullptr) == -1 && KLIBErrGet() == 0x2a00);
}

void link_service(const char* link, const std::string& target)
{
    make_dir("/var/services");
    std::string path = std::string("/var/services/") + link;
    kedo::sys_unlink(path.c_str());
    ASSERT_EQ(kedo::sys_symlink(target.c_str(), path.c_str()), 0);
}

std::string link_of(const char* link)
{
    char buf[256] = {};
    ssize_t n = kedo::sys_readlink((std::string("/var/services/") + link).c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Fakes of the programs the moves run; each records its words.
void install_service_fakes()
{
    install_program("/bin/rm", "exit 0\n");
    install_program("/bin/chown", "exit 0\n");
    install_program("/usr/kedo/etc/rc.d/S25download.sh", "exit 0\n");
    install_program("/usr/kedo/etc/rc.d/S21mysql.sh", "exit 0\n");
    make_dir("/var");
    for (int v = 1; v <= 4; ++v)
        make_dir("/volume" + std::to_string(v));
}

std::vector<std::string> removals(const std::vector<std::string>& commands)
{
    std::vector<std::string> out;
    for (const auto& c : commands)
        if (c.rfind("/bin/rm ", 0) == 0)
            out.push_back(c);
    return out;
}

}  // namespace

TEST(Service, TableOfServices)
{
    const struct {
        SERVICE_ID id;
        const char* name;
        const char* link;
        const char* runkey;
        int share_type, service_type;
    } cases[] = {
        {SERVICE_ID_WEB, "web", "/var/services/web", "runweb", 1, 1},
        {SERVICE_ID_PHOTO, "photo", "/var/services/photo", "runphoto", 1, 1},
        {SERVICE_ID_NETBKP, "NetBackup", "/var/services/NetBackup", "runnetbkp", 1, 1},
        {SERVICE_ID_DOWNLOAD, "download", "/var/services/download", "download_enabled", 0, 1},
        {SERVICE_ID_VIDEO, "video", "/var/services/video", "runmediaservice", 1, 1},
        {SERVICE_ID_MUSIC, "music", "/var/services/music", "runmediaservice", 1, 1},
        {SERVICE_ID_MYSQL, "mysql", "/var/services/mysql", "runmysql", 2, 1},
        {SERVICE_ID_PRINTER, "spool", "/var/services/printer", "", 0, 0},
    };
    for (const auto& c : cases) {
        SERVICE_SETTING s;
        std::memset(&s, 0x55, sizeof s);
        EXPECT_EQ(KEDOServiceInfoGet(c.id, &s), 0) << c.name;
        EXPECT_EQ(s.id, c.id);
        EXPECT_STREQ(s.szName, c.name);
        EXPECT_STREQ(s.szLink, c.link);
        EXPECT_STREQ(s.szRunkey, c.runkey);
        EXPECT_STREQ(s.szPath, "");
        EXPECT_EQ(s.iVol, 0);
        EXPECT_EQ(s.iShareType, c.share_type);
        EXPECT_EQ(s.iServiceType, c.service_type);
    }
    SERVICE_SETTING s;
    for (int bad : {0, 9, -1, 100}) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDOServiceInfoGet(static_cast<SERVICE_ID>(bad), &s), -1) << bad;
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    EXPECT_EQ(KEDOServiceInfoGet(SERVICE_ID_WEB, nullptr), -1);

    const struct {
        const char* share;
        int id;
    } shares[] = {{"web", 1}, {"WEB", 1}, {"Photo", 2}, {"netbackup", 3}, {"video", 5}, {"MUSIC", 6},
                  {"download", 0}, {"mysql", 0}, {"spool", 0}, {"webx", 0}};
    for (const auto& c : shares)
        EXPECT_EQ(KEDOServiceIdGetbyShare(c.share), c.id) << c.share;
    KLIBErrSet(0);
    EXPECT_EQ(KEDOServiceIdGetbyShare(""), 0);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(Service, VolumeOfALink)
{
    const struct {
        const char* target;
        int result;
    } cases[] = {
        {"/volume2/@spool", 2},          {"/volume4/@database/mysql", 4}, {"/volume1/web", 1},
        {"/etc", 0},                     {"/volume5/@spool", 0},          {"/volume2", 0},
        {"relative/volume2/x", 0},       {"/volumeUSB1/usbshare1/x", 0},
    };
    for (const auto& c : cases) {
        link_service("printer", c.target);
        EXPECT_EQ(KEDOServiceVolumeGetbyLink("/var/services/printer"), c.result) << c.target;
    }
    // A target of 52 bytes or more does not fit the record: an error.
    link_service("printer", "/volume1/@" + std::string(42, 'a'));
    EXPECT_EQ(KEDOServiceVolumeGetbyLink("/var/services/printer"), -1);
    link_service("printer", "/volume1/@" + std::string(41, 'a'));
    EXPECT_EQ(KEDOServiceVolumeGetbyLink("/var/services/printer"), 1);
    EXPECT_EQ(KEDOServiceVolumeGetbyLink("/var/services/none"), 0);
    EXPECT_EQ(KEDOServiceVolumeGetbyLink(""), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    // A link to a volume path that is no directory gives no volume.
    link_service("printer", "/volume2/@spool");
    SERVICE_SETTING s;
    EXPECT_EQ(KEDOServiceInfoGet(SERVICE_ID_PRINTER, &s), 0);
    EXPECT_EQ(s.iVol, 0);
    link_service("printer", "/volume1/@" + std::string(42, 'a'));
    EXPECT_EQ(KEDOServiceInfoGet(SERVICE_ID_PRINTER, &s), -1);
}

TEST(Service, EnabledServicesAndCapacity)
{
    write_file(kInfo, "runweb=\"YES\"\nrunmediaservice=\"yes\"\nrunmysql=\"no\"\nrunphoto=\"no\"\n"
                      "download_enabled=\"yes\"\nrunnetbkp=\"yess\"\n");
    EXPECT_EQ(KEDOServiceIsEnabled(SERVICE_ID_WEB), 1);
    EXPECT_EQ(KEDOServiceIsEnabled(SERVICE_ID_NETBKP), 0);
    EXPECT_EQ(KEDOServiceIsEnabled(SERVICE_ID_DOWNLOAD), 1);
    EXPECT_EQ(KEDOServiceIsEnabled(SERVICE_ID_PRINTER), 0);
    int count = 0;
    ASSERT_EQ(KEDOServiceGetAll(nullptr, &count, 0), 0);
    EXPECT_EQ(count, 5);  // web, photo (through video), download, video, music
    int ids[10];
    count = 10;
    ASSERT_EQ(KEDOServiceGetAll(ids, &count, 0), 0);
    EXPECT_EQ(std::vector<int>(ids, ids + count), (std::vector<int>{1, 2, 4, 5, 6}));
    count = 8;
    ASSERT_EQ(KEDOServiceGetAll(ids, &count, 1), 0);
    EXPECT_EQ(count, 8);
    count = 7;
    EXPECT_EQ(KEDOServiceGetAll(ids, &count, 1), -1);
    count = 4;
    EXPECT_EQ(KEDOServiceGetAll(ids, &count, 0), -1);
    count = 1;
    EXPECT_EQ(KEDOServiceGetAll(nullptr, &count, 1), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDOServiceGetAll(ids, nullptr, 1), -1);
    // An unreadable download record reads as off.
    write_file(kInfo, "download_enabled=\"yes\"\ndownload_ul_rate=\"12345678901234567890\"\n");
    EXPECT_EQ(KEDOServiceIsEnabled(SERVICE_ID_DOWNLOAD), 0);
}

TEST(Service, DisableWritesTheTablesKeys)
{
    const struct {
        SERVICE_ID id;
        std::vector<std::string> lines;
    } cases[] = {
        {SERVICE_ID_WEB, {"runweb=\"no\""}},
        {SERVICE_ID_PHOTO, {"runphoto=\"no\"", "runmediaservice=\"no\""}},
        {SERVICE_ID_NETBKP, {"runnetbkp=\"no\""}},
        {SERVICE_ID_VIDEO, {"runmediaservice=\"no\""}},
        {SERVICE_ID_MUSIC, {"runitunes=\"no\"", "runmediaservice=\"no\""}},
        {SERVICE_ID_MYSQL, {"runmysql=\"no\""}},
        {SERVICE_ID_PRINTER, {}},
        {static_cast<SERVICE_ID>(12), {}},
    };
    for (const auto& c : cases) {
        write_file(kInfo, "hostname=\"nas\"\n");
        EXPECT_EQ(KEDOServiceDisable(c.id), 0) << c.id;
        std::string want = "hostname=\"nas\"\n";
        for (const auto& l : c.lines)
            want += l + "\n";
        EXPECT_EQ(read_file(kInfo), want) << c.id;
    }
    write_file(kInfo, "download_enabled=\"yes\"\ndownload_when=\"01:00-02:00\"\n");
    ASSERT_EQ(KEDOServiceDisable(SERVICE_ID_DOWNLOAD), 0);
    KEDO_FETCHPORT_CONF conf;
    ASSERT_EQ(KEDODownloadInfoGet(&conf), 0);
    EXPECT_EQ(conf.DLEnabled, 0);
    EXPECT_NE(read_file(kInfo).find("download_when=\"\"\n"), std::string::npos);
    // The kedoinfo lock is free again.
    EXPECT_EQ(ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 0), 0);
    KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO);
}

TEST(Service, LinksAreLiteralUnderASharedStickyDirectory)
{
    install_service_fakes();
    ASSERT_EQ(KEDOServiceLinkSet(SERVICE_ID_PRINTER, "spool", 2), 0);
    EXPECT_EQ(link_of("printer"), "/volume2/@spool");
    EXPECT_EQ(file_mode("/var/services"), 01777u);
    ASSERT_EQ(KEDOServiceLinkSet(SERVICE_ID_MYSQL, "mysql", 4), 0);
    EXPECT_EQ(link_of("mysql"), "/volume4/@database/mysql");
    ASSERT_EQ(KEDOServiceLinkSet(SERVICE_ID_WEB, "Web", 1), 0);
    EXPECT_EQ(link_of("web"), "/volume1/Web");
    // The link itself never leads onto the test host.
    char host[512] = {};
    ASSERT_GT(readlink(at("/var/services/printer").c_str(), host, sizeof host - 1), 0);
    EXPECT_EQ(std::string(host).rfind(root(), 0), 0u) << host;
    EXPECT_TRUE(trace("commands").empty());

    ASSERT_EQ(KEDOServiceLinkRemove(SERVICE_ID_WEB), 0);
    KLIBErrSet(0);
    EXPECT_EQ(KEDOServiceLinkRemove(SERVICE_ID_WEB), -1);
    EXPECT_EQ(KLIBErrGet(), 0x700);
}

TEST(Service, ANonDirectoryServicesPlaceIsRemovedByArgumentVector)
{
    install_service_fakes();
    write_file("/var/services", "a file in the way\n");
    install_program("/bin/rm", "[ \"$1\" = -rf ] && /bin/rm -f \"$KEDO_ROOT$2\"\n");
    ASSERT_EQ(KEDOServiceLinkSet(SERVICE_ID_DOWNLOAD, "download", 3), 0);
    EXPECT_EQ(trace("commands"), std::vector<std::string>{"/bin/rm -rf /var/services"});
    EXPECT_EQ(file_mode("/var/services"), 01777u);
    EXPECT_EQ(link_of("download"), "/volume3/@download");
}

TEST(Service, HostileLinkNamesAreRefused)
{
    install_service_fakes();
    ASSERT_EQ(KEDOServiceLinkSet(SERVICE_ID_PRINTER, "spool", 1), 0);
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        RootSnapshot before;
        int rc = KEDOServiceLinkSet(SERVICE_ID_DOWNLOAD, h.value.c_str(), 2);
        bool plain = h.value.find('/') == std::string::npos && h.value != "." && h.value != ".." &&
                     !h.breaks(kHostileLine) && !h.breaks(kHostileControl) && h.value.size() + 10 < 52;
        if (!plain) {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(before.changed_files().empty());
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(link_of("download"), "/volume2/@" + h.value);
        }
        EXPECT_TRUE(removals(before.new_trace("commands")).empty());
    }
    EXPECT_EQ(KEDOServiceLinkSet(SERVICE_ID_DOWNLOAD, "download", 0), -1);
    EXPECT_EQ(KEDOServiceLinkSet(SERVICE_ID_DOWNLOAD, "download", 5), -1);
    EXPECT_EQ(KEDOServiceLinkSet(SERVICE_ID_DOWNLOAD, "", 1), -1);
    EXPECT_EQ(KEDOServiceLinkSet(SERVICE_ID_DOWNLOAD, nullptr, 1), -1);
    // 52 bytes of target are too many: /volume1/@ and 42 bytes of name.
    EXPECT_EQ(KEDOServiceLinkSet(SERVICE_ID_DOWNLOAD, std::string(42, 'd').c_str(), 1), -1);
    EXPECT_EQ(KEDOServiceLinkSet(SERVICE_ID_DOWNLOAD, std::string(41, 'd').c_str(), 1), 0);
}

TEST(Service, HostileRecordsNeverReachRemoval)
{
    install_service_fakes();
    for (const char* d : {"/volume2/@download", "/volume2/@other", "/volume2/@spool", "/etc/x", "/volume9/@download"})
        make_dir(d);
    SERVICE_SETTING s;
    KEDOServiceInfoGet(SERVICE_ID_DOWNLOAD, &s);
    const char* paths[] = {"/volume2/@other", "/volume2/../etc/x", "/etc/x", "/volume2/@spool",
                           "/volume9/@download", "/volume2/@download/", "/volume2//@download"};
    for (const char* p : paths) {
        SERVICE_SETTING bad = s;
        std::strcpy(bad.szPath, p);
        clear_trace("commands");
        KEDOServiceShareRemove(&bad);
        EXPECT_TRUE(removals(trace("commands")).empty()) << p;
    }
    // A caller's name other than the table's never becomes a data place.
    SERVICE_SETTING other = s;
    std::strcpy(other.szName, "other");
    clear_trace("commands");
    EXPECT_EQ(KEDOServiceVolumeSet(&other, 2), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    std::strcpy(other.szName, "../etc");
    EXPECT_EQ(KEDOServiceVolumeSet(&other, 2), -1);
    EXPECT_TRUE(removals(trace("commands")).empty());
    // A record that names another shared folder, or a share type the
    // service does not have, deletes no share.
    SERVICE_SETTING web;
    KEDOServiceInfoGet(SERVICE_ID_WEB, &web);
    SERVICE_SETTING as_share = s;
    as_share.iShareType = 1;
    std::strcpy(web.szName, "public");
    for (const SERVICE_SETTING* r : {&web, &as_share}) {
        clear_trace("syslog");
        KLIBErrSet(0);
        EXPECT_EQ(KEDOServiceShareRemove(r), -1) << r->szName;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << r->szName;
        for (const auto& l : trace("syslog"))
            EXPECT_EQ(l.find("KEDOShare"), std::string::npos) << l;
    }
    if (!shares_built())
        GTEST_SKIP() << "the shared-folder functions are not built yet";
    SERVICE_SETTING good = s;
    std::strcpy(good.szPath, "/volume2/@download");
    clear_trace("commands");
    EXPECT_EQ(KEDOServiceShareRemove(&good), 0);
    EXPECT_EQ(removals(trace("commands")), std::vector<std::string>{"/bin/rm -Rf /volume2/@download"});
}

// Data already in place stay, also when the directory check cannot answer.
TEST(Service, PlacingAServiceKeepsItsExistingData)
{
    install_service_fakes();
    write_file("/volume2/@download/task", "data");
    SERVICE_SETTING s;
    KEDOServiceInfoGet(SERVICE_ID_DOWNLOAD, &s);
    int placed = KEDOServiceVolumeSet(&s, 2);
    int moved = KEDOServiceDataMove(SERVICE_ID_DOWNLOAD, 2);
    if (shares_built()) {
        EXPECT_EQ(placed, 0);
        EXPECT_EQ(moved, 0);
        EXPECT_EQ(link_of("download"), "/volume2/@download");
    } else {
        EXPECT_EQ(placed, -1);
        EXPECT_EQ(moved, -1);
        EXPECT_EQ(KLIBErrGet(), 0x2a00);
    }
    EXPECT_TRUE(removals(trace("commands")).empty());
    EXPECT_EQ(read_file("/volume2/@download/task"), "data");
}

TEST(Service, DisableAllWithNoSchedulerRunning)
{
    install_service_fakes();
    write_file(kInfo, "runweb=\"yes\"\ndownload_enabled=\"yes\"\n");
    ASSERT_EQ(KEDOServiceLinkSet(SERVICE_ID_DOWNLOAD, "download", 1), 0);
    ASSERT_EQ(KEDOServiceLinkSet(SERVICE_ID_PRINTER, "spool", 1), 0);
    EXPECT_EQ(KEDOServiceDisableAll(), 0);
    EXPECT_EQ(KEDOServiceIsEnabled(SERVICE_ID_WEB), 0);
    EXPECT_EQ(KEDOServiceIsEnabled(SERVICE_ID_DOWNLOAD), 0);
    EXPECT_EQ(link_of("download"), "");
    EXPECT_EQ(link_of("printer"), "");
    // A stale pid file names no live scheduler: nothing to tell.
    write_file("/var/run/scheduler.pid", "999999\n");
    write_file(kInfo, "download_enabled=\"yes\"\n");
    EXPECT_EQ(KEDOServiceDisableAll(), 0);
    EXPECT_EQ(KEDODownloadSchedulerHup(), 0);
}

TEST(Service, DisableOnVolumeTakesTheLinkedServicesOfThatVolume)
{
    install_service_fakes();
    write_file(kInfo, "download_enabled=\"yes\"\nrunmysql=\"yes\"\n");
    ASSERT_EQ(KEDOServiceLinkSet(SERVICE_ID_DOWNLOAD, "download", 2), 0);
    ASSERT_EQ(KEDOServiceLinkSet(SERVICE_ID_MYSQL, "mysql", 2), 0);
    ASSERT_EQ(KEDOServiceLinkSet(SERVICE_ID_PRINTER, "spool", 3), 0);
    int ids[10], count = 10;
    ASSERT_EQ(KEDOServiceEnumOnVolume(ids, &count, 2), 0);
    EXPECT_EQ(std::vector<int>(ids, ids + count), (std::vector<int>{4, 7}));
    count = 1;
    EXPECT_EQ(KEDOServiceEnumOnVolume(ids, &count, 2), -1);
    EXPECT_EQ(KEDOServiceIsOnVolume(SERVICE_ID_PRINTER, 3), 1);
    EXPECT_EQ(KEDOServiceIsOnVolume(SERVICE_ID_PRINTER, 2), 0);
    EXPECT_EQ(KEDOServiceIsOnVolume(SERVICE_ID_PRINTER, 0), -1);
    EXPECT_EQ(KEDOServiceDisableOnVolume(2), 0);
    EXPECT_EQ(KEDOServiceIsEnabled(SERVICE_ID_DOWNLOAD), 0);
    EXPECT_EQ(KEDOServiceIsEnabled(SERVICE_ID_MYSQL), 0);
    EXPECT_EQ(link_of("download"), "");
    EXPECT_EQ(link_of("mysql"), "");
    EXPECT_EQ(link_of("printer"), "/volume3/@spool");
    EXPECT_EQ(KEDOServiceDisableOnVolume(5), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(Service, DirectoryEmptiness)
{
    make_dir("/volume1/@download");
    EXPECT_EQ(KEDOIDirIsEmpty("/volume1/@download"), 1);
    write_file("/volume1/@download/.hidden", "");
    EXPECT_EQ(KEDOIDirIsEmpty("/volume1/@download"), 0);
    KLIBErrSet(0);
    EXPECT_EQ(KEDOIDirIsEmpty("/volume1/none"), 1);
    EXPECT_EQ(KLIBErrGet(), 0xa300);
    EXPECT_EQ(KEDOIDirIsEmpty("/volume1/@download/.hidden"), 1);
    EXPECT_EQ(KLIBErrGet(), 0xa300);
    EXPECT_EQ(KEDOIDirIsEmpty(""), 0);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(Service, RoomOnTheTargetVolume)
{
    write_file("/volume1/@database/mysql/a", std::string(5000, 'a'));
    write_file("/volume1/@database/mysql/.b", std::string(3000, 'b'));
    make_dir("/volume2");
    // 4096-byte blocks: 1 free block does not hold 8000 bytes, 2 do.
    write_file("/.fixture/statfs", "/volume2 4096 100 1 1\n");
    EXPECT_EQ(CheckTargetFolderSize("mysql", "@database", 1, 2), 1);
    auto log = trace("syslog");
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find(" 8000 4096"), std::string::npos) << log.back();
    write_file("/.fixture/statfs", "/volume2 4096 100 2 2\n");
    EXPECT_EQ(CheckTargetFolderSize("mysql", "@database", 1, 2), 0);
    EXPECT_EQ(CheckTargetFolderSize("none", nullptr, 1, 2), -1);
    EXPECT_EQ(CheckTargetFolderSize("mysql", "@database", 0, 2), -1);
    EXPECT_EQ(CheckTargetFolderSize(nullptr, nullptr, 1, 2), -1);
    write_file("/.fixture/statfs", "/volume2 4096 100 0 0\n");
    EXPECT_EQ(CheckTargetFolderSize("mysql", "@database", 1, 2), -1);
}

TEST(Service, PhpSwitch)
{
    write_file(kInfo, "");
    write_file("/usr/kedo/etc/php.ini",
               "[PHP]\n; comment\n# other\n\r\n\nregister_globals = On\nshort_open_tag = On\nlast = 1", 0640);
    ASSERT_EQ(KEDOSetPHPConf(0), 0);
    EXPECT_EQ(read_file("/usr/kedo/etc/php.ini"), "[PHP]\nregister_globals = Off\nshort_open_tag = On\nlast = 1\n");
    EXPECT_EQ(file_mode("/usr/kedo/etc/php.ini"), 0640u);
    EXPECT_EQ(read_file(kInfo), "phpregisterglobal=\"no\"\n");
    write_file("/usr/kedo/etc/php.ini", "[PHP]\n");
    ASSERT_EQ(KEDOSetPHPConf(1), 0);
    EXPECT_EQ(read_file("/usr/kedo/etc/php.ini"), "[PHP]\nregister_globals = On\n");
    EXPECT_EQ(read_file(kInfo), "phpregisterglobal=\"yes\"\n");
    std::remove(at("/usr/kedo/etc/php.ini").c_str());
    EXPECT_EQ(KEDOSetPHPConf(1), -1);
    EXPECT_EQ(ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 0), 0);
    KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO);
}

TEST(Service, MovesOfDataThroughTheShareFunctions)
{
    if (!share_moves_built())
        GTEST_SKIP() << "the moves of share data are not built yet";
    install_service_fakes();
    install_mapped_program("/bin/cp", "/bin/cp");
    install_mapped_program("/bin/mv", "/bin/mv");
    std::string mounts;
    for (int v = 1; v <= 4; ++v)
        mounts += "/dev/md" + std::to_string(v - 1) + " /volume" + std::to_string(v) + " ext3 rw 0 0\n";
    write_file("/proc/mounts", mounts);
    write_file(kInfo, "runmysql=\"yes\"\n");
    make_dir("/volume1/@database/mysql");
    write_file("/volume1/@database/mysql/db", "data");
    ASSERT_EQ(KEDOServiceLinkSet(SERVICE_ID_MYSQL, "mysql", 1), 0);
    clear_trace("commands");
    ASSERT_EQ(KEDOServiceDataMove(SERVICE_ID_MYSQL, 2), 0);
    auto cmds = trace("commands");
    std::vector<std::string> rc;
    for (const auto& c : cmds)
        if (c.find("rc.d") != std::string::npos || c.rfind("/bin/chown", 0) == 0)
            rc.push_back(c);
    EXPECT_EQ(rc, (std::vector<std::string>{"/bin/chown admin /volume2/@database",
                                            "/usr/kedo/etc/rc.d/S21mysql.sh stop",
                                            "/usr/kedo/etc/rc.d/S21mysql.sh start"}));
    EXPECT_EQ(link_of("mysql"), "/volume2/@database/mysql");
    EXPECT_EQ(read_file("/volume2/@database/mysql/db"), "data");
    // A database that is off is not started again.
    write_file(kInfo, "runmysql=\"no\"\n");
    make_dir("/volume2/@database/mysql");
    clear_trace("commands");
    ASSERT_EQ(KEDOServiceDataMove(SERVICE_ID_MYSQL, 3), 0);
    for (const auto& c : trace("commands"))
        EXPECT_EQ(c.find("S21mysql.sh start"), std::string::npos) << c;
    // A move-in that fails keeps the old data and leaves no staging entry.
    install_program("/bin/mv", "exit 1\n");
    make_dir("/volume3/@database/mysql");
    clear_trace("commands");
    EXPECT_EQ(KEDOServiceDataMove(SERVICE_ID_MYSQL, 4), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2800);
    EXPECT_EQ(link_of("mysql"), "/volume3/@database/mysql");
    EXPECT_EQ(removals(trace("commands")), std::vector<std::string>{"/bin/rm -Rf /volume4/@tmp/mysql"});
    // A database that is on and does not stop is not copied live.
    write_file(kInfo, "runmysql=\"yes\"\n");
    install_program("/usr/kedo/etc/rc.d/S21mysql.sh", "[ \"$1\" = stop ] && exit 1\nexit 0\n");
    clear_trace("commands");
    EXPECT_EQ(KEDOServiceDataMove(SERVICE_ID_MYSQL, 4), -1);
    EXPECT_EQ(KLIBErrGet(), 0x3b00);
    for (const auto& c : trace("commands"))
        EXPECT_EQ(c.rfind("/bin/cp", 0), std::string::npos) << c;
    EXPECT_EQ(link_of("mysql"), "/volume3/@database/mysql");
}
