// The SMTP client of the event mails: one plain SMTP session per mail,
// HELO (or EHLO with AUTH LOGIN), envelope, the message (kedosmtpenc) and
// QUIT, with every step bounded in size and time (each wait 30 s, one
// delivery 120 s in all); delivery from a detached child.
#include "kedomail.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedolog.h"
#include "kedosmtpint.h"
#include "kedoutil.h"
#include "kedovalid.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

using kedo::fail;
using kedo::kErrParam;

namespace kedo::smtp {

namespace {
Limits g_limits;
const char kSrc[] = KEDO_SRC;
// A new test root starts from the appliance's limits.
void reset_limits() { g_limits = Limits(); }
}  // namespace

const Limits& limits()
{
    static const Limits fixed;
    return under_root() ? g_limits : fixed;
}

void set_test_limits(const Limits& l)
{
    static const bool hooked = (on_root_reload(reset_limits), true);
    (void)hooked;
    if (under_root())
        g_limits = l;
}

bool language_ok(std::string_view lang)
{
    if (lang.empty() || lang.size() > 15)
        return false;
    for (unsigned char c : lang)
        if (!std::isalnum(c) && c != '_' && c != '-')
            return false;
    return true;
}

std::string mail_charset(const char* lang)
{
    if (strcasecmp(lang, "jpn") == 0)
        return "ISO-2022-JP";
    char buf[64] = "";
    if (language_ok(lang)) {
        std::string path = std::string("/usr/kedo/kedoman/texts/") + lang + "/strings";
        if (KLIBFileGetKeyValue(path.c_str(), "charset", buf, sizeof buf, 0) <= 0)
            buf[0] = '\0';
    }
    return std::strlen(buf) < 2 ? "iso-8859-1" : buf;
}

std::string host_name()
{
    kedo::File f(kedo::sys_fopen("/proc/sys/kernel/hostname", "r"));
    char buf[256] = "";
    if (!f || !std::fgets(buf, sizeof buf, f.get()))
        return "";
    size_t n = 0;
    while (buf[n] && buf[n] != '.' && static_cast<unsigned char>(buf[n]) > 0x20 && buf[n] != 0x7f)
        ++n;
    return std::string(buf, n);
}

}  // namespace kedo::smtp

namespace {

using namespace kedo::smtp;

constexpr uint32_t kEvResolve = 0x11100800;
constexpr uint32_t kEvConnect = 0x11100801;
constexpr uint32_t kEvReply = 0x11100802;
constexpr uint32_t kEvSocket = 0x11100803;
constexpr uint32_t kEvTimeout = 0x11100804;
constexpr uint32_t kEvSendFailed = 0x11100806;
constexpr size_t kKeptLine = 1023;
constexpr int kAfterReply = 5;

std::string g_reply_line;
// The end of the delivery under way (0: none): no wait goes past it.
long long g_session_end = 0;
// The number of the next mail of this process, for its Message-ID.
unsigned g_mail_number = 0;

void event(uint32_t number, const char* a1 = nullptr)
{
    KEDOLogSet1(KEDO_LOG_SYSTEM, KEDO_LOG_ERR, number, a1, nullptr, nullptr, nullptr);
}

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Waits until the socket is ready for `events` or the deadline (or the end
// of the delivery) passes: true when ready.
bool wait_ready(int sock, short events, long long deadline)
{
    if (g_session_end != 0 && g_session_end < deadline)
        deadline = g_session_end;
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return false;
        struct pollfd p = {sock, events, 0};
        int r = kedo::sys_poll(&p, 1, static_cast<int>(left));
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

bool send_all(int sock, const char* data, size_t n)
{
    long long deadline = now_ms() + limits().write_ms;
    while (n > 0) {
        ssize_t w = ::send(sock, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            data += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(sock, POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

// Reads one non-empty line of a reply: 1 read, 0 end of connection or
// time-out, -1 too long.  NUL bytes are skipped; CR or LF ends the line.
int read_line(int sock, long long deadline, std::string* line)
{
    line->clear();
    for (;;) {
        if (!wait_ready(sock, POLLIN, deadline))
            return 0;
        char c;
        ssize_t r = ::recv(sock, &c, 1, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (r <= 0)
            return 0;
        if (c == '\0')
            continue;
        if (c == '\r' || c == '\n') {
            if (line->empty())
                continue;
            return 1;
        }
        if (line->size() >= limits().line_max)
            return -1;
        *line += c;
    }
}

// The reply code of a line: its leading number, or -1 when it has none.
int reply_code(const std::string& line)
{
    size_t i = 0;
    int code = 0;
    while (i < line.size() && i < 6 && std::isdigit(static_cast<unsigned char>(line[i])))
        code = code * 10 + (line[i++] - '0');
    return i == 0 ? -1 : code;
}

bool continuation(const std::string& line)
{
    return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])) &&
           line[3] == '-';
}

void keep_line(const std::string& line) { g_reply_line = line.substr(0, kKeptLine); }

int reply_failed(int code)
{
    event(kEvReply, g_reply_line.c_str());
    kedo::syslogf(LOG_ERR,
                  "KEDOMSG: Error occured while sending e-mail. The mail server responded error message: %s.",
                  g_reply_line.c_str());
    return code;
}

int command(int expected, int sock, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int command(int expected, int sock, const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf || !send_all(sock, buf, static_cast<size_t>(n)))
        return -1;
    if (std::strcmp(buf, "Quit\r\n") == 0)
        return 0;
    return KEDOISmtpReply(expected, sock);
}

bool product_name_first()
{
    char buf[16] = "";
    return KLIBFileGetKeyValue("/etc.defaults/kedoinfo.conf", "productnamefirst", buf, sizeof buf, 0) > 0 &&
           strcasecmp(buf, "yes") == 0;
}

// A plain address that may stand in a command and a header as it is: one
// address of dot-separated atoms on both sides of its '@', at most 254
// bytes, ASCII only (the session does not ask for SMTPUTF8).
bool address_ok(const char* a)
{
    return std::strlen(a) <= 254 && KEDOIIsAscii(a) && BlKLIBIsMailAddr(a);
}

// The Date value of a mail sent now, in the appliance's zone.
std::string date_now()
{
    time_t t = kedo::now();
    struct tm tm = {};
    localtime_r(&t, &tm);
    return mail_date(tm, tm.tm_gmtoff);
}

// A Message-ID no other mail carries: the time, the process, its count of
// mails and the host.
std::string message_id(const std::string& host)
{
    std::string domain;
    for (char c : host)
        domain += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '-';
    if (domain.empty())
        domain = "UnknownFilerName";
    return "<" + std::to_string(static_cast<long long>(kedo::now())) + "." + std::to_string(::getpid()) + "." +
           std::to_string(g_mail_number++) + "@" + domain + ">";
}

// Holds the end of one delivery for every wait of the session.
class SessionTime {
public:
    SessionTime() { g_session_end = now_ms() + limits().send_ms; }
    ~SessionTime() { g_session_end = 0; }
    SessionTime(const SessionTime&) = delete;
    SessionTime& operator=(const SessionTime&) = delete;
    bool over() const { return now_ms() >= g_session_end; }
};

// Connects to the server: the socket, or -1 (name), -2 (socket), -3 (connect).
int connect_server(const char* server, unsigned short port)
{
    struct in_addr addr;
    if (inet_pton(AF_INET, server, &addr) != 1) {
        std::string text;
        int err = kedo::resolve_ipv4(server, &addr, &text);
        if (err != 0) {
            std::string number = std::to_string(err);
            if (err == 3)
                text = "Unknown DNS server error";
            KEDOLogSet1(KEDO_LOG_SYSTEM, KEDO_LOG_ERR, kEvResolve, server, number.c_str(), text.c_str(), nullptr);
            kedo::syslogf(LOG_ERR, "KEDOMSG: Cannot resolve the host address:%s, errcode:%s(%s).", server,
                          number.c_str(), text.c_str());
            return -1;
        }
    }
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) {
        event(kEvSocket);
        kedo::syslogf(LOG_ERR, "KEDOMSG: Cannot create socket resource.");
        return -2;
    }
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr = addr;
    int rc = kedo::sys_connect(sock, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin);
    bool ok = rc == 0;
    if (!ok && errno == EINPROGRESS && wait_ready(sock, POLLOUT, now_ms() + limits().connect_ms)) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!ok) {
        ::close(sock);
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
        KEDOLogSet1(KEDO_LOG_SYSTEM, KEDO_LOG_ERR, kEvConnect, server, dotted, nullptr, nullptr);
        kedo::syslogf(LOG_ERR, "KEDOMSG: Cannot connect to mail server:%s(%s).", server, dotted);
        return -3;
    }
    return sock;
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A reply result as the delivery's result.
int session_result(int reply)
{
    if (reply == 0)
        return 0;
    if (reply == kReplyTimeout)
        return 4;
    kedo::syslogf(LOG_ERR, "SMTP failed:%s", g_reply_line.c_str());
    return kAfterReply;
}

struct ForkedMail {
    KEDOSMTP1 mail;
    const char* second;
};

int send_event_child(void* arg)
{
    auto* job = static_cast<ForkedMail*>(arg);
    KEDOSMTP1 m = job->mail;
    bool first_ok = false;
    if (m.szEmail && *m.szEmail) {
        first_ok = KEDOSmtpSendMail(&m) == 0;
        if (!first_ok) {
            event(kEvSendFailed, m.szEmail);
            kedo::syslogf(LOG_ERR, "KEDOMSG: Failed to send e-mail to %s.", m.szEmail);
        }
    }
    if (!job->second || !*job->second)
        return 0;
    m.szEmail = const_cast<char*>(job->second);
    if (!first_ok)
        m.szEmailFrom = const_cast<char*>(job->second);
    if (KEDOSmtpSendMail(&m) != 0) {
        event(kEvSendFailed, m.szEmail);
        kedo::syslogf(LOG_ERR, "KEDOMSG: Failed to send e-mail to %s.", m.szEmail);
    }
    return 0;
}

struct BounceJob {
    const char *smtp, *to, *msg, *fromName, *from, *altFrom, *notice, *logText, *lang;
};

int bounce_child(void* arg)
{
    auto* job = static_cast<BounceJob*>(arg);
    KEDOSMTP1 m = {};
    m.szSMTP = const_cast<char*>(job->smtp);
    m.szEmail = const_cast<char*>(job->to);
    m.szEmailFrom = const_cast<char*>(job->from);
    m.szMsg = const_cast<char*>(job->msg);
    m.szFromName = const_cast<char*>(job->fromName);
    m.szLang = const_cast<char*>(job->lang);
    int rc = KEDOSmtpSendMail(&m);
    if (rc == 0)
        return 0;
    m.szEmailFrom = const_cast<char*>(job->altFrom);
    rc = KEDOSmtpSendMail(&m);
    if (rc == 0)
        return 0;
    if (job->logText)
        kedo::syslogf(LOG_ERR, "%s", job->logText);
    if (!job->notice)
        return rc;
    const char* sep = "\n\n----------------------------------\n\n";
    std::string notice = std::string(job->notice) + sep + job->msg + sep;
    m.szMsg = notice.data();
    m.szEmail = const_cast<char*>(job->from);
    m.szEmailFrom = const_cast<char*>(job->from);
    rc = KEDOSmtpSendMail(&m);
    m.szEmail = const_cast<char*>(job->altFrom);
    if (rc != 0)
        m.szEmailFrom = const_cast<char*>(job->altFrom);
    return KEDOSmtpSendMail(&m);
}

// The child's start: no inherited lock files, standard streams on
// /dev/null (without flushing the parent's stdio buffers).
void child_start()
{
    KLIBFileLockCloseAll();
    int null = kedo::sys_open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd)
            ::dup2(null, fd);
        if (null > 2)
            ::close(null);
    }
}

int forked_event(void* arg)
{
    child_start();
    return send_event_child(arg);
}

int forked_bounce(void* arg)
{
    child_start();
    return bounce_child(arg);
}

int detach(int (*body)(void*), void* arg)
{
    if (kedo::run_detached(body, arg, limits().child_s) != 0)
        kedo::syslogf(LOG_ERR, "%s(%d): cannot start the mail sender: %s", kSrc, __LINE__, std::strerror(errno));
    return 0;
}

}  // namespace

int KEDOISmtpReply(int expected, int sock)
{
    long long deadline = now_ms() + limits().reply_ms;
    int lines = 0;
    std::string line;
    for (;;) {
        int r = read_line(sock, deadline, &line);
        if (r < 0) {
            keep_line(line);
            return reply_failed(kReplyMalformed);
        }
        if (r == 0) {
            event(kEvTimeout);
            kedo::syslogf(LOG_ERR, "KEDOMSG: Mail server connection timeout.");
            return kReplyTimeout;
        }
        keep_line(line);
        // Continuation lines ("250-...") and greetings met out of turn are
        // followed to the line that ends the reply.
        bool follow = continuation(line) || (expected != 220 && line.compare(0, 3, "220") == 0);
        if (follow) {
            if (++lines > limits().continuations_max)
                return reply_failed(kReplyMalformed);
            continue;
        }
        int code = reply_code(line);
        if (code < 0)
            return reply_failed(kReplyMalformed);
        if (code == expected || (expected == kReplyAny2xx && code / 100 == 2))
            return 0;
        if (expected == 0 && (code == 250 || line.find("250 HELP") != std::string::npos))
            return 0;
        return reply_failed(code);
    }
}

const char* KEDOISmtpReplyLine() { return g_reply_line.c_str(); }

int KEDOISmtpWrite(int sock, const char* text, size_t length)
{
    std::string out = KEDOISmtpWireText(std::string_view(text, length));
    if (!send_all(sock, out.data(), out.size()))
        return -1;
    return static_cast<int>(length);
}

namespace {

// One SMTP session on a connected socket: 0, or the delivery's result.
int session(int s, const KEDOSMTP1* m, const std::string& text)
{
    // A refusing greeting is not final (the next reply decides); a silent
    // server is.
    if (KEDOISmtpReply(220, s) == kReplyTimeout)
        return 4;
    int r;
    if (m->blAuth && m->szUser && *m->szUser && m->szPass && *m->szPass) {
        if ((r = command(0, s, "EHLO NAS\r\n")) != 0 || (r = command(334, s, "AUTH LOGIN\r\n")) != 0)
            return session_result(r);
        std::string user = KEDOIBase64Encode(m->szUser, std::strlen(m->szUser));
        std::string pass = KEDOIBase64Encode(m->szPass, std::strlen(m->szPass));
        if ((r = command(334, s, "%s\r\n", user.c_str())) != 0 || (r = command(235, s, "%s\r\n", pass.c_str())) != 0)
            return session_result(r);
    } else if ((r = command(0, s, "HELO NAS\r\n")) != 0) {
        return session_result(r);
    }
    if ((r = command(kReplyAny2xx, s, "MAIL From: <%s>\r\n", m->szEmailFrom)) != 0 ||
        (r = command(kReplyAny2xx, s, "RCPT To: <%s>\r\n", m->szEmail)) != 0 || (r = command(354, s, "DATA\r\n")) != 0)
        return session_result(r);
    if (KEDOISmtpWrite(s, text.data(), text.size()) != static_cast<int>(text.size()))
        return 3;
    // The text ends with a line end: the final "." stands on a line of its own.
    if ((r = command(kReplyAny2xx, s, ".\r\n")) != 0)
        return session_result(r);
    command(0, s, "Quit\r\n");
    return 0;
}

}  // namespace

extern "C" int KEDOSmtpSendMail(const KEDOSMTP1* m)
{
    return kedo::guarded([&]() -> int {
        if (!m || !m->szSMTP || !m->szEmail || !*m->szEmail || !m->szEmailFrom || !*m->szEmailFrom || !m->szMsg ||
            !*m->szMsg || !m->szFromName || !*m->szFromName)
            return fail(kErrParam);
        // The addresses go into commands and headers as they are: no caller
        // text may end a line or add an address there.
        if (!address_ok(m->szEmail) || !address_ok(m->szEmailFrom))
            return fail(kErrParam);
        const char* lang = m->szLang && *m->szLang ? m->szLang : "enu";
        std::string host = host_name();
        if (host.empty())
            host = "UnknownFilerName";
        bool name_first = product_name_first();
        std::string display = std::string(name_first ? m->szFromName : host) + "-" + (name_first ? host : m->szFromName);
        std::string date = date_now(), id = message_id(host);
        MailParts parts;
        parts.display_name = display;
        parts.from = m->szEmailFrom;
        parts.to = m->szEmail;
        parts.text = m->szMsg;
        parts.jis = strcasecmp(mail_charset(lang).c_str(), "ISO-2022-JP") == 0;
        parts.date = date;
        parts.message_id = id;
        std::string text = build_message(parts);

        SessionTime time;
        int sock_or_err = connect_server(m->szSMTP, limits().port);
        if (sock_or_err < 0)
            return -sock_or_err;
        Socket sock(sock_or_err);
        int rc = session(sock.get(), m, text);
        if ((rc == 3 || rc == 5) && time.over()) {
            // A write or reply cut short by the end of the delivery's time.
            event(kEvTimeout);
            kedo::syslogf(LOG_ERR, "KEDOMSG: Mail server connection timeout.");
            rc = 4;
        }
        return rc;
    });
}

extern "C" int KEDOIMailFork(PKEDOSMTP1 pMail, const char* szSecond)
{
    if (!pMail)
        return fail(kErrParam);
    ForkedMail job{*pMail, szSecond};
    return detach(forked_event, &job);
}

extern "C" int KEDOSmtpSendOrBounce(const char* szSmtp, const char* szTo, const char* szMsg, const char* szFromName,
                                    const char* szFrom, const char* szAltFrom, const char* szNotice,
                                    const char* szLogText, const char* szLang)
{
    if (!szSmtp || !szTo || !szMsg || !szFrom || !szFromName)
        return fail(kErrParam);
    BounceJob job{szSmtp, szTo, szMsg, szFromName, szFrom, szAltFrom, szNotice, szLogText, szLang};
    return detach(forked_bounce, &job);
}
