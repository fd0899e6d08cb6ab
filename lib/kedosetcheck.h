// The field checks of the setters, for a caller that must refuse a value
// before any setter runs (the settings import checks a whole file first).
// Each predicate is the one its setter applies: a value passes here
// exactly when that setter would take it.  Checks that live beside their
// modules already: kedo::is_host_name (lib/kedohostname.h),
// kedo::zone_name_ok (lib/kedoclock.h), kedo::disk::standby_value
// (sdk/kedodiskparse.h), BlKLIBIsShareName (kedovalid.h).
#ifndef KEDOSETCHECK_H
#define KEDOSETCHECK_H

#include "kedosched.h"

namespace kedo {

// KEDOLnxSetHostname: 1 to 63 letters, digits, '-', '_', '.'.
bool host_name_settable(const char* name);
// KEDONtpSet: a time server, empty allowed.
bool ntp_server_ok(const char* server);
// KEDONtpSet: "weekly", "daily" or "monthly"; empty only when `run` is not 1.
bool ntp_period_ok(const char* period, int run);
// KEDOMailSet: server and addresses, each empty or valid (NULL: unchanged).
bool mail_settings_ok(const char* smtp, const char* mail1, const char* mail2);
// KEDONetSetMTUValue: decimal 576..9000.
bool mtu_text_ok(const char* value);
// KEDOFTPConfSet and KEDOHttpPortSet: a port, decimal 1..65535.
bool port_text_ok(const char* text);
// KEDOPPPoEConfSet: the account fits its fields and is safe in its files.
bool pppoe_account_ok(const char* user, const char* password);
// KEDOCodePageSet with type 1.
bool file_codepage_ok(int page);
// KEDOScheduleSet: times, weekdays and command.
bool schedule_ok(const KEDOSCHEDULE& s);

}  // namespace kedo

#endif  // KEDOSETCHECK_H
