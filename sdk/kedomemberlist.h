// The member lists of the account files: the fourth field of the lines of
// /etc/group and the values of the four list keys of the SMB
// configuration ("write list", "read list", "valid users", "invalid
// users").  A user rename replaces list items, a deletion drops them.
#ifndef KEDOMEMBERLIST_H
#define KEDOMEMBERLIST_H

#include <functional>
#include <string>
#include <string_view>

namespace kedo::acct {

enum class ListFile { Group, SmbConf };

// Decides for one list item: true and *out set to replace it (an empty
// *out drops it), false to keep it as it is.
using ItemMap = std::function<bool(std::string_view item, std::string* out)>;

// Rewrites every list of the text.  Lines without a list, and lines whose
// items all stay, are copied byte for byte; a changed list keeps its line
// end (a last line without newline stays so) and one trailing white-space
// character.  Returns true when anything changed (*out then holds the new
// text; otherwise it is left alone).
bool rewrite_member_lists(std::string_view text, ListFile kind, const ItemMap& map, std::string* out);

// The value of an SMB list line ("\twrite list=..."): true and the offset
// of the value, or false for another line.
bool smb_list_line(std::string_view line, size_t* value_at);

}  // namespace kedo::acct

#endif  // KEDOMEMBERLIST_H
