/* (filled in by its module) */
#ifndef KEDOFILEHELP_H
#define KEDOFILEHELP_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

KEDO_END_DECLS

#endif /* KEDOFILEHELP_H */
