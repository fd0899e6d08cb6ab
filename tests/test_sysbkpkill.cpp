// The settings import refused before anything changes, and the settings
// import killed at each step: just before each rename, link, unlink and
// fsync in turn, then the next import.  What a killed import stopped runs
// again, its private directory goes, the files of the handler it was
// killed in are all as they were before that handler or all as it left
// them, and the next import of the same file ends where an import that was
// never killed ends.
#include "kedochange.h"
#include "kedoseam.h"
#include "kedoshare.h"
#include "kedostorage.h"
#include "kedosysbkp.h"
#include "kedosysbkpint.h"
#include "kedosysbkptest.h"
#include "kedotest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace kedotest;
namespace fs = std::filesystem;

namespace {

const char kFile[] = "/volume1/settings.kvb";
const char kRefused[] = "/volume1/refused.kvb";
const char kWorkDir[] = "/tmp/kedoimport";
constexpr int kUserId = 0x100;
constexpr int kGroupId = 0x200;

const std::string kHash = "$1$salt$abcdefghijklmnopqrstuv";
const std::string kLm(32, 'C');
const std::string kNt(32, 'D');

std::string user_rec(const std::string& name)
{
    return srec(name) + srec(kHash) + srec("Full " + name) + srec(kLm) + srec(kNt) + lrec(0) + srec("");
}

std::string users(const std::vector<std::string>& names)
{
    std::string body = lrec(static_cast<int32_t>(names.size()));
    for (const std::string& n : names)
        body += user_rec(n);
    return body;
}

std::string time_block(const std::string& zone)
{
    return block(0x1, srec("2020/01/01 00:00:00") + lrec(1) + srec("weekly") + srec("ntp.file") + srec("") +
                          srec(zone) + lrec(0));
}

std::string group_block(const std::string& name, const std::vector<std::string>& members)
{
    std::string body = lrec(1) + lrec(1) + srec(name) + lrec(0) + srec("desc of " + name) +
                       lrec(static_cast<int32_t>(members.size()));
    for (const std::string& m : members)
        body += srec(m);
    return block(kGroupId, body);
}

// A shared folder's records: name, path, comment, the three lists, access
// type (read and write) and browseable.
std::string folder(const std::string& name, const std::string& comment, const std::string& rw)
{
    return srec(name) + srec("/volume1/" + name) + srec(comment) + srec(rw) + srec("") + srec("") + lrec(1) + lrec(1);
}

// The blocks of the file the sweep imports, in the table's order: the
// handlers that write several files (time, mail, users, groups), the one
// that rewrites one file several times (two folders, one of them new), and
// one whose effect is no file (quotas).
std::vector<std::string> sweep_blocks()
{
    return {time_block("Berlin"),
            block(0x2, srec("NAS2")),
            block(0x10, srec("smtp.example") + srec("a@example.com") + srec("") + lrec(1)),
            block(kUserId, users({"carol"})),
            group_block("staff", {"carol"}),
            block(0x20, lrec(2) + folder("Public", "from the file", "carol") + folder("docs", "new folder", "")),
            block(0x800000, lrec(1)),
            block(0x1000000, lrec(1) + lrec(0) + srec("carol") + srec("/dev/hda") + lrec(3) + lrec(100))};
}

std::string file_of(const std::vector<std::string>& blocks, size_t n)
{
    std::string f = header(0);
    for (size_t i = 0; i < n && i < blocks.size(); ++i)
        f += blocks[i];
    return f;
}

// The model's limits of new users and groups.
void set_limits(int accounts, int groups)
{
    write_file("/etc.defaults/kedoinfo.conf",
               "supportweb=\"yes\"\nsupportmysql=\"yes\"\nsupportquota=\"yes\"\nmaxdisks=\"1\"\n"
               "supportraid=\"no\"\nmaxshares=\"8\"\nmaxaccounts=\"" +
                   std::to_string(accounts) + "\"\nmaxgroups=\"" + std::to_string(groups) + "\"\n");
}

// The appliance of these tests: the settings, the account files with
// room for new users and groups, one data volume with quotas and a shared
// folder on it.
void sweep_system()
{
    account_base();
    settings_system();
    set_limits(8, 8);
    install_program("/usr/kedo/bin/smbstatus", "exit 0\n");
    install_mapped_program("/bin/mv", "/bin/mv");
    storage::set_mounts("/dev/hda3 /volume1 ext3 rw,usrquota 0 0\n");
    KEDOSHARE1 pub{};
    pub.szName = const_cast<char*>("public");
    pub.szPath = const_cast<char*>("/volume1/public");
    pub.szComment = const_cast<char*>("here");
    pub.fType = SHARE_RW;
    pub.fBrowseable = 1;
    ASSERT_EQ(KEDOShareSet(1, nullptr, &pub), 1);
}

// What the files of the root hold: contents and mode of every regular
// file and link target of every link, outside the traces, the lock queue
// and the event logs (which every service stop and start appends to).
using State = std::map<std::string, std::string>;

State state_now()
{
    State out;
    const fs::path top(root());
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = "/" + fs::relative(it->path(), top).string();
        if (rel == "/.trace" || rel == "/tmp/lock" || rel == "/var/log") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[rel] = std::to_string(file_mode(rel)) + ":" + read_file(rel);
    }
    return out;
}

// Puts the root back to a copy taken before.
void restore_root(const fs::path& copy)
{
    for (const auto& e : fs::directory_iterator(root()))
        fs::remove_all(e.path());
    fs::copy(copy, root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The last stop or start of each service script in trace lines.
std::map<std::string, std::string> last_actions(const std::vector<std::string>& lines)
{
    std::map<std::string, std::string> out;
    for (const std::string& l : lines) {
        if (l.compare(0, 19, "/usr/kedo/etc/rc.d/") != 0)
            continue;
        const size_t blank = l.find(' ');
        if (blank == std::string::npos)
            continue;
        const std::string action = l.substr(blank + 1);
        if (action == "stop" || action == "start")
            out[l.substr(0, blank)] = action;
    }
    return out;
}

// The paths whose contents differ between two states.
std::vector<std::string> differing(const State& a, const State& b)
{
    std::vector<std::string> out;
    for (const auto& [path, content] : a) {
        auto f = b.find(path);
        if (f == b.end() || f->second != content)
            out.push_back(path);
    }
    for (const auto& [path, content] : b)
        if (!a.count(path))
            out.push_back(path);
    return out;
}

// A state with the numbers of new users and groups left out: one whose
// creation was cut short and made again by the next import may take the
// next free number (the last number given stays taken); the account files
// must agree otherwise.
State without_uids(State s)
{
    static const char kGidIndex[] = "#$_@GID__INDEX@_$";
    s.erase("/etc/curUID.conf");
    const struct {
        const char* path;
        size_t field;
        int first;
    } numbered[] = {{"/etc/passwd", 2, 1026}, {"/usr/kedo/etc/private/smbpasswd", 1, 1026}, {"/etc/group", 2, 65536}};
    for (const auto& [path, field, first] : numbered) {
        std::string out, text = s[path];
        long newest = 0;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            std::string line = text.substr(at, end - at);
            size_t from = 0;
            for (size_t f = 0; f < field && from != std::string::npos; ++f)
                from = line.find(':', from) + 1;
            const size_t to = line.find(':', from);
            if (from != 0 && to != std::string::npos && std::atoi(line.c_str() + from) >= first) {
                newest = std::max(newest, std::atol(line.c_str() + from));
                line.replace(from, to - from, "new");
            }
            out += line;
            at = end;
        }
        // The group file's index of the next free number must follow the
        // newest group's, whichever that is.
        const size_t index = out.find(kGidIndex);
        if (path == std::string("/etc/group") && index != std::string::npos &&
            std::atol(out.c_str() + index + std::strlen(kGidIndex)) == newest + 1) {
            const size_t to = out.find('$', index + std::strlen(kGidIndex));
            out.replace(index, to - index, std::string(kGidIndex) + "newest+1");
        }
        s[path] = out;
    }
    return s;
}

// A state with the copies that a killed writer left unrenamed left out:
// they are no handler's files (the next writer of their file removes them).
State without_copies(State s)
{
    for (auto it = s.begin(); it != s.end();) {
        const std::string& p = it->first;
        const bool copy = (p.size() > 4 && p.compare(p.size() - 4, 4, ".tmp") == 0) ||
                          (p.size() > 4 && p.compare(p.size() - 4, 4, kedo::kChangeSuffix) == 0) ||
                          p.compare(0, 16, "/tmp/kedoimport/") == 0;
        it = copy ? s.erase(it) : std::next(it);
    }
    return s;
}

class SysbkpKill : public storage::StorageTest {
protected:
    void SetUp() override
    {
        storage::StorageTest::SetUp();
        kedo::set_fake_sleep(true);
        KEDOSysbkpEndImport(-1, 1, 0);  // no created set of an earlier test
        sweep_system();
    }
};

// ---------------------------------------------------------- refused early

TEST_F(SysbkpKill, FileThatCannotBeAppliedWholeChangesNothing)
{
    // Each file is well-formed, and each would fail at one of its blocks
    // on this system after the blocks before it were applied.
    set_limits(4, 1);
    const std::string host = block(0x2, srec("NAS2"));
    struct Case {
        const char* what;
        std::string file;
        int overwrite;
    } cases[] = {
        {"zone not installed", header(0) + time_block("Tkkyo") + host, 1},
        {"system account", header(0) + host + block(kUserId, users({"erin", "root"})), 1},
        {"account limit", header(0) + host + block(kUserId, users({"u1", "u2", "u3"})), 0},
        {"group limit", header(0) + host + group_block("g1", {}), 1},
    };
    for (const Case& c : cases) {
        write_file(kFile, c.file);
        RootSnapshot snap;
        EXPECT_EQ(KEDOSysbkpImport(kFile, KEDO_SYSBKP_ALL_SETTINGS, c.overwrite), -1) << c.what;
        EXPECT_EQ(changed(snap), std::vector<std::string>{}) << c.what;
        EXPECT_TRUE(snap.new_trace("commands").empty()) << c.what;
        EXPECT_TRUE(snap.new_trace("calls").empty()) << c.what;
    }
    // Without overwrite the zone is not applied, so it need not be
    // installed; an existing system account is left alone.
    write_file(kFile, header(0) + time_block("Tkkyo") + block(kUserId, users({"root"})));
    EXPECT_EQ(KEDOSysbkpImport(kFile, KEDO_SYSBKP_ALL_SETTINGS, 0), 0);
    // The time handler sets the zone before the time server: a zone that
    // fails leaves the server and crontab as they were.
    const std::string crontab = read_file("/etc/crontab");
    const std::string info = read_file("/etc/kedoinfo.conf");
    EXPECT_EQ(import_body(KEDOSysbkpTimeImport,
                          srec("") + lrec(1) + srec("weekly") + srec("ntp.file") + srec("") + srec("Tkkyo") + lrec(0),
                          1),
              -1);
    EXPECT_EQ(read_file("/etc/crontab"), crontab);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), info);
}

// ------------------------------------------------- leftovers of a kill

TEST_F(SysbkpKill, NextImportRestartsServicesAndRemovesTheScratchDirectory)
{
    // What a killed import leaves: its directory with the scratch file and
    // the mark that the services are stopped.
    for (const bool refused : {true, false}) {
        make_dir(kWorkDir);
        kedo::sys_chmod(kWorkDir, 0700);
        write_file(std::string(kWorkDir) + "/block", "body", 0600);
        write_file(std::string(kWorkDir) + "/services-stopped", "", 0600);
        write_file(kRefused, refused ? std::string("XEDO") : header(0));
        RootSnapshot snap;
        EXPECT_EQ(KEDOSysbkpImport(kRefused, KEDO_SYSBKP_ALL_SETTINGS, 1), refused ? -1 : 0);
        EXPECT_FALSE(exists(kWorkDir));
        const auto acts = last_actions(snap.new_trace("commands"));
        EXPECT_EQ(acts.at("/usr/kedo/etc/rc.d/S99ftpd.sh"), "start");
        EXPECT_EQ(acts.at("/usr/kedo/etc/rc.d/S04crond.sh"), "start");
    }
    // A directory at that name that is not the import's own (open to
    // others, or a link) is never entered or removed: the import refuses.
    make_dir("/elsewhere");
    write_file("/elsewhere/services-stopped", "");
    kedo::sys_symlink("/elsewhere", kWorkDir);
    write_file(kFile, header(0));
    RootSnapshot snap;
    EXPECT_EQ(KEDOSysbkpImport(kFile, KEDO_SYSBKP_ALL_SETTINGS, 1), -1);
    EXPECT_EQ(changed(snap), std::vector<std::string>{});
    EXPECT_TRUE(snap.new_trace("commands").empty());
}

// ---------------------------------------------------------------- sweep

TEST_F(SysbkpKill, ImportKilledAtEachStepIsPutRightByTheNextImport)
{
    const std::vector<std::string> blocks = sweep_blocks();
    write_file(kFile, file_of(blocks, blocks.size()));
    write_file(kRefused, "XEDO");
    const fs::path base = root() + ".base";
    fs::remove_all(base);
    fs::copy(root(), base, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    // The state after the first i blocks, for every i: the states a kill
    // between two handlers leaves.
    std::vector<State> after;
    for (size_t i = 0; i <= blocks.size(); ++i) {
        restore_root(base);
        write_file("/volume1/part.kvb", file_of(blocks, i));
        ASSERT_EQ(KEDOSysbkpImport("/volume1/part.kvb", KEDO_SYSBKP_ALL_SETTINGS, 1), 0) << i;
        kedo::sys_unlink("/volume1/part.kvb");
        after.push_back(state_now());
    }
    const State& whole = after.back();
    // The services that an import that was never killed leaves running.
    restore_root(base);
    clear_trace("commands");
    ASSERT_EQ(KEDOSysbkpImport(kFile, KEDO_SYSBKP_ALL_SETTINGS, 1), 0);
    std::set<std::string> running;
    for (const auto& [script, action] : last_actions(trace("commands")))
        if (action == "start")
            running.insert(script);
    ASSERT_FALSE(running.empty());

    // The kill points of this run: the range that KEDO_KILL_POINTS names
    // ("first-last", or "first-" up to the end), by default the first
    // KEDO_KILL_CHUNK of them (the build's other ctest entries run the
    // rest, so that ctest spreads the sweep), or all of them.  The
    // sanitizer build, where every program run costs a fork of a large
    // process, takes every KEDO_KILL_STRIDE-th point of its ranges.
    unsigned long first = 1, last = 0, chunk = 0, stride = 1;
#ifdef KEDO_KILL_CHUNK
    chunk = KEDO_KILL_CHUNK;
#endif
#ifdef KEDO_KILL_STRIDE
    stride = KEDO_KILL_STRIDE;
#endif
    ASSERT_TRUE(sweep_range("KEDO_KILL_POINTS", chunk, &first, &last)) << std::getenv("KEDO_KILL_POINTS");
    int kill_points = 0, inside = 0, inconsistent = 0;
    unsigned long last_killed = first;
    for (unsigned long k = first; !last || k <= last; k += stride) {
        restore_root(base);
        clear_trace("commands");
        // An import that was not killed must succeed (killed_at checks the
        // status).
        if (!killed_at(k, [] {
                if (KEDOSysbkpImport(kFile, KEDO_SYSBKP_ALL_SETTINGS, 1) != 0)
                    ::_exit(1);
                return 0;
            }))
            break;
        ++kill_points;
        last_killed = k;
        // Where the kill left the system: at a boundary between two
        // handlers, or inside one (counted).
        const auto at_boundary = [&](const State& now) {
            const State files = without_copies(now);
            return std::any_of(after.begin(), after.end(),
                               [&](const State& s) { return differing(files, without_copies(s)).empty(); });
        };
        if (!at_boundary(state_now()))
            ++inside;
        const auto stopped = last_actions(trace("commands"));

        // The next request: a file that is refused, then the same file.
        // Once the refused one ran, each handler's files are all as they
        // were before it or all as it left them: the files stand at a
        // boundary between two handlers.
        RootSnapshot snap;
        EXPECT_EQ(KEDOSysbkpImport(kRefused, KEDO_SYSBKP_ALL_SETTINGS, 1), -1) << k;
        EXPECT_FALSE(exists(kWorkDir)) << k;
        const State next = state_now();
        bool ok = !exists(kWorkDir);
        if (!at_boundary(next)) {
            ok = false;
            const State files = without_copies(next);
            size_t nearest = 0;
            std::vector<std::string> least;
            for (size_t i = 0; i < after.size(); ++i) {
                std::vector<std::string> d = differing(files, without_copies(after[i]));
                if (i == 0 || d.size() < least.size()) {
                    least = d;
                    nearest = i;
                }
            }
            std::string paths;
            for (const std::string& p : least)
                paths += " " + p;
            ADD_FAILURE() << "kill " << k << ": files inside a handler after the next request; nearest boundary "
                          << nearest << " differs in" << paths;
        }
        const auto acts = last_actions(snap.new_trace("commands"));
        for (const auto& [script, action] : stopped) {
            if (action == "stop" && running.count(script)) {
                auto a = acts.find(script);
                const bool started = a != acts.end() && a->second == "start";
                EXPECT_TRUE(started) << "kill " << k << ": " << script << " left stopped";
                ok = ok && started;
            }
        }
        EXPECT_EQ(KEDOSysbkpImport(kFile, KEDO_SYSBKP_ALL_SETTINGS, 1), 0) << k;
        const State end = state_now();
        for (const std::string& path : differing(without_uids(end), without_uids(whole))) {
            ADD_FAILURE() << "kill " << k << ": " << path << " differs from an import never killed: ["
                          << (end.count(path) ? end.at(path) : "") << "] against ["
                          << (whole.count(path) ? whole.at(path) : "") << "]";
            ok = false;
        }
        ok = ok && !exists(kWorkDir);
        if (!ok)
            ++inconsistent;
    }
    fs::remove_all(base);
    std::printf("import kill sweep: kill points %lu to %lu (every %lu): %d kill points x 2 next requests (a "
                "refused file, the same file): %d inconsistent; %d kills fell inside a handler, each put back to "
                "a boundary\n",
                first, last_killed, stride, kill_points, inconsistent, inside);
    // The ranges follow one another and the last one is open, so every
    // kill point is in one of them whatever their number.
    if (first == 1) {
        EXPECT_GT(kill_points, 10);
    }
    EXPECT_EQ(inconsistent, 0);
}

}  // namespace
