// What a file holds, by its fingerprint: told apart from what a journal
// recorded when its identity alone cannot tell (a reboot renumbered its
// device, it was renamed, replaced or rewritten since).
#ifndef KESTRANE_TOOLS_CONTENT_H
#define KESTRANE_TOOLS_CONTENT_H

#include "journal.h"

#include <cstdint>
#include <string>

namespace kestrane_tool {

// The fingerprint of the file's plain content: its bytes (asRecord false),
// or what a record unscrambles to (keyIndex: the record's key index). 0 or
// why it cannot be read (a record refused: kNotARecord, kEmptySource).
int PlainFingerprint(const std::string& path, bool asRecord, std::uint64_t& fingerprint,
                     int& keyIndex);

// Whether the file at path (size bytes now) is the step's input, its
// result, or neither, by its content; read only where the size fits.
Observation::Content ContentFor(const std::string& path, std::uint64_t size, const Step& step);

// Whether the file at path can be what the library leaves of the step when
// it is cut off while writing the file directly, given copy, the file's
// bytes as the step began (kept beside the journal when the library said
// it would write them in place): every byte is the step's result, the old
// byte, or a zero the library reserved past the old end, and its size lies
// between the old and the result's. The result is the old bytes
// transformed, so each byte can be told. False -- something else wrote the
// file since -- and putting the old bytes back would overwrite that.
bool CutOffAsExpected(const std::string& path, const std::string& copy, const Step& step);

}  // namespace kestrane_tool

#endif
