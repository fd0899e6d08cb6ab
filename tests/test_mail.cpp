// Event mail and its SMTP client: delivery to a compliant server
// (aiosmtpd) and to scripted hostile peers, all on loopback; the settings,
// templates and the detached sender.
#include "kedoerr.h"
#include "kedohostile.h"
#include "kedomail.h"
#include "kedomailtpl.h"
#include "kedonetbkp.h"
#include "kedoseam.h"
#include "kedosmtpint.h"
#include "kedotest.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

using namespace kedotest;
namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Each;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double thread_cpu()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A listening loopback socket on a free port.
int listen_loopback(unsigned short* port, int backlog = 16)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin));
    EXPECT_EQ(0, ::listen(fd, backlog));
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

unsigned short free_port()
{
    unsigned short port = 0;
    ::close(listen_loopback(&port));
    return port;
}

// Limits for a session against a peer on `port`: short for the scripted
// peers; a real server gets more, so that a loaded machine does not time
// it out.
void use_port(unsigned short port, int reply_ms = 300, int send_ms = 20000)
{
    kedo::smtp::Limits l;
    l.port = port;
    l.connect_ms = 500;
    l.reply_ms = reply_ms;
    l.write_ms = reply_ms;
    l.send_ms = send_ms;
    l.child_s = 20;
    kedo::smtp::set_test_limits(l);
}

// The event numbers written to the system log.
bool has_event(uint32_t number)
{
    std::string log = read_file("/var/log/kedosys.log");
    const char be[4] = {static_cast<char>(number >> 24), static_cast<char>(number >> 16),
                        static_cast<char>(number >> 8), static_cast<char>(number)};
    return log.find(std::string(be, 4)) != std::string::npos;
}

// The fixture every mail test starts from: host name, event log, a hosts
// table naming the loopback peer "mail.test".
void base_fixture()
{
    write_file("/proc/sys/kernel/hostname", "nas1.home\n");
    write_file("/etc/kedolog.conf", "syslogfile\t=\t\"/var/log/kedosys.log\"\nsyslogfilesize_MAX\t=\t\"65536\"\n");
    write_file("/.fixture/hosts", "127.0.0.1 mail.test\n");
    write_file("/etc/kedoinfo.conf", "");
    make_dir("/var/log");
    use_port(free_port());  // a port nobody listens on until a test starts its peer
}

// ------------------------------------------------------------- aiosmtpd

// The peer keeps each message as it arrived and what Python's own mail
// parser, in strict mode, reads in it: the headers, their defects, the
// decoded subject, names and text, and the longest line on the wire.
const char kPeerScript[] = R"PY(
import os, signal, sys, warnings
warnings.filterwarnings("ignore")
import logging
logging.getLogger("mail.log").setLevel(logging.ERROR)
import email.policy
from email import message_from_bytes
from aiosmtpd.controller import Controller

port, outdir = int(sys.argv[1]), sys.argv[2]

def read(raw):
    out = {}
    lines = raw.split(b"\r\n")
    out["MAXLINE"] = max(len(l) + l.startswith(b".") for l in lines)
    joined = raw.replace(b"\r\n", b"")
    out["BARE"] = joined.count(b"\r") + joined.count(b"\n")
    head = raw.split(b"\r\n\r\n", 1)[0]
    out["HEAD8BIT"] = sum(1 for c in head if c >= 0x80)
    out["HEADLINES"] = "\n".join(l.decode("ascii", "replace") for l in head.split(b"\r\n"))
    try:
        msg = message_from_bytes(raw, policy=email.policy.strict)
        out["HEADERS"] = ",".join(msg.keys())
        defects = [type(d).__name__ for d in msg.defects]
        for name, value in msg.items():
            defects += ["%s:%s" % (name, type(d).__name__) for d in getattr(value, "defects", [])]
        out["DEFECTS"] = ",".join(defects)
        subject = msg["subject"]
        out["SUBJECT"] = str(subject) if subject is not None else ""
        sender = msg["from"]
        addresses = sender.addresses if sender is not None else ()
        out["FROMCOUNT"] = len(addresses)
        out["FROMNAME"] = addresses[0].display_name if addresses else ""
        out["FROMADDR"] = addresses[0].addr_spec if addresses else ""
        out["TO"] = ",".join(a.addr_spec for a in msg["to"].addresses) if msg["to"] is not None else ""
        date = msg["date"]
        out["DATE"] = date.datetime.isoformat() if date is not None and date.datetime else ""
        out["MSGID"] = str(msg["message-id"] or "")
        out["MIME"] = str(msg["mime-version"] or "")
        out["CHARSET"] = msg.get_content_charset() or ""
        out["CTE"] = str(msg["content-transfer-encoding"] or "")
        payload = msg.get_payload(decode=True) or b""
        out["BODY"] = payload.decode(out["CHARSET"] or "ascii").replace("\r\n", "\n")
    except Exception as e:
        out["ERROR"] = "%s: %s" % (type(e).__name__, e)
    return out

class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse"):
            return "550 no such user"
        envelope.rcpt_tos.append(address)
        if address.startswith("forward"):
            return "251 not local; will forward"
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content
        fields = {"ENVFROM": envelope.mail_from, "RCPT": ",".join(envelope.rcpt_tos),
                  "AUTH": "yes" if session.authenticated else "no"}
        fields.update(read(raw))
        n = len([f for f in os.listdir(outdir) if f.endswith(".eml")])
        with open(os.path.join(outdir, "%03d.fields" % n), "w") as f:
            for k, v in fields.items():
                f.write("%s %s\n" % (k, str(v).encode("utf-8", "surrogateescape").hex()))
        with open(os.path.join(outdir, "%03d.tmp" % n), "wb") as f:
            f.write(raw)
        os.rename(os.path.join(outdir, "%03d.tmp" % n), os.path.join(outdir, "%03d.eml" % n))
        return "250 OK"

def authenticate(server, session, envelope, mechanism, data):
    from aiosmtpd.smtp import AuthResult, LoginPassword
    ok = isinstance(data, LoginPassword) and data.login == b"alice" and data.password == b"s3cret"
    return AuthResult(success=ok, handled=False)

signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
c = Controller(Handler(), hostname="127.0.0.1", port=port, authenticator=authenticate,
               auth_require_tls=False)
c.start()
open(os.path.join(outdir, "ready"), "w").close()
signal.sigwait({signal.SIGTERM})
c.stop()
)PY";

// One received mail: the message as the server received it and what the
// strict parser read in it (field names of the peer script).
struct Received {
    std::string raw;
    std::map<std::string, std::string> f;
    const std::string& operator[](const std::string& key) const
    {
        static const std::string none;
        auto it = f.find(key);
        return it == f.end() ? none : it->second;
    }
};

const char kHeaders[] = "From,To,Subject,Date,Message-ID,MIME-Version,Content-Type,Content-Transfer-Encoding";
const char kHeadersNoSubject[] = "From,To,Date,Message-ID,MIME-Version,Content-Type,Content-Transfer-Encoding";

// What every mail must be for a strict reader: parsed without a defect,
// exactly the intended headers, one sender, 7-bit header lines, CRLF line
// ends only, no line over 998 bytes, encoded words of at most 75
// characters on lines of at most 76.
::testing::AssertionResult strict_mail(const Received& r)
{
    auto fail = [&](const std::string& why) {
        return ::testing::AssertionFailure() << why << "\n" << r.raw.substr(0, 2000);
    };
    if (!r["ERROR"].empty())
        return fail("the strict parser refused it: " + r["ERROR"]);
    if (!r["DEFECTS"].empty())
        return fail("defects: " + r["DEFECTS"]);
    if (r["HEADERS"] != kHeaders && r["HEADERS"] != kHeadersNoSubject)
        return fail("headers: " + r["HEADERS"]);
    if (r["FROMCOUNT"] != "1")
        return fail("senders: " + r["FROMCOUNT"]);
    if (r["MIME"] != "1.0" || r["DATE"].empty() || r["MSGID"].empty() || r["MSGID"][0] != '<')
        return fail("MIME-Version, Date or Message-ID missing");
    if (std::stoi(r["MAXLINE"]) > 998 || r["BARE"] != "0" || r["HEAD8BIT"] != "0")
        return fail("line " + r["MAXLINE"] + ", bare line ends " + r["BARE"] + ", 8-bit header bytes " + r["HEAD8BIT"]);
    std::istringstream lines(r["HEADLINES"]);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("=?");
        if (at == std::string::npos)
            continue;
        if (line.size() > 76)
            return fail("a header line of encoded words longer than 76: " + line);
        for (; at != std::string::npos; at = line.find("=?", at + 2)) {
            size_t q = line.find('?', at + 2), b = line.find('?', q + 1), end = line.find("?=", b + 1);
            if (q == std::string::npos || b == std::string::npos || end == std::string::npos || end + 2 - at > 75)
                return fail("an encoded word longer than 75: " + line);
            at = end;
        }
    }
    return ::testing::AssertionSuccess();
}

// A file of the machine (the peer's own directory), whole.
std::string read_host(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string from_hex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class AioPeer {
public:
    AioPeer()
    {
        dir_ = root() + "/.peer";
        fs::create_directories(dir_);
        std::ofstream(dir_ + "/peer.py") << kPeerScript;
        port_ = free_port();
        std::string port = std::to_string(port_);
        std::vector<std::string> args = {"/usr/bin/python3", dir_ + "/peer.py", port, dir_};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(0, ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ));
        for (int i = 0; i < 200 && !fs::exists(dir_ + "/ready"); ++i)
            ::usleep(50000);
        EXPECT_TRUE(fs::exists(dir_ + "/ready")) << "aiosmtpd did not start";
        use_port(port_, 5000);
    }
    ~AioPeer()
    {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    unsigned short port() const { return port_; }
    // The mails received so far, after waiting up to 10 s for `n` of them;
    // each must be a strict mail.
    std::vector<Received> mails(size_t n = 0)
    {
        wait_for(n);
        std::vector<Received> out;
        for (size_t i = 0; i < count(); ++i)
            out.push_back(mail(i));
        return out;
    }
    // The next mail not yet taken, after waiting up to 10 s for it (an
    // empty one when it does not come).
    Received next()
    {
        wait_for(taken_ + 1);
        EXPECT_LT(taken_, count()) << "no mail arrived";
        return taken_ < count() ? mail(taken_++) : Received{};
    }

private:
    void wait_for(size_t n) const
    {
        for (int i = 0; i < 200 && count() < n; ++i)
            ::usleep(50000);
    }
    Received mail(size_t i) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/%03zu", i);
        Received r;
        r.raw = read_host(dir_ + name + ".eml");
        std::istringstream fields(read_host(dir_ + name + ".fields"));
        for (std::string key, hex; fields >> key;) {
            std::getline(fields, hex);
            r.f[key] = from_hex(hex.substr(hex.empty() ? 0 : 1));
        }
        EXPECT_TRUE(strict_mail(r)) << "mail " << i;
        return r;
    }
    size_t count() const
    {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir_))
            n += e.path().extension() == ".eml";
        return n;
    }
    std::string dir_;
    unsigned short port_ = 0;
    pid_t pid_ = -1;
    size_t taken_ = 0;
};

// A mail from a@x.test to b@y.test through "mail.test".
struct Mail {
    std::string smtp = "mail.test", to = "b@y.test", from = "a@x.test", msg, name = "Ormbox", lang = "enu";
    std::string user, pass;
    bool auth = false;
    KEDOSMTP1 rec()
    {
        KEDOSMTP1 m = {};
        m.szSMTP = smtp.data();
        m.szEmail = to.data();
        m.szEmailFrom = from.data();
        m.szMsg = msg.data();
        m.szFromName = name.data();
        m.szLang = lang.data();
        m.blAuth = auth;
        m.szUser = user.data();
        m.szPass = pass.data();
        return m;
    }
};

// Delivers synchronously within a wall-clock bound.
int timed_send(const KEDOSMTP1* m, double bound = 20.0)
{
    auto t0 = Clock::now();
    int rc = KEDOSmtpSendMail(m);
    EXPECT_LT(since(t0), bound);
    return rc;
}

// Delivers the mail now and gives it back as the peer received it.
Received deliver(AioPeer& peer, Mail mail)
{
    KEDOSMTP1 m = mail.rec();
    EXPECT_EQ(0, timed_send(&m));
    return peer.next();
}

class SmtpDelivery : public ::testing::Test {
protected:
    void SetUp() override { base_fixture(); }
};

}  // namespace

TEST_F(SmtpDelivery, PlainSessionDeliversAStrictMail)
{
    AioPeer peer;
    set_clock(1765584000);  // 2025-12-13 00:00:00 UTC
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
    Mail mail;
    mail.msg = "Subject: Hello\n\nline one\n.\n.x\n..two\nend\n";
    KEDOSMTP1 m = mail.rec();
    ASSERT_EQ(0, timed_send(&m));
    ASSERT_EQ(0, timed_send(&m));
    ::unsetenv("TZ");
    ::tzset();
    auto got = peer.mails(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("a@x.test", got[0]["ENVFROM"]);
    EXPECT_EQ("b@y.test", got[0]["RCPT"]);
    EXPECT_EQ("no", got[0]["AUTH"]);
    // The header block as it is on the wire; the Date in the appliance's zone.
    const std::string id = got[0]["MSGID"];
    EXPECT_THAT(id, ::testing::MatchesRegex("<1765584000\\.[0-9]+\\.[0-9]+@nas1>"));
    EXPECT_NE(id, got[1]["MSGID"]);
    EXPECT_EQ("From: \"nas1-Ormbox\" <a@x.test>\r\nTo: b@y.test\r\nSubject: Hello\r\n"
              "Date: Sat, 13 Dec 2025 09:00:00 +0900\r\nMessage-ID: " + id + "\r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
              "line one\r\n.\r\n.x\r\n..two\r\nend\r\n",
              got[0].raw);
    EXPECT_EQ("2025-12-13T09:00:00+09:00", got[0]["DATE"]);
    EXPECT_EQ("Hello", got[0]["SUBJECT"]);
    EXPECT_EQ("nas1-Ormbox", got[0]["FROMNAME"]);
    EXPECT_EQ("line one\n.\n.x\n..two\nend\n", got[0]["BODY"]);

    // The product name first.
    write_file("/etc.defaults/kedoinfo.conf", "productnamefirst=\"YES\"\n");
    m = mail.rec();
    ASSERT_EQ(0, timed_send(&m));
    got = peer.mails(3);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("Ormbox-nas1", got[2]["FROMNAME"]);
}

namespace {

// UTF-8 text as a reader decodes it: each byte that begins no valid
// sequence as U+FFFD.
std::string utf8_replaced(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
        bool ok = n > 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
        if (ok && n == 3)
            ok = !(c == 0xe0 && static_cast<unsigned char>(s[i + 1]) < 0xa0) && !(c == 0xed && static_cast<unsigned char>(s[i + 1]) >= 0xa0);
        if (ok && n == 4)
            ok = !(c == 0xf0 && static_cast<unsigned char>(s[i + 1]) < 0x90) && !(c == 0xf4 && static_cast<unsigned char>(s[i + 1]) >= 0x90);
        out += ok ? s.substr(i, n) : "\xef\xbf\xbd";
        i += ok ? n : 1;
    }
    return out;
}

// A value as it reads in a header: control bytes as blanks.
std::string as_header(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return utf8_replaced(out);
}

// A text as it reads in the body: every line end a LF.
std::string as_body(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
            continue;
        out += s[i] == '\r' ? '\n' : s[i];
    }
    return utf8_replaced(out);
}

std::string repeat(const std::string& s, size_t n)
{
    std::string out;
    while (n--)
        out += s;
    return out;
}

const std::string kHalfwidthSubject = "\xef\xbe\x83\xef\xbd\xbd\xef\xbe\x84\xef\xbe\x92\xef\xbd\xb0\xef\xbe\x99 "
                                      "\xef\xbd\xb6\xef\xbe\x9e\xef\xbd\xb7\xef\xbe\x9e \xe5\xae\x8c\xe4\xba\x86";  // ﾃｽﾄﾒｰﾙ ｶﾞｷﾞ 完了
const std::string kFullwidthSubject = "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88\xe3\x83\xa1\xe3\x83\xbc\xe3\x83\xab "
                                      "\xe3\x82\xac\xe3\x82\xae \xe5\xae\x8c\xe4\xba\x86";  // テストメール ガギ 完了
const std::string kHalfwidthBody = "\xef\xbe\x8a\xef\xbe\x9e\xef\xbd\xaf\xef\xbd\xb8\xef\xbd\xb1\xef\xbd\xaf\xef\xbe"
                                   "\x8c\xef\xbe\x9f ok\n\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xc2\xa5" "100\n";  // ﾊﾞｯｸｱｯﾌﾟ ok / 日本語 ¥100
const std::string kFullwidthBody = "\xe3\x83\x90\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xa2\xe3\x83\x83\xe3\x83\x97 ok\n"
                                   "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xc2\xa5" "100\n";  // バックアップ ok / 日本語 ¥100
const std::string kKanji = "\xe6\x97\xa5";                      // 日
const std::string kSmile = "\xf0\x9f\x98\x80";                  // no ISO-2022-JP form

}  // namespace

TEST_F(SmtpDelivery, TextsDecodeBackAsSent)
{
    write_file("/usr/kedo/kedoman/texts/ger/strings", "charset=\"iso-8859-1\"\n");
    const std::string long_line = std::string(3000, 'x') + " end";
    const std::string dot_line = "." + std::string(997, 'y');  // 999 bytes once dot-stuffed
    const struct {
        const char* name;
        std::string lang, msg, subject, body, charset, encoding;
        bool has_subject = true;
    } table[] = {
        {"ascii", "enu", "Subject: Hello there\n\nline\n", "Hello there", "line\n", "utf-8", "7bit"},
        {"utf-8 in English", "enu", "Subject: Pr\xc3\xbc" "fung \xe2\x9c\x93\n\nGr\xc3\xbc\xc3\x9f" "e\n",
         "Pr\xc3\xbc" "fung \xe2\x9c\x93", "Gr\xc3\xbc\xc3\x9f" "e\n", "utf-8", "8bit"},
        {"utf-8 in German", "ger", "Subject: Pr\xc3\xbc" "fung\n\nok\n", "Pr\xc3\xbc" "fung", "ok\n", "utf-8", "7bit"},
        {"invalid utf-8", "enu", "Subject: a\xff" "b\n\nc\xc3(\n", "a\xef\xbf\xbd" "b", "c\xef\xbf\xbd(\n", "utf-8", "8bit"},
        {"long lines", "enu", "Subject: long\n\n" + long_line + "\n" + repeat("\xc3\xbc", 600) + " \n" + dot_line + "\nok\n",
         "long", long_line + "\n" + repeat("\xc3\xbc", 600) + " \n" + dot_line + "\nok\n", "utf-8", "quoted-printable"},
        {"lines of dots", "enu", "Subject: dots\n\n.\n..\n...\n. x\n", "dots", ".\n..\n...\n. x\n", "utf-8", "7bit"},
        {"bare CR", "enu", "Subject: cr\r\n\r\na\rb\r\n.\r.\rc", "cr", "a\nb\n.\n.\nc\n", "utf-8", "7bit"},
        {"no empty line", "enu", "Subject: s\nfirst\n", "s", "first\n", "utf-8", "7bit"},
        {"no text", "enu", "Subject: only", "only", "", "utf-8", "7bit"},
        {"no subject line", "enu", "just text\nBcc: x@y.test\n", "", "just text\nBcc: x@y.test\n", "utf-8", "7bit", false},
        {"looks encoded", "enu", "Subject: =?utf-8?B?QQ==?= x\n\nt\n", "=?utf-8?B?QQ==?= x", "t\n", "utf-8", "7bit"},
        {"long utf-8 subject", "ger", "Subject: " + repeat("\xc3\xa9", 200) + "\n\nt\n", repeat("\xc3\xa9", 200), "t\n",
         "utf-8", "7bit"},
        {"long ascii subject", "enu", "Subject: " + std::string(1200, 's') + "\n\nt\n", std::string(1200, 's'), "t\n",
         "utf-8", "7bit"},
        {"japanese half-width", "jpn", "Subject: " + kHalfwidthSubject + "\n\n" + kHalfwidthBody, kFullwidthSubject,
         kFullwidthBody, "iso-2022-jp", "7bit"},
        {"long japanese subject", "jpn", "Subject: " + repeat(kKanji, 100) + " A\n\n" + repeat(kKanji, 3) + "\n",
         repeat(kKanji, 100) + " A", repeat(kKanji, 3) + "\n", "iso-2022-jp", "7bit"},
        {"japanese beyond the charset", "jpn", "Subject: " + kKanji + kSmile + "\n\n" + kKanji + kSmile + "\n",
         kKanji + kSmile, kKanji + kSmile + "\n", "utf-8", "8bit"},
        {"japanese with a latin letter", "jpn", "Subject: j\n\n" + kKanji + "\nCaf\xc3\xa9\n", "j",
         kKanji + "\nCaf\xc3\xa9\n", "utf-8", "8bit"},
        {"long japanese line", "jpn", "Subject: j\n\n" + repeat(kKanji, 600) + "\n", "j", repeat(kKanji, 600) + "\n",
         "iso-2022-jp", "quoted-printable"},
    };
    AioPeer peer;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Mail mail;
        mail.lang = row.lang;
        mail.msg = row.msg;
        const Received r = deliver(peer, mail);
        EXPECT_EQ(row.has_subject ? kHeaders : kHeadersNoSubject, r["HEADERS"]);
        EXPECT_EQ(row.subject, r["SUBJECT"]);
        EXPECT_EQ(row.body, r["BODY"]);
        EXPECT_EQ(row.charset, r["CHARSET"]);
        EXPECT_EQ(row.encoding, r["CTE"]);
        if (row.charset == "iso-2022-jp") {
            EXPECT_TRUE(KEDOIIsAscii(r.raw)) << "ISO-2022-JP is 7-bit";
        }
    }
    // Half-width katakana as their full-width forms in ISO-2022-JP, back in
    // ASCII at the end of the line.
    Mail mail;
    mail.lang = "jpn";
    mail.msg = "Subject: k\n\n\xef\xbd\xb1\xef\xbd\xb2\xef\xbd\xb3\n";  // ｱｲｳ
    EXPECT_THAT(deliver(peer, mail).raw, ::testing::EndsWith("\r\n\r\n\x1b$B%\"%$%&\x1b(B\r\n"));
}

TEST_F(SmtpDelivery, AuthLoginSession)
{
    AioPeer peer;
    Mail mail;
    mail.msg = "Subject: auth\n\ntext\n";
    mail.auth = true;
    mail.user = "alice";
    mail.pass = "s3cret";
    KEDOSMTP1 m = mail.rec();
    ASSERT_EQ(0, timed_send(&m));
    mail.pass = "wrong";
    m = mail.rec();
    EXPECT_EQ(5, timed_send(&m));
    EXPECT_TRUE(has_event(0x11100802));
    // A user without a password says HELO and does not authenticate.
    mail.pass = "";
    m = mail.rec();
    ASSERT_EQ(0, timed_send(&m));
    auto got = peer.mails(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("yes", got[0]["AUTH"]);
    EXPECT_EQ("no", got[1]["AUTH"]);
}

TEST_F(SmtpDelivery, HostileNamesAndSubjectsStayInTheirPlace)
{
    AioPeer peer;
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        Mail mail;
        mail.name = h.value;
        mail.msg = "Subject: S " + h.value + " E\n\nB " + h.value + " E\n";
        const Received r = deliver(peer, mail);
        EXPECT_EQ(kHeaders, r["HEADERS"]);
        EXPECT_EQ("nas1-" + as_header(h.value), r["FROMNAME"]);
        EXPECT_EQ("a@x.test", r["FROMADDR"]);
        EXPECT_EQ("b@y.test", r["TO"]);
        EXPECT_EQ("b@y.test", r["RCPT"]);
        // The subject is its line up to the LF (a CR in it a blank); what
        // follows is text.
        size_t lf = mail.msg.find('\n');
        std::string subject = mail.msg.substr(9, lf - 9);
        std::string rest = mail.msg.substr(lf + 1);
        if (rest[0] == '\n')
            rest.erase(0, 1);
        EXPECT_EQ(as_header(subject), r["SUBJECT"]);
        EXPECT_EQ(as_body(rest), r["BODY"]);
    }
}

TEST_F(SmtpDelivery, DisplayNamesAreQuotedOrEncoded)
{
    AioPeer peer;
    // Python's address parser keeps the blank between two encoded words of
    // a display name, which RFC 2047 drops: a name of several words is
    // compared without its blanks.
    const struct {
        std::string name, shown;
        bool words = false;
    } table[] = {
        {"N\" <evil@x.test>, \"Q", "nas1-N\" <evil@x.test>, \"Q"},
        {"back\\slash \"q\"", "nas1-back\\slash \"q\""},
        {"Kestr\xc3\xb6va", "nas1-Kestr\xc3\xb6va"},
        {"=?utf-8?B?QQ==?=", "nas1-=?utf-8?B?QQ==?="},
        {"N\r\nBcc: x@z.test", "nas1-N  Bcc: x@z.test"},
        {std::string(1100, 'n'), "nas1-" + std::string(1100, 'n'), true},
        {repeat("\xc3\xa9", 100), "nas1-" + repeat("\xc3\xa9", 100), true},
    };
    auto unblanked = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
        return s;
    };
    std::vector<Received> got;
    for (const auto& row : table) {
        SCOPED_TRACE(row.shown);
        Mail mail;
        mail.name = row.name;
        mail.msg = "Subject: s\n\nt\n";
        got.push_back(deliver(peer, mail));
        EXPECT_EQ(row.shown, row.words ? unblanked(got.back()["FROMNAME"]) : got.back()["FROMNAME"]);
        EXPECT_EQ("a@x.test", got.back()["FROMADDR"]);
    }
    EXPECT_THAT(got[0].raw, StartsWith("From: \"nas1-N\\\" <evil@x.test>, \\\"Q\" <a@x.test>\r\n"));
    EXPECT_THAT(got[2].raw, StartsWith("From: =?utf-8?B?"));
}

TEST_F(SmtpDelivery, AnyPositiveReplyToTheRecipientIsSuccess)
{
    AioPeer peer;
    Mail mail;
    mail.to = "forward@y.test";  // answered "251 will forward"
    mail.msg = "Subject: s\n\nt\n";
    KEDOSMTP1 m = mail.rec();
    EXPECT_EQ(0, timed_send(&m));
    auto got = peer.mails(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("forward@y.test", got[0]["RCPT"]);
}

// A Japanese mail naming something the Japanese code page has no character
// for (a folder "Café", a key emoji): the rest of the text still arrives
// readable, only the lacking characters are missing.
TEST_F(SmtpDelivery, ForkedMailToTwoRecipientsSwitchesTheSenderAfterAFailure)
{
    AioPeer peer;
    Mail mail;
    mail.msg = "Subject: two\n\ntext\n";
    KEDOSMTP1 m = mail.rec();
    ASSERT_EQ(0, KEDOIMailFork(&m, "c@y.test"));
    auto got = peer.mails(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("a@x.test", got[0]["ENVFROM"]);
    EXPECT_EQ("b@y.test", got[0]["RCPT"]);
    EXPECT_EQ("a@x.test", got[1]["ENVFROM"]);
    EXPECT_EQ("c@y.test", got[1]["RCPT"]);

    mail.to = "refuse@y.test";
    m = mail.rec();
    ASSERT_EQ(0, KEDOIMailFork(&m, "second@y.test"));
    got = peer.mails(3);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("second@y.test", got[2]["ENVFROM"]);
    EXPECT_EQ("second@y.test", got[2]["RCPT"]);
    for (int i = 0; i < 100 && !has_event(0x11100806); ++i)
        ::usleep(20000);
    EXPECT_TRUE(has_event(0x11100806));
}

TEST_F(SmtpDelivery, BounceNoticeGoesToBothSendersWhenBothAttemptsFail)
{
    AioPeer peer;
    ASSERT_EQ(0, KEDOSmtpSendOrBounce("mail.test", "refuse@y.test", "Subject: job\n\nresult\n", "Ormbox",
                                      "from@x.test", "alt@x.test", "Subject: undelivered\n\nnotice", "job mail failed",
                                      nullptr));
    auto got = peer.mails(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("from@x.test", got[0]["RCPT"]);
    EXPECT_EQ("from@x.test", got[0]["ENVFROM"]);
    EXPECT_EQ("alt@x.test", got[1]["RCPT"]);
    EXPECT_EQ("from@x.test", got[1]["ENVFROM"]);
    EXPECT_EQ("undelivered", got[0]["SUBJECT"]);
    EXPECT_EQ("notice\n\n----------------------------------\n\nSubject: job\n\nresult\n"
              "\n\n----------------------------------\n\n",
              got[0]["BODY"]);
    EXPECT_THAT(trace("syslog"), Contains(HasSubstr("job mail failed")));

    // The retry from the second sender address (the first is no address).
    ASSERT_EQ(0, KEDOSmtpSendOrBounce("mail.test", "b@y.test", "Subject: job\n\nresult\n", "Ormbox", "refuse-from",
                                      "alt@x.test", nullptr, nullptr, nullptr));
    got = peer.mails(3);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("alt@x.test", got[2]["ENVFROM"]);
}

// ---------------------------------------------------------- scripted peers

namespace {

// A peer on a thread: accepts one connection and plays `script` on it; the
// client's bytes are recorded.
class ScriptedPeer {
public:
    using Script = std::function<void(ScriptedPeer&)>;
    explicit ScriptedPeer(Script script) : script_(std::move(script))
    {
        listener_ = listen_loopback(&port_);
        use_port(port_);
        thread_ = std::thread([this] {
            struct pollfd p = {listener_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                return;
            fd_ = ::accept(listener_, nullptr, nullptr);
            script_(*this);
            ::shutdown(fd_, SHUT_WR);
            while (read_some(2000) > 0) {
            }
            ::close(fd_);
        });
    }
    ~ScriptedPeer() { finish(); }
    void finish()
    {
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
        listener_ = -1;
    }
    // Bytes the client sent (after finish()).
    const std::string& got() const { return got_; }

    void say(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Reads a whole line of the client; false at its end.
    bool line()
    {
        size_t start = got_.size();
        while (got_.find('\n', start) == std::string::npos)
            if (read_some(5000) <= 0)
                return false;
        return true;
    }
    bool data()
    {
        while (got_.find("\r\n.\r\n") == std::string::npos)
            if (read_some(5000) <= 0)
                return false;
        return true;
    }
    // Sends the chunk again and again until the client is gone (at most 5 s).
    void flood(const std::string& chunk, int pause_ms = 0)
    {
        auto t0 = Clock::now();
        while (since(t0) < 5) {
            if (::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
                return;
            if (pause_ms)
                ::usleep(pause_ms * 1000);
            drain();
        }
    }
    void wait_close()
    {
        while (read_some(5000) > 0) {
        }
    }
    void close_now()
    {
        ::close(fd_);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);  // a harmless descriptor for the closing steps
    }

private:
    int read_some(int timeout_ms)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return 0;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0)
            got_.append(buf, static_cast<size_t>(n));
        return static_cast<int>(n);
    }
    void drain()
    {
        struct pollfd p = {fd_, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return;
            got_.append(buf, static_cast<size_t>(n));
        }
    }

    Script script_;
    int listener_ = -1;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    std::string got_;
};

Mail loopback_mail()
{
    Mail m;
    m.smtp = "127.0.0.1";
    m.msg = "Subject: s\n\nbody\n";
    return m;
}

}  // namespace

TEST_F(SmtpDelivery, DialogueBytesWithAuthenticationAndARefusingGreeting)
{
    ScriptedPeer peer([](ScriptedPeer& p) {
        p.say("554 busy\r\n");  // ignored: the next reply decides
        p.line();
        p.say("250-nas.example\r\n250-AUTH LOGIN\r\n250 HELP\r\n");
        p.line();
        p.say("334 VXNlcm5hbWU6\r\n");
        p.line();
        p.say("334 UGFzc3dvcmQ6\r\n");
        p.line();
        p.say("235 ok\r\n");
        p.line();
        p.say("250 ok\r\n");
        p.line();
        p.say("250 ok\r\n");
        p.line();
        p.say("354 go\r\n");
        p.data();
        p.say("250 queued\r\n");
        p.wait_close();
    });
    set_clock(1765584000);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    Mail mail = loopback_mail();
    mail.auth = true;
    mail.user = "alice";
    mail.pass = "s3cret";
    // A bare CR ends a line too: "<CR>.<CR><LF>" cannot end the data early.
    mail.msg = "Subject: s\n\n.\nx\r.\r\nbody\r\n";
    KEDOSMTP1 m = mail.rec();
    EXPECT_EQ(0, timed_send(&m));
    ::unsetenv("TZ");
    ::tzset();
    peer.finish();
    std::string got = peer.got();
    size_t id = got.find("Message-ID: <");
    ASSERT_NE(std::string::npos, id);
    got.replace(id + 12, got.find('>', id) - id - 11, "<ID>");
    EXPECT_EQ("EHLO NAS\r\nAUTH LOGIN\r\nYWxpY2U=\r\nczNjcmV0\r\nMAIL From: <a@x.test>\r\nRCPT To: <b@y.test>\r\n"
              "DATA\r\nFrom: \"nas1-Ormbox\" <a@x.test>\r\nTo: b@y.test\r\nSubject: s\r\n"
              "Date: Sat, 13 Dec 2025 00:00:00 +0000\r\nMessage-ID: <ID>\r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
              "..\r\nx\r\n..\r\nbody\r\n.\r\nQuit\r\n",
              got);
}

TEST_F(SmtpDelivery, HostilePeersEndTheSessionInBoundedTimeAndWork)
{
    const struct {
        const char* name;
        ScriptedPeer::Script script;
        int result;
    } table[] = {
        {"silence after accept", [](ScriptedPeer& p) { p.wait_close(); }, 4},
        {"greeting then silence", [](ScriptedPeer& p) { p.say("220 hi\r\n"); p.wait_close(); }, 4},
        {"trickle", [](ScriptedPeer& p) { p.say("220 hi\r\n"); p.line(); p.flood("2", 20); }, 4},
        {"endless 250- lines", [](ScriptedPeer& p) { p.say("220 hi\r\n"); p.line(); p.flood("250-more\r\n"); }, 5},
        {"line without LF", [](ScriptedPeer& p) { p.say("220 hi\r\n"); p.line(); p.flood(std::string(512, 'x')); }, 5},
        {"NULs", [](ScriptedPeer& p) { p.say("220 hi\r\n"); p.line(); p.flood(std::string(512, '\0')); }, 4},
        {"NULs inside replies", [](ScriptedPeer& p) {
             p.say(std::string("2\0" "20 hi\r\n", 9));
             for (const char* r : {"2\0" "50 ok\r\n", "2\0" "50 ok\r\n", "2\0" "50 ok\r\n", "3\0" "54 go\r\n"}) {
                 p.line();
                 p.say(std::string(r, 9));
             }
             p.data();
             p.say("250 ok\r\n");
             p.wait_close();
         }, 0},
        {"early close", [](ScriptedPeer& p) { p.say("220 hi\r\n"); p.close_now(); }, 4},
        {"reply without a number", [](ScriptedPeer& p) { p.say("220 hi\r\n"); p.line(); p.say("hello\r\n"); p.wait_close(); }, 5},
        {"refused MAIL", [](ScriptedPeer& p) { p.say("220 hi\r\n"); p.line(); p.say("250 ok\r\n"); p.line(); p.say("553 no\r\n"); p.wait_close(); }, 5},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        ScriptedPeer peer(row.script);
        Mail mail = loopback_mail();
        KEDOSMTP1 m = mail.rec();
        auto t0 = Clock::now();
        double cpu0 = thread_cpu();
        EXPECT_EQ(row.result, KEDOSmtpSendMail(&m));
        EXPECT_LT(since(t0), 10.0);  // far above the limits, far below a hang
        EXPECT_LT(thread_cpu() - cpu0, 1.0);
        peer.finish();
    }
    EXPECT_TRUE(has_event(0x11100804));
    EXPECT_TRUE(has_event(0x11100802));
}

TEST_F(SmtpDelivery, EachWaitAndTheWholeDeliveryAreBounded)
{
    // A server that never greets is given up after one wait, not two.
    {
        ScriptedPeer peer([](ScriptedPeer& p) { p.wait_close(); });
        Mail mail = loopback_mail();
        KEDOSMTP1 m = mail.rec();
        auto t0 = Clock::now();
        EXPECT_EQ(4, KEDOSmtpSendMail(&m));
        EXPECT_LT(since(t0), 0.55);
        peer.finish();
        EXPECT_EQ(std::string::npos, peer.got().find("HELO"));
    }
    // A server that answers every command just within the wait is given up
    // when the delivery's own limit is reached.
    ScriptedPeer slow([](ScriptedPeer& p) {
        for (const char* reply : {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
            ::usleep(200000);
            p.say(reply);
            if (!p.line())
                return;
        }
    });
    kedo::smtp::Limits l = kedo::smtp::limits();
    l.send_ms = 700;
    kedo::smtp::set_test_limits(l);
    Mail mail = loopback_mail();
    KEDOSMTP1 m = mail.rec();
    auto t0 = Clock::now();
    EXPECT_EQ(4, KEDOSmtpSendMail(&m));
    double took = since(t0);
    EXPECT_GT(took, 0.6);
    EXPECT_LT(took, 1.0);
    slow.finish();
    EXPECT_TRUE(has_event(0x11100804));
}

TEST_F(SmtpDelivery, FullAcceptQueueIsADeadServer)
{
    unsigned short port = 0;
    int listener = listen_loopback(&port, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        fillers.push_back(fd);
    }
    ::usleep(100000);
    use_port(port);
    Mail mail = loopback_mail();
    KEDOSMTP1 m = mail.rec();
    auto t0 = Clock::now();
    EXPECT_EQ(3, KEDOSmtpSendMail(&m));
    EXPECT_LT(since(t0), 3.0);
    EXPECT_TRUE(has_event(0x11100801));
    // The forked sender gives its caller back at once, long before the
    // connect limit: the fastest of three calls within 50 ms (250 ms under
    // AddressSanitizer, whose shadow mappings every fork copies); forking
    // on a loaded virtual machine may take longer now and then.
#if defined(__SANITIZE_ADDRESS__)
    const double bound = 0.25;
#elif defined(__has_feature)
    const double bound = __has_feature(address_sanitizer) ? 0.25 : 0.05;
#else
    const double bound = 0.05;
#endif
    double fastest = 1e9;
    for (int i = 0; i < 3; ++i) {
        t0 = Clock::now();
        EXPECT_EQ(0, KEDOIMailFork(&m, "c@y.test"));
        double took = since(t0);
        EXPECT_LT(took, 0.4);
        fastest = std::min(fastest, took);
    }
    EXPECT_LT(fastest, bound);
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

TEST_F(SmtpDelivery, NothingLeavesTheMachine)
{
    use_port(25);
    Mail mail;
    mail.msg = "Subject: s\n\nbody\n";
    mail.smtp = "nowhere.test";
    KEDOSMTP1 m = mail.rec();
    EXPECT_EQ(1, timed_send(&m));
    EXPECT_TRUE(has_event(0x11100800));
    EXPECT_THAT(trace("net"), ElementsAre("resolve nowhere.test"));
    EXPECT_THAT(trace("syslog"),
                Contains("3 KEDOMSG: Cannot resolve the host address:nowhere.test, errcode:1(Unknown host)."));
    clear_trace("net");
    for (const char* outside : {"192.0.2.1", "10.0.0.1", "8.8.8.8"}) {
        mail.smtp = outside;
        m = mail.rec();
        EXPECT_EQ(3, timed_send(&m));
    }
    EXPECT_THAT(trace("net"), ElementsAre("connect-refused 192.0.2.1 25", "connect-refused 10.0.0.1 25",
                                          "connect-refused 8.8.8.8 25"));
    EXPECT_TRUE(has_event(0x11100801));
}

TEST_F(SmtpDelivery, AddressesMustBePlainAddresses)
{
    Mail good;
    good.smtp = "nowhere.test";
    good.msg = "Subject: s\n";
    const struct {
        const char* field;
        std::string value;
    } table[] = {
        {"to", "b@y.test>\r\nRCPT To: <c@z.test"}, {"to", "b@y.test\nBcc: x"}, {"from", "a@x.test>"},
        {"from", "<a@x.test"},                     {"to", "b@y.test, c@z.test"}, {"to", "\"b c\"@y.test"},
        {"to", "b@y.test\rx"},                     {"to", "b@y.t\xc3\xa9st"},     {"to", std::string(251, 'b') + "@y.t"},
        {"from", "refuse-from"},                   {"to", "b..c@y.test"},        {"to", "b@"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.value);
        Mail mail = good;
        (std::string(row.field) == "to" ? mail.to : mail.from) = row.value;
        KEDOSMTP1 m = mail.rec();
        EXPECT_EQ(-1, KEDOSmtpSendMail(&m));
        EXPECT_EQ(0xd00, KLIBErrGet());
    }
    EXPECT_THAT(trace("net"), IsEmpty());
    // The whole corpus as recipient, alone and inside an address: refused
    // unless a plain address, else tried (the unknown server gives 1).
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        Mail mail = good;
        mail.to = h.value;
        KEDOSMTP1 m = mail.rec();
        EXPECT_EQ(-1, KEDOSmtpSendMail(&m));  // none of them is an address
        mail.to = "b" + h.value + "@y.test";
        m = mail.rec();
        bool plain = h.value.size() <= 245 && std::all_of(h.value.begin(), h.value.end(), [](char c) {
            return c > 0x20 && c < 0x7f && !std::strchr("()<>@,;:\\\".[]", c);
        });
        EXPECT_EQ(plain ? 1 : -1, KEDOSmtpSendMail(&m));
    }
    // Missing fields.
    KEDOSMTP1 m = good.rec();
    m.szEmail = nullptr;
    EXPECT_EQ(-1, KEDOSmtpSendMail(&m));
    EXPECT_EQ(-1, KEDOSmtpSendMail(nullptr));
    EXPECT_EQ(-1, KEDOIMailFork(nullptr, "x"));
    EXPECT_EQ(0xd00, KLIBErrGet());
    EXPECT_EQ(-1, KEDOSmtpSendOrBounce("s", "t", "m", nullptr, "f", "a", nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, KEDOSmtpSendOrBounce(nullptr, "t", "m", "n", "f", "a", nullptr, nullptr, nullptr));
    EXPECT_EQ(0xd00, KLIBErrGet());
}

namespace {

// Zombie children of this process.
int zombies()
{
    int n = 0;
    std::string me = std::to_string(::getpid());
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        n += state == "Z" && ppid == me;
    }
    return n;
}

}  // namespace

TEST_F(SmtpDelivery, DetachedSendersLeaveNoZombieAndNoDoubledOutput)
{
    use_port(free_port());  // nobody listens: each send ends at once
    Mail mail = loopback_mail();
    KEDOSMTP1 m = mail.rec();
    for (auto disposition : {SIG_DFL, SIG_IGN}) {
        auto saved = ::signal(SIGCHLD, disposition);
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(0, KEDOIMailFork(&m, ""));
        EXPECT_EQ(disposition, ::signal(SIGCHLD, saved));
        EXPECT_EQ(0, zombies());
    }
    // Data the caller's stdio holds is written once, by the caller.
    std::string out = at("/stdout.txt");
    pid_t child = ::fork();
    if (child == 0) {
        if (!std::freopen(out.c_str(), "w", stdout))
            ::_exit(2);
        std::fputs("unflushed", stdout);
        KEDOIMailFork(&m, "c@y.test");
        KEDOSmtpSendOrBounce("127.0.0.1", "b@y", "m", "n", "f@x", "g@x", "notice", nullptr, nullptr);
        ::usleep(300000);
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(0, status);
    ::usleep(200000);
    EXPECT_EQ("unflushed", read_file("/stdout.txt"));
}

// ---------------------------------------------------------------- settings

namespace {

class MailSettings : public ::testing::Test {
protected:
    void SetUp() override { base_fixture(); }
};

struct Settings {
    std::string smtp, mail1, mail2;
    int test = 0, auth = 0;
};

Settings get_settings()
{
    int needed = 0;
    EXPECT_EQ(1, KEDOMailGet(1, nullptr, 0, &needed));
    std::vector<char> buf(static_cast<size_t>(needed));
    auto* rec = reinterpret_cast<KEDOMAIL1*>(buf.data());
    EXPECT_EQ(1, KEDOMailGet(1, rec, needed, &needed));
    EXPECT_EQ(nullptr, rec->szUser);
    EXPECT_EQ(nullptr, rec->szPass);
    return {rec->szSmtp, rec->szMail1, rec->szMail2, rec->blTest, rec->blAuth};
}

KEDOMAIL1 record(const char* smtp, const char* mail1, const char* mail2, int test = 0)
{
    KEDOMAIL1 r = {};
    r.szSmtp = const_cast<char*>(smtp);
    r.szMail1 = const_cast<char*>(mail1);
    r.szMail2 = const_cast<char*>(mail2);
    r.blTest = test;
    return r;
}

}  // namespace

TEST_F(MailSettings, RoundTripAndSizeQuery)
{
    write_file("/etc/kedoinfo.conf",
               "eventsmtp=\"mail.test\"\neventmail1=\"a@x.test\"\neventmail2=\"\"\neventauth=\"yes\"\n");
    Settings s = get_settings();
    EXPECT_EQ("mail.test", s.smtp);
    EXPECT_EQ("a@x.test", s.mail1);
    EXPECT_EQ("", s.mail2);
    EXPECT_EQ(1, s.test);  // no eventtest: on
    EXPECT_EQ(1, s.auth);
    int needed = 0;
    ASSERT_EQ(1, KEDOMailGet(1, nullptr, 0, &needed));
    EXPECT_EQ(static_cast<int>(sizeof(KEDOMAIL1) + 10 + 9 + 1), needed);
    std::vector<char> small(static_cast<size_t>(needed - 1));
    EXPECT_EQ(-1, KEDOMailGet(1, reinterpret_cast<KEDOMAIL1*>(small.data()), needed - 1, &needed));
    EXPECT_EQ(0x100, KLIBErrGet());
    EXPECT_EQ(-1, KEDOMailGet(2, nullptr, 0, &needed));
    EXPECT_EQ(-1, KEDOMailGet(1, nullptr, 0, nullptr));
    EXPECT_EQ(-1, KEDOMailGet(1, nullptr, 8, &needed));
    EXPECT_EQ(0xd00, KLIBErrGet());

    // What Get gives, Set takes back unchanged: authentication stays on.
    int n = 0;
    KEDOMailGet(1, nullptr, 0, &n);
    std::vector<char> buf(static_cast<size_t>(n));
    auto* rec = reinterpret_cast<KEDOMAIL1*>(buf.data());
    ASSERT_EQ(1, KEDOMailGet(1, rec, n, &n));
    rec->blTest = 0;
    ASSERT_EQ(1, KEDOMailSet(1, rec));
    s = get_settings();
    EXPECT_EQ(0, s.test);
    EXPECT_EQ(1, s.auth);
    EXPECT_THAT(read_file("/etc/kedoinfo.conf"), AllOf(HasSubstr("eventtest=\"off\"\n"), HasSubstr("eventauth=\"yes\"\n")));
    EXPECT_THAT(read_file("/etc/kedoinfo.conf"), Not(HasSubstr("eventuser")));
}

TEST_F(MailSettings, EmptyValuesAreStoredAndInvalidOnesChangeNothing)
{
    KEDOMAIL1 r = record("192.168.1.9", "a@x.test", "b@y.test");
    ASSERT_EQ(1, KEDOMailSet(1, &r));
    r = record("", "", "");
    ASSERT_EQ(1, KEDOMailSet(1, &r));
    Settings s = get_settings();
    EXPECT_EQ("", s.smtp);
    EXPECT_EQ("", s.mail1);
    r = record(nullptr, "c@x.test", nullptr);  // NULL keeps a key
    ASSERT_EQ(1, KEDOMailSet(1, &r));
    EXPECT_EQ("c@x.test", get_settings().mail1);

    const std::string too_long(128, 'm');
    const KEDOMAIL1 bad[] = {
        record("mail server", "a@x.test", ""), record("mail.test", "not an address", ""),
        record("mail.test", "a@x.test", "b@"), record(too_long.c_str(), "", ""),
    };
    RootSnapshot before;
    for (const auto& rec : bad) {
        EXPECT_EQ(-1, KEDOMailSet(1, &rec));
        EXPECT_EQ(0xd00, KLIBErrGet());
    }
    KEDOMAIL1 user = record("mail.test", "", "");
    user.szUser = const_cast<char*>("bob\neventsmtp=evil");
    EXPECT_EQ(-1, KEDOMailSet(1, &user));
    EXPECT_EQ(-1, KEDOMailSet(2, &user));
    EXPECT_EQ(-1, KEDOMailSet(1, nullptr));
    EXPECT_THAT(before.changed_files(), IsEmpty());
}

TEST_F(MailSettings, HostileNamesAsServerAndAddress)
{
    get_settings();  // the lock files exist from here on
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        RootSnapshot before;
        KEDOMAIL1 as_server = record(h.value.c_str(), nullptr, nullptr);
        EXPECT_EQ(-1, KEDOMailSet(1, &as_server));  // none of them is a host name
        KEDOMAIL1 as_address = record(nullptr, h.value.c_str(), nullptr);
        int rc = KEDOMailSet(1, &as_address);
        if (rc == 1) {
            EXPECT_EQ(h.value, get_settings().mail1);
        } else {
            EXPECT_EQ(0xd00, KLIBErrGet());
            EXPECT_THAT(before.changed_files(), IsEmpty());
        }
        EXPECT_FALSE(h.breaks(kHostileLine) && rc == 1);
        EXPECT_THAT(before.new_trace("net"), IsEmpty());
    }
}

namespace {

const char kTemplates[] =
    "[TestMail]\n"
    "Subject: Test mail from %HOSTNAME%   \n"
    "\n"
    "This is a test mail of %COMPANY_NAME% (%IP_ADDR%; %HTTP_URL%) at %DATE% %TIME%.\t \n"
    "[x\n"
    "Still the test mail.\n"
    "[BackupDone][Other]\n"
    "Subject: Backup %BKP_SHARE% done 100%\n"
    "\n"
    "Share %BKP_SHARE% went to %BKP_SERVER%.\n"
    "[Big]\n"
    "Subject: big\n";

void install_templates(const std::string& lang = "enu", const std::string& text = kTemplates)
{
    write_file("/usr/kedo/kedoman/texts/" + lang + "/mails", text);
}

PKLIBSZHASH hash_of(std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    PKLIBSZHASH h = PshKLIBSzHashAlloc(64);
    for (const auto& p : pairs)
        KLIBSzHashSetValue(&h, p.first, p.second);
    return h;
}

}  // namespace

TEST(MailTemplate, SectionsTagsAndReplacement)
{
    std::string out;
    ASSERT_TRUE(kedo::mailtpl::section(kTemplates, "TestMail", &out));
    EXPECT_EQ("Subject: Test mail from %HOSTNAME%\n\nThis is a test mail of %COMPANY_NAME% (%IP_ADDR%; "
              "%HTTP_URL%) at %DATE% %TIME%.\n[x\nStill the test mail.\n",
              out);
    ASSERT_TRUE(kedo::mailtpl::section(kTemplates, "Other", &out));  // a second tag on a header line
    EXPECT_THAT(out, StartsWith("Subject: Backup %BKP_SHARE% done 100%\n"));
    ASSERT_TRUE(kedo::mailtpl::section(kTemplates, "Big", &out));
    EXPECT_EQ("Subject: big\n", out);
    EXPECT_FALSE(kedo::mailtpl::section(kTemplates, "Missing", &out));
    EXPECT_FALSE(kedo::mailtpl::section(kTemplates, "x", &out));  // "[x" is no header
    EXPECT_EQ((std::vector<std::string>{"TestMail", "BackupDone", "Big"}), kedo::mailtpl::tags(kTemplates));

    const struct {
        std::string text, find, with, result;
    } table[] = {
        {"a %K% b %K%\n%K%", "%K%", "x", "a x b x\nx"},
        {"%K%%K%", "%K%", "%K%%K%", "%K%%K%%K%%K%"},   // inserted text is not searched again
        {"%%K%%", "%K%", "", "%%"},
        {"aaa", "aa", "b", "ba"},                     // matches do not overlap
        {"a%K\n%b", "%K\n%", "!", "a%K\n%b"},          // a line at a time
        {std::string("x\0%K%", 5), "%K%", "y", std::string("x\0y", 3)},
    };
    for (const auto& row : table) {
        std::string text = row.text;
        kedo::mailtpl::replace(&text, row.find, row.with);
        EXPECT_EQ(row.result, text);
    }
}

TEST_F(MailSettings, BuildFillsSystemAndCallerKeys)
{
    install_templates();
    write_file("/.fixture/time", "1765584000\n");  // 2025-12-13 00:00:00 UTC
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    write_file("/proc/sys/kernel/hostname", "nas1\tx.home\n");
    write_file("/proc/net/dev", "Inter-|\n face |\n    lo: 0\n  eth0: 0\n  eth1: 0\n");
    write_file("/.fixture/netif", "lo 0x49 127.0.0.1 255.0.0.0 -\neth0 0x1043 192.168.1.5 255.255.255.0 -\n"
                                  "eth1 0x1043 10.0.0.7 255.0.0.0 -\n");
    std::string subject, text;
    ASSERT_TRUE(kedo::mailtpl::build("TestMail", nullptr, false, 512, &subject, 4096, &text));
    EXPECT_EQ(" Test mail from nas1", subject);
    EXPECT_THAT(text, HasSubstr("test mail of Ormbox (192.168.1.5, 10.0.0.7; http://192.168.1.5:5000/, "
                                "http://10.0.0.7:5000/) at 2025/12/13 00:00:00.\n"));
    write_file("/etc.defaults/kedoinfo.conf", "supportweb=\"no\"\nmailfrom=\"\"\n");
    ASSERT_TRUE(kedo::mailtpl::build("TestMail", nullptr, false, 512, &subject, 4096, &text));
    EXPECT_THAT(text, HasSubstr("test mail of  (192.168.1.5, 10.0.0.7; http://192.168.1.5/, http://10.0.0.7/)"));

    // Caller keys; a system key of the same name wins; values are not expanded again.
    PKLIBSZHASH keys = hash_of({{"%BKP_SHARE%", "%BKP_SHARE%/%BKP_SERVER%"},
                                {"%BKP_SERVER%", "srv"},
                                {"%HOSTNAME%", "forged"}});
    PKLIBSZHASH before = keys;
    ASSERT_TRUE(kedo::mailtpl::build("BackupDone", keys, false, 512, &subject, 4096, &text));
    EXPECT_EQ(before, keys);
    EXPECT_EQ("forged", std::string(SzKLIBSzHashGetValue(keys, "%HOSTNAME%")));  // the caller's hash is untouched
    EXPECT_THAT(subject, AllOf(HasSubstr("done 100%"), Not(HasSubstr("%BKP_SHARE%%"))));
    EXPECT_THAT(text, HasSubstr(" went to srv.\n"));
    std::string built_with_key = text;
    KLIBSzHashFree(keys);
    keys = hash_of({{"%TestMail%", ""}});
    ASSERT_TRUE(kedo::mailtpl::build("TestMail", keys, false, 512, &subject, 4096, &text));
    KLIBSzHashFree(keys);

    // Limits: a subject of 512 bytes or more, a text of 4096 or more.
    install_templates("enu", "[Long]\nSubject: " + std::string(511, 's') + "\n[LongText]\nSubject: x\n" +
                                 std::string(4100, 't') + "\n");
    EXPECT_TRUE(kedo::mailtpl::build("Long", nullptr, false, 1024, &subject, 0, nullptr));
    EXPECT_FALSE(kedo::mailtpl::build("Long", nullptr, false, 512, &subject, 0, nullptr));
    EXPECT_EQ(0x100, KLIBErrGet());
    EXPECT_FALSE(kedo::mailtpl::build("LongText", nullptr, false, 512, &subject, 4096, &text));
    EXPECT_EQ(0x100, KLIBErrGet());
    EXPECT_FALSE(kedo::mailtpl::build("Nope", nullptr, false, 512, &subject, 4096, &text));
    EXPECT_EQ(0x2000, KLIBErrGet());
    EXPECT_FALSE(kedo::mailtpl::build(std::string(126, 'T').c_str(), nullptr, false, 512, &subject, 4096, &text));
    EXPECT_EQ(0x100, KLIBErrGet());
    EXPECT_FALSE(exists("/tmp"));  // no scratch file
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(MailSettings, LanguageVariantAndFallback)
{
    write_file("/etc/kedoinfo.conf", "maillang=\"ger\"\n");
    install_templates("ger", "[TestMail]\nSubject: plain\n[Only]\nSubject: only plain\n");
    std::string subject;
    ASSERT_TRUE(kedo::mailtpl::build("TestMail", nullptr, false, 512, &subject, 0, nullptr));
    EXPECT_EQ(" plain", subject);
    write_file("/etc.defaults/kedoinfo.conf", "resource=\"r5x\"\n");
    write_file("/usr/kedo/kedoman/texts/ger/mails-r5x", "[TestMail]\nSubject: variant\n");
    ASSERT_TRUE(kedo::mailtpl::build("TestMail", nullptr, false, 512, &subject, 0, nullptr));
    EXPECT_EQ(" variant", subject);
    ASSERT_TRUE(kedo::mailtpl::build("Only", nullptr, false, 512, &subject, 0, nullptr));
    EXPECT_EQ(" only plain", subject);
    // The English flag reads the enu templates whatever the language.
    EXPECT_FALSE(kedo::mailtpl::build("TestMail", nullptr, true, 512, &subject, 0, nullptr));
    // A language that would leave the templates' directory is not used.
    write_file("/etc/kedoinfo.conf", "maillang=\"../x\"\n");
    write_file("/usr/kedo/kedoman/x/mails", "[TestMail]\nSubject: escaped\n");
    EXPECT_FALSE(kedo::mailtpl::build("TestMail", nullptr, false, 512, &subject, 0, nullptr));
    PKLIBSZLIST list = PslKLIBSzListAlloc(256);
    EXPECT_EQ(-1, KEDOMailTagEnum(&list));
    write_file("/etc/kedoinfo.conf", "maillang=\"ger\"\n");
    EXPECT_EQ(0, KEDOMailTagEnum(&list));
    ASSERT_EQ(2, list->nItem);
    EXPECT_STREQ("TestMail", SzKLIBSzListGet(list, 0));
    EXPECT_STREQ("Only", SzKLIBSzListGet(list, 1));
    KLIBSzListFree(list);
}

TEST_F(MailSettings, SendEventMailToTheLoopbackPeer)
{
    install_templates();
    AioPeer peer;
    write_file("/etc/kedoinfo.conf", "eventsmtp=\"mail.test\"\neventmail1=\"a@x.test\"\neventmail2=\"b@y.test\"\n");
    PKLIBSZHASH keys = hash_of({{"%BKP_SHARE%", "docs"}, {"%BKP_SERVER%", "srv"}});
    ASSERT_EQ(0, KEDOMailSendEvent("BackupDone", keys));
    KLIBSzHashFree(keys);
    auto got = peer.mails(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("b@y.test", got[1]["RCPT"]);
    EXPECT_EQ("a@x.test", got[1]["ENVFROM"]);
    EXPECT_EQ("Backup docs done 100%", got[0]["SUBJECT"]);
    EXPECT_EQ("Share docs went to srv.\n", got[0]["BODY"]);
    EXPECT_EQ("nas1-Ormbox", got[0]["FROMNAME"]);
    // The English subject went to syslog with '%' as '#'.
    EXPECT_THAT(trace("syslog"), Contains("3 kedomail.c: KEDOMAN_SYSLOG:  Backup docs done 100#"));

    // A recipient given by the caller replaces both.
    ASSERT_EQ(0, SendEventMail("TestMail", nullptr, "c@z.test"));
    got = peer.mails(3);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("c@z.test", got[2]["RCPT"]);

    // The test mail of the settings goes to the fixture's peer only.
    KEDOMAIL1 r = record("mail.test", "d@x.test", "", 1);
    ASSERT_EQ(1, KEDOMailSet(1, &r));
    got = peer.mails(4);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ("d@x.test", got[3]["RCPT"]);
    EXPECT_TRUE(has_event(0x11100805));
    EXPECT_THAT(trace("net"), Each(AnyOf("resolve mail.test")));
}

TEST_F(MailSettings, CallerValuesCannotReshapeTheMail)
{
    install_templates("enu", "[Hostile]\nSubject: S %A% E\n\nB %A% E\nC %B%\n");
    write_file("/etc/kedoinfo.conf", "eventsmtp=\"mail.test\"\neventmail1=\"a@x.test\"\n");
    AioPeer peer;
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        PKLIBSZHASH keys = hash_of({{"%A%", h.value.c_str()}, {"%B%", h.value.c_str()}});
        ASSERT_EQ(0, KEDOMailSendEvent("Hostile", keys));
        KLIBSzHashFree(keys);
        const Received r = peer.next();
        const std::string v = as_header(h.value);
        EXPECT_EQ(kHeaders, r["HEADERS"]);
        EXPECT_EQ("a@x.test", r["RCPT"]);
        EXPECT_EQ("S " + v + " E", r["SUBJECT"]);
        EXPECT_EQ("B " + v + " E\nC " + v + "\n", r["BODY"]);
    }
}

TEST_F(MailSettings, NetworkBackupValuesCannotAddHeaders)
{
    install_templates("enu", "[NetBkpError]\nSubject: Backup of %BKP_SHARE% to %BKP_SERVER% failed: %ERR_STRING%\n\n"
                             "at %BKP_TIME%\n[Recovered]\nSubject: Recovery of %SRC_FOLDER% from %SRC_SERVER%\n\ndone\n");
    write_file("/usr/kedo/kedoman/texts/enu/strings", "netbkp_e_pass=\"Wrong password\"\n");
    write_file("/etc/kedoinfo.conf", "eventsmtp=\"mail.test\"\neventmail1=\"a@x.test\"\n");
    AioPeer peer;
    ASSERT_EQ(0, KEDONetBkpMailandLog("docs\r\nBcc: evil@x.test", "srv\n\nbody", "05:00\nContent-Type: text/html", 4));
    auto got = peer.mails(1);
    ASSERT_EQ(1u, got.size());
    ASSERT_EQ(0, KEDONetRecoveryMail("f\nContent-Type: text/html", "srv", "Recovered"));
    got = peer.mails(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("a@x.test", got[0]["RCPT"]);
    EXPECT_EQ(kHeaders, got[0]["HEADERS"]);
    EXPECT_EQ("Backup of docs  Bcc: evil@x.test to srv  body failed: Wrong password", got[0]["SUBJECT"]);
    EXPECT_EQ("at 05:00 Content-Type: text/html\n", got[0]["BODY"]);
    EXPECT_EQ(kHeaders, got[1]["HEADERS"]);
    EXPECT_EQ("Recovery of f Content-Type: text/html from srv", got[1]["SUBJECT"]);
    EXPECT_EQ("done\n", got[1]["BODY"]);
}

TEST_F(MailSettings, NothingIsSentWhenTheMailOrTheSettingsAreIncomplete)
{
    install_templates("enu", std::string(kTemplates) + "[Huge]\nSubject: huge\n" + std::string(5000, 'h') + "\n");
    write_file("/etc/kedoinfo.conf", "eventsmtp=\"mail.test\"\neventmail1=\"a@x.test\"\n");
    EXPECT_EQ(0, KEDOMailSendEvent("Huge", nullptr));
    EXPECT_THAT(trace("syslog"), Contains("3 kedomail.c: KEDOMAN_SYSLOG: SendEventMail tag:Huge"));
    EXPECT_EQ(0, KEDOMailSendEvent("Missing", nullptr));
    EXPECT_THAT(trace("syslog"), Contains("3 kedomail.c: KEDOMAN_SYSLOG: Missing"));
    write_file("/etc/kedoinfo.conf", "eventsmtp=\"\"\neventmail1=\"a@x.test\"\n");
    EXPECT_EQ(0, KEDOMailSendEvent("TestMail", nullptr));
    KEDOMAIL1 r = record("", "a@x.test", "", 1);  // test flag on, no server: stored, nothing sent
    ASSERT_EQ(1, KEDOMailSet(1, &r));
    EXPECT_EQ(1, get_settings().test);
    r = record(nullptr, nullptr, nullptr, 1);
    r.szMail1 = nullptr;
    ASSERT_EQ(1, KEDOMailSet(1, &r));
    ::usleep(200000);
    EXPECT_THAT(trace("net"), IsEmpty());
    EXPECT_FALSE(has_event(0x11100805));
    EXPECT_EQ(-1, SendEventMail("TestMail", nullptr, nullptr));
    EXPECT_EQ(-1, SendEventMail("", nullptr, ""));
    EXPECT_EQ(-1, KEDOMailSendEvent(nullptr, nullptr));

    // Hostile tags name no section, and hostile recipients reach no server
    // (nobody listens on the port): nothing changes but the event log.
    write_file("/etc/kedoinfo.conf", "eventsmtp=\"mail.test\"\neventmail1=\"a@x.test\"\n");
    use_port(free_port());
    make_dir("/var/log");
    write_file("/var/log/kedosys.log", "");
    RootSnapshot before;
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        EXPECT_EQ(0, KEDOMailSendEvent(h.value.c_str(), nullptr));
        EXPECT_EQ(0, SendEventMail("TestMail", nullptr, h.value.c_str()));
    }
    ::usleep(300000);
    EXPECT_THAT(before.changed_files(), Each(AnyOf("/var/log/kedosys.log")));
    EXPECT_THAT(trace("net"), Each(AnyOf("resolve mail.test")));
}

TEST_F(MailSettings, SmallGetters)
{
    char buf[64];
    EXPECT_EQ(0, KEDOMailCharsetGet(buf, sizeof buf));
    EXPECT_STREQ("iso-8859-1", buf);
    write_file("/etc/kedoinfo.conf", "maillang=\"jpn\"\n");
    write_file("/usr/kedo/kedosdk/texts/jpn/strings", "charset=\"Shift_JIS\"\n");
    EXPECT_EQ(0, KEDOMailCharsetGet(buf, sizeof buf));
    EXPECT_STREQ("ISO-2022-JP", buf);
    write_file("/usr/kedo/kedosdk/texts/jpn/strings", "charset=\"euc-jp\"\n");
    EXPECT_EQ(0, KEDOMailCharsetGet(buf, sizeof buf));
    EXPECT_STREQ("euc-jp", buf);
    EXPECT_EQ(0, KEDOMailVendorDomainGet(buf, sizeof buf));
    EXPECT_STREQ("ormbox.com", buf);
    EXPECT_EQ(0, KEDOMailFromNameGet(buf, sizeof buf));
    EXPECT_STREQ("Ormbox", buf);
    write_file("/etc.defaults/kedoinfo.conf", "vendordomain=\"kestrova.test\"\nmailfrom=\"Kestrova\"\n");
    EXPECT_EQ(0, KEDOMailVendorDomainGet(buf, sizeof buf));
    EXPECT_STREQ("kestrova.test", buf);
    EXPECT_EQ(0, KEDOMailFromNameGet(buf, 4));
    EXPECT_STREQ("Kes", buf);

    char text[] = "50% done \t\r\n";
    EXPECT_EQ(0, KEDOMailITrimTail(text));
    EXPECT_STREQ("50% done", text);
    EXPECT_EQ(-1, KEDOMailITrimTail(nullptr));
    KEDOMAN_SYSLOG(text);
    EXPECT_STREQ("50# done", text);
    EXPECT_THAT(trace("syslog"), ElementsAre(HasSubstr("KEDOMailITrimTail: parameter error"),
                                             "3 kedomail.c: KEDOMAN_SYSLOG: 50# done"));
}
