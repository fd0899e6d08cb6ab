/* The process-wide error code of the SDK. */
#ifndef KEDOERR_H
#define KEDOERR_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Stores the code in errno and in the process-wide last error code. */
KEDO_API void KLIBErrSet(int code);
/* Returns the last error code (0 when none was ever set or it was cleared). */
KEDO_API int KLIBErrGet(void);

KEDO_END_DECLS

#endif /* KEDOERR_H */
