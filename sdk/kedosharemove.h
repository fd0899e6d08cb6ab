// The move of a share's data to another data volume, as the share writer
// (kedoshareset) calls it while it holds the smb lock exclusively.
#ifndef KEDOSHAREMOVE_H
#define KEDOSHAREMOVE_H

#include <functional>
#include <string>

namespace kedo {

// Moves the directory `from` (the stored path, on /volume<a>) to `to` (the
// new path, on another /volume<b>).  `write_section(path)` rewrites the
// share's section with that path (under the share's new name) and answers
// 0 or -1 with the code; the move calls it with `to` once the data can
// follow, and with `from` again when the data did not reach `to`.  0 when
// the section names `to` and the data are there; -1 with the code.
int share_move_volume(const std::string& from, const std::string& to,
                      const std::function<int(const std::string& path)>& write_section);

}  // namespace kedo

#endif  // KEDOSHAREMOVE_H
