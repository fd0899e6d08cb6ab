// Changes of several files: made whole or not at all, completed by the next
// writer after a kill at any step, never over a file another request wrote
// since, and never from leftovers that no record names.
#include "kedochange.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedofilehelp.h"
#include "kedohash.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedosection.h"
#include "kedotest.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char* const kFiles[] = {"/etc/a.conf", "/etc/b.conf", "/usr/kedo/etc/c.conf"};
const char kFresh[] = "/usr/kedo/etc/private/secret";
const char kOther[] = "/etc/other.conf";

// "old" when the three files, the secret and (with `dir`) the directory
// are as before the change, "new" when all are as it leaves them, else
// "mixed" with what was seen.
std::string files_state(bool dir)
{
    int olds = 0, news = 0;
    for (const char* f : kFiles) {
        const std::string t = read_file(f);
        olds += t == std::string("old ") + f + "\n";
        news += t == std::string("new ") + f + "\n";
    }
    const bool secret = exists(kFresh);
    const bool moved = !dir || (read_file("/mnt/HD_a2/to/data") == "payload\n" && !exists("/mnt/HD_a2/from"));
    const bool stayed = !dir || (read_file("/mnt/HD_a2/from/data") == "payload\n" && !exists("/mnt/HD_a2/to"));
    if (olds == 3 && !secret && stayed)
        return "old";
    if (news == 3 && secret && read_file(kFresh) == "hash\n" && file_mode(kFresh) == 0600u && moved)
        return "new";
    std::string seen = "mixed " + std::to_string(olds) + "/" + std::to_string(news) + " secret " + std::to_string(secret);
    if (dir)
        seen += " moved " + std::to_string(moved) + " stayed " + std::to_string(stayed);
    return seen;
}

struct ChangeTest : ::testing::Test {
    void SetUp() override
    {
        for (const char* f : kFiles)
            write_file(f, std::string("old ") + f + "\n");
        make_dir("/mnt/HD_a2/from");
        write_file("/mnt/HD_a2/from/data", "payload\n");
        make_dir("/usr/kedo/etc/private");
    }

    // Back to the files before the change.
    void Reset()
    {
        kedo::sys_unlink("/mnt/HD_a2/to/data");
        kedo::sys_rmdir("/mnt/HD_a2/to");
        kedo::sys_unlink(kFresh);
        kedo::sys_unlink(kOther);
        // Records and copies of an earlier killed change are dropped too.
        drop_change_leftovers({kFiles[0], kFiles[1], kFiles[2], kFresh, kOther});
        SetUp();
    }

    // The change under test: three files rewritten, a new secret file and a
    // directory moved.
    static int Make()
    {
        kedo::Change c;
        for (const char* f : kFiles) {
            kedo::Rewrite* w = c.file(f);
            if (!w)
                return -1;
            w->write(std::string("new ") + f + "\n");
        }
        kedo::Rewrite* s = c.file(kFresh, 0600);
        if (!s)
            return -1;
        s->write("hash\n");
        if (c.move_dir("/mnt/HD_a2/from", "/mnt/HD_a2/to") < 0)
            return -1;
        return c.commit();
    }

    // A change of one other file.
    static int MakeOther()
    {
        kedo::Change c;
        kedo::Rewrite* w = c.file(kOther);
        if (!w)
            return -1;
        w->write("other\n");
        return c.commit();
    }

    // The change under test, then the other: kills then fall also just
    // after the first change removed the records' directory.
    static int MakeTwo() { return Make() != 0 ? -1 : MakeOther(); }

    // "old", "new", or "mixed" with what was seen.
    static std::string State() { return files_state(true); }

    // The change killed just after its first file was renamed in (record
    // written, links kept, the other files not yet replaced).
    void KillAfterFirstRename()
    {
        for (unsigned long k = 1;; ++k) {
            Reset();
            ASSERT_TRUE(killed_at(k, Make));
            if (read_file(kFiles[0]) == std::string("new ") + kFiles[0] + "\n")
                break;
            ASSERT_LT(k, 100u);
        }
        ASSERT_EQ(read_file(kFiles[2]), std::string("old ") + kFiles[2] + "\n");
    }

    static void ExpectNoLeftovers(const std::string& where)
    {
        for (const char* f : {kFiles[0], kFiles[1], kFiles[2], kFresh, kOther})
            for (const char* ext : {kedo::kChangeSuffix, kedo::kChangeKeptSuffix, kedo::kChangeScopeKeptSuffix})
                EXPECT_FALSE(exists(std::string(f) + ext)) << f << ext << " " << where;
        // The records' directory goes with its last record: settling
        // then costs one failed open.
        EXPECT_FALSE(exists(kedo::kChangeDir)) << where;
    }

    // Whether the records' directory stands and holds nothing.
    static bool EmptyRecordDir()
    {
        DIR* d = kedo::sys_opendir(kedo::kChangeDir);
        if (!d)
            return false;
        bool empty = true;
        while (struct dirent* e = readdir(d))
            empty = empty && e->d_name[0] == '.';
        closedir(d);
        return empty;
    }
};

TEST_F(ChangeTest, ACommitChangesEveryFileAndLeavesNothingBehind)
{
    ::umask(0);
    ASSERT_EQ(Make(), 0);
    EXPECT_EQ(State(), "new");
    ExpectNoLeftovers("commit");
    // A new file without a stated mode is 0644, never the umask's 0666.
    kedo::Rewrite w;
    ASSERT_EQ(w.begin("/etc/plain.conf", static_cast<FILE*>(nullptr)), 0);
    w.write("x\n");
    ASSERT_EQ(w.commit(), 0);
    EXPECT_EQ(file_mode("/etc/plain.conf"), 0644u);
    ::umask(022);
}

TEST_F(ChangeTest, KilledAtAnyStepTheNextWriterCompletesItOrNothingChanged)
{
    unsigned long k = 1;
    int completed = 0, untouched = 0, emptied = 0;
    for (;; ++k) {
        Reset();
        ASSERT_EQ(State(), "old") << k;
        if (!killed_at(k, MakeTwo))
            break;
        // Killed after the records' directory was made or emptied, before
        // it was synced into its parent or removed.
        emptied += EmptyRecordDir();
        // The next writer of any file settles first.
        kedo::Rewrite w;
        ASSERT_EQ(w.begin(kOther, static_cast<FILE*>(nullptr)), 0) << k;
        w.abort();
        const std::string s = State();
        EXPECT_TRUE(s == "old" || s == "new") << "kill " << k << ": " << s;
        const std::string other = read_file(kOther);
        EXPECT_TRUE(other.empty() || (s == "new" && other == "other\n")) << "kill " << k << ": " << other;
        completed += s == "new";
        untouched += s == "old";
        // What a killed change left behind goes with the next change of
        // its files.
        if (s == "old") {
            ASSERT_EQ(Make(), 0) << k;
        }
        if (other.empty()) {
            ASSERT_EQ(MakeOther(), 0) << k;
        }
        ExpectNoLeftovers("kill " + std::to_string(k));
    }
    EXPECT_GT(completed, 5);
    EXPECT_GT(untouched, 3);
    // Before each change's parent sync and before its removal of the
    // directory.
    EXPECT_GE(emptied, 4);
    std::printf("change sweep: %lu kill points, %d completed, %d untouched, %d left an empty directory, 0 mixed\n",
                k - 1, completed, untouched, emptied);
}

TEST_F(ChangeTest, AFileWrittenSinceTheKillIsNeverReplaced)
{
    ASSERT_NO_FATAL_FAILURE(KillAfterFirstRename());
    // Another writer that did not settle wrote c.conf since.
    write_file(kFiles[2], "someone else\n");
    ASSERT_EQ(kedo::change_settle(), 1);  // the killed change, completed
    EXPECT_EQ(read_file(kFiles[2]), "someone else\n");
    EXPECT_EQ(read_file(kFiles[1]), std::string("new ") + kFiles[1] + "\n");
    EXPECT_EQ(read_file("/mnt/HD_a2/to/data"), "payload\n");
    ExpectNoLeftovers("settled");
}

// Writers that change a file in place (appending a section, a key or a
// line, truncating) complete a killed change first, so their addition is
// never made to a file that the change then skips as written by another.
TEST_F(ChangeTest, InPlaceWritersCompleteAPendingChangeFirst)
{
    const std::string was = std::string("new ") + kFiles[2] + "\n";
    const struct {
        const char* what;
        int (*write)(const char* file);
        int ok;
        std::string want;  // the file after the writer
    } writers[] = {
        {"section appended", [](const char* f) {
             PKLIBSZHASH h = PshKLIBSzHashAlloc(256);
             KLIBSzHashSetValue(&h, "path", "/x");
             const int r = ErrKLIBFileAddSection(f, "added", h, nullptr);
             KLIBSzHashFree(h);
             return r;
         }, 1, was + "[added]\n"},
        {"key added", [](const char* f) { return KLIBFileAddKeyValue(f, "k", "v", nullptr); }, 1, was + "k=v\n"},
        {"field line appended", [](const char* f) { return KLIBFileSetFieldLine(f, nullptr, "a:b", 1, ":"); }, 0,
         was + "a:b"},
        {"text appended", [](const char* f) { return KLIBFileAppend(f, "tail"); }, 0, was + "tail\n"},
        {"truncated", [](const char* f) { return KLIBFileTruncate(f); }, 0, ""},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.what);
        ASSERT_NO_FATAL_FAILURE(KillAfterFirstRename());
        EXPECT_EQ(w.write(kFiles[2]), w.ok) << std::hex << KLIBErrGet();
        const std::string now = read_file(kFiles[2]);
        EXPECT_EQ(now.substr(0, w.want.size()), w.want);
        EXPECT_EQ(read_file(kFiles[1]), std::string("new ") + kFiles[1] + "\n");
        EXPECT_EQ(read_file("/mnt/HD_a2/to/data"), "payload\n");
        ExpectNoLeftovers(w.what);
    }
}

TEST_F(ChangeTest, AFailedRenamePutsEveryFileBack)
{
    int failed = 0;
    for (unsigned long k = 1;; ++k) {
        Reset();
        kedo::fault_arm(k);
        const int rc = Make();
        const bool done = kedo::fault_count() < k;
        kedo::fault_arm(0);
        if (done) {
            ASSERT_EQ(rc, 0);
            break;
        }
        if (rc == 0)
            continue;  // a failed directory sync only logs
        ++failed;
        EXPECT_TRUE(rc == -1 || rc == -2) << k;
        EXPECT_TRUE(KLIBErrGet() == 0xb00 || (rc == -1 && KLIBErrGet() == 0x900)) << k << " " << KLIBErrGet();
        EXPECT_EQ(State(), "old") << k;
        ExpectNoLeftovers("fault " + std::to_string(k));
        ASSERT_LT(k, 500u);
    }
    EXPECT_GT(failed, 5);
}

TEST_F(ChangeTest, LeftoversNoRecordNamesAreNeverRenamedIn)
{
    for (const char* f : kFiles)
        for (const char* ext : {".old", ".new", ".tmp"})
            write_file(std::string(f) + ext, "stray\n");
    write_file(std::string(kFiles[0]) + kedo::kChangeSuffix, "stray copy\n");
    write_file(std::string(kFiles[1]) + kedo::kChangeKeptSuffix, "stray link\n");
    ASSERT_GE(kedo::change_settle(), 0);
    for (const char* f : kFiles)
        EXPECT_EQ(read_file(f), std::string("old ") + f + "\n");
    ASSERT_EQ(Make(), 0);
    EXPECT_EQ(State(), "new");
    for (const char* f : kFiles)
        for (const char* ext : {".old", ".new"})
            EXPECT_EQ(read_file(std::string(f) + ext), "stray\n");
    ExpectNoLeftovers("strays");
}

// A scope over plain rewrites and a change: a.conf rewritten twice, b.conf
// and c.conf by one change, the secret file new.
int MakeScoped()
{
    kedo::ChangeScope scope;
    auto rewrite = [](const char* path, const std::string& text) {
        kedo::Rewrite w;
        if (w.begin(path, static_cast<FILE*>(nullptr), 0600) < 0)
            return -1;
        w.write(text);
        return w.commit();
    };
    if (rewrite(kFiles[0], "half a\n") < 0 || rewrite(kFresh, "hash\n") < 0)
        return -1;
    kedo::Change c;
    for (const char* f : {kFiles[1], kFiles[2]}) {
        kedo::Rewrite* w = c.file(f);
        if (!w)
            return -1;
        w->write(std::string("new ") + f + "\n");
    }
    if (c.commit() < 0 || rewrite(kFiles[0], std::string("new ") + kFiles[0] + "\n") < 0)
        return -1;
    return scope.commit();
}

// "old", "new" or "mixed" for the scoped change (no directory moved).
std::string ScopedState() { return files_state(false); }

TEST_F(ChangeTest, AScopeKilledAtAnyStepIsPutBackWholeByTheNextWriter)
{
    ASSERT_EQ(MakeScoped(), 0);
    EXPECT_EQ(ScopedState(), "new");
    ExpectNoLeftovers("scope");
    unsigned long k = 1;
    int put_back = 0, whole = 0, emptied = 0;
    for (;; ++k) {
        Reset();
        if (!killed_at(k, MakeScoped))
            break;
        emptied += EmptyRecordDir();
        kedo::Rewrite w;
        ASSERT_EQ(w.begin("/etc/other.conf", static_cast<FILE*>(nullptr)), 0) << k;
        w.abort();
        const std::string s = ScopedState();
        EXPECT_TRUE(s == "old" || s == "new") << "kill " << k << ": " << s;
        put_back += s == "old";
        whole += s == "new";
        for (const char* f : {kFiles[0], kFiles[1], kFiles[2], kFresh})
            EXPECT_FALSE(exists(std::string(f) + kedo::kChangeScopeKeptSuffix)) << f << " kill " << k;
        EXPECT_FALSE(exists(kedo::kChangeDir)) << k;
    }
    EXPECT_GT(put_back, 10);
    EXPECT_GT(whole, 2);
    EXPECT_GE(emptied, 2);
    std::printf("scope sweep: %lu kill points, %d put back, %d whole, %d left an empty directory, 0 mixed\n", k - 1,
                put_back, whole, emptied);

    // A file written by another request since the kill is never put back
    // over: the scope's other files are.
    for (k = 1;; ++k) {
        Reset();
        ASSERT_TRUE(killed_at(k, MakeScoped));
        if (read_file(kFiles[1]) == std::string("new ") + kFiles[1] + "\n")
            break;
        ASSERT_LT(k, 200u);
    }
    write_file(kFiles[1], "someone else\n");
    ASSERT_GE(kedo::change_settle(), 1);
    EXPECT_EQ(read_file(kFiles[1]), "someone else\n");
    EXPECT_EQ(read_file(kFiles[0]), std::string("old ") + kFiles[0] + "\n");
    EXPECT_EQ(read_file(kFiles[2]), std::string("old ") + kFiles[2] + "\n");
    EXPECT_FALSE(exists(kFresh));
    EXPECT_FALSE(exists(kedo::kChangeDir));
}

// A scope that rewrites a file twice, with another request's rewrite of it
// in between, then dies: the other request reported success, so the file
// goes back to what that request left, never to what stood before the
// scope.
TEST_F(ChangeTest, AScopePutBackNeverUndoesARewriteMadeBetweenTwoOfItsOwn)
{
    auto rewrite = [](const char* path, const std::string& text) {
        kedo::Rewrite w;
        if (w.begin(path, static_cast<FILE*>(nullptr)) < 0)
            return -1;
        w.write(text);
        return w.commit();
    };
    const pid_t pid = start_process([&] {
        kedo::ChangeScope scope;
        if (rewrite(kFiles[0], "mine 1\n") < 0 || rewrite(kFiles[1], "mine b\n") < 0)
            return 1;
        // Another process: its rewrite is no part of the scope.
        if (wait_process(start_process([&] { return rewrite(kFiles[0], "someone else\n") < 0 ? 1 : 0; })) != 0)
            return 2;
        if (rewrite(kFiles[0], "mine 2\n") < 0)
            return 3;
        ::_exit(0);  // dies with the scope open
    });
    ASSERT_EQ(wait_process(pid), 0);
    ASSERT_GE(kedo::change_settle(), 1);
    EXPECT_EQ(read_file(kFiles[0]), "someone else\n");
    EXPECT_EQ(read_file(kFiles[1]), std::string("old ") + kFiles[1] + "\n");
    ExpectNoLeftovers("interleaved");
}

// Processes that commit changes of their own files side by side, one also
// settling on its own, one inside a scope: each removes the records'
// directory when it empties it, and another, about to create its record or
// journal there, makes it again.  No change fails, nothing is left (not
// even a fresh journal taken for a dead one and set aside).
TEST_F(ChangeTest, ConcurrentChangesSurviveTheRemovalOfTheRecordDirectory)
{
    constexpr int kRounds = 400;
    auto committer = [](const char* file, bool settle) {
        return [file, settle] {
            kedo::set_fake_sync(true);
            for (int i = 0; i < kRounds; ++i) {
                if (settle && kedo::change_settle() < 0)
                    return 10;
                kedo::Change c;
                kedo::Rewrite* w = c.file(file);
                if (!w)
                    return 11;
                w->write(std::to_string(i) + "\n");
                if (c.commit() != 0)
                    return 12;
            }
            return 0;
        };
    };
    // A third process rewrites its file inside a scope, whose journal each
    // settler may find just made, before its first note.
    auto scoped = [] {
        kedo::set_fake_sync(true);
        for (int i = 0; i < kRounds; ++i) {
            kedo::ChangeScope scope;
            kedo::Rewrite w;
            if (w.begin(kOther, static_cast<FILE*>(nullptr)) < 0)
                return 20;
            w.write(std::to_string(i) + "\n");
            if (w.commit() < 0 || scope.commit() != 0)
                return 21;
        }
        return 0;
    };
    // And a fourth only settles, as every reader does, until told to stop.
    const char stop[] = "/tmp/settler.stop";
    auto settler = [&stop] {
        while (kedo::sys_access(stop, F_OK) != 0)
            if (kedo::change_settle() < 0)
                return 30;
        return 0;
    };
    const pid_t a = start_process(committer(kFiles[0], false));
    const pid_t b = start_process(committer(kFiles[1], true));
    const pid_t c = start_process(scoped);
    const pid_t d = start_process(settler);
    EXPECT_EQ(wait_process(a), 0);
    EXPECT_EQ(wait_process(b), 0);
    EXPECT_EQ(wait_process(c), 0);
    write_file(stop, "");
    EXPECT_EQ(wait_process(d), 0);
    EXPECT_EQ(read_file(kFiles[0]), std::to_string(kRounds - 1) + "\n");
    EXPECT_EQ(read_file(kFiles[1]), std::to_string(kRounds - 1) + "\n");
    EXPECT_EQ(read_file(kOther), std::to_string(kRounds - 1) + "\n");
    ExpectNoLeftovers("concurrent");
}

TEST_F(ChangeTest, ARecordThatDoesNotReadWholeIsSetAsideNeverActedOn)
{
    std::vector<kedo::ChangeStep> steps(1);
    steps[0].path = kFiles[0];
    steps[0].copy = std::string(kFiles[0]) + ".tmp";
    steps[0].after.present = true;
    std::string text = kedo::change_record_text(steps);
    std::vector<kedo::ChangeStep> back;
    ASSERT_TRUE(kedo::change_record_parse(text, &back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].copy, steps[0].copy);
    for (size_t cut = 0; cut < text.size(); ++cut)
        EXPECT_FALSE(kedo::change_record_parse(text.substr(0, cut), &back)) << cut;
    write_file(std::string(kFiles[0]) + ".tmp", "stray\n");
    write_file(std::string(kedo::kChangeDir) + "/1.1", text.substr(0, text.size() - 4));
    ASSERT_GE(kedo::change_settle(), 0);
    EXPECT_EQ(read_file(kFiles[0]), std::string("old ") + kFiles[0] + "\n");
    EXPECT_TRUE(exists(std::string(kedo::kChangeDir) + "/bad-1.1"));
    // The record set aside keeps its directory through the changes after it.
    ASSERT_EQ(Make(), 0);
    EXPECT_EQ(State(), "new");
    EXPECT_TRUE(exists(std::string(kedo::kChangeDir) + "/bad-1.1"));

    // A scope's journal whose head is not a journal's likewise, once: set
    // aside, it is never read again, and the writers after it keep working.
    write_file(std::string(kedo::kChangeDir) + "/2.1.undo", "kedo undo 9\n");
    for (int i = 0; i < 100; ++i)
        ASSERT_GE(kedo::change_settle(), 0) << i;
    EXPECT_TRUE(exists(std::string(kedo::kChangeDir) + "/bad-2.1.undo"));
    EXPECT_FALSE(exists(std::string(kedo::kChangeDir) + "/bad-bad-2.1.undo"));
}

// A journal cut within its head (its scope killed before its first note,
// or a live scope's just made, which takes a new name) names nothing to
// put back: it goes, and the records' directory with it.
TEST_F(ChangeTest, AJournalCutWithinItsHeadIsRemovedNotSetAside)
{
    for (const std::string text : {"", "kedo un", "kedo undo 1"}) {
        Reset();
        write_file(std::string(kedo::kChangeDir) + "/2.1.undo", text);
        EXPECT_EQ(kedo::change_settle(), 0) << text;
        EXPECT_EQ(State(), "old") << text;
        EXPECT_FALSE(exists(kedo::kChangeDir)) << text;
    }
}

}  // namespace
