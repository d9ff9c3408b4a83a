// One file, or standard input or output, through the library's own file
// path; and the words for what went wrong.
#ifndef KESTRANE_TOOLS_TRANSFORM_H
#define KESTRANE_TOOLS_TRANSFORM_H

#include "diagnosis.h"

#include <cstdint>
#include <string>

namespace kestrane_tool {

// "-" stands for standard input (as source) or output (as destination).
kestrane::TransformResult TransformOne(Operation operation, const std::string& source,
                                       const std::string& destination,
                                       const kestrane::TransformOptions& options = {});

// How long the tool waits for a lock that another program keeps on a file
// it must write directly, before it leaves the file as it is: 5 s, or the
// seconds KESTRANE_LOCK_WAIT gives (fractions too, 0 for not at all). A
// run is not held up for long by one such file, and Ctrl-C is heard while
// it waits.
std::int64_t ToolLockWait();
// That wait as it is said: "5 s", "0.25 s".
std::string LockWaitText();

// Why a call failed, in one phrase: "empty source", "permission denied".
std::string Why(Operation operation, const kestrane::TransformResult& result);

// The failure as the tool prints it after "kestrane: ": the file it
// concerns, then why.
std::string Describe(Operation operation, const kestrane::TransformResult& result,
                     const std::string& source, const std::string& destination);

}  // namespace kestrane_tool

#endif
