/* (filled in by its module) */
#ifndef KEDOVALID_H
#define KEDOVALID_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

KEDO_END_DECLS

#endif /* KEDOVALID_H */
