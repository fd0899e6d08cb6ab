/* (filled in by its module) */
#ifndef KEDOHASH_H
#define KEDOHASH_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

KEDO_END_DECLS

#endif /* KEDOHASH_H */
