// What a file holds relative to a journal's step, where its identity alone
// cannot tell (a reboot renumbered its device, it was renamed, replaced or
// rewritten since): asked of the library, which alone knows a record's
// bytes and its own write, in the journal's terms.
#ifndef KESTRANE_TOOLS_CONTENT_H
#define KESTRANE_TOOLS_CONTENT_H

#include "journal.h"

#include <cstdint>
#include <string>

namespace kestrane_tool {

// Whether the file at path (size bytes now) is the step's input, its
// result, or neither, by its content (the library's ContentOf).
Observation::Content ContentFor(const std::string& path, std::uint64_t size, const Step& step);

// Puts back what a direct write of the step, cut off by a kill or a power
// cut, left in the file, before the file is judged (the library's
// TakeBackCutOffWrite); copy: the file's bytes as the step began, kept
// beside the journal, or "" where none was kept. False
// where something else has written the file since: it is left alone.
bool TakeBackCutOff(const std::string& path, const std::string& copy, const Step& step);

}  // namespace kestrane_tool

#endif
