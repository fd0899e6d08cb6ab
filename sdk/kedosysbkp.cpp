// The settings backup file: its record readers and writers, the check of a
// whole file, and the two drivers that write a file from the settings
// table and apply one to the running system.
#include "kedosysbkp.h"

#include "kedochange.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedolockhold.h"
#include "kedolog.h"
#include "kedonetserv.h"
#include "kedoseam.h"
#include "kedosysbkpint.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kedo::sysbkp {

namespace {

constexpr char kMagic[4] = {'K', 'E', 'D', 'O'};
constexpr int kCopyPiece = 1024;
constexpr uint32_t kEventImported = 0x12100042;
constexpr uint32_t kEventImportedOverwrite = 0x12100043;

void put_words(const int32_t* in, int count, unsigned char* out)
{
    for (int i = 0; i < count; ++i) {
        uint32_t v = htonl(static_cast<uint32_t>(in[i]));
        std::memcpy(out + 4 * i, &v, 4);
    }
}

void get_words(const unsigned char* in, int count, int32_t* out)
{
    for (int i = 0; i < count; ++i) {
        uint32_t v;
        std::memcpy(&v, in + 4 * i, 4);
        out[i] = static_cast<int32_t>(ntohl(v));
    }
}

}  // namespace

int64_t bytes_left(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    off_t pos = sys_lseek(fd, 0, SEEK_CUR);
    if (pos < 0)
        return -1;
    return st.st_size > pos ? st.st_size - pos : 0;
}

bool RecordReader::words(int32_t* out, int count, std::string* why)
{
    const int64_t need = 4LL * count;
    if (need > left_) {
        *why = "record cut short";
        return false;
    }
    unsigned char buf[12];
    if (count > 3 || read_full(fd_, buf, static_cast<size_t>(need)) != need) {
        *why = "read failed";
        return false;
    }
    left_ -= need;
    get_words(buf, count, out);
    return true;
}

bool RecordReader::string(std::string* out, std::string* why)
{
    int32_t w[2];
    if (!words(w, 2, why))
        return false;
    if (w[0] != kRecString || w[1] < 1 || w[1] > left_) {
        *why = "invalid string record (" + std::to_string(w[0]) + ", " + std::to_string(w[1]) + ")";
        return false;
    }
    out->resize(static_cast<size_t>(w[1]));
    if (read_full(fd_, &(*out)[0], out->size()) != static_cast<ssize_t>(out->size())) {
        *why = "read failed";
        return false;
    }
    left_ -= w[1];
    if (out->find('\0') != out->size() - 1) {
        *why = "string record not ended by its only NUL";
        return false;
    }
    out->pop_back();
    return true;
}

bool RecordReader::number(int32_t* out, std::string* why)
{
    int32_t w[3];
    if (!words(w, 3, why))
        return false;
    if (w[0] != kRecLong || w[1] != 4) {
        *why = "invalid long record (" + std::to_string(w[0]) + ", " + std::to_string(w[1]) + ")";
        return false;
    }
    *out = w[2];
    return true;
}

bool RecordReader::fields(const char* schema, Fields* out, std::string* why)
{
    out->clear();
    for (const char* p = schema; *p; ++p) {
        Field f;
        f.is_string = *p == 'S';
        if (!(f.is_string ? string(&f.text, why) : number(&f.value, why)))
            return false;
        out->push_back(std::move(f));
    }
    return true;
}

bool check_file(int fd, long mask, std::vector<Block>* blocks, Refusal* refusal)
{
    blocks->clear();
    auto refuse = [&](const std::string& block, int64_t offset, const std::string& why) {
        refusal->block = block;
        refusal->offset = offset;
        refusal->why = why;
        return false;
    };
    if (sys_lseek(fd, 0, SEEK_SET) != 0)
        return refuse("header", 0, "seek failed");
    int64_t total = bytes_left(fd);
    if (total < 0)
        return refuse("header", 0, "not a regular file");
    unsigned char head[kHeaderBytes];
    if (total < kHeaderBytes || read_full(fd, head, kHeaderBytes) != kHeaderBytes)
        return refuse("header", 0, "file header incomplete");
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0)
        return refuse("header", 0, "wrong magic");
    int32_t w[2];
    get_words(head + 4, 2, w);
    if (w[0] != kCategory)
        return refuse("header", 4, "wrong category " + std::to_string(w[0]));
    int64_t pos = kHeaderBytes;
    while (pos < total) {
        std::string why;
        RecordReader frame(fd, total - pos);
        int32_t hdr[3];
        if (!frame.words(hdr, 3, &why))
            return refuse("block header", pos, "block header incomplete");
        int idx = index_of(hdr[0]);
        if (idx < 0)
            return refuse("block header", pos, "unknown id " + std::to_string(hdr[0]));
        const ExpImpPair& e = KEDO_EXP_IMP_FUNC_PAIR[idx];
        const int64_t body = pos + kHeaderBytes;
        if (hdr[2] < 0 || hdr[2] > total - body)
            return refuse(e.szDescription, pos, "size " + std::to_string(hdr[2]) + " beyond the file");
        if ((mask & e.id) && gate_on(idx)) {
            const Rules& r = rules(idx);
            if (r.read_check) {
                RecordReader rr(fd, hdr[2]);
                if (!r.read_check(&rr, &why))
                    return refuse(e.szDescription, pos, why);
            } else if (r.schema) {
                RecordReader rr(fd, hdr[2]);
                Fields f;
                if (!rr.fields(r.schema, &f, &why) || (r.check && !r.check(&f, &why)))
                    return refuse(e.szDescription, pos, why);
            }
            blocks->push_back(Block{idx, body, hdr[2]});
        }
        pos = body + hdr[2];
        if (sys_lseek(fd, pos, SEEK_SET) != pos)
            return refuse(e.szDescription, pos, "seek failed");
    }
    return true;
}

bool fits_here(int fd, const std::vector<Block>& blocks, int overwrite, Refusal* refusal)
{
    for (const Block& b : blocks) {
        const Rules& r = rules(b.idx);
        if (!r.fits)
            continue;
        std::string why;
        RecordReader rr(fd, b.size);
        if (sys_lseek(fd, b.body, SEEK_SET) != b.body)
            why = "seek failed";
        else if (r.fits(&rr, overwrite, &why))
            continue;
        refusal->block = KEDO_EXP_IMP_FUNC_PAIR[b.idx].szDescription;
        refusal->offset = b.body - kHeaderBytes;
        refusal->why = why;
        return false;
    }
    return true;
}

void RecordBuffer::word(int32_t value)
{
    unsigned char be[4];
    put_words(&value, 1, be);
    bytes_.append(reinterpret_cast<const char*>(be), sizeof be);
}

bool RecordBuffer::string(const char* text) { return string(std::string_view(text)); }

bool RecordBuffer::string(std::string_view text)
{
    const size_t n = text.size() + 1;
    if (n > 0x7fffffff) {
        syslogf(LOG_ERR, "%s(%d): string record too long", KEDO_SRC, __LINE__);
        return false;
    }
    const int32_t head[2] = {kRecString, static_cast<int32_t>(n)};
    unsigned char be[sizeof head];
    put_words(head, 2, be);
    bytes_.append(reinterpret_cast<const char*>(be), sizeof be).append(text).push_back('\0');
    return true;
}

void RecordBuffer::open_block(long id, int32_t version)
{
    // A run and the records that end it, without growing on the way.
    bytes_.reserve(bytes_.size() + kRun + kRun / 8);
    block_ = bytes_.size();
    word(static_cast<int32_t>(id));
    word(version);
    word(0);
}

void RecordBuffer::number(long value)
{
    word(kRecLong);
    word(4);
    word(static_cast<int32_t>(value));
}

int RecordBuffer::run(int fd, const char* fn)
{
    if (bytes_.size() < kRun)
        return 0;
    if (block_ != std::string::npos) {
        const off_t at = sys_lseek(fd, 0, SEEK_CUR);
        if (at < 0) {
            syslogf(LOG_ERR, "%s(%d): fail to get current location, errno =%d", fn, __LINE__, errno);
            return -1;
        }
        body_at_ = at + static_cast<int64_t>(block_) + kHeaderBytes;
        body_bytes_ = -static_cast<int64_t>(block_) - kHeaderBytes;
        block_ = std::string::npos;
    }
    body_bytes_ += static_cast<int64_t>(bytes_.size());
    return flush(fd, fn);
}

int RecordBuffer::close_block(int fd, const char* fn)
{
    unsigned char be[4];
    if (block_ != std::string::npos) {
        // The whole block is here: its size goes in before the one write.
        const size_t body = block_ + kHeaderBytes;
        const int32_t size = static_cast<int32_t>(static_cast<uint32_t>(bytes_.size() - body));
        put_words(&size, 1, be);
        bytes_.replace(body - 4, 4, reinterpret_cast<const char*>(be), sizeof be);
        block_ = std::string::npos;
        return flush(fd, fn);
    }
    body_bytes_ += static_cast<int64_t>(bytes_.size());
    if (flush(fd, fn) < 0)
        return -1;
    const int32_t size = static_cast<int32_t>(static_cast<uint32_t>(body_bytes_));
    put_words(&size, 1, be);
    if (::pwrite(fd, be, sizeof be, static_cast<off_t>(body_at_ - 4)) != static_cast<ssize_t>(sizeof be)) {
        syslogf(LOG_ERR, "%s(%d): write len fail, errno = %d", fn, __LINE__, errno);
        return -1;
    }
    return 0;
}

int RecordBuffer::flush(int fd, const char* fn)
{
    if (!kedo::write_full(fd, bytes_.data(), bytes_.size())) {
        syslogf(LOG_ERR, "%s(%d): write records fail, errno = %d", fn, __LINE__, errno);
        return -1;
    }
    bytes_.clear();
    return 0;
}

int write_block(int fd, long id, const char* fn, const std::function<int()>& body)
{
    if (KEDOSysbkpIWriteHeader(fd, id) < 0) {
        syslogf(LOG_ERR, "%s(%d): fail to write header", fn, __LINE__);
        return -1;
    }
    const off_t begin = sys_lseek(fd, 0, SEEK_CUR);
    if (begin < 0) {
        syslogf(LOG_ERR, "%s(%d): fail to get current location, errno =%d", fn, __LINE__, errno);
        return -1;
    }
    if (body() < 0)
        return -1;
    const off_t end = sys_lseek(fd, 0, SEEK_CUR);
    if (end < 0) {
        syslogf(LOG_ERR, "%s(%d): fail to get current location, errno =%d", fn, __LINE__, errno);
        return -1;
    }
    if (KEDOSysbkpIWriteBlkSize(fd, begin, end) < 0) {
        syslogf(LOG_ERR, "%s(%d): fail to write block size", fn, __LINE__);
        return -1;
    }
    return 0;
}

int write_records_block(int fd, long id, const char* fn, const std::function<int(RecordBuffer* rec)>& body)
{
    const int idx = KEDOSysbkpIGetIdx(id);
    if (idx < 0) {
        syslogf(LOG_ERR, "%s(%d): fail to write header", fn, __LINE__);
        return -1;
    }
    RecordBuffer rec;
    rec.open_block(id, KEDO_EXP_IMP_FUNC_PAIR[idx].version);
    if (body(&rec) < 0)
        return -1;
    return rec.close_block(fd, fn);
}

void handler_event(uint32_t id, const char* name)
{
    const int code = KLIBErrGet();
    KEDOLogSet1(1, 3, id, name, "", "", "");
    KLIBErrSet(code);
}

int with_event(uint32_t event, const std::function<int()>& body)
{
    int r = guarded(body);
    if (r < 0)
        handler_event(event);
    return r;
}

// Copies a block's body into the scratch file, which holds exactly the
// body afterwards and is positioned at its start.
bool copy_body(int in, int scratch, const Block& b)
{
    if (sys_lseek(in, b.body, SEEK_SET) != b.body || ::ftruncate(scratch, 0) != 0 ||
        sys_lseek(scratch, 0, SEEK_SET) != 0) {
        syslogf(LOG_ERR, "%s(%d): seek fdHandle to begining error.", __func__, __LINE__);
        return false;
    }
    char buf[kCopyPiece];
    int32_t left = b.size;
    while (left > kCopyPiece) {
        if (read_full(in, buf, kCopyPiece) != kCopyPiece) {
            syslogf(LOG_ERR, "%s(%d): read fdin failed 1", __func__, __LINE__);
            return false;
        }
        if (!write_full(scratch, buf, kCopyPiece)) {
            syslogf(LOG_ERR, "%s(%d): write fdHandle failed 1", __func__, __LINE__);
            return false;
        }
        left -= kCopyPiece;
    }
    if (left > 0) {
        if (read_full(in, buf, static_cast<size_t>(left)) != left) {
            syslogf(LOG_ERR, "%s(%d): read fdin failed 2", __func__, __LINE__);
            return false;
        }
        if (!write_full(scratch, buf, static_cast<size_t>(left))) {
            syslogf(LOG_ERR, "%s(%d): write fdHandle failed 2", __func__, __LINE__);
            return false;
        }
    }
    if (sys_lseek(scratch, 0, SEEK_SET) != 0) {
        syslogf(LOG_ERR, "%s(%d): seek fdHandle to begining error.", __func__, __LINE__);
        return false;
    }
    return true;
}

namespace {

std::string dir_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The import's private directory: the scratch file of the block being
// applied, and the mark, made before the network services are stopped and
// removed once they run again.  A killed import leaves the directory
// behind; the next import restarts the services it stopped and removes it.
constexpr char kWorkDir[] = "/tmp/kedoimport";
constexpr char kScratch[] = "/tmp/kedoimport/block";
constexpr char kStopped[] = "/tmp/kedoimport/services-stopped";

// Whether the directory at kWorkDir is ours: a directory of this user
// that nobody else may enter (1), missing (0), or something else (-1).
int work_dir_state()
{
    struct stat st;
    if (sys_lstat(kWorkDir, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & 077) ? 1 : -1;
}

bool remove_entry(const char* path)
{
    if (sys_unlink(path) == 0 || errno == ENOENT)
        return true;
    syslogf(LOG_ERR, "%s(%d): unlink %s failed (%d)", __func__, __LINE__, path, errno);
    return false;
}

// Puts right what a killed import left: starts the network services it
// stopped, then removes its scratch file and its directory.  False when
// the directory is not ours or cannot be removed (the import then does
// not run).
bool recover_work_dir()
{
    const int state = work_dir_state();
    if (state == 0)
        return true;
    if (state < 0) {
        syslogf(LOG_ERR, "%s(%d): %s is not the import's own directory", __func__, __LINE__, kWorkDir);
        return false;
    }
    // The files of the handler it was killed in are put back first, so
    // that the services start on settings that agree.
    if (change_settle() < 0)
        syslogf(LOG_ERR, "%s(%d): the change of an interrupted import not settled", __func__, __LINE__);
    struct stat st;
    if (sys_lstat(kStopped, &st) == 0) {
        syslogf(LOG_ERR, "%s(%d): an interrupted import left the network services stopped: starting them",
                __func__, __LINE__);
        if (ErrNetServiceStart() != 0)
            syslogf(LOG_ERR, "%s(%d): failed to start net service", __func__, __LINE__);
    }
    if (!remove_entry(kScratch) || !remove_entry(kStopped))
        return false;
    if (sys_rmdir(kWorkDir) != 0 && errno != ENOENT) {
        syslogf(LOG_ERR, "%s(%d): rmdir %s failed (%d)", __func__, __LINE__, kWorkDir, errno);
        return false;
    }
    return true;
}

// Makes the private directory and the scratch file in it (mode 0600):
// the scratch descriptor, -1.
int open_work_dir()
{
    if (sys_mkdir(kWorkDir, 0700) != 0 || work_dir_state() != 1)
        return -1;
    return sys_open(kScratch, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

// Marks the services as stopped by this import (before they are stopped).
bool mark_stopped()
{
    Fd fd(sys_open(kStopped, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    return fd.get() >= 0;
}

int export_to(int fd, long mask)
{
    if (!write_full(fd, kMagic, sizeof kMagic)) {
        syslogf(LOG_ERR, "%s(%d): write magic fail, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    const int32_t category = kCategory;
    if (KEDOSysbkpRawIntWrite(fd, &category, 4) != 4) {
        syslogf(LOG_ERR, "%s(%d): write category fail, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    const int32_t option = static_cast<int32_t>(mask);
    if (KEDOSysbkpRawIntWrite(fd, &option, 4) != 4) {
        syslogf(LOG_ERR, "%s(%d): write content type fail, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    for (const ExpImpPair* e = KEDO_EXP_IMP_FUNC_PAIR; e->bkpread; ++e) {
        if (mask != KEDO_SYSBKP_ALL_SETTINGS && !(mask & e->id))
            continue;
        if (e->bkpread(fd) < 0) {
            syslogf(LOG_ERR, "%s:Fail to export %s\n", __func__, e->szDescription);
            return -1;
        }
    }
    return 0;
}

}  // namespace

}  // namespace kedo::sysbkp

using namespace kedo::sysbkp;
using kedo::syslogf;

namespace {

// Checks the arguments of a raw word transfer and makes its byte buffer:
// false (logged as the caller) for bad arguments or no memory.
bool word_buffer(const void* words, int fd, int cb, const char* caller, std::vector<unsigned char>* buf)
{
    if (!words || fd < 0 || cb <= 0) {
        syslogf(LOG_ERR, "%s:%d(%s) parameter error", KEDO_SRC, __LINE__, caller);
        return false;
    }
    if (cb % 4) {
        syslogf(LOG_ERR, "%s:%d(%s) bytes error:[%d]", KEDO_SRC, __LINE__, caller, cb);
        return false;
    }
    try {
        buf->resize(static_cast<size_t>(cb));
    } catch (const std::bad_alloc&) {
        syslogf(LOG_ERR, "%s:%d(%s) malloc:[%d(%m)]", KEDO_SRC, __LINE__, caller, cb);
        return false;
    }
    return true;
}

}  // namespace

extern "C" int KEDOSysbkpRawIntRead(int fd, int32_t* pBuf, int cb)
{
    std::vector<unsigned char> buf;
    if (!word_buffer(pBuf, fd, cb, __func__, &buf))
        return -1;
    ssize_t n = kedo::read_full(fd, buf.data(), buf.size());
    if (n == 0)
        return 0;
    if (n != cb) {
        syslogf(LOG_ERR, "%s:%d(%s) read(%d/%d):[%d(%m)]", KEDO_SRC, __LINE__, __func__, static_cast<int>(n), cb,
                errno);
        return -1;
    }
    get_words(buf.data(), cb / 4, pBuf);
    return cb;
}

extern "C" int KEDOSysbkpRawIntWrite(int fd, const int32_t* pBuf, int cb)
{
    std::vector<unsigned char> buf;
    if (!word_buffer(pBuf, fd, cb, __func__, &buf))
        return -1;
    put_words(pBuf, cb / 4, buf.data());
    if (!kedo::write_full(fd, buf.data(), buf.size())) {
        syslogf(LOG_ERR, "%s:%d(%s) write:[%d(%m)]", KEDO_SRC, __LINE__, __func__, errno);
        return -1;
    }
    return cb;
}

extern "C" int KEDOSysbkpIGetIdx(long id)
{
    int idx = index_of(id);
    if (idx < 0)
        syslogf(LOG_ERR, "%s: unknown id [%ld]", __func__, id);
    return idx;
}

extern "C" int KEDOSysbkpIWriteHeader(int fd, long id)
{
    const int32_t word = static_cast<int32_t>(id);
    if (KEDOSysbkpRawIntWrite(fd, &word, 4) != 4) {
        syslogf(LOG_ERR, "%s(%d): write id fail, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    int idx = KEDOSysbkpIGetIdx(id);
    if (idx < 0) {
        syslogf(LOG_ERR, "%s(%d): fail to get id", __func__, __LINE__);
        return -1;
    }
    const int32_t version = KEDO_EXP_IMP_FUNC_PAIR[idx].version;
    if (KEDOSysbkpRawIntWrite(fd, &version, 4) != 4) {
        syslogf(LOG_ERR, "%s(%d): write ver fail, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    const int32_t fake = 0;
    if (KEDOSysbkpRawIntWrite(fd, &fake, 4) != 4) {
        syslogf(LOG_ERR, "%s(%d): write fake size fail, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}

extern "C" int KEDOSysbkpIWriteBlkSize(int fd, int64_t offBegin, int64_t offEnd)
{
    if (fd < 0 || offBegin < 4) {
        syslogf(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    if (kedo::sys_lseek(fd, offBegin - 4, SEEK_SET) != offBegin - 4) {
        syslogf(LOG_ERR, "%s(%d): fail to seek to offBegin - sizeof(long), errno =%d", __func__, __LINE__, errno);
        return -1;
    }
    const int32_t size =
        static_cast<int32_t>(static_cast<uint32_t>(offEnd) - static_cast<uint32_t>(offBegin));
    if (KEDOSysbkpRawIntWrite(fd, &size, 4) != 4) {
        syslogf(LOG_ERR, "%s(%d): write len fail, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    if (kedo::sys_lseek(fd, offEnd, SEEK_SET) != offEnd) {
        syslogf(LOG_ERR, "%s(%d): fail to seek to offEnd, errno =%d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}

extern "C" int KEDOSysbkpIWriteString(int fd, const char* szText)
{
    if (fd < 0 || !szText) {
        syslogf(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    RecordBuffer rec;
    if (!rec.string(szText))
        return -1;
    return rec.flush(fd, __func__);
}

extern "C" int KEDOSysbkpIWriteLong(int fd, long value)
{
    if (fd < 0) {
        syslogf(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    RecordBuffer rec;
    rec.number(value);
    return rec.flush(fd, __func__);
}

extern "C" int KEDOSysbkpIReadString(int fd, char** pszText)
{
    static const char kFn[] = "KEDOSysbkpIReadString";
    return kedo::guarded([&]() -> int {
        int64_t left = fd < 0 ? -1 : bytes_left(fd);
        if (!pszText || left < 0) {
            syslogf(LOG_ERR, "%s(%d): read fail, errno = %d", kFn, __LINE__, errno);
            return -1;
        }
        std::string text, why;
        RecordReader rr(fd, left);
        if (!rr.string(&text, &why)) {
            syslogf(LOG_ERR, "%s(%d): %s", kFn, __LINE__, why.c_str());
            return -1;
        }
        char* out = static_cast<char*>(std::malloc(text.size() + 1));
        if (!out) {
            syslogf(LOG_ERR, "%s(%d): KEDOMAlloc fail, errno=%d", kFn, __LINE__, errno);
            return -1;
        }
        std::memcpy(out, text.c_str(), text.size() + 1);
        *pszText = out;
        return 0;
    });
}

extern "C" int KEDOSysbkpIReadLong(int fd, long* pValue)
{
    int64_t left = fd < 0 ? -1 : bytes_left(fd);
    if (!pValue || left < 0) {
        syslogf(LOG_ERR, "%s(%d): read fail, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    std::string why;
    int32_t v;
    RecordReader rr(fd, left);
    if (!rr.number(&v, &why)) {
        syslogf(LOG_ERR, "%s(%d): %s", __func__, __LINE__, why.c_str());
        return -1;
    }
    *pValue = v;
    return 0;
}

extern "C" int KEDOSysbkpExport(const char* szPath, long mask)
{
    static const char kFn[] = "KEDOSysbkpExport";
    return kedo::guarded([&]() -> int {
        if (!szPath || !*szPath) {
            syslogf(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
            return kedo::fail(kedo::kErrParam);
        }
        // The new file is written whole beside the old one and renamed over
        // it: the old file stays until the new one is complete.
        std::string copy = std::string(szPath) + ".XXXXXX";
        kedo::Fd fd(kedo::sys_mkstemp(&copy[0]));
        if (fd.get() < 0) {
            syslogf(LOG_ERR, "%s(%d): fail to open %s(%d)", kFn, __LINE__, szPath, errno);
            return kedo::fail(kedo::kErrCreate);
        }
        bool ok = export_to(fd.get(), mask) == 0;
        if (ok && (kedo::sys_fsync(fd.get()) != 0 || kedo::sys_close(fd.release()) != 0)) {
            syslogf(LOG_ERR, "%s(%d): fail to write %s(%d)", kFn, __LINE__, copy.c_str(), errno);
            KLIBErrSet(kedo::kErrWrite);
            ok = false;
        }
        if (ok && kedo::sys_rename(copy.c_str(), szPath) != 0) {
            syslogf(LOG_ERR, "%s(%d): fail to rename %s to %s(%d)", kFn, __LINE__, copy.c_str(), szPath,
                    errno);
            KLIBErrSet(kedo::kErrWrite);
            ok = false;
        }
        if (!ok) {
            fd.reset();
            if (kedo::sys_unlink(copy.c_str()) != 0)
                syslogf(LOG_ERR, "%s(%d): fail to remove %s", kFn, __LINE__, copy.c_str());
            return -1;
        }
        if (kedo::sys_fsync_dir(dir_of(szPath).c_str()) != 0)
            syslogf(LOG_ERR, "%s(%d): fail to sync the directory of %s(%d)", kFn, __LINE__, szPath, errno);
        return 0;
    });
}

extern "C" int KEDOSysbkpImport(const char* szPath, long mask, int overwrite)
{
    static const char kFn[] = "KEDOSysbkpImport";
    return kedo::guarded([&]() -> int {
        if (!szPath) {
            syslogf(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
            return kedo::fail(kedo::kErrParam);
        }
        // One import at a time; a second one changes nothing.
        kedo::LockHold lock(KLIB_LOCK_EXPORTS, kedo::kLockExclusive, 5);
        if (!lock.held()) {
            syslogf(LOG_ERR, "%s(%d): another import is running", kFn, __LINE__);
            return kedo::fail(kedo::kErrLock);
        }
        release_created_users();
        struct Release {
            ~Release() { release_created_users(); }
        } release_at_end;

        // What a killed import left is put right first, whatever this
        // one then does.
        if (!recover_work_dir())
            return kedo::fail(kedo::kErrCreate);
        kedo::Fd in(kedo::sys_open(szPath, O_RDONLY | O_NOFOLLOW));
        if (in.get() < 0) {
            syslogf(LOG_ERR, "%s(%d): fail to open import file [%s], errno = %d ", kFn, __LINE__, szPath,
                    errno);
            return kedo::fail(kedo::kErrOpen);
        }
        // The whole file is checked, and checked against this system, before
        // anything changes: a file that passes is applied whole.
        std::vector<Block> blocks;
        Refusal refusal;
        if (!check_file(in.get(), mask, &blocks, &refusal) || !fits_here(in.get(), blocks, overwrite, &refusal)) {
            syslogf(LOG_ERR, "%s(%d): refused %s: block %s at offset %lld: %s", kFn, __LINE__, szPath,
                    refusal.block.c_str(), static_cast<long long>(refusal.offset), refusal.why.c_str());
            return kedo::fail(kedo::kErrParam);
        }
        kedo::Fd scratch(open_work_dir());
        if (scratch.get() < 0) {
            syslogf(LOG_ERR, "%s(%d): fail to open handle file [%s], errno = %d ", kFn, __LINE__, kScratch, errno);
            const int code = errno == ENOSPC ? kedo::kErrWrite : kedo::kErrCreate;
            recover_work_dir();
            return kedo::fail(code);
        }
        if (!mark_stopped() || ErrNetServiceStop() != 0) {
            // A stop that failed stopped nothing: nothing is started.
            syslogf(LOG_ERR, "%s(%d): failed to stop net service", kFn, __LINE__);
            scratch.reset();
            remove_entry(kStopped);
            recover_work_dir();
            return -1;
        }
        bool failed = false;
        std::string applied;
        for (const Block& b : blocks) {
            const ExpImpPair& e = KEDO_EXP_IMP_FUNC_PAIR[b.idx];
            if (!copy_body(in.get(), scratch.get(), b)) {
                failed = true;
                break;
            }
            // One handler's files change together: a kill inside it
            // leaves them as they were before it.
            kedo::ChangeScope scope;
            const int r = e.bkpwrite(scratch.get(), e.version, overwrite);
            if (scope.commit() < 0 || r < 0) {
                syslogf(LOG_ERR, "%s(%d): Failed to restore %s\n", kFn, __LINE__, e.szDescription);
                failed = true;
                continue;
            }
            applied += applied.empty() ? "" : " ";
            applied += *e.szDescription ? e.szDescription : "end";
        }
        const int code = KLIBErrGet();
        in.reset();
        scratch.reset();
        // The services run again before the mark goes: a kill in between
        // only starts them once more.
        if (!remove_entry(kScratch))
            syslogf(LOG_ERR, "unlink %s failed", kScratch);
        if (ErrNetServiceStart() != 0)
            syslogf(LOG_ERR, "%s(%d): failed to start net service", kFn, __LINE__);
        if (remove_entry(kStopped) && kedo::sys_rmdir(kWorkDir) != 0)
            syslogf(LOG_ERR, "%s(%d): rmdir %s failed (%d)", kFn, __LINE__, kWorkDir, errno);
        if (failed) {
            KLIBErrSet(code);
            return -1;
        }
        syslogf(LOG_INFO, "%s(%d): imported %s: %s", kFn, __LINE__, szPath,
                applied.empty() ? "no blocks" : applied.c_str());
        KEDOLogSet1(1, 1, overwrite ? kEventImportedOverwrite : kEventImported, "", "", "", "");
        return 0;
    });
}
