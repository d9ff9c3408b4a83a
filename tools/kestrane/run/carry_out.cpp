/*
 * Carries out what DecideStep chose for one journal step. LookAt clears strays, puts back a
 * cut-off direct write, observes the file and decides, settling the decision's steps at once.
 * RecordResult then writes the journal lines the decision asks for, and TellOf reports the outcome
 * to the ledger.
 */
#include "run/carry_out.h"

namespace kestrane_tool {

void TellOf(Ledger& ledger, const Journal& journal, std::size_t i, const std::string& path,
            const std::string& shown, const Decision& decision)
{
    // The copy's place is added only when copyOf names a step; 0 means none. Only skipped and
    // failed outcomes use this text.
    const std::string text =
        shown + decision.words +
        (decision.copyOf != 0 ? CopyWords(journal, decision.copyOf) : std::string());
    switch (decision.tell) {
        case Tell::kDone:
            ledger.Done(i, path, decision.bytes);
            break;
        case Tell::kAlready:
            ledger.Already(i, path);
            break;
        case Tell::kSkipped:
            ledger.Skipped(i, path, text);
            break;
        case Tell::kFailed:
            ledger.Failed(i, path, text);
            break;
        case Tell::kNothing:
            break;
    }
}

void RecordResult(Journal& journal, const Step& step, const Observation& seen,
                  const std::string& reachable, const std::string& path, const Decision& decision)
{
    // Without writeDone, a moved step is marked done with the step's recorded after-identity.
    FileId after = step.after;
    if (decision.writeDone) {
        after = seen.id;
        // The observed identity is kept, but its modified and changed times come from
        // TimesPutBack, since putting the times back alters them.
        const FileId put = TimesPutBack(reachable, step.before, seen.id);
        after.modified = put.modified;
        after.changed = put.changed;
        journal.AddDone(step.seq, after);
    }
    if (decision.moveStep) {
        Step moved = step;
        moved.path = path;
        // AddStep gives the moved step a fresh seq, so its plain and done lines use moved.seq.
        moved.seq = journal.AddStep(moved);
        if (step.fingerprinted) {
            journal.AddPlain(moved.seq, step.plain);
        }
        journal.AddDone(moved.seq, after);
    }
}

StepCase CaseOf(const Step& step, Found found)
{
    StepCase c;
    c.found = found;
    c.seq = step.seq;
    c.done = step.done;
    c.neverBegun = NeverBegun(step);
    c.restore = step.op == StepOp::kRestore;
    return c;
}

Look LookAt(Journal& journal, Strays& strays, const Step& step, Found found,
            const std::string& path, const std::string& reachable)
{
    Look look;
    look.step = &step;
    StepCase c = CaseOf(step, found);
    c.renamed = step.path != path;
    // What a killed run left in the directory goes, whether or not this
    // file still has anything to do there.
    strays.Clean(reachable);
    // Only a step without its done line can have a cut-off write. When something wrote since, the
    // file is not observed and state keeps its default.
    c.writtenSinceCut = !step.done && !TakeBackCutOffWrite(journal, step, reachable);
    if (!c.writtenSinceCut) {
        look.seen = Observe(step, reachable);
        c.state = StateOf(step, look.seen);
    }
    look.decision = DecideStep(c);
    for (const std::uint64_t seq : look.decision.settle) {
        journal.Settled(seq);
    }
    return look;
}

}  // namespace kestrane_tool
