// A share renamed with a path change on its volume, killed before each
// rename, link, unlink and sync in turn: the next share request or refresh
// leaves the share naming a folder that holds its data, and never makes an
// empty folder over a pending move.
#include "kedochange.h"
#include "kedoerr.h"
#include "kedoseam.h"
#include "kedoshare.h"
#include "kedostorage.h"
#include "kedotest.h"

#include <dirent.h>

#include <functional>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kSmb[] = "/usr/kedo/etc/smb.conf";
const char kHead[] = "[global]\n\tworkgroup=WG\n";

class ShareCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file("/etc/passwd", "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n");
        write_file("/etc/group", "users:x:100:\n");
        write_file("/etc/shadow", "root:*:0:0:99999:7:::\nadmin:*:0:0:99999:7:::\n", 0600);
        write_file("/etc.defaults/kedoinfo.conf", "usbcopy=\"no\"\nnetbkp=\"no\"\n");
        make_dir("/usr/kedo/etc/private");
        storage::set_mounts("");
        storage::add_mount("/dev/md0", "/volume1", "rw,noatime");
        make_dir("/volume1");
        Reset();
    }

    void Reset()
    {
        drop_change_leftovers({kSmb});
        for (const char* d : {"/volume1/Music", "/volume1/public", "/volume1/fresh"}) {
            kedo::sys_unlink((std::string(d) + "/song").c_str());
            kedo::sys_rmdir(d);
        }
        write_file("/volume1/public/song", "data");
        write_file(kSmb, kHead);
        write_file("/etc/kedoinfo.conf", "defshare=\"public\"\n");
        ASSERT_EQ(set_share(nullptr, "public", "/volume1/public"), 1) << std::hex << KLIBErrGet();
    }

    // The one share named public or Music, and whether its folder holds
    // the data; the other path holds no folder.
    static std::string Check()
    {
        const std::string smb = read_file(kSmb);
        const bool pub = smb.find("[public]\n") != std::string::npos, mus = smb.find("[Music]\n") != std::string::npos;
        if (pub == mus)
            return "sections public " + std::to_string(pub) + " Music " + std::to_string(mus) + ":\n" + smb;
        const std::string path = pub ? "/volume1/public" : "/volume1/Music";
        const std::string other = pub ? "/volume1/Music" : "/volume1/public";
        if (smb.find("\tpath=" + path + "\n") == std::string::npos)
            return "section does not name " + path + ":\n" + smb;
        if (read_file(path + "/song") != "data")
            return path + " does not hold the data";
        if (exists(other))
            return other + " made over a pending move";
        return "";
    }
};

}  // namespace

TEST_F(ShareCrash, RenameWithAMoveKilledAtEveryStep)
{
    const std::vector<std::pair<const char*, std::function<int()>>> next = {
        {"share create", [] { return set_share(nullptr, "fresh", "/volume1/fresh") == 1 ? 0 : -1; }},
        {"share refresh", [] { return KEDOShareRefresh(nullptr) == 1 ? 0 : -1; }},
    };
    int runs = 0, inconsistent = 0, moved = 0;
    for (const auto& [what, call] : next) {
        for (unsigned long k = 1;; ++k) {
            Reset();
            if (!killed_at(k, [] { return set_share("public", "Music", "/volume1/Music"); }))
                break;
            SCOPED_TRACE("kill " + std::to_string(k) + ", then " + what);
            ++runs;
            EXPECT_EQ(call(), 0) << std::hex << KLIBErrGet();
            const std::string problem = Check();
            EXPECT_EQ(problem, "");
            inconsistent += !problem.empty();
            moved += read_file(kSmb).find("[Music]\n") != std::string::npos;
            ASSERT_LT(k, 200u);
        }
    }
    // Killed at no step, the rename is whole.
    Reset();
    ASSERT_EQ(set_share("public", "Music", "/volume1/Music"), 1) << std::hex << KLIBErrGet();
    EXPECT_EQ(Check(), "");
    EXPECT_GT(runs, 6);
    EXPECT_GT(moved, 0);
    std::printf("share rename kill sweep: %zu next requests, %d runs (kill points summed), %d inconsistent\n",
                next.size(), runs, inconsistent);
}
