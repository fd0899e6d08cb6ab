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

#include <algorithm>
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
void use_port(unsigned short port, int reply_ms = 300)
{
    kedo::smtp::Limits l;
    l.port = port;
    l.connect_ms = 500;
    l.reply_ms = reply_ms;
    l.write_ms = reply_ms;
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

const char kPeerScript[] = R"PY(
import os, re, signal, sys, warnings
warnings.filterwarnings("ignore")
import logging
logging.getLogger("mail.log").setLevel(logging.ERROR)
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
        use_port(port_, 5000);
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

// Delivers synchronously within a wall-clock bound.
int timed_send(const KEDOSMTP1* m, double bound = 20.0)
{
    auto t0 = Clock::now();
    int rc = KEDOSmtpSendMail(m);
    EXPECT_LT(since(t0), bound);
    return rc;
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
    ASSERT_EQ(0, timed_send(&m));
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
    ASSERT_EQ(0, timed_send(&m));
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
    ASSERT_EQ(0, timed_send(&m));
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
    ASSERT_EQ(0, timed_send(&m));
    got = peer.mails(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_THAT(got[1].raw, HasSubstr("Subject: =?utf-8?B?UHLDvGZ1bmc=?=\r\n"));
    EXPECT_EQ("Pr\xc3\xbc" "fung", got[1].subject);
}

// A Japanese mail naming something the Japanese code page has no character
// for (a folder "Café", a key emoji): the rest of the text still arrives
// readable, only the lacking characters are missing.
TEST_F(SmtpDelivery, JapaneseMailWithCharactersTheCodePageLacksStaysReadable)
{
    AioPeer peer;
    Mail mail;
    mail.lang = "jpn";
    const std::string done = "\xe5\xae\x8c\xe4\xba\x86";               // 完了
    const std::string body_text = "\xe6\x9c\xac\xe6\x96\x87\xe3\x81\xa7\xe3\x81\x99";  // 本文です
    mail.msg = "Subject: " + done + " Caf\xc3\xa9\n\n" + body_text + " \xf0\x9f\x94\x91 Caf\xc3\xa9\n";
    KEDOSMTP1 m = mail.rec();
    ASSERT_EQ(0, timed_send(&m));
    auto got = peer.mails(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(done + " Caf", got[0].subject);
    EXPECT_EQ(body_text + "  Caf\n\n", got[0].body);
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
    EXPECT_EQ(0, timed_send(&m));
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
        EXPECT_LT(since(t0), 10.0);  // far above the limits, far below a hang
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
    EXPECT_EQ("b@y.test", got[1].rcpt);
    EXPECT_EQ("a@x.test", got[1].from);
    EXPECT_EQ("Backup docs done 100%", got[0].subject);
    EXPECT_THAT(got[0].raw, HasSubstr("\r\nSubject: Backup docs done 100%\r\n\r\nShare docs went to srv.\r\n"));
    EXPECT_THAT(got[0].raw, StartsWith("From: \"nas1-Ormbox\" <a@x.test>\r\n"));
    // The English subject went to syslog with '%' as '#'.
    EXPECT_THAT(trace("syslog"), Contains("3 kedomail.c: KEDOMAN_SYSLOG:  Backup docs done 100#"));

    // A recipient given by the caller replaces both.
    ASSERT_EQ(0, SendEventMail("TestMail", nullptr, "c@z.test"));
    got = peer.mails(3);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("c@z.test", got[2].rcpt);

    // The test mail of the settings goes to the fixture's peer only.
    KEDOMAIL1 r = record("mail.test", "d@x.test", "", 1);
    ASSERT_EQ(1, KEDOMailSet(1, &r));
    got = peer.mails(4);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ("d@x.test", got[3].rcpt);
    EXPECT_TRUE(has_event(0x11100805));
    EXPECT_THAT(trace("net"), Each(AnyOf("resolve mail.test")));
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
