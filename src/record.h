// What makes bytes a record, and the one vocabulary of causes a call of the
// library fails for: the file operations, the buffer operations and the tool
// all judge input here.
#ifndef KESTRANE_SRC_RECORD_H
#define KESTRANE_SRC_RECORD_H

#include "KestraneEncrypt.h"

#include <cstdint>

namespace kestrane {

enum class Direction { kEncrypt, kDecrypt };

// Causes that are not the system's, negative beside errno values (which
// are positive; 0 is success).
constexpr int kEmptySource = -1;    // nothing to scramble or unscramble
constexpr int kNotARecord = -2;     // first byte is no key index
constexpr int kTooLarge = -3;       // the result would not fit in an int
constexpr int kSourceChanged = -4;  // the source changed while it was read
constexpr int kCancelled = -5;      // asked to stop
constexpr int kNotAFile = -6;       // a path that names no file with a size:
                                    // a pipe, a socket, a device, a file of /proc

// The largest input of each direction: every reader of records, old hosts
// included, holds lengths in an int.
constexpr std::uint64_t LargestInput(Direction direction)
{
    return direction == Direction::kEncrypt ? std::uint64_t{KESTRANE_MAX_PLAIN_LENGTH}
                                            : std::uint64_t{KESTRANE_MAX_RECORD_LENGTH};
}

constexpr bool IsKeyIndex(int byte)
{
    return byte >= 0 && byte < KESTRANE_KEY_INDEX_COUNT;
}

// Why an input of size bytes cannot be the direction's, or 0 when its size
// is fine: known from the size alone, before anything is read.
constexpr int SizeCause(Direction direction, std::uint64_t size)
{
    return size == 0 ? kEmptySource : size > LargestInput(direction) ? kTooLarge : 0;
}

// Why size bytes beginning with first cannot be the direction's input, or 0
// when they can. first is ignored for an empty input and when encrypting.
constexpr int InputCause(Direction direction, std::uint64_t size, int first)
{
    return SizeCause(direction, size) != 0                          ? SizeCause(direction, size)
           : direction == Direction::kDecrypt && !IsKeyIndex(first) ? kNotARecord
                                                                    : 0;
}

}  // namespace kestrane

#endif
