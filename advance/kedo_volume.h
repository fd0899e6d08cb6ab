// The volume chooser of the service pages: the row in which the
// administrator picks the data volume of a service (web, photo, download,
// database, ...), its JavaScript, how the row must look for the service's
// current state, and the event of a change of volume.  Everything is
// printed to standard output, the CGI's response, in the page's language
// through the web framework's text object.
//
// The form contract: the form is "form"; the chooser's variable (the tag)
// is "volume" followed by the service's szName, cut to 19 characters; its
// inputs are the tag (the new volume), the tag followed by "_org" (the
// volume when the page was built) and the tag followed by "_crashed" ("1"
// when the volume is shown crashed); the service's on/off checkbox is the
// input named by szRunkey.  Names that become form names or JavaScript
// identifiers must be letters, digits and '_'.
//
// C++ declarations: the CGI programs link against DecideVolumeHowToShowforService
// under its type-encoded name and against the others under their plain names.
#ifndef KEDO_VOLUME_WEB_H
#define KEDO_VOLUME_WEB_H

#include "kedoservice.h"
#include "kedotype.h"

class CKedoMan;

// The display modes of the chooser's row.
enum {
    KEDO_VOLUME_SHOW_ERROR = -1,   // no setting (error 0xd00)
    KEDO_VOLUME_SHOW_NONE = 0,     // no volume mounted and none configured
    KEDO_VOLUME_SHOW_HIDDEN = 1,   // the data follow a shared folder: hidden inputs only
    KEDO_VOLUME_SHOW_SELECT = 3,   // the administrator chooses
    KEDO_VOLUME_SHOW_CRASHED = 4   // the configured volume is missing or read-only
};

int DecideVolumeHowToShowforService(SERVICE_SETTING* pSetting);

extern "C" {
// The whole row: cell, chooser and the tag_crashed input (error 0xd00 and
// nothing printed for a null argument or a bad name).
void DisplayVolumeforService(CKedoMan* pcsMan, SERVICE_SETTING* pSetting, int fEnable);
// The chooser: the number of writable mounted volumes, 1 when the volume
// is shown crashed, 0 when none is mounted, -1 for a bad argument.
int DisplayVolumeOption(CKedoMan* pcsMan, int iVolID, const char* szVarName, BOOL blEnable);
void DisplayVolumeText(CKedoMan* pcsMan, char* szTagName, int iVolID);
void DisplayVolumeHidden(int iVolOrg, int iVolNew, const char* szVarName);
void DisplayVolumeNoVolumeText(CKedoMan* pcsMan, char* szTagName);
// JavaScript: the run-key handler, the call of it (into the buffer), the
// no-volume alert and the confirmation before the data move.
void DisplayVolumeJavascriptFunc(CKedoMan* pcsMan, SERVICE_SETTING* pSetting);
void DisplayVolumeJavascriptFuncName(CKedoMan* pcsMan, SERVICE_SETTING* pSetting, char* szFunName, int szFunNameSize);
void DisplayVolumeJavascriptNoVolumeWarning(CKedoMan* pcsMan);
void DisplayVolumeChangeWarning(CKedoMan* pcsMan, SERVICE_SETTING* pSetting);
// The management event of a change of volume: result 0 done, 1 failed.
void WebLogVolumeChange(int iResult, char* szName, char* szVolOrg, char* szVolNew, char* szReason);
}

#endif /* KEDO_VOLUME_WEB_H */
