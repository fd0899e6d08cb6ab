// ICU set-up and the shared pieces of the UTF-8 case functions.
//
// ICU reads its data package at run time: from the directory named by
// ICU_DATA, else from /usr/lib (under the test root when KEDO_ROOT is set).
// icu_ready() settles that once per process, before the first ICU call;
// every module calls it before it uses ICU.
#ifndef KEDOICU_H
#define KEDOICU_H

#include <unicode/ucol.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace kedo {

// Set once ICU is set up.
extern bool g_icu_ready;
// Sets up ICU (icu_ready's first call).
bool icu_setup();
// Sets up ICU once; always true (the data directory cannot fail to be set).
inline bool icu_ready() { return g_icu_ready || icu_setup(); }

// The collation locale of the system ("", ICU's root locale).
const char* collation_locale();
// Checks the collation locale against the accepted names, once (or again
// when forced): 0, or -1 with 0x2000.
int check_locale(bool force = false);

// UTF-8 to UTF-16: 0, or -1 with 0x8000 (not valid UTF-8) or 0x200.
int utf8_to_utf16(const char* src, std::u16string* out);

// A buffer of N elements on the stack, replaced by one on the heap when more
// room is asked for: the text of a name never needs the heap.
template <class T, int32_t N>
class SmallBuffer {
public:
    SmallBuffer() = default;
    SmallBuffer(const SmallBuffer&) = delete;
    SmallBuffer& operator=(const SmallBuffer&) = delete;

    T* data() { return data_; }
    const T* data() const { return data_; }
    int32_t capacity() const { return capacity_; }
    // The length of the text in the buffer.
    int32_t size() const { return size_; }
    void set_size(int32_t n) { size_ = n; }
    // Room for n elements; what the buffer held is not kept when it moves.
    // False when memory runs out.
    bool reserve(int32_t n)
    {
        if (n <= capacity_)
            return true;
        heap_.reset(new (std::nothrow) T[static_cast<size_t>(n)]);
        if (!heap_) {
            data_ = local_;
            capacity_ = N;
            return false;
        }
        data_ = heap_.get();
        capacity_ = n;
        return true;
    }

private:
    T local_[N];
    std::unique_ptr<T[]> heap_;
    T* data_ = local_;
    int32_t capacity_ = N;
    int32_t size_ = 0;
};

// Room enough on the stack for a name of 255 bytes and its upper case.
using Utf16Buffer = SmallBuffer<UChar, 256>;
using Utf8Buffer = SmallBuffer<char, 768>;

// UTF-8 text of len bytes to UTF-16: 0, or -1 with 0x8000 or 0x200.
int utf8_to_utf16(const char* src, size_t len, Utf16Buffer* out);
// UTF-16 to UTF-8: 0, or -1 with 0x8000 or 0x200.
int utf16_to_utf8(const UChar* src, int32_t len, Utf8Buffer* out);
// Upper-cases UTF-8 text into UTF-16 in the collation locale: 0, or -1 with
// 0x2000, 0x200 or 0x8000.
int utf8_upper(const char* src, Utf16Buffer* out);

// KLIBUnicodeStrUTF8ToCP for text a person reads (a mail): a character the
// code page has no code for becomes the page's substitute instead of failing
// the whole text.  Never for names or passwords, whose substitute would be
// another name.  Same results and output convention.
int utf8_to_cp_substituting(int cp, const char* src, char* out, int size);

// The process's collator, opened on first use: nullptr with 0x900 (or the
// locale's code) when it cannot be opened.
UCollator* collator();
// Closes the collator and forgets the locale check, so that the next
// comparison opens a new one.
void collator_free();

}  // namespace kedo

#endif  // KEDOICU_H
