// Event mail and its SMTP client: delivery to a compliant server
// (aiosmtpd) and to scripted hostile peers, all on loopback; the settings,
// templates and the detached sender.
#include "kedoerr.h"
#include "kedohostile.h"
#include "kedomail.h"
#include "kedomailtpl.h"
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

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

extern char** environ;

using namespace kedotest;
namespace fs = std::filesystem;
using ::testing::AllOf;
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

// Short limits for a session against a peer on `port`.
void use_port(unsigned short port)
{
    kedo::smtp::Limits l;
    l.port = port;
    l.connect_ms = 500;
    l.reply_ms = 300;
    l.write_ms = 300;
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
}

// ------------------------------------------------------------- aiosmtpd

const char kPeerScript[] = R"PY(
import os, re, signal, sys, warnings
warnings.filterwarnings("ignore")
from email import message_from_bytes
from email.header import decode_header, make_header
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, outdir = int(sys.argv[1]), sys.argv[2]

class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse"):
            return "550 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content
        msg = message_from_bytes(raw)
        header = str(msg.get("Subject", ""))
        if "=?" in header:
            subject = str(make_header(decode_header(header)))
        else:
            found = re.search(rb"^Subject: (.*?)\r?$", raw, re.M)
            subject = found.group(1).decode("utf-8", "replace") if found else ""
        body = msg.get_payload(decode=True) or b""
        body = body.decode(msg.get_content_charset() or "utf-8", errors="replace").replace("\r\n", "\n")
        n = len([f for f in os.listdir(outdir) if f.endswith(".eml")])
        head = "FROM %s\nRCPT %s\nAUTH %s\nSUBJECT %s\n" % (
            envelope.mail_from, ",".join(envelope.rcpt_tos),
            "yes" if session.authenticated else "no", subject)
        with open(os.path.join(outdir, "%03d.txt" % n), "w", encoding="utf-8") as f:
            f.write(body)
        with open(os.path.join(outdir, "%03d.tmp" % n), "wb") as f:
            f.write(head.encode("utf-8") + b"\n" + raw)
        os.rename(os.path.join(outdir, "%03d.tmp" % n), os.path.join(outdir, "%03d.eml" % n))
        return "250 OK"

def authenticate(server, session, envelope, mechanism, data):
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

struct Received {
    std::string from, rcpt, auth, subject;
    std::string raw;   // the message as the server received it
    std::string body;  // its decoded text
};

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
        use_port(port_);
    }
    ~AioPeer()
    {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    unsigned short port() const { return port_; }
    // The mails received so far, after waiting up to 10 s for `n` of them.
    std::vector<Received> mails(size_t n = 0)
    {
        for (int i = 0; i < 200 && count() < n; ++i)
            ::usleep(50000);
        std::vector<Received> out;
        for (size_t i = 0; i < count(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/%03zu", i);
            std::ifstream in(dir_ + name + ".eml", std::ios::binary);
            std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            Received r;
            size_t blank = all.find("\n\n");
            std::istringstream head(all.substr(0, blank));
            std::string line;
            while (std::getline(head, line)) {
                if (line.rfind("FROM ", 0) == 0)
                    r.from = line.substr(5);
                else if (line.rfind("RCPT ", 0) == 0)
                    r.rcpt = line.substr(5);
                else if (line.rfind("AUTH ", 0) == 0)
                    r.auth = line.substr(5);
                else if (line.rfind("SUBJECT ", 0) == 0)
                    r.subject = line.substr(8);
            }
            r.raw = all.substr(blank + 2);
            std::ifstream body(dir_ + name + ".txt", std::ios::binary);
            r.body.assign((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
            out.push_back(r);
        }
        return out;
    }

private:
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

std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

class SmtpDelivery : public ::testing::Test {
protected:
    void SetUp() override { base_fixture(); }
};

}  // namespace

TEST_F(SmtpDelivery, PlainSessionDeliversTheMailByteForByte)
{
    AioPeer peer;
    Mail mail;
    mail.msg = "Subject: Hello\n\nline one\n.\n.x\n..two\nend\n";
    KEDOSMTP1 m = mail.rec();
    ASSERT_EQ(0, KEDOSmtpSendMail(&m));
    auto got = peer.mails(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("a@x.test", got[0].from);
    EXPECT_EQ("b@y.test", got[0].rcpt);
    EXPECT_EQ("no", got[0].auth);
    // The line end before the final "." is the server's last text line: a
    // text that ends with a line end gets an empty line after it.
    EXPECT_EQ(crlf("From: \"nas1-Ormbox\" <a@x.test>\nTo: b@y.test\n"
                   "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n" +
                   mail.msg + "\n"),
              got[0].raw);
    EXPECT_EQ("line one\n.\n.x\n..two\nend\n\n", got[0].body);

    // The product name first, and an English text with non-ASCII bytes sent as it is.
    write_file("/etc.defaults/kedoinfo.conf", "productnamefirst=\"YES\"\n");
    mail.msg = "Subject: Pr\xc3\xbc" "fung\n\nGr\xc3\xbc\xc3\x9f" "e\n";
    m = mail.rec();
    ASSERT_EQ(0, KEDOSmtpSendMail(&m));
    got = peer.mails(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_THAT(got[1].raw, StartsWith("From: \"Ormbox-nas1\" <a@x.test>\r\n"));
    EXPECT_THAT(got[1].raw, HasSubstr("\r\nSubject: Pr\xc3\xbc" "fung\r\n"));
    EXPECT_EQ("Pr\xc3\xbc" "fung", got[1].subject);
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
    ASSERT_EQ(0, KEDOSmtpSendMail(&m));
    mail.pass = "wrong";
    m = mail.rec();
    EXPECT_EQ(5, KEDOSmtpSendMail(&m));
    EXPECT_TRUE(has_event(0x11100802));
    // A user without a password says HELO and does not authenticate.
    mail.pass = "";
    m = mail.rec();
    ASSERT_EQ(0, KEDOSmtpSendMail(&m));
    auto got = peer.mails(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("yes", got[0].auth);
    EXPECT_EQ("no", got[1].auth);
}

TEST_F(SmtpDelivery, JapaneseSubjectIsFoldedAndDecodesBack)
{
    AioPeer peer;
    Mail mail;
    mail.lang = "jpn";
    const std::string subject =
        "\xe3\x83\x8d\xe3\x83\x83\xe3\x83\x88\xe3\x83\xaf\xe3\x83\xbc\xe3\x82\xaf\xe3\x83\x90\xe3\x83\x83"
        "\xe3\x82\xaf\xe3\x82\xa2\xe3\x83\x83\xe3\x83\x97 NAS1 \xe3\x81\x8c\xe5\xae\x8c\xe4\xba\x86\xe3\x81"
        "\x97\xe3\x81\xbe\xe3\x81\x97\xe3\x81\x9f";  // ネットワークバックアップ NAS1 が完了しました
    const std::string halfwidth_stop = "\xef\xbd\xa1";   // ｡
    const std::string fullwidth_stop = "\xe3\x80\x82";   // 。
    const std::string body = "\xe6\x9c\xac\xe6\x96\x87\xe3\x81\xa7\xe3\x81\x99\n.\nend\n";  // 本文です
    mail.msg = "Subject: " + subject + halfwidth_stop + "\n\n" + body;
    KEDOSMTP1 m = mail.rec();
    ASSERT_EQ(0, KEDOSmtpSendMail(&m));
    auto got = peer.mails(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(subject + fullwidth_stop, got[0].subject);
    EXPECT_THAT(got[0].raw, HasSubstr("Content-Type: text/plain; charset=ISO-2022-JP\r\n"));
    EXPECT_THAT(got[0].raw, HasSubstr("?=\r\n\t=?ISO-2022-JP?B?"));  // folded into several words
    EXPECT_EQ(body + "\n", got[0].body);

    // Another language with non-ASCII text: the subject as utf-8 encoded words.
    write_file("/usr/kedo/kedoman/texts/ger/strings", "charset=\"iso-8859-1\"\n");
    mail.lang = "ger";
    mail.msg = "Subject: Pr\xc3\xbc" "fung\n\nok\n";
    m = mail.rec();
    ASSERT_EQ(0, KEDOSmtpSendMail(&m));
    got = peer.mails(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_THAT(got[1].raw, HasSubstr("Subject: =?utf-8?B?UHLDvGZ1bmc=?=\r\n"));
    EXPECT_EQ("Pr\xc3\xbc" "fung", got[1].subject);
}

TEST_F(SmtpDelivery, ForkedMailToTwoRecipientsSwitchesTheSenderAfterAFailure)
{
    AioPeer peer;
    Mail mail;
    mail.msg = "Subject: two\n\ntext\n";
    KEDOSMTP1 m = mail.rec();
    ASSERT_EQ(0, KEDOIMailFork(&m, "c@y.test"));
    auto got = peer.mails(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("a@x.test", got[0].from);
    EXPECT_EQ("b@y.test", got[0].rcpt);
    EXPECT_EQ("a@x.test", got[1].from);
    EXPECT_EQ("c@y.test", got[1].rcpt);

    mail.to = "refuse@y.test";
    m = mail.rec();
    ASSERT_EQ(0, KEDOIMailFork(&m, "second@y.test"));
    got = peer.mails(3);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("second@y.test", got[2].from);
    EXPECT_EQ("second@y.test", got[2].rcpt);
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
    EXPECT_EQ("from@x.test", got[0].rcpt);
    EXPECT_EQ("from@x.test", got[0].from);
    EXPECT_EQ("alt@x.test", got[1].rcpt);
    EXPECT_EQ("from@x.test", got[1].from);
    EXPECT_EQ("undelivered", got[0].subject);
    EXPECT_EQ("notice\n\n----------------------------------\n\nSubject: job\n\nresult\n"
              "\n\n----------------------------------\n\n\n",
              got[0].body);
    EXPECT_THAT(trace("syslog"), Contains(HasSubstr("job mail failed")));

    // The retry from the second sender address.
    ASSERT_EQ(0, KEDOSmtpSendOrBounce("mail.test", "b@y.test", "Subject: job\n\nresult\n", "Ormbox", "refuse-from",
                                      "alt@x.test", nullptr, nullptr, nullptr));
    got = peer.mails(3);
    ASSERT_EQ(3u, got.size());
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
    Mail mail = loopback_mail();
    mail.auth = true;
    mail.user = "alice";
    mail.pass = "s3cret";
    mail.msg = "Subject: s\n\n.\nbody\r\n";
    KEDOSMTP1 m = mail.rec();
    EXPECT_EQ(0, KEDOSmtpSendMail(&m));
    peer.finish();
    EXPECT_EQ("EHLO NAS\r\nAUTH LOGIN\r\nYWxpY2U=\r\nczNjcmV0\r\nMAIL From: <a@x.test>\r\nRCPT To: <b@y.test>\r\n"
              "DATA\r\nFrom: \"nas1-Ormbox\" <a@x.test>\r\nTo: b@y.test\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
              "Subject: s\r\n\r\n..\r\nbody\r\n\r\n.\r\nQuit\r\n",
              peer.got());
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
        EXPECT_LT(since(t0), 3.0);
        EXPECT_LT(thread_cpu() - cpu0, 1.0);
        peer.finish();
    }
    EXPECT_TRUE(has_event(0x11100804));
    EXPECT_TRUE(has_event(0x11100802));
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
    // The forked sender gives its caller back at once.
    t0 = Clock::now();
    EXPECT_EQ(0, KEDOIMailFork(&m, "c@y.test"));
    EXPECT_LT(since(t0), 0.05);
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
    EXPECT_EQ(1, KEDOSmtpSendMail(&m));
    EXPECT_TRUE(has_event(0x11100800));
    EXPECT_THAT(trace("net"), ElementsAre("resolve nowhere.test"));
    EXPECT_THAT(trace("syslog"),
                Contains("3 KEDOMSG: Cannot resolve the host address:nowhere.test, errcode:1(Unknown host)."));
    clear_trace("net");
    for (const char* outside : {"192.0.2.1", "10.0.0.1", "8.8.8.8"}) {
        mail.smtp = outside;
        m = mail.rec();
        EXPECT_EQ(3, KEDOSmtpSendMail(&m));
    }
    EXPECT_THAT(trace("net"), ElementsAre("connect-refused 192.0.2.1 25", "connect-refused 10.0.0.1 25",
                                          "connect-refused 8.8.8.8 25"));
    EXPECT_TRUE(has_event(0x11100801));
}

TEST_F(SmtpDelivery, CallerTextCannotInjectCommandsOrHeaders)
{
    Mail good;
    good.smtp = "nowhere.test";
    good.msg = "Subject: s\n";
    const struct {
        const char* field;
        std::string value;
    } table[] = {
        {"to", "b@y.test>\r\nRCPT To: <c@z.test"}, {"to", "b@y.test\nBcc: x"}, {"from", "a@x.test>"},
        {"from", "<a@x.test"},                   {"name", "N\r\nBcc: x@z"},    {"name", "N\nX: y"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.value);
        Mail mail = good;
        (std::string(row.field) == "to" ? mail.to : std::string(row.field) == "from" ? mail.from : mail.name) = row.value;
        KEDOSMTP1 m = mail.rec();
        EXPECT_EQ(-1, KEDOSmtpSendMail(&m));
        EXPECT_EQ(0xd00, KLIBErrGet());
    }
    EXPECT_THAT(trace("net"), IsEmpty());
    // The whole corpus as recipient: refused when it could end a line or an
    // address, else tried (and the unknown server gives 1).
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        Mail mail = good;
        mail.to = h.value;
        KEDOSMTP1 m = mail.rec();
        bool breaks = h.value.find_first_of("\r\n<>") != std::string::npos;
        EXPECT_EQ(breaks ? -1 : 1, KEDOSmtpSendMail(&m));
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
