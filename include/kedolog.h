/* (filled in by its module) */
#ifndef KEDOLOG_H
#define KEDOLOG_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

KEDO_END_DECLS

#endif /* KEDOLOG_H */
