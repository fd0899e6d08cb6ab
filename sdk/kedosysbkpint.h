// Inside the settings backup file: the bounded record reader that the
// file check and every importer share, the settings table with what each
// entry's block holds, and the check of a whole file.
#ifndef KEDOSYSBKPINT_H
#define KEDOSYSBKPINT_H

#include "kedosysbkp.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kedo::sysbkp {

inline constexpr int32_t kRecString = 1;
inline constexpr int32_t kRecLong = 2;
inline constexpr int32_t kCategory = 1;
inline constexpr int kHeaderBytes = 12;
inline constexpr long kEndId = 0x2000000;

// One record of a block: a string or a 32-bit value.
struct Field {
    bool is_string = false;
    std::string text;
    int32_t value = 0;
};
using Fields = std::vector<Field>;

// Reads records from a descriptor's current position and never past
// `left` bytes: a record that claims more fails, so no read or allocation
// goes beyond what the file holds.
class RecordReader {
public:
    RecordReader(int fd, int64_t left) : fd_(fd), left_(left) {}
    // Big-endian words into host order.
    bool words(int32_t* out, int count, std::string* why);
    // A string record: 1 <= length <= bytes left, NUL last and only there.
    bool string(std::string* out, std::string* why);
    bool number(int32_t* out, std::string* why);
    // The records of a schema ("S" string, "L" long) in order.
    bool fields(const char* schema, Fields* out, std::string* why);
    int64_t left() const { return left_; }

private:
    int fd_;
    int64_t left_;
};

// Records gathered in memory and written in one go: the same bytes as
// KEDOSysbkpIWriteString and KEDOSysbkpIWriteLong write, with one write()
// for a whole run of records.
class RecordBuffer {
public:
    static constexpr size_t kRun = 64 * 1024;
    // A string record; false (logged) for a text too long for one.
    bool string(const char* text);
    bool string(std::string_view text);
    void number(long value);
    size_t size() const { return bytes_.size(); }
    // Opens a block: its header with the size left 0.
    void open_block(long id, int32_t version);
    // Writes the gathered records once they make a run of kRun bytes:
    // 0; -1 logged under `fn`.
    int run(int fd, const char* fn);
    // Writes the rest of the open block with its size in its header: a
    // block that fit in one run goes out in one write with the size in
    // place, a longer one gets its size written in place after its last
    // run (the file position stays at the block's end).  0; -1 logged
    // under `fn`.
    int close_block(int fd, const char* fn);
    // Writes the gathered records and empties the buffer: 0; -1 logged
    // under `fn`.
    int flush(int fd, const char* fn);

private:
    void word(int32_t value);
    std::string bytes_;
    // Where the open block's header starts in the buffer, or npos once it
    // was written; then where its body starts in the file and how many of
    // its bytes were written.
    size_t block_ = std::string::npos;
    int64_t body_at_ = -1;
    int64_t body_bytes_ = 0;
};

// Bytes from the current position to the end of a regular file, -1.
int64_t bytes_left(int fd);

// One entry of the settings table.
struct ExpImpPair {
    int (*bkpread)(int fd);                                // exporter: 0, -1
    int (*bkpwrite)(int fd, long version, int overwrite);  // importer: >= 0, -1
    const char* szDescription;
    long id;
    int version;
};

// What an entry's block holds and how its fields are checked.
struct Rules {
    // Record types of the block in order ('S' string, 'L' long), nullptr
    // when the handler that reads them is not built yet (only the framing
    // is checked then).
    const char* schema;
    // Capability key of /etc.defaults/kedoinfo.conf, nullptr for none.
    const char* gate;
    // Cuts the stored texts to their widths and checks every field as its
    // setter would: false with the reason.  nullptr: nothing to check.
    bool (*check)(Fields* f, std::string* why);
    // Reads and checks a block whose records vary in number (a count, then
    // that many items) as its importer does: false with the reason.
    // nullptr: the schema applies.
    bool (*read_check)(RecordReader* rr, std::string* why);
    // Whether the block can be applied here whole with this overwrite
    // flag: reads its records again and refuses what its importer would
    // refuse on this system (a zone not installed, a system account, more
    // new objects than the model's limit, no volume for the folders):
    // false with the reason.  nullptr: nothing to know beforehand.
    bool (*fits)(RecordReader* rr, int overwrite, std::string* why) = nullptr;
};

// The table (ended by an entry whose exporter is null) and its rules,
// index for index.
extern const ExpImpPair KEDO_EXP_IMP_FUNC_PAIR[];
const Rules& rules(int idx);
// Index of the entry of an id, -1.
int index_of(long id);
// True when the entry's capability is on (no gate: always).
bool gate_on(int idx);
// Releases the set of users that a user import created.
void release_created_users();
// The read-and-check steps of the shared folder and group blocks.
bool read_check_shares(RecordReader* rr, std::string* why);
bool read_check_groups(RecordReader* rr, std::string* why);
// The key of a name in the imports' lookups without regard to case: its
// upper case, of at most kNameKeyMax bytes.
inline constexpr size_t kNameKeyMax = 492;
bool name_key(const std::string& name, std::string* key);
// Writes a block of the id: its header, the records that `body` writes
// (0, -1) and its size.  0; -1 with the failed step logged under `fn`.
int write_block(int fd, long id, const char* fn, const std::function<int()>& body);
// Writes a block of the id through one buffer: its header, the records
// that `body` adds to the buffer (0, -1; it calls run() as they grow) and
// its size.  0; -1 with the failed step logged under `fn`.
int write_records_block(int fd, long id, const char* fn, const std::function<int(RecordBuffer* rec)>& body);
// Writes a handler's event (class 1, level 3) naming the object, keeping
// the error code.
void handler_event(uint32_t id, const char* name = "");
// How many objects an import may still create: the number of the key of
// /etc.defaults/kedoinfo.conf ("" or missing: 0) less the `existing` ones,
// 0 when there are more; -1 when either cannot be read.
int model_limit(const char* key, int existing);
// Whether the user exists here and is an account a restore may change
// (no system account).
bool restorable_user(const char* name);
// Whether the last user import created the user (names without case).
bool created_user(const char* name);
// Runs a handler's body (out of memory: 0x200); a failure writes the
// handler's event (class 1, level 3) and keeps the error code.
int with_event(uint32_t event, const std::function<int()>& body);
// The names of the local users (KEDOUserEnum flag 1): true, false.
bool local_user_names(std::vector<std::string>* names);
// The read-and-check steps of the user and user quota blocks.
bool read_user_block(RecordReader* rr, std::string* why);
bool read_quota_block(RecordReader* rr, std::string* why);
// The steps that look at this system before a user, group or shared
// folder block is applied (Rules::fits).
bool users_fit(RecordReader* rr, int overwrite, std::string* why);
bool groups_fit(RecordReader* rr, int overwrite, std::string* why);
bool shares_fit(RecordReader* rr, int overwrite, std::string* why);

// A block of a checked file that the import applies.
struct Block {
    int idx;
    int64_t body;  // file offset of the body
    int32_t size;
};

// Checks a whole settings file from its start: header, every block's
// framing, and the records and fields of every block that the mask
// selects and whose gate is on.  True with the blocks to apply; false
// with the offending block's description, its file offset and the reason.
struct Refusal {
    std::string block;
    int64_t offset = 0;
    std::string why;
};
bool check_file(int fd, long mask, std::vector<Block>* blocks, Refusal* refusal);
// Checks the blocks of a checked file against this system (Rules::fits):
// true when every one can be applied whole with the overwrite flag; false
// with the first block that cannot.
bool fits_here(int fd, const std::vector<Block>& blocks, int overwrite, Refusal* refusal);
// Copies a checked block's body from the file into the scratch file, which
// then holds exactly that body and is positioned at its start.
bool copy_body(int in, int scratch, const Block& b);

}  // namespace kedo::sysbkp

#endif  // KEDOSYSBKPINT_H
