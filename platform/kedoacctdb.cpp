// The platform's user and group database: the C library on the appliance,
// the root's own files under the test root.
#include "kedoacctdb.h"

#include "kedoseam.h"

#include <cstdio>

namespace kedo {

namespace {

FILE* g_group = nullptr;

void close_group()
{
    if (g_group)
        std::fclose(g_group);
    g_group = nullptr;
}

}  // namespace

struct passwd* db_getpwuid(uid_t uid)
{
    if (!under_root())
        return ::getpwuid(uid);
    FILE* in = sys_fopen("/etc/passwd", "r");
    if (!in)
        return nullptr;
    struct passwd* pw;
    while ((pw = ::fgetpwent(in)) != nullptr && pw->pw_uid != uid) {
    }
    std::fclose(in);
    return pw;
}

void db_setgrent()
{
    if (!under_root()) {
        ::setgrent();
        return;
    }
    close_group();
    g_group = sys_fopen("/etc/group", "r");
}

struct group* db_getgrent()
{
    if (!under_root())
        return ::getgrent();
    if (!g_group)
        db_setgrent();
    return g_group ? ::fgetgrent(g_group) : nullptr;
}

void db_endgrent()
{
    if (!under_root()) {
        ::endgrent();
        return;
    }
    close_group();
}

}  // namespace kedo
