// Many files and directory trees in one command: in place or into an output
// directory, several at a time, with progress on a terminal, a line per
// failure and a summary.
#ifndef KESTRANE_TOOLS_DATASET_H
#define KESTRANE_TOOLS_DATASET_H

#include "diagnosis.h"

#include <string>
#include <vector>

namespace kestrane_tool {

struct DataSetOptions {
    Operation operation = Operation::kEncrypt;
    bool recursive = false;       // -r: walk directories
    bool inPlace = false;         // -i: each file becomes its result
    std::string outputDirectory;  // -o DIR: results under DIR, same names and trees
    unsigned jobs = 1;            // -j N: files at once
    bool quiet = false;           // -q: no progress, no summary
    bool strict = false;          // --strict: a non-record fails instead of being skipped
};

// Exit status: 0 all done, 1 a file failed, 130 interrupted (Ctrl-C).
int RunDataSet(const DataSetOptions& options, const std::vector<std::string>& operands);

}  // namespace kestrane_tool

#endif
