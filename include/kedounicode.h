/* (filled in by its module) */
#ifndef KEDOUNICODE_H
#define KEDOUNICODE_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

KEDO_END_DECLS

#endif /* KEDOUNICODE_H */
