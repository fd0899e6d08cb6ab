// Files that hold passwords or their hashes, whichever writer makes them:
// private (0600, whatever the umask) from the moment any copy of them
// exists, killed at any step or not, and a file that stood there before is
// never made wider.
#include "kedoaccount.h"
#include "kedochange.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedonetbkp.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedosvcconf.h"
#include "kedosysbkp.h"
#include "kedotest.h"
#include "updater.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kPasswd[] = "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100:Admin:/:/bin/csh\n";
const char kShadow[] = "root:*:10933:0:99999:7:::\nadmin:$1$ad$X:10933:0:99999:7:::\n";
const std::string kSmb = "admin:1024:" + std::string(32, 'A') + ":" + std::string(32, 'B') + ":[U          ]:LCT-1:\n";

// A configured appliance: accounts, a share, the rsync daemon's module.
void Configure()
{
    write_file("/etc/passwd", kPasswd);
    write_file("/etc/shadow", kShadow, 0600);
    write_file("/usr/kedo/etc/private/smbpasswd", kSmb, 0600);
    write_file("/etc/group", "#$_@GID__INDEX@_$65537$\nusers:x:100:nobody,nobody\n");
    write_file("/usr/kedo/etc/smb.conf", "[global]\n\tworkgroup=W\n[pub]\n\tpath=/volume1/pub\n");
    write_file("/etc/curUID.conf", "UID=1024\n");
    write_file("/etc.defaults/kedoinfo.conf", "maxaccounts=\"10\"\nnetbkp=\"yes\"\nsupportssh=\"no\"\n");
    write_file("/etc/kedoinfo.conf", "runsamba=\"yes\"\n");
    write_file("/etc/rsyncd.conf", "uid = root\n[NetBackup]\n\tpath = /volume1/NetBackup\n");
    write_file("/etc/crontab", "SHELL=/bin/sh\n");
    make_dir("/etc/ppp");
    make_dir("/tmp");
    install_program("/usr/kedo/bin/smbstatus", "exit 0\n");
    install_program("/usr/kedo/etc/rc.d/S84rsyncd.sh", "exit 0\n");
}

int UserSet(const char* cur, const char* name, const char* pass)
{
    KEDOUSERSET1 u{};
    u.type = 1;
    u.szName = const_cast<char*>(cur);
    u.kedouserData.szName = const_cast<char*>(name);
    u.kedouserData.szPasswd = const_cast<char*>(pass);
    u.kedouserData.szFullname = const_cast<char*>("");
    return KEDOUserSet(1, &u, 1);
}

// Every entry beside `path` whose name begins with its name (the file and
// its copies: .tmp, .chg, .chgold, a temporary name) that is wider than
// 0600, as "name mode" words.
std::string WiderThanPrivate(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash), base = path.substr(slash + 1);
    std::string wide;
    DIR* d = kedo::sys_opendir(dir.c_str());
    if (!d)
        return wide;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind(base, 0) != 0)
            continue;
        const unsigned mode = file_mode(dir + "/" + name);
        if (mode & 077)
            wide += name + " " + std::to_string(mode) + " ";
    }
    closedir(d);
    return wide;
}

struct Writer {
    const char* what;
    const char* path;
    std::function<int()> call;
    int ok;
    // The mode after the call where a 0640 file stood: kept, or made
    // private by a writer that always writes the file anew.
    unsigned kept;
};

const std::vector<Writer>& Writers()
{
    static const std::vector<Writer> w = {
        {"shadow, by a user add", "/etc/shadow", [] { return UserSet(nullptr, "carol", "pw"); }, 1, 0640},
        {"smbpasswd, by a user add", "/usr/kedo/etc/private/smbpasswd",
         [] { return UserSet(nullptr, "carol", "pw"); }, 1, 0640},
        {"the web server's password file, by admin's password", "/usr/kedo/etc/.htpasswd",
         [] { return UserSet("admin", "admin", "newpw"); }, 1, 0640},
        {"pap-secrets, by the PPPoE account", "/etc/ppp/pap-secrets",
         [] {
             PPPOECONFIG c{};
             std::strcpy(c.szUser, "isp");
             std::strcpy(c.szPassword, "pw");
             return KEDOPPPoEConfSet(c);
         },
         0, 0600},
        {"rsync secrets, by the server password", "/etc/rsyncd.secrets",
         [] { return KEDONetBackupSetServerPasswd("pw"); }, 0, 0600},
        {"network backup records, by a record", "/etc/kedonetbkp.conf",
         [] {
             KEDO_NET_BACKUP_CONF c{};
             c.szName = const_cast<char*>("pub");
             c.szBkpServer = const_cast<char*>("nas2");
             c.szBkpIP = const_cast<char*>("10.0.0.2");
             c.szPass = const_cast<char*>("pw");
             return KEDONetBackupSet(nullptr, &c, NETBKP_OPT_SKIP_SCHEDULE, nullptr);
         },
         1, 0640},
        {"a backup job's password file", "/etc/job.pass", [] { return KEDONetBkpGenPassfile("pw", "/etc/job.pass"); },
         0, 0600},
        {"the settings backup file, by an export", "/tmp/settings.bkp",
         [] { return KEDOSysbkpExport("/tmp/settings.bkp", 0); }, 0, 0600},
        {"shadow, by the updater's FTP accounts", "/etc/shadow", [] { return UPDTFtpAccountFix(); }, 0, 0640},
    };
    return w;
}

struct SecretFiles : ::testing::Test {
    void SetUp() override { kedo::set_fake_sleep(true); }
    void TearDown() override
    {
        ::umask(022);
        kedo::set_fake_sleep(false);
    }
};

}  // namespace

TEST_F(SecretFiles, BornPrivateAtEveryStepAndNeverMadeWider)
{
    ::umask(0);
    int kills = 0;
    for (const Writer& w : Writers()) {
        SCOPED_TRACE(w.what);
        // Created where none existed, killed before each rename, link,
        // unlink and sync in turn: nothing of it is ever wider than 0600.
        for (unsigned long k = 1;; ++k) {
            drop_change_leftovers({w.path});
            Configure();
            kedo::sys_unlink(w.path);
            const bool killed = killed_at(k, w.call);
            EXPECT_EQ(WiderThanPrivate(w.path), "") << "kill " << k;
            if (!killed)
                break;
            ++kills;
            ASSERT_LT(k, 200u);
        }
        EXPECT_TRUE(exists(w.path));
        EXPECT_EQ(file_mode(w.path), 0600u);
        EXPECT_NE(read_file(w.path), "");

        // A file that stood there keeps its mode or is made private.
        drop_change_leftovers({w.path});
        Configure();
        const std::string before = exists(w.path) ? read_file(w.path) : "";
        write_file(w.path, before, 0640);
        EXPECT_EQ(w.call(), w.ok) << std::hex << KLIBErrGet();
        EXPECT_EQ(file_mode(w.path), w.kept);
    }
    std::printf("secret file sweep: %zu writers, %d kill points, 0 wider than 0600\n", Writers().size(), kills);
}

// A caller may spell a private file's path its own way (a doubled slash
// where it joins a directory and a name, "." or ".."): the file it creates
// is private all the same, through a rewrite or written in place.
TEST_F(SecretFiles, PrivateHoweverTheCallerSpellsThePath)
{
    ::umask(0);
    make_dir("/etc/ppp");
    make_dir("/usr/kedo/etc/private");
    const struct {
        const char* spelled;
        const char* file;
        unsigned mode;
    } cases[] = {
        {"/etc/ppp//chap-secrets", "/etc/ppp/chap-secrets", 0600},
        {"/etc/./shadow", "/etc/shadow", 0600},
        {"//etc/gshadow", "/etc/gshadow", 0600},
        {"/usr/kedo/etc/../etc//private/domacc.dat", "/usr/kedo/etc/private/domacc.dat", 0600},
        {"/usr/kedo/etc/private/../smb.conf", "/usr/kedo/etc/smb.conf", 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spelled);
        kedo::sys_unlink(c.file);
        kedo::Rewrite rw;
        ASSERT_EQ(rw.begin(c.spelled, static_cast<FILE*>(nullptr)), 0);
        rw.write("x\n");
        ASSERT_EQ(rw.commit(), 0);
        EXPECT_EQ(file_mode(c.file), c.mode);
        kedo::sys_unlink(c.file);
        ASSERT_EQ(KLIBFileAppend(c.spelled, "x"), 0) << std::hex << KLIBErrGet();
        EXPECT_EQ(file_mode(c.file), c.mode);
    }
}
