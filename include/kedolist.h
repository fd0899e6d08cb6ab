/* (filled in by its module) */
#ifndef KEDOLIST_H
#define KEDOLIST_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

KEDO_END_DECLS

#endif /* KEDOLIST_H */
