// webmgmt's own syslog: the SDK's seam is not among what webmgmt binds, so
// the test root is honoured here in the same way and with the same line
// format (control bytes as "#" and three octal digits, one write a line).
#include "kedoweblog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

void kedoweb_syslog(int priority, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Read as the SDK reads it: not in a set-user-ID or set-group-ID program.
    const char* root = secure_getenv("KEDO_ROOT");
    if (!root || !*root) {
        // seam-rule-exempt: webmgmt cannot bind the SDK's seam; this is the appliance's syslog
        vsyslog(priority, fmt, ap);
        va_end(ap);
        return;
    }
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string msg(buf);
    while (!msg.empty() && msg.back() == '\n')
        msg.pop_back();
    std::string line = std::to_string(priority) + " ";
    for (unsigned char c : msg) {
        if (c < 0x20 || c == 0x7f) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "#%03o", c);
            line += esc;
        } else {
            line += static_cast<char>(c);
        }
    }
    line += "\n";
    std::string dir = std::string(root) + "/.trace";
    // seam-rule-exempt: the trace directory under the test root, as the seam makes it
    mkdir(dir.c_str(), 0755);
    // seam-rule-exempt: the trace file under the test root, as the seam writes it
    int fd = open((dir + "/syslog").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}
