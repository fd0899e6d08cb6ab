// The AFP server line of /usr/kedo/etc/afpd.conf: the first line that is no
// comment and holds "-nouservol".  Every writer of that line (the host name,
// the AppleTalk transports) goes through the one rewrite below.
#ifndef KEDOAFPLINE_H
#define KEDOAFPLINE_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kedo {

// One word of the server line: where it stands in the line, and its text.
struct AfpWord {
    size_t start;
    size_t end;
    std::string text;
};

// Gets the server line without its line end and its words; puts the new
// line (without a line end) into *out, or returns false (its error code
// set) to leave the file as it is.
using AfpLineEdit = std::function<bool(const std::string& line, const std::vector<AfpWord>& words, std::string* out)>;

// Rewrites the server line under the apple lock (0x1000, exclusively)
// through a twin and a rename; every other line, and the line's end, are
// kept.  A line with fewer than six words or without "-uamlist" as its
// fourth is no server line.  0, or -1 with the file unchanged (0x900 no
// file, 0x2000 no server line, 0xd00 not a valid server line, or the code of
// the edit, the lock or the rewrite).
int rewrite_afp_server_line(const AfpLineEdit& edit);

// Reads the server line (without its line end) and its words; the caller
// holds the apple lock.  1, 0 when there is none (0x2000), -1 (0x900 no
// file, 0xa00 read error).
int read_afp_server_line(std::string* line, std::vector<AfpWord>* words);

// The words of a line, split at blanks, tabs, CR and LF.
std::vector<AfpWord> afp_words(const std::string& line);

}  // namespace kedo

#endif  // KEDOAFPLINE_H
