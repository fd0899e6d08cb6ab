/* (filled in by its module) */
#ifndef KEDOSTR_H
#define KEDOSTR_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

KEDO_END_DECLS

#endif /* KEDOSTR_H */
