/* (filled in by its module) */
#ifndef KEDOFILE_H
#define KEDOFILE_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

KEDO_END_DECLS

#endif /* KEDOFILE_H */
