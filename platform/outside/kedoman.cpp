// Stand-in for the web framework's text class.
//
// Texts are made from the key ("{volume}"), so a page's bytes can be
// written down in a test.  The answers live in a ring of exactly four heap
// strings: the fifth call frees the oldest, so a caller that holds a fifth
// text at once reads freed memory (which AddressSanitizer reports) or the
// wrong text (which an exact comparison shows).
#include "kedoman.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string text_of(int table, const char* key)
{
    std::string k = key ? key : "";
    if (table == CKedoMan::kHostile)
        return "{" + k + "}'\"\\ </script> & \n";
    // The change warning names its service twice, as its page text does.
    if (k == "volume_change_this_warning")
        return "{" + k + ":_SERVICE_/_SERVICE_}";
    return "{" + k + "}";
}

std::string encode(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c == '<' || c < 0x20 || c == 0x7f) {
                char esc[5];
                std::snprintf(esc, sizeof esc, "\\x%02x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

}  // namespace

CKedoMan::CKedoMan(int iTable) : m_table(iTable), m_next(0), m_ring{} {}

CKedoMan::~CKedoMan()
{
    for (char* s : m_ring)
        std::free(s);
}

const char* CKedoMan::keep(const char* text)
{
    char*& slot = m_ring[m_next];
    m_next = (m_next + 1) % 4;
    std::free(slot);
    slot = strdup(text);
    return slot ? slot : "";
}

const char* CKedoMan::Text(const char* szKey, const char* /*szDefault*/)
{
    return keep(text_of(m_table, szKey).c_str());
}

const char* CKedoMan::EncodeText(const char* szKey, const char* /*szDefault*/)
{
    return keep(encode(text_of(m_table, szKey)).c_str());
}
