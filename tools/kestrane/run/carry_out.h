// Carrying a decision out (run/decision.h): the steps a look settles, the
// lost `done` line, the step written under a new name, and what the user
// is told. Shared by runs and undos; it decides nothing.
#ifndef KESTRANE_TOOLS_RUN_CARRY_OUT_H
#define KESTRANE_TOOLS_RUN_CARRY_OUT_H

#include "journal.h"
#include "report.h"
#include "run/decision.h"
#include "run/file_state.h"

#include <cstddef>
#include <string>

namespace kestrane_tool {

// Tells the user what the decision says of the file at index i, named path
// in the run (shown as shown).
void TellOf(Ledger& ledger, const Journal& journal, std::size_t i, const std::string& path,
            const std::string& shown, const Decision& decision);
// A step's file found holding its result: its lost `done` line written
// (its times put back first) and, where the decision says so, the step
// again under the file's name now (path), done, for the undo to find it by
// -- which then takes the earlier step for the same file.
void RecordResult(Journal& journal, const Step& step, const Observation& seen,
                  const std::string& reachable, const std::string& path, const Decision& decision);
// A step of the journal as the decision knows it.
StepCase CaseOf(const Step& step, Found found);
// A run's step looked at for the file at path (reachable under reachable):
// a direct write of it cut off put back first, then the file seen, then
// decided; the steps the decision settles are settled at once.
struct Look {
    const Step* step = nullptr;
    Observation seen;
    Decision decision;
};

Look LookAt(Journal& journal, Strays& strays, const Step& step, Found found,
            const std::string& path, const std::string& reachable);

}  // namespace kestrane_tool

#endif
