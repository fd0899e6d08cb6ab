// The text of /etc/crontab: telling job lines from the rest, editing one
// job line in a whole table, and a schedule's line and its parse.  Pure
// functions on strings, shared by the schedule module and its fuzz targets.
#ifndef KEDOCRONTAB_H
#define KEDOCRONTAB_H

#include "kedosched.h"

#include <string>
#include <string_view>

namespace kedo {

// How a job line is found.
enum class CronMatch {
    kContains,  // the line contains the key
    kCommand,   // the line's command (the text after its sixth field) is the key
};

// True when the text can stand in a crontab line: no CR, LF or NUL, and
// every '%' escaped with a backslash.
bool cron_text_ok(std::string_view text);
// True for a job line: neither blank, nor a comment, nor a "NAME=value"
// setting.
bool cron_is_job(std::string_view line);
// The command of a job line: the rest after its sixth blank-separated field
// and the blanks that follow it, without a trailing CR.  False when the
// line has fewer fields.
bool cron_command(std::string_view line, std::string_view* command);

// Edits a whole table: the first job line that matches the key is replaced
// by `line`, or removed when `line` is null; with no match `line` is
// appended.  Every other line stays byte for byte; the result ends in a
// newline unless it is empty.  *found tells whether a line matched.
std::string cron_edit(std::string_view table, std::string_view key, CronMatch how, const std::string* line,
                      bool* found);

// The line of a schedule (checked by the caller), without a newline.
std::string schedule_line(const KEDOSCHEDULE& s);
// Parses a schedule's line into `out` (the whole command into szCommand,
// cut at 1023 bytes): 1, or -1 with 0xd00 and a syslog line.
int schedule_parse(std::string_view line, KEDOSCHEDULE* out);

}  // namespace kedo

#endif  // KEDOCRONTAB_H
