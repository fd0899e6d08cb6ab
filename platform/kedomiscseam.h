// Seams of the system queries: file-system statistics and opening a
// device that may be busy.
//
// Under the test root (the statistics unless set_fixture_lookups(false)):
//   .fixture/statfs  lines "<logical mount point> <f_bsize> <f_blocks> <f_bfree> <f_bavail>":
//                    a path on or below a listed mount point (the longest
//                    that matches) gets those numbers; other paths are asked
//                    of the file system under the root.
//   .fixture/busy    lines "<logical device path> <n>": the first n opens
//                    of that path in this process fail with EBUSY.
#ifndef KEDOMISCSEAM_H
#define KEDOMISCSEAM_H

#include <sys/statfs.h>

namespace kedo {

// statfs(2) of a logical path, same result and errno.
int fs_statfs(const char* path, struct statfs* st);
// open(2) of a logical device path through sys_open, same result and errno.
int open_device(const char* path, int flags);

}  // namespace kedo

#endif  // KEDOMISCSEAM_H
