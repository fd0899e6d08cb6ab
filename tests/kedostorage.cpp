// Storage fixtures and the fakes of the storage programs.
#include "kedostorage.h"

#include "kedoblockemu.h"
#include "kedoshare.h"
#include "kedotest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace kedotest::storage {

namespace {

std::string disk_name(int disk) { return std::string("sd") + static_cast<char>('a' + disk); }

void make_node(const std::string& logical, uint64_t bytes, const kedo::blockemu::Node& node)
{
    std::string host = at(logical);
    fs::create_directories(fs::path(host).parent_path());
    { std::ofstream(host, std::ios::app); }
    // Sparse: a size query reads the description, the file holds no blocks.
    ::truncate(host.c_str(), static_cast<off_t>(std::min<uint64_t>(bytes, 1ULL << 40)));
    write_file(logical + ".desc", kedo::blockemu::describe(node));
}

// Lines every fake starts with: the root, the path checks, the run count,
// the scripted failure and status.
std::string preamble(const std::string& program)
{
    return "P=" + program + R"SH(
R="$KEDO_ROOT"
[ -n "$R" ] && [ -d "$R" ] || { echo "$P: no fixture root" >&2; exit 98; }
RR=$(cd "$R" && pwd -P)
# True when a logical path stays under the root once resolved: no ".."
# and, where a component is a link, a resolved path under the root.
inside() {
  case "$1/" in */../*) return 1;; esac
  p=; rest=${1#/}
  while [ -n "$rest" ]; do
    c=${rest%%/*}
    if [ "$c" = "$rest" ]; then rest=; else rest=${rest#*/}; fi
    p="$p/$c"
    if [ -L "$R$p" ]; then
      r=$(realpath -m -- "$R$1")
      case "$r" in "$RR"|"$RR"/*) return 0;; *) return 1;; esac
    fi
  done
  return 0
}
for a; do
  v=$a
  case "$a" in -*) continue;; *=*) v=${a#*=};; esac
  case "$v" in
    /*) inside "$v" || { echo "$P: refused $a" >&2; exit 97; };;
    */*) echo "$P: refused relative $a" >&2; exit 97;;
  esac
done
F="$R/.fixture/fakes"
mkdir -p "$F"
n=0; [ -f "$F/count" ] && read -r n < "$F/count"
n=$((n + 1)); echo "$n" > "$F/count"
k=; [ -f "$F/fail-at" ] && read -r k < "$F/fail-at"
[ "$k" = "$n" ] && exit 1
for s in "$F/status.$P" "$F/status.$P.$1"; do
  [ -f "$s" ] && { read -r st < "$s"; [ "$st" = 0 ] || exit "$st"; }
done
getkey() { awk -v k="$2" '$1==k{print $2; exit}' "$1" 2>/dev/null; }
setkey() {
  awk -v k="$2" -v v="$3" '$1==k{if(!d)print k" "v; d=1; next} {print} END{if(!d)print k" "v}' "$1" > "$1.new" &&
    mv "$1.new" "$1"
}
bytes_of() {
  b=$(getkey "$R$1.desc" bytes)
  [ -n "$b" ] || b=$(stat -c %s "$R$1" 2>/dev/null || echo 0)
  echo "$b"
}
)SH";
}

const char* const kMdadm = R"SH(
case "$1" in
-C)
  md=$2; shift 2; level=0; cnt=0; size=; devs=
  while [ $# -gt 0 ]; do
    case "$1" in
      -l*) level=${1#-l};; -n*) cnt=${1#-n};; -z) size=$2; shift;; -amd|-R|-f) ;;
      *) devs="$devs $1";;
    esac
    shift
  done
  d="$R$md.desc"; minor=${md#/dev/md}
  mkdir -p "$R/dev"; [ -e "$R$md" ] || : > "$R$md"
  slots=; i=0; min=; data=0; names=
  for dev in $devs; do
    if [ "$dev" != missing ]; then
      [ -f "$R$dev.desc" ] || { echo "mdadm: cannot open $dev" >&2; exit 1; }
      slots="${slots}slot $i $(getkey "$R$dev.desc" major) $(getkey "$R$dev.desc" minor) $i 6
"
      k=$(( $(bytes_of "$dev") / 1024 / 64 * 64 - 64 ))
      { [ -z "$min" ] || [ "$k" -lt "$min" ]; } && min=$k
      names="$names ${dev##*/}[$i]"
    fi
    i=$((i + 1))
  done
  [ -n "$size" ] || size=${min:-0}
  case "$level" in 0) data=$cnt;; 5) data=$((cnt - 1));; *) data=1;; esac
  printf 'kind md\nmajor 9\nminor %s\nrunning 1\nlevel %s\nraid_disks %s\nsize %s\nbytes %s\n%s' \
    "$minor" "$level" "$cnt" "$size" "$((size * 1024 * data))" "$slots" > "$d"
  mkdir -p "$R/proc"; [ -f "$R/proc/mdstat" ] || echo "Personalities : [raid0] [raid1] [raid5]" > "$R/proc/mdstat"
  echo "md$minor : active raid$level$names" >> "$R/proc/mdstat"
  ;;
-S)
  d="$R$2.desc"; [ -f "$d" ] || exit 1
  setkey "$d" running 0
  m=${2#/dev/}
  [ -f "$R/proc/mdstat" ] && { grep -v "^$m " "$R/proc/mdstat" > "$R/proc/mdstat.new"; mv "$R/proc/mdstat.new" "$R/proc/mdstat"; }
  ;;
-D)
  [ -f "$R$2.desc" ] || exit 1
  ;;
--zero-superblock)
  [ -f "$R$2.desc" ] || exit 1
  ;;
--grow)
  d="$R$2.desc"; [ -f "$d" ] || exit 1
  case "$3" in
    -z) setkey "$d" size "$4";;
    --raid-disk=*) setkey "$d" raid_disks "${3#--raid-disk=}";;
    *) exit 2;;
  esac
  ;;
/dev/md*)
  d="$R$1.desc"; [ -f "$d" ] || exit 1
  case "$2" in
  -a)
    p="$R$3.desc"; [ -f "$p" ] || exit 1
    ma=$(getkey "$p" major); mi=$(getkey "$p" minor)
    awk -v ma="$ma" -v mi="$mi" '
      $1=="raid_disks"{rd=$2} $1=="slot"{ if($2>=num) num=$2+1; used[$5]=1 }
      {print}
      END{ r=-1; for(i=0;i<rd;i++) if(!(i in used)){r=i; break}
           print "slot " num+0 " " ma " " mi " " r " 0" }' "$d" > "$d.new" && mv "$d.new" "$d"
    ;;
  -f)
    p="$R$3.desc"; [ -f "$p" ] || exit 1
    ma=$(getkey "$p" major); mi=$(getkey "$p" minor)
    awk -v ma="$ma" -v mi="$mi" '!($1=="slot" && $3==ma && $4==mi)' "$d" > "$d.new" && mv "$d.new" "$d"
    ;;
  *) exit 2;;
  esac
  ;;
*) exit 2;;
esac
exit 0
)SH";

const char* const kSfdisk = R"SH(
N=; j=0; z=; t=; o=; list=; dev=
for a; do
  case "$a" in
    -N*) N=${a#-N};; -j*) j=${a#-j};; -z*) z=${a#-z};; -t*) t=${a#-t};; -o*) o=${a#-o};; -l) list=1;;
    /*) dev=$a;;
  esac
done
[ -n "$dev" ] && [ -f "$R$dev" ] || { echo "sfdisk: cannot open $dev" >&2; exit 1; }
name=${dev##*/}; T="$R/.fixture/sfdisk/$name"
mkdir -p "${T%/*}"; touch "$T"
if [ -n "$list" ]; then
  awk -v n="$N" -v d="$dev" -v nm="$name" '$1==n{print d n " " $2 " " $3 " " $4 " " nm n; exit}' "$T"
  exit 0
fi
[ -n "$N" ] || exit 0
if [ -n "$o" ]; then start=$o
else
  prev=$(awk -v n="$((N - 1))" '$1==n{print $2 + $3}' "$T"); start=$(( ${prev:-0} + j ))
fi
total=$(( $(bytes_of "$dev") / 512 ))
if [ "$z" = -1 ]; then size=$((total - start)); else size=${z:-0}; fi
awk -v n="$N" '$1!=n' "$T" > "$T.new"
echo "$N $start $size ${t:-0}" >> "$T.new"
sort -n "$T.new" > "$T"; rm -f "$T.new"
node="$R$dev$N"
if [ "$size" -gt 0 ]; then
  : >> "$node"; truncate -s $((size * 512)) "$node"
  printf 'kind disk\nmajor 8\nminor %s\nbytes %s\n' "$(( $(getkey "$R$dev.desc" minor) + N ))" "$((size * 512))" > "$node.desc"
else
  rm -f "$node" "$node.desc"
fi
exit 0
)SH";

const char* const kMount = R"SH(
M="$R/proc/mounts"; mkdir -p "$R/proc"; touch "$M"
opts=rw; type=ext3
while :; do
  case "$1" in -o) opts=$2; shift 2;; -t) type=$2; shift 2;; *) break;; esac
done
case "$opts" in
remount,*)
  new=${opts#remount,}
  awk -v d="$1" -v m="$2" -v o="$new" '
    !done && $1==d && $2==m { r=$4; sub(/^[^,]*/, "", r); $4=o r; done=1 } {print} END{ exit !done }' "$M" > "$M.new" ||
    { rm -f "$M.new"; exit 32; }
  mv "$M.new" "$M"
  ;;
*)
  [ $# -eq 2 ] && [ -d "$R$2" ] || exit 32
  echo "$1 $2 $type $opts 0 0" >> "$M"
  ;;
esac
exit 0
)SH";

const char* const kUmount = R"SH(
M="$R/proc/mounts"
[ "$1" = -f ] && shift
[ $# -eq 1 ] && [ -f "$M" ] || exit 1
awk -v t="$1" '{ d=$2; gsub(/\\040/, " ", d) } !done && ($1==t || d==t) {done=1; next} {print} END{ exit !done }' "$M" > "$M.new" ||
  { rm -f "$M.new"; exit 1; }
mv "$M.new" "$M"
exit 0
)SH";

const char* const kDd = R"SH(
of=; count=; for a; do case "$a" in of=*) of=${a#of=};; count=*) count=${a#count=};; if=/dev/zero) ;; if=*) exit 1;; esac; done
[ -n "$of" ] && [ -f "$R$of" ] || { echo "dd: $of: not a node under the root" >&2; exit 1; }
exec dd if=/dev/zero of="$R$of" count="${count:-1}" conv=notrunc status=none
)SH";

std::string mkfs_body(bool journal)
{
    return std::string(R"SH(
pf=
if [ "$1" = -P ]; then pf=$2; shift 2; fi
dev=$1; img="$R$dev"
[ -f "$img" ] || { echo "$P: cannot open $dev" >&2; exit 1; }
if [ -n "$pf" ]; then mkdir -p "$(dirname "$R$pf")"; printf '0/8\n4/8\n7/8\n' > "$R$pf"; fi
sz=$(stat -c %s "$img")
if [ "$sz" -gt 0 ] && [ "$sz" -le 67108864 ]; then
  /sbin/mke2fs -q -F )SH") +
           (journal ? "-j " : "") + R"SH("$img" > /dev/null 2>&1 || exit 1
fi
[ -n "$pf" ] && echo 8/8 >> "$R$pf"
exit 0
)SH";
}

// mkfs.vfat -F 32 <node>: the real mkfs.vfat on the node's image.
const char* const kMkfsVfat = R"SH(
dev=; for a; do case "$a" in /*) dev=$a;; esac; done
[ -n "$dev" ] && [ -f "$R$dev" ] || { echo "$P: cannot open $dev" >&2; exit 1; }
exec /sbin/mkfs.vfat -F 32 "$R$dev" > /dev/null 2>&1
)SH";

// mkfs.reiserfs -f <node>: the reiserfs magic written into the super block.
const char* const kMkfsReiser = R"SH(
dev=; for a; do case "$a" in /*) dev=$a;; esac; done
[ -n "$dev" ] && [ -f "$R$dev" ] || { echo "$P: cannot open $dev" >&2; exit 1; }
printf 'ReIsEr2Fs' | dd of="$R$dev" bs=1 seek=65588 conv=notrunc status=none
)SH";

const char* const kResize = R"SH(
exit 0
)SH";

}  // namespace

std::string host_block_device()
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/dev", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        struct stat st;
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            return it->path().string();
    }
    return {};
}

void StorageTest::SetUp()
{
    std::string dev = host_block_device();
    ASSERT_TRUE(dev.empty()) << "a block device of the machine is visible: " << dev
                             << " (run the storage tests through scripts/run-tests)";
    kedo::blockemu::install();
    // The kernel files are always there, empty until a test fills them.
    write_file("/proc/mounts", "");
    write_file("/proc/swaps", "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
}

void set_model(int maxdisks, bool raid)
{
    write_file("/etc.defaults/kedoinfo.conf",
               "maxdisks=\"" + std::to_string(maxdisks) + "\"\nsupportraid=\"" + (raid ? "yes" : "no") + "\"\n");
}

std::string identify_block(const std::string& model)
{
    std::string block(512, '\0');
    std::string text = model;
    text.resize(40, ' ');
    for (size_t w = 0; w < 20; ++w) {
        // Each word holds its first character in the high byte, low byte first.
        block[(27 + w) * 2] = text[w * 2 + 1];
        block[(27 + w) * 2 + 1] = text[w * 2];
    }
    return block;
}

void add_disk(int disk, uint64_t sectors, const std::string& model)
{
    kedo::blockemu::Node node;
    node.kind = "disk";
    node.major = 8;
    node.minor = 16 * disk;
    node.bytes = static_cast<int64_t>(sectors * 512);
    if (!model.empty())
        node.identify = identify_block(model);
    make_node("/dev/" + disk_name(disk), sectors * 512, node);
    write_file("/sys/block/" + disk_name(disk) + "/device/model", model + "\n");
}

void add_named_disk(const std::string& name, int major, int minor, uint64_t sectors, const std::string& model,
                    const std::string& smart)
{
    kedo::blockemu::Node node;
    node.kind = "disk";
    node.major = major;
    node.minor = minor;
    node.bytes = static_cast<int64_t>(sectors * 512);
    if (!model.empty())
        node.identify = identify_block(model);
    node.smart = smart;
    make_node("/dev/" + name, sectors * 512, node);
}

void add_partition(int disk, int n, uint64_t start, uint64_t sectors, const std::string& type)
{
    kedo::blockemu::Node node;
    node.kind = "disk";
    node.major = 8;
    node.minor = 16 * disk + n;
    node.bytes = static_cast<int64_t>(sectors * 512);
    make_node("/dev/" + disk_name(disk) + std::to_string(n), sectors * 512, node);
    std::string table = "/.fixture/sfdisk/" + disk_name(disk);
    std::string lines = read_file(table);
    lines += std::to_string(n) + " " + std::to_string(start) + " " + std::to_string(sectors) + " " + type + "\n";
    write_file(table, lines);
}

void lay_out(int disk)
{
    kedo::blockemu::Node whole;
    kedo::blockemu::read_node("/dev/" + disk_name(disk), &whole);
    uint64_t total = static_cast<uint64_t>(whole.bytes) / 512;
    add_partition(disk, 1, 63, 1574307);
    add_partition(disk, 2, 1574370, 787185);
    add_partition(disk, 3, 2634660, total > 2634660 ? total - 2634660 : 0);
}

void add_md(int index, int level, int raid_disks, const std::vector<Member>& members, uint64_t size_kib, bool running)
{
    int part = index == 0 ? 1 : index == 1 ? 2 : 3;
    kedo::blockemu::Node node;
    node.kind = "md";
    node.major = 9;
    node.minor = index;
    node.running = running;
    node.level = level;
    node.raid_disks = raid_disks;
    node.size_kib = static_cast<int64_t>(size_kib);
    int data = level == 0 ? raid_disks : level == 5 ? raid_disks - 1 : 1;
    node.bytes = static_cast<int64_t>(size_kib * 1024 * static_cast<uint64_t>(data > 0 ? data : 1));
    std::string sys = "/sys/block/md" + std::to_string(index) + "/md";
    make_dir(sys);
    write_file(sys + "/level", level < 0 ? "linear\n" : "raid" + std::to_string(level) + "\n");
    write_file(sys + "/raid_disks", std::to_string(raid_disks) + "\n");
    std::string line = "md" + std::to_string(index) + " : active " + (level < 0 ? "linear" : "raid" + std::to_string(level));
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        kedo::blockemu::Slot s;
        s.number = m.number >= 0 ? m.number : static_cast<int>(i);
        s.major = 8;
        s.minor = 16 * m.disk + part;
        s.raid_disk = m.raid_disk == -2 ? static_cast<int>(i) : m.raid_disk;
        s.state = m.state;
        node.slots.push_back(s);
        std::string member = disk_name(m.disk) + std::to_string(part);
        if (!(m.state & kRemoved))
            make_dir(sys + "/dev-" + member);
        line += " " + member + "[" + std::to_string(s.number) + "]" + ((m.state & kFaulty) ? "(F)" : "");
    }
    make_node("/dev/md" + std::to_string(index), 0, node);
    std::string mdstat = read_file("/proc/mdstat");
    if (mdstat.empty())
        mdstat = "Personalities : [linear] [raid0] [raid1] [raid5]\n";
    if (running)
        mdstat += line + "\n      " + std::to_string(size_kib) + " blocks\n";
    write_file("/proc/mdstat", mdstat);
}

void add_mdstat(const std::string& lines) { write_file("/proc/mdstat", read_file("/proc/mdstat") + lines); }

void set_mounts(const std::string& text) { write_file("/proc/mounts", text); }

void add_mount(const std::string& device, const std::string& dir, const std::string& options)
{
    write_file("/proc/mounts", read_file("/proc/mounts") + device + " " + dir + " ext3 " + options + " 0 0\n");
}

void install_fakes()
{
    for (const char* path : {"/sbin/mdadm", "/usr/kedo/bin/mdadm"})
        install_program(path, preamble("mdadm") + kMdadm);
    install_program("/sbin/sfdisk", preamble("sfdisk") + kSfdisk);
    install_program("/bin/mount", preamble("mount") + kMount);
    install_program("/bin/umount", preamble("umount") + kUmount);
    install_program("/bin/dd", preamble("dd") + kDd);
    install_program("/sbin/mke2fs", preamble("mke2fs") + mkfs_body(false));
    install_program("/sbin/mkfs.ext3", preamble("mkfs.ext3") + mkfs_body(true));
    install_program("/sbin/resize2fs", preamble("resize2fs") + kResize);
    install_program("/sbin/mkfs.vfat", preamble("mkfs.vfat") + kMkfsVfat);
    install_program("/sbin/mkfs.reiserfs", preamble("mkfs.reiserfs") + kMkfsReiser);
}

FileServices::FileServices(bool on)
{
    const char* v = on ? "yes" : "no";
    write_file("/etc/kedoinfo.conf", std::string("runftpd=\"") + v + "\"\nrunsamba=\"" + v + "\"\nrunafp=\"" + v + "\"\n");
    if (!on)
        return;
    write_file("/usr/kedo/etc/afpd.conf", "NAS -tcp -ddp -uamlist uams_dhx.so -nouservol\n");
    write_file("/var/tmp/startapple", "");
    atalkd_ = start_sleeper("atalkd");
    write_file("/var/run/atalkd.pid", std::to_string(atalkd_) + "\n");
    add_process(kSmbdPid, "smbd", {"/usr/kedo/sbin/smbd", "-D"});
    write_file("/var/run/smbd.pid", std::to_string(kSmbdPid) + "\n");
    install_program("/usr/bin/killall", preamble("killall") + "exit 0\n");
}

FileServices::~FileServices()
{
    if (atalkd_ > 0)
        reap_sleeper(atalkd_);
}

std::string share_path(const char* name)
{
    int needed = 0;
    if (KEDOShareGet(1, name, nullptr, 0, &needed) != 0 || needed <= 0)
        return "";
    std::vector<char> block(static_cast<size_t>(needed));
    auto* share = reinterpret_cast<PKEDOSHARE1>(block.data());
    if (KEDOShareGet(1, name, share, needed, &needed) != 1)
        return "";
    return share->szPath;
}

void fail_at(int k) { write_file("/.fixture/fakes/fail-at", k ? std::to_string(k) + "\n" : ""); }

void set_status(const std::string& program, int status, const std::string& first_arg)
{
    write_file("/.fixture/fakes/status." + program + (first_arg.empty() ? "" : "." + first_arg),
               std::to_string(status) + "\n");
}

}  // namespace kedotest::storage
