// The hostile-input corpus (see kedohostile.h).
#include "kedohostile.h"

namespace kedotest {

const std::vector<HostileName>& hostile_names()
{
    static const std::vector<HostileName> names = {
        // Quotes: end a quoted config value or a shell word early.
        {"single-quote", "it's", kHostileQuote | kHostileShell, "ends a single-quoted shell word"},
        {"double-quote", "say\"x\"", kHostileQuote | kHostileShell, "ends a double-quoted value or word"},
        // Command substitution: runs a program if the name reaches a shell.
        {"dollar-paren", "$(reboot)", kHostileShell, "command substitution"},
        {"backquote", "`reboot`", kHostileShell, "old-style command substitution"},
        // Shell operators: a second command, a background job, a pipe, a redirection.
        {"semicolon", "a;reboot", kHostileShell, "a second command after ';'"},
        {"ampersand", "a&reboot", kHostileShell, "a background job and a second command"},
        {"pipe", "a|reboot", kHostileShell, "a pipe into another program"},
        {"redirect", "a>/etc/passwd", kHostileShell | kHostilePath, "redirects output over a system file"},
        // A line break: a second line in any line-oriented file, a forged key.
        {"newline", "a\nreboot=yes", kHostileLine | kHostileControl | kHostileShell | kHostileSyntax,
         "a second line holding a forged key"},
        // A leading '-': taken as an option when it is a program's operand.
        {"leading-dash", "-rf", kHostileOption, "an option of the program it is passed to"},
        // Paths: climbs out of the directory the name belongs in, or names another one.
        {"dot-dot", "../../etc/passwd", kHostilePath, "climbs out of its directory"},
        {"absolute", "/etc/passwd", kHostilePath, "an absolute path instead of a name"},
        // Length: beyond every fixed name field and one path component.
        {"300-bytes", std::string(300, 'n'), kHostileLength, "300 bytes, over NAME_MAX and every name field"},
        // Encoding: a lone lead byte and bytes that never occur in UTF-8.
        {"invalid-utf8", "a\xc3(b\xff\xfe", kHostileEncoding, "a cut sequence and 0xff 0xfe"},
        // Control bytes that are not line ends.
        {"control-01", "a\x01" "b", kHostileControl, "0x01 inside the name"},
        {"control-7f", "a\x7f" "b", kHostileControl, "DEL (0x7f) inside the name"},
        // Separators at the start of a line of key and section files.
        {"equals-first", "=yes", kHostileSyntax, "an empty key with a value"},
        {"bracket-first", "[global]", kHostileSyntax, "a section header"},
        // Field separators of the colon- and comma-separated account files and lists.
        {"colon", "a:0:0", kHostileSyntax, "extra fields of a colon-separated line"},
        {"comma", "a,b", kHostileSyntax, "a second member of a comma-separated list"},
    };
    return names;
}

}  // namespace kedotest
