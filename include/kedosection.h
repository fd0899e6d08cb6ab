/* (filled in by its module) */
#ifndef KEDOSECTION_H
#define KEDOSECTION_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

KEDO_END_DECLS

#endif /* KEDOSECTION_H */
