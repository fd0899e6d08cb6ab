/* (filled in by its module) */
#ifndef KEDOPROC_H
#define KEDOPROC_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

KEDO_END_DECLS

#endif /* KEDOPROC_H */
