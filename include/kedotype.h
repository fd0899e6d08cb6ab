/* Base types and declaration macros shared by every SDK header. */
#ifndef KEDOTYPE_H
#define KEDOTYPE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
#define KEDO_BEGIN_DECLS extern "C" {
#define KEDO_END_DECLS }
#else
#define KEDO_BEGIN_DECLS
#define KEDO_END_DECLS
#endif

/* Public SDK functions are the only symbols the shared library exports. */
#if defined(KEDO_BUILDING_SDK)
#define KEDO_API __attribute__((visibility("default")))
#else
#define KEDO_API
#endif

#ifndef BOOL
typedef int BOOL;
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#endif /* KEDOTYPE_H */
