// Shared pieces of the account writers (users, groups): the checks of
// names and free text that callers and the settings import apply before a
// request, the lines of a file read whole, and the after-commit signal to
// the download scheduler.
#ifndef KEDOACCTWRITE_H
#define KEDOACCTWRITE_H

#include <string>
#include <string_view>
#include <vector>

namespace kedo::acct {

// A new account name (user, group, rename target) in the form it is
// stored: valid UTF-8 in NFC without a default-ignorable code point.
// Another spelling would be another account in the files but the same one
// to the file services.  Stored names are not checked.
bool new_name_form_ok(const char* name);
// Free text of one field (full name, mail address, description): no
// control byte.
bool field_text_ok(const char* text);

// The checks KEDOUserSet makes of one entry's fields before it changes
// anything: 0 when the request would pass them, else the code it fails
// with (0x1a00 a bad name, 0xd00 a full name or mail address it refuses).
// The settings import calls it on stored users.
int user_fields_check(const char* name, const char* fullname, const char* mail);
// afpd.conf with AFP guest login switched on or off in its "-uamlist"
// lines: true when a line changed.
bool afpd_guest_text(std::string_view text, bool guest_on, std::string* out);

// One line of a text read whole: its text and its end ("\n", or "" for a
// last line without one).
struct Line {
    std::string_view text;
    std::string_view end;
};
std::vector<Line> lines_of(std::string_view text);
// The whole file, or empty when it is missing: 0, or -1 with the code.
int read_file_or_empty(const char* path, std::string* text);

// Sets the GID index line of /etc/group to the next free id (in place of
// the old line, or first); the caller holds the group lock.  1, or -1.
int set_gid_index(long next);
// The checks KEDOGroupSet makes of a group's new name and of its members,
// and KEDOGroupSetDesc of a description, before anything changes.  The
// settings import calls them on stored groups.
bool group_name_settable(const char* name);
bool group_members_ok(char* const* members);
bool group_desc_ok(const char* desc);

// Whether the key of /etc.defaults/kedoinfo.conf equals the text exactly.
bool defaults_key_is(const char* key, const char* text);

// After a user change: when downloads are supported, SIGUSR1 to the
// download scheduler (read from its pid file; only a live process above 1,
// not this one, that started before the pid file was written).  Failures
// are logged.
void signal_scheduler();

}  // namespace kedo::acct

#endif  // KEDOACCTWRITE_H
