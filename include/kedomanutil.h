/* (filled in by its module) */
#ifndef KEDOMANUTIL_H
#define KEDOMANUTIL_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

KEDO_END_DECLS

#endif /* KEDOMANUTIL_H */
