// Text cut to a byte limit on a UTF-8 character boundary (lib/kedoutf8cut.h).
#include "kedoutf8cut.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Cut {
    std::string text;
    size_t max;
    size_t len;
};

TEST(Utf8Cut, CutsBeforeTheCharacterAcrossTheLimit)
{
    const std::string e = "\xc3\xa9";              // 2 bytes
    const std::string ri = "\xe6\x97\xa5";         // 3 bytes
    const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
    const Cut cases[] = {
        {"", 0, 0},
        {"abc", 0, 0},
        {"abc", 2, 2},
        {"abc", 3, 3},
        {"abc", 10, 3},
        {"a" + e, 1, 1},
        {"a" + e, 2, 1},  // inside é
        {"a" + e, 3, 3},
        {ri + ri, 4, 3},
        {ri + ri, 5, 3},
        {ri + ri, 6, 6},
        {emoji, 1, 0},
        {emoji, 3, 0},
        {"x" + emoji, 4, 1},
        {"x" + emoji + "y", 5, 5},
        // Not UTF-8 there: a run of continuation bytes longer than a
        // character's is cut at the limit, never emptied.
        {"ab\x80\x80\x80\x80\x80", 6, 6},
        {"\x80\x80", 1, 1},
        // A stray lead byte before the limit is kept, like any byte.
        {"ab\xc3" "c", 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " max " + std::to_string(c.max));
        EXPECT_EQ(kedo::utf8_cut_len(c.text, c.max), c.len);
        EXPECT_EQ(kedo::utf8_cut(c.text, c.max), c.text.substr(0, c.len));
        // utf8_copy keeps room for the NUL: a buffer of max + 1 bytes.
        std::string buf(c.max + 2, '#');
        EXPECT_EQ(kedo::utf8_copy(buf.data(), c.max + 1, c.text), c.len);
        EXPECT_EQ(std::string(buf.c_str()), c.text.substr(0, c.len));
        EXPECT_EQ(buf[c.max + 1], '#');  // nothing written past the buffer
    }
}

TEST(Utf8Cut, CopyIntoNoRoomWritesNothing)
{
    char buf[2] = {'#', '#'};
    EXPECT_EQ(kedo::utf8_copy(buf, 0, "abc"), 0u);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(kedo::utf8_copy(buf, 1, "abc"), 0u);
    EXPECT_EQ(buf[0], '\0');
}

}  // namespace
