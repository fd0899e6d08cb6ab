// The one host-name check of the SDK, beside the validators of kedovalid.h.
// Every field that ends up as a host name (the appliance's own name, a time
// or mail server, a backup server) is checked here and nowhere else.
#ifndef KEDOHOSTNAME_H
#define KEDOHOSTNAME_H

#include "kedotype.h"

#include <cstddef>

namespace kedo {

// True when `name` holds 1 to `width` bytes of ASCII letters, digits, '-',
// '_' and '.', and does not begin with '-' (a dotted IPv4 address passes).
// The empty name passes only when `may_be_empty`.
bool is_host_name(const char* name, size_t width, bool may_be_empty);

}  // namespace kedo

#endif  // KEDOHOSTNAME_H
