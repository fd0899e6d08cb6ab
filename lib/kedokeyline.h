// Key-line rules shared by the key-file and section-file modules.
#ifndef KEDOKEYLINE_H
#define KEDOKEYLINE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

struct _tag_KLIBSZHASH;

namespace kedo {

class Rewrite;

// The trimmed key of a key line (text before the first '=', or the whole
// line), or false for a comment line or an empty key.  The line ends at its
// first NUL, as the C string functions see it.
bool line_key(std::string_view line, std::string_view* key);
// The trimmed value of a key line; false when the line has no '=' or no
// text after it (up to the newline).
bool line_value(std::string_view line, std::string_view* value);
// True when the line is a key line of `key`.
bool line_has_key(std::string_view line, std::string_view key);
// Trims like KLIBStrTrimSpace: blanks, tabs, CR and LF at both ends, then
// one pair of enclosing double quotes.
std::string_view trim_space(std::string_view text);

// The whole text of a key or section file, opened as their readers open
// it (a directory or FIFO is refused): 1 read, 0 no file, -1 (code set).
int key_file_text(const char* file, std::string* text);
// Hands each line of `text` that begins with '[' to visit(line, c_line),
// in order: `line` with its newline (when it has one), `c_line` the same
// line up to its first NUL, as the C string functions see it; visit returns
// false to stop.  The lines are found by their '[' alone: the lines between
// them (the pairs of a section file) cost one byte search, not one search
// per line, and a header line is walked once.
template <class Visit>
void for_each_bracket_line(std::string_view text, Visit visit)
{
    const size_t size = text.size();
    for (size_t pos = 0; pos < size;) {
        const size_t open = text.find('[', pos);
        if (open == std::string_view::npos)
            return;
        if (open > 0 && text[open - 1] != '\n') {
            pos = open + 1;
            continue;
        }
        size_t end = open, nul = std::string_view::npos;
        for (; end < size && text[end] != '\n'; ++end)
            if (text[end] == '\0' && nul == std::string_view::npos)
                nul = end;
        if (end < size)
            ++end;
        const std::string_view line = text.substr(open, end - open);
        if (!visit(line, nul == std::string_view::npos ? line : text.substr(open, nul - open)))
            return;
        pos = end;
    }
}

// Hands each section name of a section file's text to visit(name), in
// file order, as KLIBFileEnumSection lists them (a repeated name each
// time); visit returns false to stop.  0; -1 when visit stopped the walk
// (its code stands) or with 0x100 for a header line too long to read.
int section_names(std::string_view text, bool (*visit)(std::string_view name, void* arg), void* arg);
template <class Visit>
int for_each_section_name(std::string_view text, Visit visit)
{
    return section_names(
        text, [](std::string_view name, void* arg) { return (*static_cast<Visit*>(arg))(name); }, &visit);
}

// The pairs of the first section named `section` in a section file's text,
// taken into the hash as KLIBFileGetSection reads them from the file: the
// number of pairs in the hash, or -1 with the code (0x200).
int section_pairs_in(std::string_view text, const char* section, _tag_KLIBSZHASH** hash);

// Writes the text of a section file with one section replaced as
// ErrKLIBFileSetSection replaces it (renamed to `new_name` when given)
// into a begun rewrite `rw`, for a caller that commits it with other files
// (kedochange.h): 1 when the section was found, 0 when not (the text is
// copied unchanged), -1 with the code (0xa00 for a read error: the copy is
// incomplete).
int section_set_into(const char* file, const char* section, const char* new_name, _tag_KLIBSZHASH* hash,
                     const char* format, Rewrite* rw);

// The value of every key of a key file as KLIBFileGetKeyValue reads it:
// each key's first line, "" when that line has no value.  One read of the
// file for callers that look up many keys.  1 read, 0 no file, -1 (code
// set).
int key_values(const char* file, std::unordered_map<std::string, std::string>* values);

// Prints one key line with a caller's format, which must hold exactly two
// "%s" (key, then value) and no other conversion but "%%".  The line always
// ends with a newline.  False for a malformed format.
bool format_key_line(const char* format, std::string_view key, std::string_view value, std::string* line);
// False when a key holds CR, LF or '=', is empty, starts with '#' or ';'
// or has blanks or quotes around it (it could never be read back), or when
// a value holds CR or LF (it would break or inject lines).
bool key_value_writable(const char* key, const char* value);
// False when a whole line to be written holds CR or LF.
bool line_writable(const char* line);

// The size of the line buffer shared by fgetln (0 before the first call).
size_t fgetln_buffer_size();
// True when the last fgetln call returned NULL because memory ran out, not
// at the end of the stream or a read error (which set the stream's error
// indicator).  A reader that stops there has not seen the whole file.
bool fgetln_out_of_memory();
// For tests: the next allocation of the shared line buffer fails.
void fgetln_fail_next_allocation();

}  // namespace kedo

#endif  // KEDOKEYLINE_H
