// The test host of webmgmt: a program that carries the SDK (shared) and
// the stand-ins of the outside libraries, as a CGI program does, loads
// libwebmgmt.so and makes one call, printing what it prints and returns.
//
//   webhost <libwebmgmt.so> <call> [arguments]
//
// An argument "(null)" is passed as a null pointer.  Run under a fixture
// root (KEDO_ROOT); the queue stand-in reads its rows from there.
//
// The volume chooser's calls take a service id (its setting as the SDK
// reads it; "(null)" for none) and the volume; WEBHOST_SVC_NAME,
// WEBHOST_SVC_RUNKEY and WEBHOST_SVC_SHARE replace the setting's name, run
// key and share type, and WEBHOST_MAN chooses the text object: "null" none,
// "hostile" the table of hostile texts.
#include "kedo_download.h"
#include "kedo_volume.h"
#include "kedoerr.h"
#include "kedoman.h"
#include "kedoservice.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Allocation failures: with WEBHOST_FAIL_ALLOC set, webmgmt's own calls
// of malloc and calloc (its entries of them in its global offset table are
// pointed at the hooks below once it is loaded) are counted, and the N-th
// (from 1; 0 none) fails.  The list and detail calls print the count after
// their output.  The allocator itself stays the process's (the sanitizers'
// under ASan), so a leak still shows.
namespace {

long g_fail_at = -1;  // -1: not counting
long g_allocs = 0;

bool failing_now() { return g_fail_at >= 0 && ++g_allocs == g_fail_at; }

void* hook_malloc(size_t n)
{
    if (failing_now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return std::malloc(n);
}

void* hook_calloc(size_t n, size_t size)
{
    if (failing_now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return std::calloc(n, size);
}

// A pointer of the dynamic section, relocated when the loader left it as
// an offset.
template <class T>
T* dyn_ptr(const struct dl_phdr_info* info, ElfW(Addr) v)
{
    return reinterpret_cast<T*>(v < info->dlpi_addr ? v + info->dlpi_addr : v);
}

void patch_relocations(const struct dl_phdr_info* info, const ElfW(Rela)* rel, size_t bytes, const ElfW(Sym)* symtab,
                       const char* strtab)
{
    long page = sysconf(_SC_PAGESIZE);
    for (size_t i = 0; rel && i < bytes / sizeof *rel; i++) {
        const char* name = strtab + symtab[ELF64_R_SYM(rel[i].r_info)].st_name;
        void* hook = std::strcmp(name, "malloc") == 0   ? reinterpret_cast<void*>(hook_malloc)
                     : std::strcmp(name, "calloc") == 0 ? reinterpret_cast<void*>(hook_calloc)
                                                        : nullptr;
        if (!hook)
            continue;
        auto* slot = reinterpret_cast<void**>(info->dlpi_addr + rel[i].r_offset);
        auto start = reinterpret_cast<uintptr_t>(slot) & ~static_cast<uintptr_t>(page - 1);
        if (mprotect(reinterpret_cast<void*>(start), static_cast<size_t>(page), PROT_READ | PROT_WRITE) != 0) {
            std::fprintf(stderr, "webhost: cannot hook %s\n", name);
            std::exit(3);
        }
        *slot = hook;
    }
}

int hook_allocations(struct dl_phdr_info* info, size_t, void*)
{
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libwebmgmt"))
        return 0;
    const ElfW(Dyn)* dyn = nullptr;
    for (int i = 0; i < info->dlpi_phnum; i++)
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    const ElfW(Sym)* symtab = nullptr;
    const char* strtab = nullptr;
    const ElfW(Rela)*jmprel = nullptr, *rela = nullptr;
    size_t jmprel_bytes = 0, rela_bytes = 0;
    for (const ElfW(Dyn)* d = dyn; d && d->d_tag != DT_NULL; d++) {
        switch (d->d_tag) {
        case DT_SYMTAB: symtab = dyn_ptr<const ElfW(Sym)>(info, d->d_un.d_ptr); break;
        case DT_STRTAB: strtab = dyn_ptr<const char>(info, d->d_un.d_ptr); break;
        case DT_JMPREL: jmprel = dyn_ptr<const ElfW(Rela)>(info, d->d_un.d_ptr); break;
        case DT_PLTRELSZ: jmprel_bytes = d->d_un.d_val; break;
        case DT_RELA: rela = dyn_ptr<const ElfW(Rela)>(info, d->d_un.d_ptr); break;
        case DT_RELASZ: rela_bytes = d->d_un.d_val; break;
        default: break;
        }
    }
    if (symtab && strtab) {
        patch_relocations(info, jmprel, jmprel_bytes, symtab, strtab);
        patch_relocations(info, rela, rela_bytes, symtab, strtab);
    }
    return 1;
}

}  // namespace

namespace {

void* g_lib = nullptr;

template <class F>
F* sym(const char* name)
{
    void* p = dlsym(g_lib, name);
    if (!p) {
        std::fprintf(stderr, "webhost: %s: %s\n", name, dlerror());
        std::exit(3);
    }
    return reinterpret_cast<F*>(p);
}

char* arg(char** argv, int argc, int i)
{
    if (i >= argc) {
        std::fprintf(stderr, "webhost: missing argument %d\n", i);
        std::exit(2);
    }
    return std::strcmp(argv[i], "(null)") == 0 ? nullptr : argv[i];
}

int num(char** argv, int argc, int i) { return std::atoi(arg(argv, argc, i)); }

void print_task(const TASKINFO& t)
{
    std::printf("id=%d user=%s pid=%d url=%s file=%s status=%d created=%lld started=%lld total=%llu current=%llu "
                "rate=%zu extra=%s peers=%d/%d pieces=%d/%d/%d\n",
                t.TaskId, t.szUserName, t.Pid, t.szURL ? t.szURL : "(null)", t.szFileName, static_cast<int>(t.Status),
                static_cast<long long>(t.CreatedTime), static_cast<long long>(t.StartedTime),
                static_cast<unsigned long long>(t.TotalSize), static_cast<unsigned long long>(t.CurrentSize),
                t.CurrentRate, t.szExtraInfo ? t.szExtraInfo : "(null)", t.TotalPeers, t.ConnectedPeers,
                t.TotalPieces, t.DownloadedPieces, t.AvailablePieces);
}

int download_call(const std::string& call, int argc, char** argv)
{
    if (call == "rowcount") {
        std::printf("%d\n", sym<int(char*)>("_Z24KEDODownloadTaskRowCountPc")(arg(argv, argc, 3)));
    } else if (call == "list") {
        auto get = sym<TASKINFO_REC*(int, char*, int, char*)>("_Z23KEDODownloadTaskListGetiPciS_");
        auto list_free = sym<void(TASKINFO_REC*)>("_Z24KEDODownloadTaskListFreeP12TASKINFO_REC");
        TASKINFO_REC* list = get(num(argv, argc, 3), arg(argv, argc, 4), num(argv, argc, 5), arg(argv, argc, 6));
        if (!list)
            std::printf("(no list)\n");
        for (TASKINFO_REC* p = list; p; p = p->next)
            print_task(p->TaskInfo);
        list_free(list);
        if (g_fail_at >= 0)
            std::printf("allocs=%ld\n", g_allocs);
    } else if (call == "detail") {
        auto get = sym<int(int, TASKINFO*)>("_Z25KEDODownloadTaskDetailGetiP8TASKINFO");
        auto detail_free = sym<void(TASKINFO*)>("_Z26KEDODownloadTaskDetailFreeP8TASKINFO");
        if (!arg(argv, argc, 3)) {
            std::printf("%d\n", get(1, nullptr));
            return 0;
        }
        TASKINFO* t = static_cast<TASKINFO*>(std::malloc(sizeof(TASKINFO)));
        std::memset(t, 0x5a, sizeof *t);  // garbage the call must not leave
        std::printf("%d\n", get(num(argv, argc, 3), t));
        print_task(*t);
        detail_free(t);
        std::printf("after free: url=%s extra=%s\n", t->szURL ? "set" : "(null)", t->szExtraInfo ? "set" : "(null)");
        detail_free(t);  // a second free finds nothing to free
        std::free(t);
        if (g_fail_at >= 0)
            std::printf("allocs=%ld\n", g_allocs);
    } else if (call == "limit") {
        std::printf("%d\n", sym<int(char*)>("_Z18KEDOCheckTaskLimitPc")(arg(argv, argc, 3)));
    } else if (call == "pages") {
        sym<void(int, int, char*, char*, char*, int, const char*, const char*, int)>(
            "_Z17KEDOPrintPageListiiPcS_S_iPKcS1_i")(num(argv, argc, 3), num(argv, argc, 4), arg(argv, argc, 5),
                                                     arg(argv, argc, 6), arg(argv, argc, 7), num(argv, argc, 8),
                                                     arg(argv, argc, 9), arg(argv, argc, 10), num(argv, argc, 11));
    } else if (call == "torrent") {
        std::printf("%d\n", sym<int(int)>("_Z21KEDODownloadIsTorrenti")(num(argv, argc, 3)));
    } else if (call == "applying") {
        std::printf("%d\n", sym<BOOL()>("_Z20DownloadCheckIfApplyv")());
    } else if (call == "applymsg") {
        int size = num(argv, argc, 4);
        char buf[256] = "";
        int rc = sym<int(char*, char*, int)>("_Z19DownloadApplyMsgGetPcS_i")(arg(argv, argc, 3), buf, size);
        std::printf("%d %s\n", rc, buf);
    } else if (call == "server") {
        KEDO_FETCHPORT_CONF conf{};
        auto get = sym<int(KEDO_FETCHPORT_CONF*)>("_Z13GetServerInfoP19KEDO_FETCHPORT_CONF");
        if (!arg(argv, argc, 3)) {
            std::printf("%d\n", get(nullptr));
            return 0;
        }
        int rc = get(&conf);
        std::printf("%d enabled=%d time=%s order=%d rates=%d/%d ports=%d-%d map=%d\n", rc, conf.DLEnabled,
                    conf.szDLTime, conf.DLOrder, conf.DLUploadRate, conf.DLDownloadRate, conf.DLStartPort,
                    conf.DLEndPort, conf.DLPortMapEnabled);
    } else if (call == "reverse") {
        auto reverse = sym<TASKINFO_REC*(TASKINFO_REC*)>("_Z15TasklistReverseP12TASKINFO_REC");
        TASKINFO_REC* list = nullptr;
        for (int i = num(argv, argc, 3); i >= 1; i--) {
            auto* n = static_cast<TASKINFO_REC*>(std::calloc(1, sizeof(TASKINFO_REC)));
            n->TaskInfo.TaskId = i;
            n->next = list;
            list = n;
        }
        list = reverse(list);
        for (TASKINFO_REC* p = list; p; p = p->next)
            std::printf("%d ", p->TaskInfo.TaskId);
        std::printf("\n");
        sym<void(TASKINFO_REC*)>("_Z24KEDODownloadTaskListFreeP12TASKINFO_REC")(list);
    } else {
        return -1;
    }
    return 0;
}

const char* env(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// The setting of the service named by argument i (nullptr for "(null)")
// with the volume of argument i + 1.
SERVICE_SETTING* setting(SERVICE_SETTING* s, char** argv, int argc, int i)
{
    if (!arg(argv, argc, i))
        return nullptr;
    std::memset(s, 0, sizeof *s);
    int id = num(argv, argc, i);
    if (KEDOServiceInfoGet(static_cast<SERVICE_ID>(id), s) != 0) {
        s->id = static_cast<SERVICE_ID>(id);  // SERVICE_ID_ALL or a bad id
        std::snprintf(s->szName, sizeof s->szName, "all");
    }
    s->iVol = num(argv, argc, i + 1);
    if (const char* v = std::getenv("WEBHOST_SVC_NAME"))
        std::snprintf(s->szName, sizeof s->szName, "%s", v);
    if (const char* v = std::getenv("WEBHOST_SVC_RUNKEY"))
        std::snprintf(s->szRunkey, sizeof s->szRunkey, "%s", v);
    if (const char* v = env("WEBHOST_SVC_SHARE"))
        s->iShareType = std::atoi(v);
    return s;
}

int volume_call(const std::string& call, int argc, char** argv)
{
    const char* which = env("WEBHOST_MAN");
    CKedoMan text_object(which && std::strcmp(which, "hostile") == 0 ? CKedoMan::kHostile : CKedoMan::kPlain);
    CKedoMan* man = which && std::strcmp(which, "null") == 0 ? nullptr : &text_object;
    SERVICE_SETTING s;
    KLIBErrSet(0);
    if (call == "vol-decide") {
        int mode = sym<int(SERVICE_SETTING*)>("_Z31DecideVolumeHowToShowforServiceP15SERVICE_SETTING")(
            setting(&s, argv, argc, 3));
        std::printf("%d\n", mode);
    } else if (call == "vol-row") {
        sym<void(CKedoMan*, SERVICE_SETTING*, int)>("DisplayVolumeforService")(man, setting(&s, argv, argc, 3),
                                                                              num(argv, argc, 5));
    } else if (call == "vol-option") {
        int rc = sym<int(CKedoMan*, int, const char*, BOOL)>("DisplayVolumeOption")(
            man, num(argv, argc, 3), arg(argv, argc, 4), num(argv, argc, 5));
        std::printf("=%d\n", rc);
    } else if (call == "vol-text") {
        sym<void(CKedoMan*, char*, int)>("DisplayVolumeText")(man, arg(argv, argc, 3), num(argv, argc, 4));
    } else if (call == "vol-hidden") {
        sym<void(int, int, const char*)>("DisplayVolumeHidden")(num(argv, argc, 3), num(argv, argc, 4),
                                                               arg(argv, argc, 5));
    } else if (call == "vol-novol") {
        sym<void(CKedoMan*, char*)>("DisplayVolumeNoVolumeText")(man, arg(argv, argc, 3));
    } else if (call == "vol-jsfunc") {
        sym<void(CKedoMan*, SERVICE_SETTING*)>("DisplayVolumeJavascriptFunc")(man, setting(&s, argv, argc, 3));
    } else if (call == "vol-jsname") {
        // The buffer is pre-filled so that bytes left untouched show as '#'.
        int size = num(argv, argc, 5);
        char buf[128];
        std::memset(buf, '#', sizeof buf);
        sym<void(CKedoMan*, SERVICE_SETTING*, char*, int)>("DisplayVolumeJavascriptFuncName")(
            man, setting(&s, argv, argc, 3), arg(argv, argc, 6) ? buf : nullptr, size);
        for (int i = 0; i < size && i < static_cast<int>(sizeof buf); i++)
            std::putchar(buf[i] ? buf[i] : '0');
        std::printf("\n");
    } else if (call == "vol-novolwarn") {
        sym<void(CKedoMan*)>("DisplayVolumeJavascriptNoVolumeWarning")(man);
    } else if (call == "vol-change") {
        sym<void(CKedoMan*, SERVICE_SETTING*)>("DisplayVolumeChangeWarning")(man, setting(&s, argv, argc, 3));
    } else if (call == "vol-page") {
        // What a service page prints of the chooser, in pieces separated by
        // a byte 1: the setting's name and run key, the row, the run-key
        // function, its call, the no-volume warning and the change warning.
        SERVICE_SETTING* ps = setting(&s, argv, argc, 3);
        char fun[128] = "";
        std::printf("%s\x01%s\x01", ps->szName, ps->szRunkey);
        std::fflush(stdout);
        sym<void(CKedoMan*, SERVICE_SETTING*, int)>("DisplayVolumeforService")(man, ps, 1);
        std::printf("\x01");
        sym<void(CKedoMan*, SERVICE_SETTING*)>("DisplayVolumeJavascriptFunc")(man, ps);
        sym<void(CKedoMan*, SERVICE_SETTING*, char*, int)>("DisplayVolumeJavascriptFuncName")(man, ps, fun,
                                                                                              sizeof fun);
        std::printf("\x01%s\x01", fun);
        sym<void(CKedoMan*)>("DisplayVolumeJavascriptNoVolumeWarning")(man);
        std::printf("\x01");
        sym<void(CKedoMan*, SERVICE_SETTING*)>("DisplayVolumeChangeWarning")(man, ps);
        std::printf("\x01");
    } else if (call == "vol-log") {
        sym<void(int, char*, char*, char*, char*)>("WebLogVolumeChange")(
            num(argv, argc, 3), arg(argv, argc, 4), arg(argv, argc, 5), arg(argv, argc, 6), arg(argv, argc, 7));
    } else {
        return -1;
    }
    std::fflush(stdout);
    // The error code the call left, as the last line.
    std::printf("err=%X\n", static_cast<unsigned>(KLIBErrGet()));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: webhost <libwebmgmt.so> <call> [arguments]\n");
        return 2;
    }
    g_lib = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
    if (!g_lib) {
        std::fprintf(stderr, "webhost: %s\n", dlerror());
        return 3;
    }
    if (const char* n = std::getenv("WEBHOST_FAIL_ALLOC")) {
        dl_iterate_phdr(hook_allocations, nullptr);
        g_fail_at = std::atol(n);
    }
    std::string call = argv[2];
    if (download_call(call, argc, argv) < 0 && volume_call(call, argc, argv) < 0) {
        std::fprintf(stderr, "webhost: unknown call %s\n", call.c_str());
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
