// Internal surface of the share modules (kedoshare, kedosharedel,
// kedoshareset): the name and text rules of a share, the path rules of a
// share directory, and smb.conf read once into every section's record.
#ifndef KEDOSHAREINT_H
#define KEDOSHAREINT_H

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kedo::share {

inline constexpr char kSmbConfTmp[] = "/usr/kedo/etc/smb.conf.tmp";
inline constexpr char kShareRightMap[] = "/usr/kedo/etc/share_right.map";
inline constexpr int kErrNoShare = 0x1400;
inline constexpr int kErrBadName = 0x1200;
inline constexpr int kErrExists = 0x1300;
inline constexpr int kErrRecord = 0x8000;
// Paths and command words never exceed this (PATH_MAX with its NUL).
inline constexpr size_t kPathMax = 4095;

bool ascii_iequal(std::string_view a, std::string_view b);
// "global", "homes", "printers", "home" in any ASCII case.
bool reserved(std::string_view name);
// The path without trailing '/' (the root keeps its one).
std::string_view without_trailing_slash(std::string_view path);
// The value of a key of /etc.defaults/kedoinfo.conf, "" when absent.
std::string default_switch(const char* key);

// Share lists ("invalid users", "write list", "read list", "valid
// users").  Callers hand lists in, and the records hand them out, as
// entries separated by commas (an entry may hold a blank; one wholly in
// double quotes is taken without them).  smb.conf holds them as Samba reads
// them: entries separated by blanks, tabs, commas, ';', CR or LF, a double
// quote taking what follows up to the next one whole (the quotes dropped),
// a run of blanks inside read as one blank.
//
// The entries of a caller's list, in order, empty ones left out.
std::vector<std::string_view> caller_entries(std::string_view list);
// The entries of a stored list value as Samba reads them, in order.
std::vector<std::string> stored_entries(std::string_view value);
// Reads the entries of a stored list value one at a time, as
// stored_entries does.
class StoredEntries {
public:
    explicit StoredEntries(std::string_view value) : rest_(value) {}
    // The next entry into *entry: false at the end.
    bool next(std::string* entry);

private:
    std::string_view rest_;
};
// An entry as written into a stored list: in double quotes when it holds a
// character Samba splits at, else as it is (so lists without such entries
// keep their bytes).
std::string stored_entry(std::string_view entry);
// A text as Samba reads it from smb.conf: each run of blanks and tabs read
// as its first character.
std::string samba_text(std::string_view text);
// Entries joined into a stored list value with ','.
std::string stored_list(const std::vector<std::string>& entries);

// The one check of a share's free text (comment, path, list entry): no
// byte below 0x20 (a TAB passes in a comment) and no DEL, and no '\' at
// the end (Samba would join the next line to it).  The settings import
// applies the same rule.
bool text_ok(std::string_view text, bool comment);
// The check of a share's user list (deny, write, read): every entry of the
// comma list passes text_ok and holds no double quote and no run of blanks
// (Samba would read another name).  The settings import applies the same
// rule.
bool list_ok(std::string_view list);
// A new share name: accepted by the share name rule, not reserved in any
// case, not only dots, without a run of blanks (Samba reads it as one
// blank), in NFC and free of default-ignorable code points.
bool new_name_ok(const char* name);
// The key two share names that Samba takes for one share have in common:
// each run of blanks read as one blank, then upper-cased (ASCII names
// directly, others through the Unicode upper case).  False when the name
// cannot be converted.
bool name_key(std::string_view name, std::string* key);
// Whether the key of `name` equals `key` (made by name_key); an ASCII name
// is compared as it is walked, without building its key.
bool has_name_key(std::string_view name, std::string_view key);

// Where a share directory may lie: an absolute, normalised path (no empty,
// "." or ".." component, no trailing '/') with at least one component
// below /volume1..4, /volumeUSB<n> or /volumeSATA.  The volume number
// (1..4) for a data volume, 0 for a removable one; -1 otherwise.
int share_path_volume(std::string_view path);
// True when no component of the path, from the volume root on, is a
// symbolic link (components that do not exist end the walk).  *missing,
// when asked for, tells that the walk ended at a component that does not
// exist, so that the path itself does not.
bool no_link_on_way(const std::string& path, bool* missing = nullptr);

// One share as read from its section.
struct Record {
    std::string name;
    std::optional<std::string> comment, path, deny, rw, ro;
    int type = 0;  // 0: the access pair could not be read
    int browseable = 1;
};

// The names of the shares of the kinds (a mask of SHARE_KIND_*), as the
// share enumeration lists them: smb.conf's sections in file order, the
// reserved ones and those of other kinds left out.  The caller holds the
// smb lock.  0, or -1 with the code (0x1400: no section).
int names_of_kinds(int kinds, std::vector<std::string>* names);
// The same over smb.conf's text read by read_conf.
int names_of_kinds_in(std::string_view text, int kinds, std::vector<std::string>* names);
// smb.conf's whole text, read as the section reader reads it: 0, or -1
// with the code (0x900 missing).
int read_conf(std::string* text);

// Reads smb.conf once, from the top, and hands each section to `visit` in
// file order: its name and its record (nullptr for a section without
// pairs).  A name that appeared before is not handed again (the first
// section of a name is the share).  0, or -1 with the code (0x900 missing,
// 0xa00, 0x200).  Without `lists` the records hold no lists (their access
// is still read).  The record is the visitor's to keep (it may be moved
// from).  The caller holds the smb lock.
int for_each_section(const std::function<void(const std::string& name, Record* rec)>& visit,
                     bool lists = true);
// The same over smb.conf's text read by the caller.
int for_each_section_in(std::string_view text,
                        const std::function<void(const std::string& name, Record* rec)>& visit, bool lists = true);
// The names of the sections for_each_section_in reads, in file order and
// without their pairs; a repeated name is handed again.  visit returns
// false to stop the walk.
void for_each_header_in(std::string_view text, bool (*visit)(std::string_view name, void* arg), void* arg);
template <class Visit>
void for_each_header(std::string_view text, Visit visit)
{
    for_each_header_in(
        text, [](std::string_view name, void* arg) { return (*static_cast<Visit*>(arg))(name); }, &visit);
}
// smb.conf's whole text as for_each_section reads it, with the file's
// attributes for a rewrite of it: 0, or -1 with the code (0x900 missing,
// 0xa00).
int read_conf_for_rewrite(std::string* text, struct stat* st);

}  // namespace kedo::share

#endif  // KEDOSHAREINT_H
