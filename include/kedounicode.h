/* Code pages and Unicode: conversion between the configured legacy code
 * pages and UTF-8 through ICU, character counting and shortening of UTF-8
 * names, and the configured code pages of /etc/kedoinfo.conf.
 *
 * Output convention of the converting functions: with size 0 (out may be
 * NULL) only the length the result needs, without its NUL, is returned;
 * when that length is not below size, out is set to "" and the length is
 * returned (the caller tests result >= size); otherwise the result is copied
 * with its NUL.  A negative size, a NULL source or a NULL out with a positive
 * size is 0xd00.  Failures return -1 and set 0xd00 (bad argument), 0x200
 * (memory), 0x900 (converter not opened), 0x8000 (conversion failed) or
 * 0x2000 (configured value unknown).
 */
#ifndef KEDOUNICODE_H
#define KEDOUNICODE_H

#include "kedotype.h"
#include "kedounicase.h"

KEDO_BEGIN_DECLS

/* Code-page index: selects the stored configuration value and the converter. */
typedef enum {
    KLIB_CP_UTF8 = 0,
    KLIB_CP_WIN_437 = 1,
    KLIB_CP_WIN_737 = 2,
    KLIB_CP_WIN_850 = 3,
    KLIB_CP_WIN_852 = 4,
    KLIB_CP_WIN_861 = 5,
    KLIB_CP_WIN_866 = 6,
    KLIB_CP_WIN_932 = 7,
    KLIB_CP_WIN_936 = 8,
    KLIB_CP_WIN_949 = 9,
    KLIB_CP_WIN_950 = 10,
    KLIB_CP_WIN_1250 = 11,
    KLIB_CP_WIN_1251 = 12,
    KLIB_CP_WIN_1252 = 13,
    KLIB_CP_WIN_1253 = 14,
    KLIB_CP_MAC_437 = 15,
    KLIB_CP_MAC_737 = 16,
    KLIB_CP_MAC_850 = 17,
    KLIB_CP_MAC_852 = 18,
    KLIB_CP_MAC_861 = 19,
    KLIB_CP_MAC_866 = 20,
    KLIB_CP_MAC_932 = 21,
    KLIB_CP_MAC_936 = 22,
    KLIB_CP_MAC_949 = 23,
    KLIB_CP_MAC_950 = 24,
    KLIB_CP_MAC_1250 = 25,
    KLIB_CP_MAC_1251 = 26,
    KLIB_CP_MAC_1252 = 27,
    KLIB_CP_MAC_1253 = 28,
    KLIB_CP_EUC_932 = 29,
    KLIB_CP_EUC_936 = 30,
    KLIB_CP_EUC_949 = 31,
    KLIB_CP_EUC_950 = 32,
    KLIB_CP_UTF16 = 33,
    /* Not code pages: they give the type the whole range of int, so that a
     * caller's out-of-range value is refused rather than undefined. */
    KLIB_CP_NONE = -1,
    KLIB_CP_MAX_ENUM = 0x7fffffff
} KLIB_CODEPAGE;

/* The code page as callers outside the core library see it: a Macintosh
 * page maps to its Windows page, an EUC page to the EUC values. */
typedef enum {
    KEDO_CP_UTF8 = 0,
    KEDO_CP_437 = 1,
    KEDO_CP_737 = 2,
    KEDO_CP_850 = 3,
    KEDO_CP_852 = 4,
    KEDO_CP_861 = 5,
    KEDO_CP_866 = 6,
    KEDO_CP_932 = 7,
    KEDO_CP_936 = 8,
    KEDO_CP_949 = 9,
    KEDO_CP_950 = 10,
    KEDO_CP_1250 = 11,
    KEDO_CP_1251 = 12,
    KEDO_CP_1252 = 13,
    KEDO_CP_1253 = 14,
    KEDO_CP_EUC_932 = 15,
    KEDO_CP_EUC_936 = 16,
    KEDO_CP_EUC_949 = 17,
    KEDO_CP_EUC_950 = 18,
    KEDO_CP_NONE = -1,
    KEDO_CP_MAX_ENUM = 0x7fffffff
} KEDOCODEPAGE;

/* Key kinds of KLIBUnicodeGetCodepage / KLIBUnicodeSetCodepage. */
#define KLIB_CPKEY_SMB 1       /* "codepage": Windows file service */
#define KLIB_CPKEY_APPLE 4     /* "codepage_apple": Macintosh file service */
#define KLIB_CPKEY_MEDIA 32    /* "codepage_mediaservice": media service */
/* Types of KEDOCodePageGet / KEDOCodePageSet. */
#define KEDO_CPTYPE_FILE 1
#define KEDO_CPTYPE_MEDIA 8

KEDO_API int KLIBUnicodeStrCPToUTF8(KLIB_CODEPAGE cp, const char* src, char* out, int size);
KEDO_API int KLIBUnicodeStrUTF8ToCP(KLIB_CODEPAGE cp, const char* src, char* out, int size);
/* Source: NUL-terminated UTF-16 in this machine's byte order (a leading
 * byte-order mark is dropped). */
KEDO_API int KLIBUnicodeStrUTF16ToUTF8(const unsigned short* src, char* out, int size);
/* Number of code points of UTF-8 text; -1 (0xd00, 0x8000 invalid UTF-8). */
KEDO_API int KLIBUnicodeUTF8StrCountChar(const char* src);

/* Converters and the collator open on first use and stay open: these only
 * let callers bracket a run of calls, and return 1. */
KEDO_API int KLIBUnicodeOpenCollator(void);
KEDO_API int KLIBUnicodeCloseCollator(void);
KEDO_API int KLIBUnicodeOpenConverter(void);
KEDO_API int KLIBUnicodeCloseConverter(void);
/* Closes the collator and forgets the locale check; 1. */
KEDO_API int KLIBUnicodeFreeCollator(void);

/* Pointer just past the first n (> 0) characters, or to the end when the
 * string is shorter; NULL (0xd00). */
KEDO_API char* SzKLIBUnicodeUTF8StrSkip(const char* src, int n);
/* Cuts a name to max characters and appends suffix: 1 shortened into out, 0
 * the name fits (out untouched), -1.  size must hold max * 6 +
 * strlen(suffix) + 1 bytes. */
KEDO_API int KLIBUnicodeUTF8StrShorten(const char* name, int max, const char* suffix, char* out, int size);

/* Configured code page of a key kind (1, 4, 32): 1, or -1. */
KEDO_API int KLIBUnicodeGetCodepage(int kind, KLIB_CODEPAGE* cp);
/* Writes the code page 0..32 under kind 1 or 4: 1, or -1. */
KEDO_API int KLIBUnicodeSetCodepage(int kind, KLIB_CODEPAGE cp);
/* Type 1 (file service) or 8 (media service): 1, or -1. */
KEDO_API int KEDOCodePageGet(int type, KEDOCODEPAGE* cp);
/* Type 1, code page 0..14: sets "codepage" and "codepage_apple" together. */
KEDO_API int KEDOCodePageSet(int type, KEDOCODEPAGE cp);

KEDO_END_DECLS

#endif /* KEDOUNICODE_H */
