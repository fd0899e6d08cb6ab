// The text of /etc/crontab: job lines, one edit of a whole table, and the
// line of a weekly schedule with its parse.
#include "kedocrontab.h"

#include "kedoutf8cut.h"
#include "kedoutil.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kedo {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The blank-separated fields of a line, as views into it.
std::vector<std::string_view> fields(std::string_view line, size_t max)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (out.size() < max) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        if (i == line.size())
            break;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            ++i;
        out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::string_view strip_eol(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

bool matches(std::string_view line, std::string_view key, CronMatch how)
{
    if (!cron_is_job(line))
        return false;
    if (how == CronMatch::kContains)
        return line.find(key) != std::string_view::npos;
    std::string_view command;
    return cron_command(line, &command) && command == key;
}

// A decimal number of a field: the leading digits as %d reads them.
bool number(std::string_view text, int* out)
{
    std::string s(text);
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || v < -1000000 || v > 1000000)
        return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

bool cron_text_ok(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
        if (c == '%' && (i == 0 || text[i - 1] != '\\'))
            return false;
    }
    return true;
}

bool cron_is_job(std::string_view line)
{
    line = strip_eol(line);
    size_t i = 0;
    while (i < line.size() && is_blank(line[i]))
        ++i;
    if (i == line.size() || line[i] == '#')
        return false;
    size_t end = i;
    while (end < line.size() && !is_blank(line[end]))
        ++end;
    if (line.substr(i, end - i).find('=') != std::string_view::npos)
        return false;
    // cron also takes "NAME = value", with blanks around the '='.
    while (end < line.size() && is_blank(line[end]))
        ++end;
    return end == line.size() || line[end] != '=';
}

bool cron_command(std::string_view line, std::string_view* command)
{
    line = strip_eol(line);
    std::vector<std::string_view> f = fields(line, 6);
    if (f.size() < 6)
        return false;
    size_t i = static_cast<size_t>(f[5].data() + f[5].size() - line.data());
    while (i < line.size() && is_blank(line[i]))
        ++i;
    *command = line.substr(i);
    return !command->empty();
}

std::string cron_edit(std::string_view table, std::string_view key, CronMatch how, const std::string* line,
                      bool* found)
{
    std::string out;
    out.reserve(table.size() + (line ? line->size() + 2 : 0));
    *found = false;
    size_t pos = 0;
    while (pos < table.size()) {
        size_t nl = table.find('\n', pos);
        size_t end = nl == std::string_view::npos ? table.size() : nl + 1;
        std::string_view current = table.substr(pos, end - pos);
        pos = end;
        if (!*found && matches(current, key, how)) {
            *found = true;
            if (line) {
                out += *line;
                out += '\n';
            }
            continue;
        }
        out += current;
    }
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    if (!*found && line) {
        out += *line;
        out += '\n';
    }
    return out;
}

std::string schedule_line(const KEDOSCHEDULE& s)
{
    std::string hours = std::to_string(s.iHourStart);
    if (s.iHourInterval != 0 && s.iHourStart != s.iHourLast)
        hours += "-" + std::to_string(s.iHourLast) + "/" + std::to_string(s.iHourInterval);
    std::string days;
    if ((s.iWDays & 0x7f) == 0x7f) {
        days = "*";
    } else {
        for (int d = 0; d < 7; ++d) {
            if (s.iWDays & (1 << d)) {
                if (!days.empty())
                    days += ",";
                days += std::to_string(d);
            }
        }
    }
    std::string cmd(s.szCommand, strnlen(s.szCommand, sizeof s.szCommand));
    return std::to_string(s.iMinStart) + "\t" + hours + "\t*\t*\t" + days + "\troot\t" + cmd;
}

int schedule_parse(std::string_view line, KEDOSCHEDULE* out)
{
    std::memset(out, 0, sizeof *out);
    line = strip_eol(line);
    std::vector<std::string_view> f = fields(line, 6);
    // Day of month and month must be "*" and the user root, as the
    // schedule writer puts them; a line that differs has no weekday field.
    bool shaped = f.size() == 6 && f[2] == "*" && f[3] == "*" && f[5] == "root";
    if (f.size() < 2 || !shaped) {
        syslogf(LOG_ERR, "%s(%d): wday or hours field from /etc/crontab is empty ", KEDO_SRC, __LINE__);
        return fail(kErrParam);
    }
    std::string_view command;
    if (!cron_command(line, &command)) {
        syslogf(LOG_ERR, "%s(%d): wday or hours field from /etc/crontab is empty ", KEDO_SRC, __LINE__);
        return fail(kErrParam);
    }
    // The minute is a number, as the schedule writer puts it; "*" or a
    // step is no weekly schedule's minute.
    if (!number(f[0], &out->iMinStart) || f[0].find_first_not_of("0123456789") != std::string_view::npos ||
        out->iMinStart > 59) {
        syslogf(LOG_ERR, "%s(%d): minute field format error. : %.*s", KEDO_SRC, __LINE__, static_cast<int>(f[0].size()),
                f[0].data());
        return fail(kErrParam);
    }
    kedo::utf8_copy(out->szCommand, sizeof out->szCommand, command);

    std::string_view wday = f[4];
    if (wday == "*") {
        out->iWDays = 127;
    } else {
        size_t pos = 0;
        while (pos <= wday.size()) {
            size_t comma = wday.find(',', pos);
            if (comma == std::string_view::npos)
                comma = wday.size();
            int d = 0;
            if (comma > pos && number(wday.substr(pos, comma - pos), &d)) {
                if (d >= 0 && d <= 6)
                    out->iWDays |= 1 << d;
                else if (d != 7)
                    syslogf(LOG_ERR, "%s(%d): wday field exceeded. : %d", KEDO_SRC, __LINE__, d);
            }
            pos = comma + 1;
        }
    }

    std::string hours(f[1]);
    if (hours.find('-') != std::string::npos && hours.find('/') != std::string::npos) {
        int a, b, c;
        char tail;
        if (std::sscanf(hours.c_str(), "%d-%d/%d%c", &a, &b, &c, &tail) != 3) {
            syslogf(LOG_ERR, "%s(%d): hour field format error. : %s", KEDO_SRC, __LINE__, hours.c_str());
            return fail(kErrParam);
        }
        out->iHourStart = a;
        out->iHourLast = b;
        out->iHourInterval = c;
    } else {
        int h = 0;
        if (hours.size() > 2 || !number(hours, &h)) {
            syslogf(LOG_ERR, "%s(%d): hour field format error. : %s", KEDO_SRC, __LINE__, hours.c_str());
            return fail(kErrParam);
        }
        out->iHourStart = out->iHourLast = h;
        out->iHourInterval = 0;
    }
    auto in_day = [](int h) { return h >= 0 && h <= 23; };
    if (!in_day(out->iHourStart) || !in_day(out->iHourLast) || !in_day(out->iHourInterval)) {
        syslogf(LOG_ERR, "%s(%d): hour field exceeded. : ", KEDO_SRC, __LINE__);
        return fail(kErrParam);
    }
    out->iIteration = out->iHourInterval == 0 ? 1 : (out->iHourLast - out->iHourStart) / out->iHourInterval + 1;
    if (out->iIteration < 1)
        out->iIteration = 1;
    return 1;
}

}  // namespace kedo
