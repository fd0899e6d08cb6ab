// The IEEE 1284 device ID of a USB printer as the usblp driver returns it,
// and the PostScript test on its command field.
#ifndef KEDOPRINTERID_H
#define KEDOPRINTERID_H

#include <cstddef>
#include <string>

namespace kedo::printer {

// The device ID request's buffer.
inline constexpr size_t kIdBuffer = 4095;

// The text of an ID buffer of `size` bytes: its 2-byte big-endian length
// counts itself; min(length - 2, size - 2) bytes follow, up to the first
// NUL.  A length below 2 gives an empty text.
std::string device_id_text(const unsigned char* buf, size_t size);

// 1 when the "CMD:" field (up to the next ';') names POSTSCRIPT, 0 when it
// does not; -1 when there is no CMD field.  `field` receives the field's
// value.
int cmd_postscript(const std::string& id, std::string* field);

// "lp" and one digit.
bool valid_printer_name(const char* name);

}  // namespace kedo::printer

#endif  // KEDOPRINTERID_H
