// Mail templates in memory: the section of a tag, the tags of a file, and
// the placeholder replacement.
#ifndef KEDOMAILTPL_H
#define KEDOMAILTPL_H

#include "kedohash.h"

#include <string>
#include <string_view>
#include <vector>

namespace kedo::mailtpl {

// The lines of the section "[tag]" of a template file, without its header
// line, each with trailing blanks, tabs, CR and LF cut and a newline added.
// A header is a line of at least 3 characters that begins with '[' and
// holds "[tag]"; the section ends at the next line of at least 3
// characters that begins with '['.  False when the file has no such section.
bool section(std::string_view file, std::string_view tag, std::string* out);
// The tags of a file: the text between '[' and the first ']' of every line
// of at least 3 characters (of its first 255) that begins with '[' and
// holds a ']'.
std::vector<std::string> tags(std::string_view file);
// Replaces every occurrence of `find` (not empty) line by line: matches are
// found from the left, do not overlap and inserted text is not searched
// again.  Returns the number of replacements.
size_t replace(std::string* text, std::string_view find, std::string_view with);

// Builds the mail of a tag from the configured language's templates (or
// English): the section with the caller's keys and the system's filled in.
// The subject (the text after "Subject:") must be shorter than
// subject_size and the whole text shorter than text_size (a size 0 skips
// that part).  False with the error code set when it cannot be built.
bool build(const char* tag, KLIBSZHASH* keys, bool english, size_t subject_size, std::string* subject,
           size_t text_size, std::string* text);

}  // namespace kedo::mailtpl

#endif  // KEDOMAILTPL_H
