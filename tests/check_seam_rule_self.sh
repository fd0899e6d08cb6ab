#!/bin/sh
# The seam rule's checker on a small tree: it names every direct call
# planted outside platform/, and nothing that only looks like one.
set -eu
checker=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/lib" "$tmp/platform" "$tmp/tests" "$tmp/sdk"
cat > "$tmp/lib/planted.cpp" <<'EOF'
#include <fstream>
int planted(const char* p, const char* cmd, int pid)
{
    FILE* f = fopen("/etc/passwd", "r");
    std::ifstream in(p);
    if (::unlink(p) != 0)
        return system(cmd);
    long t = time(nullptr);
    execvp(cmd, nullptr);
    /* a comment hides nothing: */ kill(pid, 9);
    ioctl(3, 1, nullptr);  // seam-rule-exempt:
    return std::rename(p, cmd);
}
EOF
cat > "$tmp/sdk/lookalike.cpp" <<'EOF'
// fopen("/etc/passwd") in a comment, system(cmd) too
/* execvp(x)
   kill(1, 9) */
const char* s = "system(\"reboot\") and fopen(";
const char c = '(';
struct Reader { int open(const char*); };
int Reader::open(const char* p) { return kedo::sys_open(p, 0); }
FILE* fopen_logged(const char* p);
int f(Reader& r, Reader* q, std::vector<int>& v, struct stat st)
{
    std::remove(v.begin(), v.end(), 1);
    strftime(nullptr, 0, "%s", nullptr);
    KLIBSystem("x");
    r.open("x");
    q->open("y");
    // seam-rule-exempt: the flag below is a test of the marker above a line
    return ::access("/x", 0) + kedo::sys_unlink("/y");
}
EOF
echo 'int g() { return fopen("/etc/passwd", "r") != 0; }' > "$tmp/platform/seam.cpp"
echo 'int h() { return fopen("/etc/passwd", "r") != 0; }' > "$tmp/tests/fixture.cpp"

status=0
perl "$checker" "$tmp" > "$tmp/out" || status=$?
cat "$tmp/out"
fail=0
[ "$status" = 1 ] || { echo "FAIL: checker exit status $status, expected 1"; fail=1; }
for want in "lib/planted.cpp:4: fopen" "lib/planted.cpp:5: std::ifstream" "lib/planted.cpp:6: unlink" \
            "lib/planted.cpp:7: system" "lib/planted.cpp:8: time" "lib/planted.cpp:9: execvp" \
            "lib/planted.cpp:10: kill" \
            "lib/planted.cpp:11: ioctl (the exemption marker gives no reason)" \
            "lib/planted.cpp:12: rename" "sdk/lookalike.cpp:17: access"; do
  grep -qF "  $want" "$tmp/out" || { echo "FAIL: not reported: $want"; fail=1; }
done
# Exactly these: one line each, the exempted access() among the opted-out.
n=$(grep -c '^  [a-z]*/[a-z]*\.cpp:' "$tmp/out")
[ "$n" = 10 ] || { echo "FAIL: $n findings, expected 10"; fail=1; }
sed -n '/^opted out/,/^direct/p' "$tmp/out" | grep -qF "sdk/lookalike.cpp:17: access" ||
  { echo "FAIL: the exempted line is not listed as opted out"; fail=1; }
if grep -E '^  (platform|tests)/' "$tmp/out"; then echo "FAIL: platform/ or tests/ read"; fail=1; fi
exit $fail
