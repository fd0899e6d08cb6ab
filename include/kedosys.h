/* (filled in by its module) */
#ifndef KEDOSYS_H
#define KEDOSYS_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

KEDO_END_DECLS

#endif /* KEDOSYS_H */
