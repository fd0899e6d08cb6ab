// The one rewrite of the AFP server line of afpd.conf.
#include "kedoafpline.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedoutil.h"

using kedo::fail;

namespace {

const char kAfpdConf[] = "/usr/kedo/etc/afpd.conf";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<kedo::AfpWord> kedo::afp_words(const std::string& line)
{
    std::vector<kedo::AfpWord> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i]))
            ++i;
        size_t start = i;
        while (i < line.size() && !blank(line[i]))
            ++i;
        if (i > start)
            words.push_back({start, i, line.substr(start, i - start)});
    }
    return words;
}

namespace {

std::vector<kedo::AfpWord> words_of(const std::string& line) { return kedo::afp_words(line); }

bool comment_or_empty(const std::vector<kedo::AfpWord>& words) { return words.empty() || words[0].text[0] == '#'; }

// The line's end: "\n", "\r\n" or nothing.
size_t body_length(const std::string& line)
{
    size_t n = line.size();
    if (n && line[n - 1] == '\n')
        --n;
    if (n && line[n - 1] == '\r')
        --n;
    return n;
}

int rewrite(const kedo::AfpLineEdit& edit)
{
    FILE* raw = nullptr;
    int opened = kedo::open_original(kAfpdConf, &raw);
    if (opened <= 0)
        return opened == 0 ? fail(kedo::kErrOpen) : -1;
    kedo::File in(raw);
    kedo::Rewrite rw;
    if (rw.begin(kAfpdConf, in.get()) < 0)
        return -1;
    bool replaced = false;
    char* data;
    size_t len;
    while ((data = fgetln(in.get(), &len))) {
        std::string line(data, len);
        std::vector<kedo::AfpWord> words = words_of(line);
        if (replaced || comment_or_empty(words) || line.find("-nouservol") == std::string::npos) {
            rw.write(line);
            continue;
        }
        if (words.size() < 6 || words[3].text != "-uamlist")
            return fail(kedo::kErrParam);
        size_t body = body_length(line);
        std::string out;
        if (!edit(line.substr(0, body), words, &out))
            return -1;
        rw.write(out + line.substr(body));
        replaced = true;
    }
    if (!replaced && !std::ferror(in.get()))
        return fail(kedo::kErrNotFound);
    return rw.commit(in.get());
}

}  // namespace

namespace kedo {

int read_afp_server_line(std::string* line, std::vector<AfpWord>* words)
{
    File in(sys_fopen(kAfpdConf, "re"));
    if (!in)
        return fail(kErrOpen);
    char* data;
    size_t len;
    while ((data = fgetln(in.get(), &len))) {
        std::string text(data, len);
        std::vector<AfpWord> w = words_of(text);
        if (comment_or_empty(w) || text.find("-nouservol") == std::string::npos)
            continue;
        *line = text.substr(0, body_length(text));
        *words = words_of(*line);
        return 1;
    }
    if (std::ferror(in.get()))
        return fail(kErrRead);
    KLIBErrSet(kErrNotFound);
    return 0;
}

int rewrite_afp_server_line(const AfpLineEdit& edit)
{
    if (ErrKLIBFileLock(KLIB_LOCK_APPLE | 6, 5) < 0)
        return -1;
    int result = guarded([&] { return rewrite(edit); });
    int code = KLIBErrGet();
    KLIBErrKLIBFileUnlock(KLIB_LOCK_APPLE);
    if (result < 0)
        KLIBErrSet(code);
    return result;
}

}  // namespace kedo
