// What the network-backup modules share: the rsync runs that give rsync's
// raw wait status, the checks of the names that reach an rsync command
// line, the decoder of rsync's directory listing, and the replacement of a
// settings file that is a symbolic link.
#ifndef KEDONETBKPINT_H
#define KEDONETBKPINT_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kedo::netbkp {

// The rsync module that receives the backups on a server.
inline constexpr const char kModule[] = "NetBackup";
// The password file of a recovery, kept after it (mode 0600).
inline constexpr const char kRestorePass[] = "/etc/rsync_restore.pass";
// The recovery progress file the user interface reads.
inline constexpr const char kDoRecover[] = "/tmp/do_recover.chk";

// Runs rsync (named without a directory, found by the runner) with `args`
// after its name, output and errors thrown away: rsync's raw wait status
// (as waitpid gives it), or -1 when it could not be started.
int rsync_status(const std::vector<std::string>& args);
// The same, with rsync's standard output handed line by line to `line`
// (each without its newline) once rsync has ended.  An output beyond 8 MiB
// (a server sending without end) is refused: rsync is killed and -1 given.
int rsync_listing(const std::vector<std::string>& args, void (*line)(std::string_view, void*), void* arg);

// A backup server's address or host name as it may reach a command line:
// the shared host-name check (1 to 253 bytes, no leading '-').
bool host_ok(const char* host);
// A backup directory on the server: not empty, not "." or "..", no '/',
// '"', control byte or leading '-'.
bool folder_ok(const char* folder);

// The directory of the rsync password files.
inline constexpr const char kPassDir[] = "/etc/";
// A password file a caller may name: directly in kPassDir, named by
// letters, digits, '_' and '-' (not first) with the ending ".pass" or
// ".pass.tmp", at most 64 bytes before it; so it is no other file of the
// system, never a link's way out, and one word with no blank or leading
// '-' where a program splits its arguments into words.
bool pass_file_ok(const char* path);
// A password a password file holds on its one line: no CR or LF.
bool password_ok(const char* pass);

// The decoder of one line of rsync's --list-only output: true with the
// name of a directory entry to restore, false for a line that gives none
// (plain files, ".", "..", "@eaDir", a malformed line, a name that is no
// valid share name once its "\ooo" or "\#ooo" escapes are decoded).  A
// refused line is described in *why when it is worth a log line.
bool listing_name(std::string_view line, std::string* name, std::string* why);

// The daemon configuration `conf` (rsyncd.conf) with root's two
// authentication lines ("auth users = root", "secrets file =
// /etc/rsyncd.secrets") inside the module kModule when `on`, none there
// when not: a line setting either parameter in the module is replaced
// where it stands (later ones dropped), a missing one goes after the last
// line of the module's first section that is no blank or comment.  Names
// compare as the daemon compares them: parameter names without regard to
// blanks and case, module names exactly once the blanks at their ends are
// dropped and inner runs of blanks read as one; a line ending in a
// backslash goes on in the next.  Every line outside the module stays byte for byte.  Writes the
// result to *out and returns the number of sections of the module.
int module_auth(std::string_view conf, bool on, std::string* out);

// Makes a settings file about to be written a regular file of its own: a
// symbolic link there is replaced (one rewrite) by a file with what the
// link leads to (nothing when it leads nowhere), owned by this process
// with `mode`, so no write reaches the link's target.  0 (also for a
// missing file or one that is no link), -1 with the code set.
int replace_link(const char* path, mode_t mode);

}  // namespace kedo::netbkp

#endif  // KEDONETBKPINT_H
