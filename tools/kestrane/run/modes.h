// The kinds of run RunDataSet (run.h) starts once the files are walked:
// in place with a journal (in_place.cpp), or into a directory
// (to_directory.cpp). The undo is RunUndo (undo.cpp).
#ifndef KESTRANE_TOOLS_RUN_MODES_H
#define KESTRANE_TOOLS_RUN_MODES_H

#include "report.h"
#include "run.h"
#include "run/progress.h"
#include "walk.h"

#include <string>
#include <vector>

namespace kestrane_tool {

// In place, with the journal: every file's step is on disk before the file
// changes; a file that an earlier run of the journal did is not done again.
int RunInPlace(const DataSetOptions& options, const std::vector<std::string>& operands,
               WalkResult& walk, Ledger& ledger, Reporter& reporter, Counters& counters,
               Clock::time_point start);

// Into an output directory: no journal, as every output appears complete
// or not at all; an output already complete for its input is not redone.
// Each result, directory and symbolic link takes its source's owner,
// permissions, attributes and times.
int RunToDirectory(const DataSetOptions& options, WalkResult& walk, Ledger& ledger,
                   Reporter& reporter, Counters& counters, Clock::time_point start);

}  // namespace kestrane_tool

#endif
