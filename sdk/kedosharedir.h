// Share directories inside the SDK: the rule that says which directory may
// be emptied or removed, and the steps of moving a share's data to another
// volume (a staging copy, its move into place).
#ifndef KEDOSHAREDIR_H
#define KEDOSHAREDIR_H

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace kedo::share {

// Sets the file-creation mask for the length of a call and restores it.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t old_;
};

// A name of one path component that stays where it is put: not empty, no
// '/', not "." or "..".
inline bool plain_name(const char* s)
{
    return s && *s && !std::strchr(s, '/') && std::strcmp(s, ".") != 0 && std::strcmp(s, "..") != 0;
}

// Whether a directory may be emptied or removed: a normalised path strictly
// below /volume1..4 reached without a symbolic link, that no share of
// smb.conf uses, holds or lies inside (a stored trailing '/' ignored).
bool dir_removable(const std::string& path);

// Whether a share's section of smb.conf names exactly this path (a stored
// trailing '/' ignored).  A file that cannot be read answers true.
bool path_is_share(const std::string& path);

// Copies the directory `from` (logical path) into /volume<vol>/@tmp/<name>,
// emptying that volume's staging directory first: 0, or -1 with 0x8300
// (volume not mounted), 0x8400 (read-only), 0x3b00 (staging or copy
// failed; nothing of the copy is left).
int stage_copy(const std::string& from, int vol, const std::string& name);

// Moves /volume<vol>/@tmp/<name> to `to` with "/bin/mv -f" (an empty
// directory there is removed first, a missing parent made), gives it mode
// 0777 and syncs its file system: 0, or -1 with 0x600 (no staging copy),
// 0x3900 (something is at `to`) or 0x3a00 (the move failed); the staging
// copy stays on failure.
int move_in(int vol, const std::string& name, const std::string& to);

// Whether a directory holds no entry besides "." and ".." (false when it
// cannot be read).
bool empty_dir(const std::string& path);

// Refuses (0x3a00) a move target that exists and is not an empty
// directory, or that a share names: 0, -1.
int check_target(const std::string& to);

}  // namespace kedo::share

#endif  // KEDOSHAREDIR_H
