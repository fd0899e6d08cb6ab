/* Validators of names and addresses typed by users, and IPv4 helpers.
 *
 * Predicates return 1 (true) or 0 (false).  The IPv4 functions set 0x1000
 * when they refuse a value.  Functions documented as "rewritten" replace a
 * valid dotted text by its normal form "%d.%d.%d.%d" (never longer than the
 * text it replaces).
 */
#ifndef KEDOVALID_H
#define KEDOVALID_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Names of at most 64 (user), 15 (group) and 32 (share) UTF-8 characters:
 * letters, digits, '.', '-', '_', blanks and any non-ASCII character; no
 * '-' or blank first, no blank last. */
KEDO_API BOOL BlKLIBIsUserName(const char* name);
KEDO_API BOOL BlKLIBIsGroupName(const char* name);
KEDO_API BOOL BlKLIBIsShareName(const char* name);
/* Windows names: no control characters, DEL, blanks at either end or any of
 * " * + , / : ; < = > ? [ \ ] | */
KEDO_API BOOL BlKLIBIsWinName(const char* name);
/* Identifiers: at most 15 bytes, a letter or '_' first, then letters,
 * digits, '-' or '_'.  The empty name passes. */
KEDO_API BOOL BlKLIBIsIdentName(const char* name);
/* local@domain, both dot-separated RFC 822 atoms; under 512 bytes. */
KEDO_API BOOL BlKLIBIsMailAddr(const char* address);

/* Host address (rewritten). */
KEDO_API BOOL BlKLIBIsIPv4Addr(char* text);
/* Netmask with a non-zero prefix (rewritten). */
KEDO_API BOOL BlKLIBIsNetmask(char* text);
/* Network address matching the netmask, no host bits set (network
 * rewritten); 0.0.0.0 with 0.0.0.0 is the default route. */
KEDO_API BOOL BlKLIBIsNetworkAddr(char* network, const char* netmask);

/* Reads a dotted text (strtol base 0 per part) into parts[4]; the number of
 * parts read, 4 on success (0x1000 on a format error). */
KEDO_API int KLIBIPv4Parse(const char* text, int parts[4]);
/* Prefix length 1..32 of a netmask; 0 for 0.0.0.0 and on refusal. */
KEDO_API int KLIBIPv4MaskLen(const int parts[4]);
/* "address/netmask" to "network/length" in `out`, or over `text` when `out`
 * is NULL.  0, or -1. */
KEDO_API int KLIBIPv4MaskToPrefix(char* text, char* out);
/* "address/length" (0..31) to "address/netmask" in `out`, or over `text`
 * when `out` is NULL and the result fits in the text's length (else 0x100).
 * 0, or -1. */
KEDO_API int KLIBIPv4PrefixToMask(char* text, char* out);

KEDO_END_DECLS

#endif /* KEDOVALID_H */
