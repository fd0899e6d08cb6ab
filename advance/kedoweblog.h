// Internal to webmgmt: its syslog and the mark of its exported functions.
#ifndef KEDOWEBLOG_H
#define KEDOWEBLOG_H

// webmgmt is built with hidden visibility; these are its exports.
#define KEDO_WEB_EXPORT __attribute__((visibility("default")))

// Logs one line to syslog, or, under a test root ($KEDO_ROOT set and not
// empty), appends "<priority> <message>" to $KEDO_ROOT/.trace/syslog as the
// SDK's seams do.  webmgmt binds no SDK function for this.
void kedoweb_syslog(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#endif /* KEDOWEBLOG_H */
