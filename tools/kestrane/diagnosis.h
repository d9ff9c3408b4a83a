// What the tool can tell of a file by looking at it (for `info`), and the
// words for every cause the library or the system gives.
#ifndef KESTRANE_TOOLS_DIAGNOSIS_H
#define KESTRANE_TOOLS_DIAGNOSIS_H

#include "for_tools.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrane_tool {

// The tool's two operations are the library's two directions.
using Operation = kestrane::Direction;

// The words for a cause: an errno value or one of the library's causes
// (record.h). first: the byte found where a key index should be
// (kNotARecord).
std::string CauseWords(Operation operation, int cause, int first = -1);

// The words for an errno value alone.
std::string Cause(int error);

// Why bytes cannot be the input of the operation ("empty source", "first
// byte 200 is not a key index (0-29)", "too large (...)"), or "" when
// they can. first is the first byte (ignored when size is 0).
std::string InputProblem(Operation operation, std::uintmax_t size, int first);

// What the tool can tell of a source file.
struct SourceFacts {
    enum Verdict { kUsable, kUnreadable, kNotInput } verdict = kUsable;
    std::string why;          // for kUnreadable and kNotInput
    std::uintmax_t size = 0;  // when readable
    int first = -1;           // the first byte, -1 for an empty file
};

// Whether the file at path can be read as the operation's input, and if not,
// why not: the library's own answer, the one every command gets.
SourceFacts InspectSource(Operation operation, const std::string& path);

}  // namespace kestrane_tool

#endif
