// Whether an earlier run's output is still this input's result (a run into
// a directory does not make it again), and results dated for that question.
#ifndef KESTRANE_TOOLS_RUN_MADE_H
#define KESTRANE_TOOLS_RUN_MADE_H

#include "diagnosis.h"
#include "files.h"

#include <cstdint>
#include <string>

namespace kestrane_tool {

// An output made from this input by an earlier run and still its result:
// its times allow it (the size expected of a result, the input's
// modification time, finished after the input last changed), and then its
// bytes show it.
bool AlreadyMade(Operation operation, const std::string& input, const FileId& inputId,
                 const std::string& output, const FileId& outputId, std::uint64_t expected);
// Sets the result's times again until its change time is later than its
// input's (a coarse kernel clock), waiting at most about a tick.
void DateAfter(const std::string& output, const FileId& input);

}  // namespace kestrane_tool

#endif
