// A file as it stands relative to one transform of it (a step of a caller
// that keeps its own account, such as a run's journal): its input, its
// result, what a direct write of ours left when it was cut off, or
// something else. The one place outside the write protocol that knows how
// a result's bytes follow from its input's, so that a caller judges a file
// by asking, never by reading a record's bytes itself.
//
// Failures are errno values or the causes of record.h; 0 means success.
#ifndef KESTRANE_SRC_STEP_FILES_H
#define KESTRANE_SRC_STEP_FILES_H

#include "record.h"

#include <cstddef>
#include <cstdint>

namespace kestrane {

// The size of the result of transforming inputSize bytes that way.
std::uint64_t ResultSizeOf(Direction direction, std::uint64_t inputSize);

// The fingerprint (fingerprint.h) of a file's plain content: its bytes
// (asRecord false), or what the record unscrambles to; keyIndex is then
// the record's key index (-1 otherwise). A record refused gives its cause
// (kNotARecord, kEmptySource).
int PlainFingerprint(const char* path, bool asRecord, std::uint64_t& fingerprint, int& keyIndex);

// What a caller recorded of a step before the file changed: which way, the
// input's size, the fingerprint of the plain content (the input's when
// encrypting, the result's when decrypting) and the record's key index.
struct StepFacts {
    Direction direction = Direction::kEncrypt;
    std::uint64_t inputSize = 0;
    std::uint64_t plain = 0;
    int keyIndex = -1;
};

enum class StepContent { kInput, kResult, kNeither };

// Whether the file at path, size bytes now, holds the step's input or its
// result by its content; read only where the size is one of the two.
StepContent ContentOf(const char* path, std::uint64_t size, const StepFacts& step);

// Bytes of the result of the step whose input is inputSize bytes, from
// offset at: as many of count as the result holds there (returned), made
// from input, the input's bytes from inputFrom on (inputCount of them),
// which must cover those from at - 1 to at + count + 1 that the input has.
// Encrypting puts the key index in front and shifts every byte one on;
// decrypting drops the first byte and shifts every byte one back.
std::size_t ResultPiece(Direction direction, int keyIndex, std::uint64_t inputSize,
                        const unsigned char* input, std::uint64_t inputFrom, std::size_t inputCount,
                        std::uint64_t at, std::size_t count, unsigned char* result);

// Whether the file at path can be what a direct write of the step leaves
// when it is cut off, given copy, a name of the file's bytes as the step
// began (kept by the caller when the library said it would write them in
// place, DirectWriteNotice): its size lies between the old and the
// result's, and every byte is the result's, the old one, or a zero the
// write reserved past the old end. keyIndex: the one encrypting writes
// (decrypting reads it from the copy). False -- something else wrote the
// file since, and putting the old bytes back would overwrite that -- also
// where either file cannot be read.
bool CutOffAsExpected(const char* path, const char* copy, Direction direction, int keyIndex);

// Makes a direct write of the step that a kill or a power cut cut short
// whole again, before the caller judges the file, so that it is judged as
// it really is: the library puts the old bytes back over the file as its
// cut left it (RecoverDestination), and drops its copy otherwise. copy: as
// CutOffAsExpected's, or NULL where the caller kept none. False where
// something else has written the file since the write was cut off: the
// caller leaves it alone.
bool TakeBackCutOffWrite(const char* path, const char* copy, Direction direction, int keyIndex);

// Whether the plain bytes of the record on one descriptor are those of the
// plain file on the other, read side by side a piece at a time (as the
// library reads a record at an offset). Neither descriptor is moved or
// closed.
bool RecordHoldsPlain(int recordDescriptor, int plainDescriptor);

// Whether the entry named name at path is one of this library's work files
// or directories (IsWorkEntry), its first bytes read where the name alone
// cannot tell. One that cannot be read counts as the name says: a copy
// being made, or kept, by another user's call.
bool IsWorkEntryAt(const char* path, const char* name, bool directory);

}  // namespace kestrane

#endif
