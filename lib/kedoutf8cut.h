// Cutting text to a byte limit without splitting a UTF-8 character: names,
// descriptions and messages are UTF-8, and a field cut inside a character
// hands invalid text to whoever shows it.  Every place that shortens text
// to fit a buffer or a field uses these.  Header only and free of the rest
// of lib/, so webmgmt uses it too.
#ifndef KEDOUTF8CUT_H
#define KEDOUTF8CUT_H

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kedo {

// The length of the longest prefix of `text` of at most `max` bytes that
// does not end inside a UTF-8 character.  The cut moves back over at most
// three continuation bytes (the longest character has four bytes); text
// that is not UTF-8 there is cut at `max`.
inline size_t utf8_cut_len(std::string_view text, size_t max)
{
    if (max >= text.size())
        return text.size();
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    for (size_t n = max, back = 0; back <= 3; --n, ++back) {
        if (!continuation(n))
            return n;
        if (n == 0)
            break;
    }
    return max;
}

// `text` cut to at most `max` bytes on a character boundary.
inline std::string_view utf8_cut(std::string_view text, size_t max)
{
    return text.substr(0, utf8_cut_len(text, max));
}

// Copies `src` into `dst` of `size` bytes, cut on a character boundary to
// fit with its NUL; nothing for a size of 0.  Returns the bytes copied.
inline size_t utf8_copy(char* dst, size_t size, std::string_view src)
{
    if (size == 0)
        return 0;
    const size_t n = utf8_cut_len(src, size - 1);
    if (n > 0)
        std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
    return n;
}

}  // namespace kedo

#endif  // KEDOUTF8CUT_H
