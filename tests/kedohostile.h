// The hostile-input corpus: names a caller may hand to any function that
// takes a user, group, share, volume, key, section, interface, printer,
// program argument or path name.  Every test of a name-taking function runs
// its calls over the whole table and asserts, for each entry, the function's
// own result or a refusal (0xd00), and that nothing changed beyond the
// function's own rewrite (kedotest::RootSnapshot):
//
//   for (const auto& h : kedotest::hostile_names()) {
//       SCOPED_TRACE(h.label);
//       kedotest::RootSnapshot before;
//       int rc = KLIBFileSetKeyValue("/etc/f.conf", h.value.c_str(), "1", nullptr);
//       if (h.breaks(kedotest::kHostileLine)) { EXPECT_EQ(rc, -1); ... }
//       EXPECT_EQ(before.changed_files(), ...);
//       EXPECT_EQ(before.new_trace("commands"), ...);
//   }
//
// The kinds say what an entry attacks, so that a test can tell the entries
// its function must refuse from those it must store or pass on unchanged.
#ifndef KEDOHOSTILE_H
#define KEDOHOSTILE_H

#include <string>
#include <vector>

namespace kedotest {

enum HostileKind : unsigned {
    kHostileShell = 1u << 0,     // means something to a shell line
    kHostileLine = 1u << 1,      // ends a line of a line-oriented file or trace
    kHostileOption = 1u << 2,    // reads as an option of a program
    kHostilePath = 1u << 3,      // names another place than one component
    kHostileLength = 1u << 4,    // longer than any name field
    kHostileEncoding = 1u << 5,  // not valid UTF-8
    kHostileControl = 1u << 6,   // a control byte that is not a line end
    kHostileSyntax = 1u << 7,    // a separator of key, section or field files
    kHostileQuote = 1u << 8,     // a quote of config values or shell words
};

struct HostileName {
    const char* label;  // short tag, shown by SCOPED_TRACE
    std::string value;  // the bytes handed to the function (never a NUL)
    unsigned kinds;     // HostileKind bits
    const char* why;    // what the entry tries
    bool breaks(unsigned kind) const { return (kinds & kind) != 0; }
};

// The corpus, in a fixed order.
const std::vector<HostileName>& hostile_names();

}  // namespace kedotest

#endif  // KEDOHOSTILE_H
