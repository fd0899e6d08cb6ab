/* Event mail: the settings, the mails built from the installation's
 * templates, and the SMTP client that delivers them from a forked child.
 *
 * Settings are keys of /etc/kedoinfo.conf (eventsmtp, eventmail1,
 * eventmail2, eventtest, eventuser, eventpass, eventauth).  Templates are
 * sections "[tag]" of /usr/kedo/kedoman/texts/<language>/mails whose first
 * line is "Subject: ..."; placeholders %KEY% are filled from the caller's
 * hash and the system's own keys (%COMPANY_NAME%, %HOSTNAME%, %IP_ADDR%,
 * %HTTP_URL%, %DATE%, %TIME%).
 */
#ifndef KEDOMAIL_H
#define KEDOMAIL_H

#include "kedotype.h"
#include "kedohash.h"
#include "kedolist.h"

KEDO_BEGIN_DECLS

/* Event-mail settings. */
typedef struct _tag_KEDOMAIL1 {
    char *szSmtp;   /* eventsmtp: server name or dotted address */
    char *szMail1;  /* eventmail1: first recipient, also the sender */
    char *szMail2;  /* eventmail2: second recipient */
    BOOL blTest;    /* eventtest "on"/"off" */
    char *szUser;   /* eventuser */
    char *szPass;   /* eventpass */
    BOOL blAuth;    /* eventauth "yes"/"no" */
} KEDOMAIL1, *PKEDOMAIL1;

/* One outgoing mail; the strings belong to the caller. */
typedef struct _tag_KEDOSMTP1 {
    char *szSMTP;       /* server name or dotted address */
    char *szEmail;      /* recipient */
    char *szEmailFrom;  /* sender */
    char *szMsg;        /* "Subject: ..." line, then the text */
    char *szFromName;   /* sender display name */
    char *szLang;       /* language code of the text; NULL: "enu" */
    BOOL blAuth;        /* authenticate with AUTH LOGIN */
    char *szUser;
    char *szPass;
} KEDOSMTP1, *PKEDOSMTP1;

/* The settings: the record, then the server and the two addresses, in the
 * caller's block (user and password stay NULL).  type 1; a NULL block with
 * size 0 only fills *needed.  1, or -1 (0xd00, 0x100 block too small). */
KEDO_API int KEDOMailGet(int type, PKEDOMAIL1 pMail, int cbMail, int *pcbNeeded);
/* Stores the settings (a NULL string leaves its key unchanged; addresses
 * and server must be empty or valid) and, with blTest and a server and
 * first address, sends the test mail.  type 1; 1, or -1. */
KEDO_API int KEDOMailSet(int type, const KEDOMAIL1 *pMail);
/* SendEventMail to the configured recipients. */
KEDO_API int KEDOMailSendEvent(const char *szTag, PKLIBSZHASH pKeys);
/* Builds the mail of the tag and hands it to a sending child; szTo, when not
 * empty, replaces the configured recipients.  0 (also when nothing could be
 * built or the settings are incomplete), -1 for bad arguments or the lock. */
KEDO_API int SendEventMail(const char *szTag, PKLIBSZHASH pKeys, const char *szTo);
/* Pushes every tag of the configured language's templates: 0, or -1. */
KEDO_API int KEDOMailTagEnum(PKLIBSZLIST *ppList);
/* The mail charset of the configured language: 0. */
KEDO_API int KEDOMailCharsetGet(char *szBuf, int cbBuf);
/* The vendor domain of the defaults, "ormbox.com" when unset: 0. */
KEDO_API int KEDOMailVendorDomainGet(char *szBuf, int cbBuf);
/* The sender display name of the defaults, "Ormbox" when unset: 0. */
KEDO_API int KEDOMailFromNameGet(char *szBuf, int cbBuf);
/* Writes the text to syslog with every '%' turned into '#' (in place). */
KEDO_API void KEDOMAN_SYSLOG(char *szText);
/* Cuts trailing blanks, tabs, CR and LF in place: 0, or -1 for NULL. */
KEDO_API int KEDOMailITrimTail(char *szText);

/* Delivers one mail now over plain SMTP (port 25): 0 delivered; -1 bad
 * argument (0xd00: a field missing, or an address that is not one plain
 * address, local part "@" domain, each made of dot-separated atoms of
 * printable ASCII without blanks and specials, 254 bytes at most); 1 name
 * not resolved; 2 no socket; 3 no connection or an incomplete write; 4 no
 * reply in time; 5 an unexpected reply.
 * Each wait (the connect, one reply, one write) lasts at most 30 s and the
 * whole delivery at most 120 s.  The first line of szMsg, when it begins
 * with "Subject:", is the subject; the rest is the text (after one empty
 * line).  The mail carries From (the display name quoted or encoded), To,
 * Subject, Date, Message-ID, MIME-Version and Content-Type; control bytes
 * of the names and the subject go as blanks, non-ASCII header text as
 * RFC 2047 encoded words; the text keeps its lines (CRLF on the wire, a
 * bare CR ends a line too), in ISO-2022-JP for Japanese (half-width
 * katakana as full-width) unless it holds a character that charset lacks,
 * else UTF-8, quoted-printable when a line would exceed 998 bytes. */
KEDO_API int KEDOSmtpSendMail(const KEDOSMTP1 *pMail);
/* Sends the mail, then to szSecond, from a detached child that ends after
 * 300 s at most: 0 at once (also when the fork fails); -1 with 0xd00 for
 * NULL. */
KEDO_API int KEDOIMailFork(PKEDOSMTP1 pMail, const char *szSecond);
/* Sends from a detached child, retrying with szAltFrom as sender and
 * mailing szNotice with the mail to both senders when both attempts fail:
 * 0, or -1 with 0xd00 for a missing server, recipient, text, sender or
 * display name. */
KEDO_API int KEDOSmtpSendOrBounce(const char *szSmtp, const char *szTo, const char *szMsg, const char *szFromName,
                                  const char *szFrom, const char *szAltFrom, const char *szNotice,
                                  const char *szLogText, const char *szLang);

KEDO_END_DECLS

#endif /* KEDOMAIL_H */
