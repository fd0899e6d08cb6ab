// The quota side of a user deletion: clearing by uid, since the deleted
// users' passwd lines are gone once the commit stands; and the limit check
// of the quota setter.
#ifndef KEDOQUOTAID_H
#define KEDOQUOTAID_H

#include <sys/types.h>

#include <vector>

namespace kedo::acct {

// When quota is supported, sets a limit of 0 for each uid on every data
// volume (the RAID volumes, or /dev/hda3 without RAID): 0, or -1 when any
// failed (each failure logged).
int quota_clean_uids(const std::vector<uid_t>& uids);
// Whether KEDOQuotaSet takes the limit (megabytes): finite, not negative,
// below 1e15.
bool quota_ok(float quota);

}  // namespace kedo::acct

#endif  // KEDOQUOTAID_H
