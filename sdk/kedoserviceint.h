// What the two halves of the services-on-volumes module share: the service
// table, the data place of a service on a volume, and the one road by
// which a service's data are removed.
#ifndef KEDOSERVICEINT_H
#define KEDOSERVICEINT_H

#include "kedoservice.h"

#include <string>

namespace kedo {

inline constexpr int kErrSystem = 0x8000;  // unexpected system error

struct ServiceEntry {
    SERVICE_ID id;
    const char* name;    // data name
    const char* link;    // link name under /var/services
    const char* runkey;  // "" for the printer
    int share_type;      // 0 @name, 1 shared folder, 2 @database/name
    int service_type;
};

// The table's entry of an id, or nullptr.
const ServiceEntry* service_entry(int id);
// The data place of the service on volume `vol` for the data name.
std::string service_data_path(const ServiceEntry& e, int vol, const std::string& name);
// True for a name that is one path component without control bytes.
bool service_plain_name(const char* name);
// Runs "/bin/rm" "-Rf" on the path only when it is exactly the table's data
// place of the service on a volume 1..4; anything else is refused and
// logged (-2).  Otherwise the runner's status.
int service_remove_data(const ServiceEntry& e, const std::string& path);
// Runs "/bin/rm" "-Rf" on a path the caller built from the table.
int run_rm(const std::string& path);

}  // namespace kedo

#endif  // KEDOSERVICEINT_H
