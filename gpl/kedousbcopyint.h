// Inside the USB backup file copy: a hook through which tests make the
// copy's own reads and writes fail, or act at a chosen moment of a copy.
#ifndef KEDOUSBCOPYINT_H
#define KEDOUSBCOPYINT_H

#include <functional>

namespace kedo::usbcopy {

// Called before each read (`write` false) and each write of the conversion;
// a nonzero answer is the errno with which that call fails without being
// made.  An empty hook (the default) lets every call through.
using IoHook = std::function<int(bool write)>;
void set_io_hook(IoHook hook);

}  // namespace kedo::usbcopy

#endif  // KEDOUSBCOPYINT_H
