// One file, or standard input or output, through the library's own file
// path; and the words for what went wrong.
#ifndef KESTRANE_TOOLS_TRANSFORM_H
#define KESTRANE_TOOLS_TRANSFORM_H

#include "diagnosis.h"

#include "file_codec.h"

#include <string>

namespace kestrane_tool {

// "-" stands for standard input (as source) or output (as destination).
kestrane::TransformResult TransformOne(Operation operation, const std::string& source,
                                       const std::string& destination,
                                       const kestrane::TransformOptions& options = {});

// Why a call failed, in one phrase: "empty source", "permission denied".
std::string Why(Operation operation, const kestrane::TransformResult& result);

// The failure as the tool prints it after "kestrane: ": the file it
// concerns, then why.
std::string Describe(Operation operation, const kestrane::TransformResult& result,
                     const std::string& source, const std::string& destination);

}  // namespace kestrane_tool

#endif
