// The flash patch of the FIS road against the flash emulation: planning,
// block moves, backup, erase/write/verify with retries, rollback, power
// cuts and the FIS directory recovery.  dd is the machine's own, linked
// into the fixture root.
#include "kedoflashemu.h"
#include "kedohostile.h"
#include "kedomtd.h"
#include "kedoseam.h"
#include "kedotest.h"
#include "updater.h"
#include "updtpatch.h"

#include <gmock/gmock.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

using namespace kedotest;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace fe = kedo::flashemu;

namespace {

constexpr const char* kWork = "/volume1/upd@te";
constexpr uint32_t kBase = 0x50000000;

// The large model's eight partitions with 4 KiB erase blocks, so that every
// run is quick.  Spare blocks: RedBoot 1 (which never gives one), zImage 1,
// rd.gz 0, AllLib.tgz 2.
fe::Layout tiny_layout() { return fe::tiny_layout(); }

std::string image(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
    return s;
}

std::vector<KEDO_MTD_FIS_DESC> read_fis(const char* dev)
{
    int needed = 0;
    int n = KEDOMTDGetPartitionInfo(dev, nullptr, 0, &needed);
    if (n <= 0)
        return {};
    std::vector<KEDO_MTD_FIS_DESC> d(static_cast<size_t>(n));
    KEDOMTDGetPartitionInfo(dev, d.data(), needed, &needed);
    return d;
}

const KEDO_MTD_FIS_DESC* entry(const std::vector<KEDO_MTD_FIS_DESC>& d, const std::string& name)
{
    for (const auto& e : d)
        if (name == e.name)
            return &e;
    return nullptr;
}

// Runs `work` in a child under the fault plan `plan` (a power cut) and
// returns whether the cut ended it; the plan is removed afterwards.
template <class Work>
bool cut_off(const std::string& plan, Work work)
{
    fe::set_faults(plan);
    pid_t pid = fork();
    if (pid == 0) {
        work();
        _exit(0);
    }
    int status = 0;
    bool cut = pid > 0 && waitpid(pid, &status, 0) == pid && WIFSIGNALED(status);
    fe::set_faults("");
    return cut;
}

bool has_line(const std::string& trace_name, const std::string& part)
{
    for (const auto& l : trace(trace_name))
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

class FlashPatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        UPDTResetState();
        link_program("/bin/dd", "/bin/dd");
        make_dir(kWork);
        make_dir("/var/log");
        std::snprintf(gszWorkDir, sizeof gszWorkDir, "%s", kWork);
    }

    void board(bool small = false, const fe::Layout* layout = nullptr)
    {
        UPDTSelectModel(small);
        ASSERT_TRUE(layout ? fe::make_board(*layout) : fe::make_board(small));
        fis_ = read_fis(gszDevMtdPartition);
        ASSERT_FALSE(fis_.empty());
        old_flash_ = fe::read_flash();
    }

    void package(const std::string& file, const std::string& content)
    {
        write_file(std::string(kWork) + "/" + file, content);
    }

    int plan() { return UPDTInitPatchInfo(fis_.data(), static_cast<int>(fis_.size())); }

    // The patch phase as the flow runs it: plan, back up, write, and roll
    // back when the writing failed after touching the flash.
    int run()
    {
        int n = static_cast<int>(fis_.size());
        UPDTBackupRemove();  // the previous case's, as its run would have
        if (UPDTInitPatchInfo(fis_.data(), n) != 0)
            return 19;
        if (UPDTBackupOldPartition(fis_.data(), n) != 0)
            return 15;
        if (UPDTDoPatch(fis_.data(), n) == 0)
            return 0;
        if (BlUPDTFlashTouched())
            rollback_rc_ = UPDTRollBack(fis_.data(), n);
        return 20;
    }

    const PATCHINFO& info(const std::string& name)
    {
        for (int i = 0; gPatchInfo[i].szPartName; ++i)
            if (name == gPatchInfo[i].szPartName)
                return gPatchInfo[i];
        static PATCHINFO none{};
        return none;
    }

    // Every device's window agrees with its FIS entry.
    void expect_consistent()
    {
        auto now = read_fis(gszDevMtdPartition);
        for (const UPDTDEVICE* d = gpDevTable; d->szPartName; ++d) {
            const KEDO_MTD_FIS_DESC* e = entry(now, d->szPartName);
            ASSERT_NE(e, nullptr) << d->szPartName;
            fe::Window w = fe::window(d->szDevice);
            EXPECT_EQ(w.address, e->flash_base) << d->szPartName;
            EXPECT_EQ(w.size, e->size) << d->szPartName;
        }
    }

    std::vector<KEDO_MTD_FIS_DESC> fis_;
    std::string old_flash_;
    int rollback_rc_ = 0;
};

}  // namespace

TEST_F(FlashPatch, OnlyThePackagesImagesAreWritten)
{
    board(true);  // the small model: partitions not in table order on the flash
    std::string z = image(0xd0000 - 5, 'z');
    package("zImage", z);
    ASSERT_EQ(run(), 0);
    auto fis = read_fis(gszDevMtdPartition);
    EXPECT_EQ(entry(fis, "zImage")->data_length, z.size());
    EXPECT_EQ(fe::read_window("/dev/mtd1"), z + std::string(5, '\xff'));
    for (const char* other : {"RedBoot", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"})
        EXPECT_TRUE(has_line("syslog", std::string("UPDTDoPatch: skip updating [") + other + "]")) << other;
    for (const auto& l : trace("flash"))
        if (l.rfind("write ", 0) == 0 || l.rfind("erase ", 0) == 0) {
            EXPECT_THAT(l, HasSubstr(" /dev/mtd1 "));
        }
    // Every partition was backed up whole with the real dd before writing.
    for (const auto& e : fis_)
        EXPECT_EQ(read_file(std::string(kWork) + "/b@ckup/mtd_" + e.name).size(), e.size) << e.name;
    auto commands = trace("commands");
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "/bin/dd bs=16384"), 6);
    EXPECT_TRUE(has_line("syslog", "command=[/bin/dd if=\"/dev/mtd1\" of=\"/volume1/upd@te/b@ckup/mtd_zImage\" bs=16384]"));
    expect_consistent();
}

TEST_F(FlashPatch, BlockMoveGivesExactEntriesAndFlashBytes)
{
    fe::Layout l = tiny_layout();
    board(false, &l);
    std::string rd = image(0x4001, 'r');  // five blocks in a partition of four
    package("rd.gz", rd);
    ASSERT_EQ(run(), 0);

    // AllLib.tgz (two spare blocks) gives one to rd.gz, which it follows.
    auto fis = read_fis("/dev/mtd7");
    struct Want {
        const char* name;
        uint32_t base, size, len;
    } want[] = {
        {"RedBoot", kBase, 0x2000, 0x0800},          {"zImage", kBase + 0x2000, 0x4000, 0x3000},
        {"rd.gz", kBase + 0x6000, 0x5000, 0x4001},   {"AllLib.tgz", kBase + 0xB000, 0x2000, 0x1000},
        {"vendor", kBase + 0xD000, 0x1000, 0x1000},  {"kedocfg", kBase + 0xE000, 0x1000, 0x1000},
        {"RedBoot Config", kBase + 0xF000, 0x1000, 0x1000}, {"FIS Directory", kBase + 0x10000, 0x1000, 0x800},
    };
    ASSERT_EQ(fis.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_STREQ(fis[i].name, want[i].name);
        EXPECT_EQ(fis[i].flash_base, want[i].base) << want[i].name;
        EXPECT_EQ(fis[i].size, want[i].size) << want[i].name;
        EXPECT_EQ(fis[i].data_length, want[i].len) << want[i].name;
    }
    // The flash, byte for byte: rd.gz's new window holds the image, the
    // moved AllLib.tgz its old data one block later, all else as before
    // (apart from the three words of each rewritten FIS entry).
    std::string expect = old_flash_;
    std::string old_all = old_flash_.substr(0xA000, 0x1000);
    std::string rd_win = rd + std::string(0x5000 - rd.size(), '\xff');
    expect.replace(0x6000, 0x5000, rd_win);
    expect.replace(0xB000, 0x2000, old_all + std::string(0x1000, '\xff'));
    auto put = [&expect](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k)
            expect[at + static_cast<size_t>(k)] = static_cast<char>(v >> (24 - 8 * k));
    };
    put(0x10000 + 2 * 256 + 24, 0x5000);
    put(0x10000 + 2 * 256 + 32, 0x4001);
    put(0x10000 + 3 * 256 + 16, kBase + 0xB000);
    put(0x10000 + 3 * 256 + 24, 0x2000);
    EXPECT_TRUE(fe::read_flash() == expect);
    expect_consistent();
}

TEST_F(FlashPatch, PlanningCases)
{
    fe::Layout l = tiny_layout();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, size_t>> files;
        int rc;
        const char* donor;  // partition that gave a block, or nullptr
        bool group = false;
    } cases[] = {
        {"image fits", {{"zImage", 0x4000}}, 0, nullptr},
        {"one byte over the spare room needs a block", {{"zImage", 0x4001}}, 0, "AllLib.tgz"},
        {"larger spare gives the block", {{"rd.gz", 0x4001}}, 0, "AllLib.tgz"},
        {"equal spare: the earlier gives", {{"rd.gz", 0x4001}, {"AllLib.tgz", 0x2000}}, 0, "zImage"},
        {"only fixed and boot partitions have room", {{"zImage", 0x4001}, {"rd.gz", 0x4000}, {"AllLib.tgz", 0x3000}}, -1, nullptr},
        {"fixed partition's image too big", {{"vendor", 0x1001}}, -1, nullptr},
        {"empty image", {{"zImage", 0}}, -1, nullptr},
        {"images exceed the flash", {{"AllLib.tgz", 0x3000}, {"zImage", 0x4000}, {"rd.gz", 0x4000}, {"RedBoot.msys", 0x2000}, {"FIS Directory", 0x1001}}, -1, nullptr},
        {"directory image while blocks move", {{"rd.gz", 0x4001}, {"FIS Directory", 0x800}}, -1, nullptr},
        {"moved partition without source in a group update", {{"rd.gz", 0x4001}}, -1, nullptr, true},
        {"group update with every moved image", {{"rd.gz", 0x4001}, {"AllLib.tgz", 0x1000}}, 0, "AllLib.tgz", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fe::make_board(l);
        UPDTSelectModel(0);
        fis_ = read_fis("/dev/mtd7");
        old_flash_ = fe::read_flash();
        for (const auto& f : c.files)
            package(f.first, image(f.second, 'p'));
        gblGroupUpdate = c.group;
        EXPECT_EQ(plan(), c.rc);
        if (c.donor) {
            EXPECT_EQ(info(c.donor).iDelta, -1);
            EXPECT_EQ(info(c.donor).fNeedUpdate, 1);
        }
        if (c.rc != 0) {
            // Refused before anything touched the flash.
            EXPECT_EQ(fe::read_flash(), old_flash_);
            EXPECT_FALSE(BlUPDTFlashTouched());
        }
        for (const auto& f : c.files)
            kedo::sys_unlink((std::string(kWork) + "/" + f.first).c_str());
        gblGroupUpdate = 0;
    }
}

TEST_F(FlashPatch, NothingIsErasedBeforeTheBackupIsTaken)
{
    fe::Layout l = tiny_layout();
    board(false, &l);
    package("rd.gz", image(0x4001, 'r'));
    int n = static_cast<int>(fis_.size());
    ASSERT_EQ(plan(), 0);
    EXPECT_EQ(UPDTDoPatch(fis_.data(), n), -1);
    EXPECT_TRUE(has_line("syslog", "no backup of the flash"));
    EXPECT_FALSE(BlUPDTFlashTouched());
    EXPECT_TRUE(fe::read_flash() == old_flash_);
    // A new plan needs a new backup.
    ASSERT_EQ(UPDTBackupOldPartition(fis_.data(), n), 0);
    EXPECT_TRUE(BlUPDTBackupTaken());
    ASSERT_EQ(UPDTBackupRemove(), 0);
    ASSERT_EQ(plan(), 0);
    EXPECT_EQ(UPDTDoPatch(fis_.data(), n), -1);
    EXPECT_TRUE(fe::read_flash() == old_flash_);
}

TEST_F(FlashPatch, SmallModelFlashSpansFromLowestBaseToHighestEnd)
{
    board(true);
    // 2 MiB of images: more than the boot loader to directory distance.
    package("zImage", image(0xd0000, 'z'));
    package("rd.gz", image(0xb0000, 'r'));
    ASSERT_EQ(plan(), 0);
    EXPECT_TRUE(has_line("syslog", "flashsize = 0x00200000, eraseblock = 0x00010000"));
    // rd.gz lies between the boot loader and the directory: no block can
    // come to it, and nothing is written.
    package("rd.gz", image(0xb0001, 'r'));
    EXPECT_EQ(plan(), -1);
    EXPECT_TRUE(has_line("syslog", "negative balance"));
}

// Faults over (partition, operation, try): afterwards the flash is either
// all new or byte for byte the old one, and the FIS directory agrees with
// the windows.
TEST_F(FlashPatch, InjectedFaultsLeaveOldOrNewFlash)
{
    fe::Layout l = tiny_layout();
    std::string rd = image(0x4001, 'r');
    board(false, &l);
    package("rd.gz", rd);
    ASSERT_EQ(run(), 0);
    const std::string new_flash = fe::read_flash();
    ASSERT_NE(new_flash, old_flash_);

    // The backup reads every partition back twice in 8 KiB (rd.gz: reads 1
    // and 2, AllLib.tgz: 1 and 2), so the patch's own reads come after.
    struct Case {
        const char* faults;
        int rc;  // 0: the flash is all new; else byte for byte the old one
    } cases[] = {
        {"fail erase /dev/mtd2 1\n", 0},
        {"fail write /dev/mtd2 1\n", 0},
        {"corrupt read /dev/mtd2 3\n", 0},
        {"fail erase /dev/mtd3 1\nfail erase /dev/mtd3 2\n", 0},
        {"fail erase /dev/mtd2 1\nfail erase /dev/mtd2 2\nfail erase /dev/mtd2 3\n", 20},
        {"fail write /dev/mtd2 1\nfail write /dev/mtd2 2\nfail write /dev/mtd2 3\n", 20},
        {"corrupt read /dev/mtd3 3\ncorrupt read /dev/mtd3 4\ncorrupt read /dev/mtd3 5\n", 20},
        {"fail write /dev/mtd3 1\nfail write /dev/mtd3 2\nfail write /dev/mtd3 3\n", 20},
        // A backup that does not read back equal is no backup: nothing is written.
        {"corrupt read /dev/mtd2 2\n", 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        ASSERT_TRUE(fe::make_board(l));
        fis_ = read_fis("/dev/mtd7");
        fe::set_faults(c.faults);
        rollback_rc_ = 0;
        int rc = run();
        fe::set_faults("");
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(rollback_rc_, 0);
        EXPECT_TRUE(fe::read_flash() == (c.rc == 0 ? new_flash : old_flash_));
        expect_consistent();
        EXPECT_FALSE(BlUPDTBackupMarked());
    }
}

TEST_F(FlashPatch, RollbackRetriesGoesOnAndMarksTheBackupWhenItFails)
{
    fe::Layout l = tiny_layout();
    board(false, &l);
    package("rd.gz", image(0x4001, 'r'));
    // rd.gz fails three times; its first rollback erase fails too, then works.
    fe::set_faults("fail erase /dev/mtd2 1\nfail erase /dev/mtd2 2\nfail erase /dev/mtd2 3\nfail erase /dev/mtd2 4\n");
    EXPECT_EQ(run(), 20);
    EXPECT_EQ(rollback_rc_, 0);
    EXPECT_TRUE(fe::read_flash() == old_flash_);
    EXPECT_EQ(UPDTBackupRemove(), 0);
    EXPECT_FALSE(exists(std::string(kWork) + "/b@ckup"));

    // rd.gz cannot be restored at all: AllLib.tgz still is, the rollback
    // fails at the end, and the backup is kept with its marker.
    ASSERT_TRUE(fe::make_board(l));
    fis_ = read_fis("/dev/mtd7");
    std::string plan_text;
    for (int n = 1; n <= 6; ++n)
        plan_text += "fail erase /dev/mtd2 " + std::to_string(n) + "\n";
    fe::set_faults(plan_text);
    EXPECT_EQ(run(), 20);
    EXPECT_EQ(rollback_rc_, -1);
    fe::set_faults("");
    EXPECT_EQ(fe::read_window("/dev/mtd3"), old_flash_.substr(0xA000, 0x3000));
    EXPECT_EQ(fe::window("/dev/mtd3").address, kBase + 0xA000);
    EXPECT_TRUE(BlUPDTBackupMarked());
    EXPECT_THAT(read_file(std::string(kWork) + "/b@ckup/" SZ_UPDT_BACKUP_MARKER), HasSubstr("rd.gz"));
    EXPECT_THAT(read_file("/var/log/kedoupdate.log"), HasSubstr("/volume1/upd@te/b@ckup"));
    EXPECT_EQ(UPDTBackupRemove(), -1);
    EXPECT_EQ(UPDTBackupOldPartition(fis_.data(), static_cast<int>(fis_.size())), -1);
    EXPECT_EQ(read_file(std::string(kWork) + "/b@ckup/mtd_rd.gz"), old_flash_.substr(0x6000, 0x4000));
}

// A power cut after each flash operation in turn: at that moment a synced
// backup of every partition is on disk, and it brings back the old flash.
TEST_F(FlashPatch, PowerCutSweep)
{
    fe::Layout l = tiny_layout();
    board(false, &l);
    package("rd.gz", image(0x4001, 'r'));
    ASSERT_EQ(run(), 0);
    size_t ops = 0;
    for (const auto& line : trace("flash"))
        if (line.rfind("external", 0) != 0)
            ++ops;
    ASSERT_GT(ops, 5u);
    for (size_t cut = 1; cut <= ops; ++cut) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(fe::make_board(l));
        fis_ = read_fis("/dev/mtd7");
        ASSERT_TRUE(cut_off("cut " + std::to_string(cut) + "\n", [this] { run(); }));
        std::set<std::string> touched;
        for (const auto& line : trace("flash")) {
            auto sp = line.find(' ');
            if (line.rfind("power-cut", 0) != 0 && sp != std::string::npos)
                touched.insert(line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1));
        }
        for (const auto& e : fis_) {
            const char* dev = SzUPDTGetDeviceByName(e.name);
            std::string backup = read_file(std::string(kWork) + "/b@ckup/mtd_" + e.name);
            if (touched.count(dev) || touched.count(gszDevMtdPartition)) {
                EXPECT_EQ(backup, old_flash_.substr(e.flash_base - kBase, e.size)) << e.name;
            }
        }
        // Cut off while writing, the run left its backup marked: a later
        // run keeps it rather than backing up the half-written flash.
        ASSERT_EQ(plan(), 0);
        EXPECT_TRUE(BlUPDTBackupMarked());
        EXPECT_THAT(read_file(std::string(kWork) + "/b@ckup/" SZ_UPDT_BACKUP_MARKER), HasSubstr("in progress"));
        EXPECT_EQ(UPDTBackupOldPartition(fis_.data(), static_cast<int>(fis_.size())), -1);
        EXPECT_EQ(UPDTBackupRemove(), -1);
        // A later rollback from those backups restores the old flash.
        EXPECT_EQ(UPDTRollBack(fis_.data(), static_cast<int>(fis_.size())), 0);
        EXPECT_TRUE(fe::read_flash() == old_flash_);
        kedo::sys_unlink((std::string(kWork) + "/b@ckup/" SZ_UPDT_BACKUP_MARKER).c_str());
        kedo::sys_unlink("/.trace/flash");
        clear_trace("flash");
    }
}

TEST_F(FlashPatch, BackupFailsOnASignalledOrShortDd)
{
    fe::Layout l = tiny_layout();
    board(false, &l);
    int n = static_cast<int>(fis_.size());
    ASSERT_EQ(plan(), 0);
    // A missing device never becomes a plain file that "verifies" as written.
    std::string img = std::string(kWork) + "/img";
    write_file(img, "x");
    EXPECT_EQ(UPDTDd("test", 1, img, "/dev/mtd9", 0, false), -1);
    EXPECT_FALSE(exists("/dev/mtd9"));
    EXPECT_TRUE(trace("commands").empty());
    // Replace the link, never write through it.
    kedo::sys_unlink("/bin/dd");
    install_program("/bin/dd", "kill -9 $$\n");
    EXPECT_EQ(UPDTBackupOldPartition(fis_.data(), n), -1);
    EXPECT_TRUE(has_line("syslog", "ret = 137"));
    // dd that stops early and still exits 0.
    install_program("/bin/dd", "head -c 100\nexit 0\n");
    EXPECT_EQ(UPDTBackupOldPartition(fis_.data(), n), -1);
    EXPECT_TRUE(has_line("syslog", "holds 100 bytes"));
}

TEST_F(FlashPatch, CopyAndVerifyFailOnAnyLengthOtherThanExpected)
{
    write_file("/tmp/src", "0123456789");
    write_file("/tmp/dst", "");
    EXPECT_EQ(UPDTCopyFile("/tmp/src", "/tmp/dst", 10, 4), 0);
    EXPECT_EQ(read_file("/tmp/dst"), "0123456789");
    EXPECT_EQ(UPDTCopyFile("/tmp/src", "/tmp/dst", 9, 4), -1);
    EXPECT_EQ(UPDTCopyFile("/tmp/src", "/tmp/dst", 11, 4), -1);
    EXPECT_EQ(UPDTVerifyFile("/tmp/src", "/tmp/dst", 10, 3), 0);
    EXPECT_EQ(UPDTVerifyFile("/tmp/src", "/tmp/dst", 11, 3), -1);
    write_file("/tmp/dst", "0123456780");
    EXPECT_EQ(UPDTVerifyFile("/tmp/src", "/tmp/dst", 10, 3), -1);
    EXPECT_TRUE(has_line("syslog", "error at offset 0x9"));
    EXPECT_EQ(UPDTCopyFile(nullptr, "/tmp/dst", 10, 4), -1);
    EXPECT_EQ(UPDTCopyFile("/tmp/src", "/tmp/dst", 0, 4), -1);
}

TEST_F(FlashPatch, FisDirectoryRecoveryWritesTheStoredTable)
{
    fe::BoardOptions opt;
    opt.images["FIS Directory"] = fe::fis_entry_bytes("zImage", 0xffe00000, 0x20000, 0x100);
    UPDTSelectModel(1);
    ASSERT_TRUE(fe::make_board(true, opt));
    ASSERT_EQ(RecoverFISDirTable_R5XPlus_V284(), 0);
    auto fis = read_fis("/dev/mtd5");
    ASSERT_EQ(fis.size(), 6u);
    fe::Layout s = fe::small_layout();
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_STREQ(fis[i].name, s.parts[i].name.c_str());
        EXPECT_EQ(fis[i].flash_base, s.parts[i].address);
        EXPECT_EQ(fis[i].mem_base, s.parts[i].address);
        EXPECT_EQ(fis[i].size, s.parts[i].size);
        EXPECT_EQ(fis[i].data_length, s.parts[i].data_length);
    }
    EXPECT_TRUE(fe::is_locked(0xffff0000));

    // A write that fails: the saved directory goes back.
    const std::string saved = std::string(kWork) + "/mtd_FIS_Directory.saved";
    ASSERT_TRUE(fe::make_board(true, opt));
    std::string before = fe::read_window("/dev/mtd5");
    fe::set_faults("fail write /dev/mtd5 1\n");
    EXPECT_EQ(RecoverFISDirTable_R5XPlus_V284(), -1);
    fe::set_faults("");
    EXPECT_EQ(fe::read_window("/dev/mtd5"), before);
    EXPECT_FALSE(exists(saved));
    // When the saved copy cannot go back either, it stays on disk.
    fe::set_faults("fail write /dev/mtd5 1\nfail write /dev/mtd5 2\n");
    EXPECT_EQ(RecoverFISDirTable_R5XPlus_V284(), -1);
    fe::set_faults("");
    EXPECT_EQ(read_file(saved), before);
    EXPECT_THAT(read_file("/var/log/kedoupdate.log"), HasSubstr("it is kept in [" + saved + "]"));
    kedo::sys_unlink(saved.c_str());

    // Cut off after erasing the directory: the saved copy is on disk, and a
    // later run neither replaces it with the erased directory nor goes on.
    ASSERT_TRUE(fe::make_board(true, opt));
    ASSERT_TRUE(cut_off("cut 2\n", [] { RecoverFISDirTable_R5XPlus_V284(); }));  // unlock, erase
    EXPECT_EQ(read_file(saved), before);
    EXPECT_EQ(RecoverFISDirTable_R5XPlus_V284(), -1);
    EXPECT_EQ(read_file(saved), before);
    EXPECT_THAT(read_file("/var/log/kedoupdate.log"),
                HasSubstr("[" + saved + "] holds the FIS directory of an interrupted recovery; not replacing it"));
    EXPECT_TRUE(read_fis("/dev/mtd5").empty());
}

// The marker names the partitions an interrupted run was to write; a name
// that is not one of the model's partitions is never used for a path or a
// device: the recovery fails (or, when the name breaks the marker's lines
// into another reason, leaves the backup to the backup step's refusal) and
// nothing but the report files changes.
TEST_F(FlashPatch, RecoveryUsesOnlyTheModelsPartitionNamesFromTheMarker)
{
    fe::Layout l = tiny_layout();
    board(false, &l);
    package("rd.gz", image(0x4001, 'r'));
    ASSERT_EQ(plan(), 0);
    ASSERT_EQ(UPDTBackupOldPartition(fis_.data(), static_cast<int>(fis_.size())), 0);
    const std::string marker = std::string(kWork) + "/b@ckup/" SZ_UPDT_BACKUP_MARKER;
    for (const auto& h : kedotest::hostile_names()) {
        SCOPED_TRACE(h.label);
        write_file(marker, "update in progress: the flash may be half written\nwrite " + h.value + "\n");
        RootSnapshot before;
        int rc = UPDTRecoverFromBackup();
        if (!h.breaks(kedotest::kHostileLine)) {
            EXPECT_EQ(rc, -1);
        }
        for (const auto& f : before.changed_files())
            EXPECT_THAT(f, ::testing::AnyOf("/tmp/update.progress", "/var/log/kedoupdate.log"));
        EXPECT_TRUE(exists(marker));
        EXPECT_TRUE(fe::read_flash() == old_flash_);
    }
}
