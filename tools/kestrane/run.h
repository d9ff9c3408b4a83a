// A run over a data set: many files, in place or into an output directory,
// several at a time; and the undoing of an in-place run from its journal.
#ifndef KESTRANE_TOOLS_RUN_H
#define KESTRANE_TOOLS_RUN_H

#include "diagnosis.h"
#include "walk.h"

#include <string>
#include <vector>

namespace kestrane_tool {

struct DataSetOptions {
    Operation operation = Operation::kEncrypt;
    bool recursive = false;       // -r: walk directories
    bool inPlace = false;         // -i: each file becomes its result
    std::string outputDirectory;  // -o DIR: results under DIR, same names and trees
    unsigned jobs = 1;            // -j N: files at once
    bool quiet = false;           // -q: failures only
    bool strict = false;          // --strict: a non-record fails instead of being skipped
    std::string journal;          // --journal FILE, in place; "" for the default
    std::string filesFrom;        // --files-from FILE ('-': standard input): more operands
    bool nulSeparated = false;    // -0: that list is NUL-separated
    Shard shard;                  // --shard K/N: this process's share of the files
    std::string report;           // --report FILE: a JSON object per file, then totals
};

// Exit status: 0 all done, 1 a file failed, 2 a run that must not start,
// 130 interrupted (Ctrl-C, SIGTERM, SIGHUP).
int RunDataSet(const DataSetOptions& options, const std::vector<std::string>& operands);

// Gives every file that the journal's run changed its previous bytes back.
// Exit status as above.
int RunUndo(const std::string& journal, unsigned jobs, bool quiet);

// Where an in-place run keeps its journal when not told: one file per
// command (operation, operands and shard) in the user's state directory, so
// that the same command run again finds it. "" with why when there is no such
// directory.
std::string DefaultJournalPath(Operation operation, bool recursive,
                               const std::vector<std::string>& operands, std::string& why,
                               const Shard& shard = Shard());

}  // namespace kestrane_tool

#endif
