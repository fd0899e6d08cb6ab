// What the account request fuzz targets share: the account files of a
// small installation laid out under the root, read back and split into
// lines, and the requests built from plain strings.
#ifndef KEDOFUZZACCT_H
#define KEDOFUZZACCT_H

#include "kedoaccount.h"
#include "kedoerr.h"
#include "kedofuzzroot.h"
#include "kedoseam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace fuzzacct {

inline constexpr const char* kPasswd = "/etc/passwd";
inline constexpr const char* kShadow = "/etc/shadow";
inline constexpr const char* kSmbPasswd = "/usr/kedo/etc/private/smbpasswd";
inline constexpr const char* kGroup = "/etc/group";
inline constexpr const char* kSmbConf = "/usr/kedo/etc/smb.conf";
inline constexpr const char* kMail = "/etc/mail";
inline constexpr const char* kFiles[] = {kPasswd, kShadow, kSmbPasswd, kGroup, kSmbConf, kMail, "/etc/group_desc"};

inline void put(const char* path, const std::string& text, mode_t mode = 0644)
{
    kedo::sys_unlink(path);
    int fd = kedo::sys_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(kedo::sys_write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    kedo::sys_close(fd);
    kedo::sys_chmod(path, mode);
}

// The file's bytes, or "(missing)".
inline std::string get(const char* path)
{
    int fd = kedo::sys_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "(missing)";
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = kedo::sys_read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    kedo::sys_close(fd);
    return text;
}

inline bool present(const std::string& path)
{
    struct stat st;
    return kedo::sys_lstat(path.c_str(), &st) == 0;
}

inline mode_t mode_of(const char* path)
{
    struct stat st;
    return kedo::sys_stat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

// The lines of a text, without their newlines.
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// The directories, the programs and the settings every request needs.
inline void lay_out_once(const char* name)
{
    if (!fuzz_root_once(name))
        return;
    // The files stay in memory and nothing waits: many requests a second.
    kedo::set_fake_sync(true);
    kedo::set_fake_sleep(true);
    for (const char* d : {"/etc", "/etc.defaults", "/usr", "/usr/kedo", "/usr/kedo/etc", "/usr/kedo/etc/private",
                          "/usr/kedo/bin", "/.fixture", "/var", "/var/run", "/tmp", "/tmp/lock"})
        kedo::sys_mkdir(d, 0755);
    put("/usr/kedo/bin/smbstatus", "#!/bin/sh\nexit 0\n", 0755);
    put("/.fixture/time", "1736640000\n");
    put("/etc.defaults/kedoinfo.conf", "maxaccounts=\"64\"\n");
}

// A user set request of one entry; the strings live in the caller's storage.
struct UserReq {
    std::string cur, name, pass, full, mail;
    bool is_new = false, keep_pass = false;
    int run()
    {
        KEDOUSERSET1 s{};
        s.type = 1;
        s.szName = is_new ? nullptr : cur.data();
        s.kedouserData.szName = name.data();
        s.kedouserData.szPasswd = keep_pass ? nullptr : pass.data();
        s.kedouserData.szFullname = full.data();
        s.kedouserData.szMail = mail.data();
        return KEDOUserSet(1, &s, 1);
    }
};

inline int delete_user(std::string name)
{
    char* list[] = {name.data()};
    return KEDOUserDelete(list, 1);
}

inline int delete_group(std::string name)
{
    char* list[] = {name.data()};
    return KEDOGroupDelete(list, 1);
}

inline int set_group(const char* cur, std::string name, std::vector<std::string> members)
{
    std::vector<char*> block(members.size() + 2);
    auto* g = reinterpret_cast<PKEDOGROUP1>(block.data());
    g->szName = name.data();
    for (size_t i = 0; i < members.size(); ++i)
        g->pszMem[i] = members[i].data();
    g->pszMem[members.size()] = nullptr;
    return KEDOGroupSet(1, 1, cur, g);
}

}  // namespace fuzzacct

#endif  // KEDOFUZZACCT_H
