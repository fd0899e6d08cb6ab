// The platform's user and group database, as the account code asks it.
//
// On the appliance these are the C library's calls (getpwuid, setgrent,
// getgrent, endgrent), which also see the accounts of the name service.
// Under the test root they read the root's /etc/passwd and /etc/group and
// never the host's name service.  Results are static, as the C library's.
#ifndef KEDOACCTDB_H
#define KEDOACCTDB_H

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

namespace kedo {

struct passwd* db_getpwuid(uid_t uid);
void db_setgrent();
// The next group of the walk, or nullptr at its end.
struct group* db_getgrent();
void db_endgrent();

}  // namespace kedo

#endif  // KEDOACCTDB_H
