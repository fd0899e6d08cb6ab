// The size-query packer of every getter of the SDK.
//
// A getter answers into one block of the caller's: the record and its
// pointer arrays at the front, the strings in the rest, so that the caller
// frees one block.  Called with no block and size 0 it only tells how many
// bytes the answer needs.  Sizes are this build's own (sizeof of the record
// and of a pointer), never a 32-bit target's constants.
//
//   kedo::PackSize need(sizeof(KEDOUSER1));       // the record
//   need.string(name); need.string(hash);         // strings after it
//   int needed;  if (!need.to_int(&needed)) ...   // 0x200: too large
//   kedo::Packer pack(block, size, sizeof(KEDOUSER1));
//   rec->szName = pack.front(name);               // right after the head
//   ... or pack.back(item) for lists, from the block's end downwards.
#ifndef KEDOPACK_H
#define KEDOPACK_H

#include <climits>
#include <cstddef>
#include <string_view>

namespace kedo {

// Counts the bytes of an answer.
class PackSize {
public:
    explicit PackSize(size_t head = 0) : bytes_(head) {}
    // A string with its NUL.
    void string(std::string_view s) { bytes_ += s.size() + 1; }
    // One item of a pointer array: its pointer, its string and its NUL.
    void item(std::string_view s) { bytes_ += sizeof(char*) + s.size() + 1; }
    // Raw bytes (a pointer slot, say).
    void add(size_t n) { bytes_ += n; }
    size_t bytes() const { return bytes_; }
    // The count as the int the getters report; false when it is too large.
    bool to_int(int* out) const
    {
        if (bytes_ > static_cast<size_t>(INT_MAX))
            return false;
        *out = static_cast<int>(bytes_);
        return true;
    }

private:
    size_t bytes_;
};

// Places strings into a caller's block whose first `head` bytes hold the
// record and pointer arrays.  The block is cleared first.  front() places
// strings upward right after the head, back() downward from the block's
// end (the first string at the very end).  Both return the copy, or nullptr
// when the string does not fit between the two.
class Packer {
public:
    Packer(void* block, size_t size, size_t head);
    char* front(std::string_view s);
    char* back(std::string_view s);
    // A slot of `slot` bytes from the end downwards holding the string (at
    // most slot - 1 bytes of it) and NULs after it; nullptr when the slot
    // does not fit.
    char* back_slot(std::string_view s, size_t slot);
    // Bytes still free between the two ends.
    size_t left() const { return static_cast<size_t>(hi_ - lo_); }

private:
    char* lo_;
    char* hi_;
};

// The answer of the name listings: a null-ended array of string pointers
// at the block's start, the names packed from its end.  With no block only
// *needed is set and 0 returned; else the number of names, or -1 with
// 0x200 (size beyond an int) or 0x100 (block too small).
int pack_names(char* const* items, int count, char** block, int size, int* needed);

// The argument rule of the getters: a size query is a null block with size
// 0; a block needs a positive size of at least `min`; `needed` is required.
// False when the arguments break it.
inline bool pack_args_ok(const void* block, int size, const int* needed, int min = 1)
{
    if (!needed || size < 0)
        return false;
    if (!block)
        return size == 0;
    return size >= min;
}

}  // namespace kedo

#endif  // KEDOPACK_H
