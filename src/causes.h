// The words for every cause a call of the library fails for: one table for
// the tool's messages and for the C interface's kestrane_strerror.
#ifndef KESTRANE_SRC_CAUSES_H
#define KESTRANE_SRC_CAUSES_H

#include "record.h"

#include <cstddef>

namespace kestrane {

// The words for a cause of record.h (kTooLarge names the direction's
// limit), or for an errno value: the library's own wording for the common
// ones, otherwise the system's, in lower case. Never NULL, and static.
const char* CauseText(int cause, Direction direction = Direction::kEncrypt);

// Where the first byte is known, kNotARecord is worded with it by the tool;
// this is the wording without it.
constexpr const char* kNotARecordText = "not a record (first byte is not a key index, 0-29)";

// kNotARecord worded with the byte found, into text (size bytes, 64 are
// enough): "first byte 200 is not a key index (0-29)".
void NotARecordText(int first, char* text, std::size_t size);

}  // namespace kestrane

#endif
