/* (filled in by its module) */
#ifndef KEDOMTD_H
#define KEDOMTD_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

KEDO_END_DECLS

#endif /* KEDOMTD_H */
