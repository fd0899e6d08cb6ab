// The volume chooser of the service pages: prints the row in which the
// administrator picks a service's data volume and its JavaScript, decides
// how the row looks for the service's state, and logs a change of volume.
// It keeps no state: every call reads the mounted volumes through the SDK
// of the loading program and prints at once.
#include "kedo_volume.h"

#include "kedoerr.h"
#include "kedolog.h"
#include "kedoman.h"
#include "kedostr.h"
#include "kedoutf8cut.h"
#include "kedovol.h"
#include "kedoweblog.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <syslog.h>
#include <vector>

namespace {

const int kErrParam = 0xd00;
const size_t kTagSize = 20;       // "volume" + name, cut to 19 characters
const size_t kWarningSize = 1024; // the change warning after its replacement

// The mounted volumes, freed on every way out.
class MountedVolumes {
public:
    MountedVolumes() : m_list(KEDOMountVolInfoGet(0)) {}
    ~MountedVolumes() { KEDOMountVolInfoFree(m_list); }
    MountedVolumes(const MountedVolumes&) = delete;
    MountedVolumes& operator=(const MountedVolumes&) = delete;

    PKEDOVOLINFOLIST list() const { return m_list; }
    int writable_count() const
    {
        int n = 0;
        for (PKEDOVOLINFOLIST p = m_list; p; p = p->next)
            n += p->sInfo.svi_writeable ? 1 : 0;
        return n;
    }
    int first_writable() const
    {
        for (PKEDOVOLINFOLIST p = m_list; p; p = p->next)
            if (p->sInfo.svi_writeable)
                return p->sInfo.svi_id;
        return 0;
    }
    // 1 mounted and writable, 0 mounted read-only, -1 not mounted.
    int state_of(int vol) const
    {
        for (PKEDOVOLINFOLIST p = m_list; p; p = p->next)
            if (p->sInfo.svi_id == vol)
                return p->sInfo.svi_writeable ? 1 : 0;
        return -1;
    }

private:
    PKEDOVOLINFOLIST m_list;
};

// A name that is printed as a form name or a JavaScript identifier:
// letters, digits and '_' only.
bool ident_ok(const std::string& s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// A name field of the setting, which need not hold a terminator.
template <size_t N>
std::string field(const char (&a)[N])
{
    return std::string(a, strnlen(a, N));
}

// The setting's names, checked: false (with a syslog line) when szName,
// or a run key that is not empty, could leave its place in the page.
bool names_of(const SERVICE_SETTING* s, std::string* name, std::string* runkey, int line)
{
    *name = field(s->szName);
    *runkey = field(s->szRunkey);
    if (!ident_ok(*name) || (!runkey->empty() && !ident_ok(*runkey))) {
        kedoweb_syslog(LOG_ERR, "%s(%d)bad service name : %s", KEDO_SRC, line, name->c_str());
        return false;
    }
    return true;
}

std::string tag_of(const std::string& name)
{
    const std::string tag = "volume" + name;
    return std::string(kedo::utf8_cut(tag, kTagSize - 1));
}

// The free space in GiB as the pages have always shown it: the bytes in
// single precision, scaled by 1/1024 three times.
double free_gib(uint64_t bytes)
{
    const float k = 1.0f / 1024.0f;
    float f = static_cast<float>(bytes);
    f = f * k;
    f = f * k;
    f = f * k;
    return static_cast<double>(f);
}

void print_position(CKedoMan* man)
{
    const char* pos = man->Text("volume_share_position", "");
    const char* colon = man->Text("colon", "");
    std::printf("        <td> <b>%s%s </b></td>\n", pos, colon);
}

void print_crashed_volume(CKedoMan* man, int vol)
{
    const char* volume = man->Text("volume", "");
    const char* crashed = man->Text("volume_status_crashed", "");
    std::printf(" %s %d <font color=\"#FF0000\">(%s)</font> \n", volume, vol, crashed);
}

// The closing lines of a row whose cell holds hidden inputs only.
void print_hidden_row_end()
{
    std::printf("            </td>\n");
    std::printf("        </tr>\n");
}

void print_hidden(int org, int vol, const char* name)
{
    std::printf("            <input type=\"hidden\" name=\"%s\" value=\"%d\">\n", name, vol);
    std::printf("            <input type=\"hidden\" name=\"%s_org\" value=\"%d\">\n", name, org);
}

// The crashed row's inputs and the end of its cell and row.
void print_crashed_inputs(const char* name, int vol, int org)
{
    std::printf("    <input type=\"hidden\" name=\"%s\" value=\"%d\">\n", name, vol);
    std::printf("    <input type=\"hidden\" name=\"%s_org\" value=\"%d\">\n", name, org);
    std::printf("    </td>\n");
    std::printf("    </tr>\n");
}

// The select of the writable volumes; `marked` is the volume whose option
// is "selected" (0: the options carry no mark at all), `org` the value of
// the _org input.
void print_select(CKedoMan* man, const MountedVolumes& vols, const char* name, BOOL enable, int marked, int org)
{
    std::printf("      <tr>\n");
    print_position(man);
    std::printf("        <td> \n");
    std::printf("        <select name=\"%s\" size=\"1\" %s>\n", name, enable ? "" : "disabled");
    for (PKEDOVOLINFOLIST p = vols.list(); p; p = p->next) {
        const KEDOVOLInfo& v = p->sInfo;
        if (!v.svi_writeable)
            continue;
        if (marked == 0)
            std::printf("            <option value=\"%d\">", v.svi_id);
        else
            std::printf("            <option value=\"%d\" %s>", v.svi_id, v.svi_id == marked ? "selected" : "");
        const char* volume = man->Text("volume", "");
        const char* freesize = man->Text("volume_freesize", "");
        const char* colon = man->Text("colon", "");
        const char* size = man->Text("volume_size", "");
        std::printf("            %s %d (%s%s %4.2f %s)</option>\n", volume, v.svi_id, freesize, colon,
                    free_gib(v.svi_freesize), size);
    }
    std::printf("            </select>\n");
    std::printf("    <input type=\"hidden\" name=\"%s_org\" value=\"%d\">\n", name, org);
    std::printf("            </td>\n");
    std::printf("        </tr>\n");
}

// The chooser.  `vol` is the volume offered, `org` the value of the _org
// inputs.  `whole` makes every way out print the tag's inputs and close
// its cell and row (the row of a service page needs them for the change
// warning); without it the bytes are the chooser's own, whose callers may
// close the cell of a missing list themselves.
int option_row(CKedoMan* man, int vol, int org, const char* name, BOOL enable, bool whole)
{
    MountedVolumes vols;
    if (!vols.list()) {
        std::printf("      <tr>\n");
        print_position(man);
        std::printf("        <td> \n");
        if (vol == 0)
            std::printf(" %s \n", man->Text("volume_share_volumeno", ""));
        else
            print_crashed_volume(man, vol);
        if (whole)
            print_crashed_inputs(name, vol, org);
        return 0;
    }
    int count = vols.writable_count();
    if (vol != 0 && vols.state_of(vol) != 1) {
        std::printf("      <tr>\n");
        print_position(man);
        std::printf("        <td> \n");
        print_crashed_volume(man, vol);
        print_crashed_inputs(name, vol, org);
        return 1;
    }
    if (count < 2) {
        std::printf("   <tr><td>");
        DisplayVolumeHidden(org, vol != 0 ? vol : vols.first_writable(), name);
        print_hidden_row_end();
    } else {
        print_select(man, vols, name, enable, vol, org);
    }
    return count;
}

void print_crashed_flag(const std::string& tag, int crashed)
{
    std::printf("<input type=\"hidden\" name=\"%s_crashed\" value=\"%d\">\n", tag.c_str(), crashed);
}

}  // namespace

KEDO_WEB_EXPORT int DecideVolumeHowToShowforService(SERVICE_SETTING* pSetting)
{
    if (!pSetting) {
        KLIBErrSet(kErrParam);
        kedoweb_syslog(LOG_ERR, "%s(%d)Bad parameter.", KEDO_SRC, __LINE__);
        return KEDO_VOLUME_SHOW_ERROR;
    }
    MountedVolumes vols;
    if (!vols.list())
        return pSetting->iVol != 0 ? KEDO_VOLUME_SHOW_CRASHED : KEDO_VOLUME_SHOW_NONE;
    if (pSetting->iVol != 0 && vols.state_of(pSetting->iVol) != 1)
        return KEDO_VOLUME_SHOW_CRASHED;
    return pSetting->iShareType == 1 ? KEDO_VOLUME_SHOW_HIDDEN : KEDO_VOLUME_SHOW_SELECT;
}

extern "C" KEDO_WEB_EXPORT void DisplayVolumeforService(CKedoMan* pcsMan, SERVICE_SETTING* pSetting, int fEnable)
{
    std::string name, runkey;
    if (!pcsMan || !pSetting || pSetting->iVol < 0 || !names_of(pSetting, &name, &runkey, __LINE__)) {
        KLIBErrSet(kErrParam);
        kedoweb_syslog(LOG_ERR, "%s(%d)Bad parameter.", KEDO_SRC, __LINE__);
        return;
    }
    std::string tag = tag_of(name);
    std::printf("\t\t\t\t<tr> \n");
    std::printf("\t\t\t\t\t  <td width=\"3%%\">&nbsp</td>\n");
    std::printf("\t\t\t\t\t  <td width=\"97%%\" colspan=\"2\">\n");
    // A service without a volume is offered the proposed one; its _org
    // inputs keep 0, so that the CGI sees the choice as a change.
    int org = pSetting->iVol;
    int vol = org;
    if (vol == 0) {
        vol = KEDOServiceNewVolumeDecide(pSetting);
        if (vol < 0)
            vol = 0;
    }
    switch (DecideVolumeHowToShowforService(pSetting)) {
    case KEDO_VOLUME_SHOW_SELECT:
        std::printf("<table>\n");
        option_row(pcsMan, vol, org, tag.c_str(), fEnable, true);
        std::printf("</table>\n");
        print_crashed_flag(tag, 0);
        break;
    case KEDO_VOLUME_SHOW_CRASHED:
        if (pSetting->iShareType != 1) {
            std::printf("<table>\n");
            option_row(pcsMan, vol, org, tag.c_str(), fEnable, true);
            std::printf("</table>\n");
        } else {
            DisplayVolumeHidden(org, vol, tag.c_str());
        }
        print_crashed_flag(tag, 1);
        break;
    case KEDO_VOLUME_SHOW_HIDDEN:
        print_crashed_flag(tag, 0);
        DisplayVolumeHidden(org, vol, tag.c_str());
        break;
    case KEDO_VOLUME_SHOW_NONE:
        if (pSetting->iShareType != 1)
            DisplayVolumeNoVolumeText(pcsMan, &tag[0]);
        print_crashed_flag(tag, 0);
        DisplayVolumeHidden(0, 0, tag.c_str());
        break;
    default:
        break;
    }
    std::printf("                    </td>\n");
    std::printf("                </tr>\n");
}

extern "C" KEDO_WEB_EXPORT int DisplayVolumeOption(CKedoMan* pcsMan, int iVolID, const char* szVarName, BOOL blEnable)
{
    if (!pcsMan || iVolID < 0 || !szVarName || !*szVarName)
        return -1;
    if (!ident_ok(szVarName)) {
        kedoweb_syslog(LOG_ERR, "%s(%d)bad variable name : %s", KEDO_SRC, __LINE__, szVarName);
        return -1;
    }
    return option_row(pcsMan, iVolID, iVolID, szVarName, blEnable, false);
}

extern "C" KEDO_WEB_EXPORT void DisplayVolumeText(CKedoMan* pcsMan, char* szTagName, int iVolID)
{
    if (!pcsMan || !szTagName)
        return;
    if (!ident_ok(szTagName)) {
        kedoweb_syslog(LOG_ERR, "%s(%d)bad tag name : %s", KEDO_SRC, __LINE__, szTagName);
        return;
    }
    const char* music = strcasecmp(szTagName, "volumemusic") == 0 ? "Music" : "";
    const char* video = strcasecmp(szTagName, "volumevideo") == 0 ? "Video" : "";
    const char* photo = strcasecmp(szTagName, "volumephoto") == 0 ? "Photo" : "";
    const char* pos = pcsMan->Text("volume_share_position", "");
    const char* colon = pcsMan->Text("colon", "");
    const char* volume = pcsMan->Text("volume", "");
    std::printf("\t\t\t\t  %s%s%s <b>%s%s %s %d</b>\n", music, video, photo, pos, colon, volume, iVolID);
    std::printf("                <input type=\"hidden\" name=\"%s\" value=\"%d\">\n", szTagName, iVolID);
    std::printf("                <input type=\"hidden\" name=\"%s_org\" value=\"%d\">\n", szTagName, iVolID);
}

extern "C" KEDO_WEB_EXPORT void DisplayVolumeHidden(int iVolOrg, int iVolNew, const char* szVarName)
{
    if (!szVarName || !*szVarName)
        return;
    if (!ident_ok(szVarName)) {
        kedoweb_syslog(LOG_ERR, "%s(%d)bad variable name : %s", KEDO_SRC, __LINE__, szVarName);
        return;
    }
    print_hidden(iVolOrg, iVolNew, szVarName);
}

extern "C" KEDO_WEB_EXPORT void DisplayVolumeNoVolumeText(CKedoMan* pcsMan, char* /*szTagName*/)
{
    if (!pcsMan)
        return;
    const char* pos = pcsMan->Text("volume_share_position", "");
    const char* colon = pcsMan->Text("colon", "");
    const char* none = pcsMan->Text("volume_novolume", "");
    std::printf("\t\t\t\t  <b>%s%s <font color=\"red\">%s</font></b>\n", pos, colon, none);
}

extern "C" KEDO_WEB_EXPORT void DisplayVolumeJavascriptFunc(CKedoMan* pcsMan, SERVICE_SETTING* pSetting)
{
    std::string name, runkey;
    if (!pcsMan || !pSetting || !names_of(pSetting, &name, &runkey, __LINE__)) {
        KLIBErrSet(kErrParam);
        kedoweb_syslog(LOG_ERR, "%s(%d)Bad parameter.", KEDO_SRC, __LINE__);
        return;
    }
    if (DecideVolumeHowToShowforService(pSetting) != KEDO_VOLUME_SHOW_SELECT)
        return;
    std::string tag = tag_of(name);
    std::printf("function OnVolumeCheck%s(){\n", name.c_str());
    if (runkey.empty()) {
        // A service without an on/off switch (the printer): always enabled.
        std::printf("        document.form.%s.disabled = false; \n", tag.c_str());
    } else {
        std::printf("    if (document.form.%s.checked) {\n", runkey.c_str());
        std::printf("        document.form.%s.disabled = false; \n", tag.c_str());
        std::printf("    } \n");
        std::printf("    else {\n");
        std::printf("  \t\tdocument.form.%s.disabled = true; \n", tag.c_str());
        std::printf("    } \n");
    }
    std::printf("}\n");
}

extern "C" KEDO_WEB_EXPORT void DisplayVolumeJavascriptFuncName(CKedoMan* pcsMan, SERVICE_SETTING* pSetting,
                                                                char* szFunName, int szFunNameSize)
{
    if (!pcsMan || !pSetting || !szFunName || szFunNameSize < 1) {
        KLIBErrSet(kErrParam);
        kedoweb_syslog(LOG_ERR, "%s(%d)Bad parameter.", KEDO_SRC, __LINE__);
        return;
    }
    std::memset(szFunName, 0, static_cast<size_t>(szFunNameSize));
    std::string name, runkey;
    if (!names_of(pSetting, &name, &runkey, __LINE__)) {
        KLIBErrSet(kErrParam);
        return;
    }
    if (DecideVolumeHowToShowforService(pSetting) == KEDO_VOLUME_SHOW_SELECT)
        kedo::utf8_copy(szFunName, static_cast<size_t>(szFunNameSize), "OnVolumeCheck" + name + "();");
}

extern "C" KEDO_WEB_EXPORT void DisplayVolumeJavascriptNoVolumeWarning(CKedoMan* pcsMan)
{
    if (!pcsMan) {
        KLIBErrSet(kErrParam);
        kedoweb_syslog(LOG_ERR, "%s(%d)Bad parameter.", KEDO_SRC, __LINE__);
        return;
    }
    std::printf("\t\t\t\talert(\"%s\"); \n", pcsMan->EncodeText("volume_share_volumeno", ""));
    std::printf("\t\t\t\treturn; \n");
}

extern "C" KEDO_WEB_EXPORT void DisplayVolumeChangeWarning(CKedoMan* pcsMan, SERVICE_SETTING* pSetting)
{
    std::string name, runkey;
    if (!pcsMan || !pSetting || !names_of(pSetting, &name, &runkey, __LINE__))
        return;
    std::string tag = tag_of(name);
    std::printf("    if( document.form.%s_org.value != document.form.%s.value){\n", tag.c_str(), tag.c_str());
    std::printf("        var msg = '';\n");
    if (pSetting->id == SERVICE_ID_ALL) {
        std::printf("        msg = '%s';\n", pcsMan->EncodeText("volume_change_all_warning", ""));
        std::printf("        if(!confirm(msg))return false;\n");
    } else {
        int found = KEDOServiceDataSearch(pSetting);
        const char* service = pSetting->id == SERVICE_ID_DOWNLOAD ? "Download"
                              : pSetting->id == SERVICE_ID_MYSQL  ? "MySQL"
                                                                  : nullptr;
        if (found < 0) {
            kedoweb_syslog(LOG_ERR, "%s(%d)[%X]Failed to search services in all volumes : services : %s", KEDO_SRC,
                           __LINE__, static_cast<unsigned>(KLIBErrGet()), name.c_str());
        } else if (found > 0 && (!service || runkey.empty())) {
            kedoweb_syslog(LOG_ERR, "%s(%d)invalid services : %d", KEDO_SRC, __LINE__, static_cast<int>(pSetting->id));
        } else if (found > 0) {
            const char* text = pcsMan->EncodeText("volume_change_this_warning", "");
            std::vector<char> in(text, text + std::strlen(text) + 1);
            std::vector<char> out(kWarningSize, '\0');
            int r = KLIBStrReplace(in.data(), "_SERVICE_", service, out.data(), static_cast<int>(out.size()));
            if (r < 0)
                kedoweb_syslog(LOG_ERR, "%s(%d)[%X]Failed to replace the service in the warning", KEDO_SRC,
                               __LINE__, static_cast<unsigned>(KLIBErrGet()));
            std::printf("        if( document.form.%s.checked){\n", runkey.c_str());
            std::printf("            msg = '%s';\n", r == 1 ? out.data() : in.data());
            std::printf("            if(!confirm(msg))return false;\n");
            std::printf("        }\n");
        }
    }
    std::printf("    }\n");
}

extern "C" KEDO_WEB_EXPORT void WebLogVolumeChange(int iResult, char* szName, char* szVolOrg, char* szVolNew,
                                                   char* szReason)
{
    if (!szName || !szVolOrg || !szVolNew || !szReason)
        return;
    int rc = 0;
    if (iResult == 0)
        rc = KEDOLogSet1(KEDO_LOG_MANAGEMENT, KEDO_LOG_INFO, 0x13000004, szName, szVolOrg, szVolNew, "");
    else if (iResult == 1)
        rc = KEDOLogSet1(KEDO_LOG_MANAGEMENT, KEDO_LOG_ERR, 0x13000005, szName, szVolOrg, szVolNew, szReason);
    if (rc != 0)
        kedoweb_syslog(LOG_ERR, "%s(%d)[%X]Failed to log the change of volume : %s", KEDO_SRC, __LINE__,
                       static_cast<unsigned>(KLIBErrGet()), szName);
}
