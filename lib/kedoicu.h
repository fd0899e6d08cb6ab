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

#include <string>

namespace kedo {

// Sets up ICU once; always true (the data directory cannot fail to be set).
bool icu_ready();

// The collation locale of the system ("", ICU's root locale).
const char* collation_locale();
// Checks the collation locale against the accepted names, once (or again
// when forced): 0, or -1 with 0x2000.
int check_locale(bool force = false);

// UTF-8 to UTF-16: 0, or -1 with 0x8000 (not valid UTF-8) or 0x200.
int utf8_to_utf16(const char* src, std::u16string* out);
// UTF-16 to UTF-8: 0, or -1 with 0x8000 or 0x200.
int utf16_to_utf8(const std::u16string& src, std::string* out);
// Upper-cases UTF-16 text in the collation locale: 0, or -1 with 0x2000
// (locale), 0x200 or 0x8000.
int utf16_upper(const std::u16string& src, std::u16string* out);

// The process's collator, opened on first use: nullptr with 0x900 (or the
// locale's code) when it cannot be opened.
UCollator* collator();
// Closes the collator and forgets the locale check, so that the next
// comparison opens a new one.
void collator_free();

}  // namespace kedo

#endif  // KEDOICU_H
