// The journal of an in-place run: what the run is about to do to each file,
// on disk before the file changes, and what it has done. From it the same
// command finishes an interrupted run without doing any file twice, and
// `kestrane undo` gives every file its previous bytes back.
//
// It is a text file, one record a line, only ever appended to:
//
//   kestrane-journal 1 encrypt          the run's command
//   step SEQ ORIGIN OP KEY COPY DEV INO SIZE MTIME PATH
//   done SEQ DEV INO SIZE MTIME
//   end                                 every step so far has ended
//   undo                                the steps that follow undo the run
//
// A step is one file about to change: OP 'e' (encrypt with key index KEY),
// 'd' (decrypt; KEY is the first byte, which decrypting drops) or 'r'
// (restore the copy kept aside for step ORIGIN); COPY 1 when the file is
// copied aside first (it may be written in place, where a cut write could
// be repaired by nothing else); DEV INO SIZE MTIME the file as it was; PATH
// absolute, with '%', spaces and control bytes written as %XX. ORIGIN is 0
// for the run's own steps and, for an undo step, the step it undoes. `done`
// follows once the file holds the step's result, with the file as it is
// then. A torn last line (a power cut while it was written) is ignored.
#ifndef KESTRANE_TOOLS_JOURNAL_H
#define KESTRANE_TOOLS_JOURNAL_H

#include "diagnosis.h"
#include "files.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestrane_tool {

enum class StepOp : char { kEncrypt = 'e', kDecrypt = 'd', kRestore = 'r' };

struct Step {
    std::uint64_t seq = 0;
    std::uint64_t origin = 0;
    StepOp op = StepOp::kEncrypt;
    int key = 0;
    bool copy = false;
    FileId before;
    std::string path;
    bool done = false;
    FileId after;  // when done
};

struct JournalContents {
    Operation operation = Operation::kEncrypt;
    std::vector<Step> steps;  // in the order written; seq is the index + 1
    bool undoing = false;     // an undo has begun
    bool ended = true;        // nothing begun after the last `end`
    std::size_t intact = 0;   // bytes up to the end of the last whole line
};

// The lines, each ending in '\n'.
std::string HeaderLine(Operation operation);
std::string StepLine(const Step& step);
std::string DoneLine(std::uint64_t seq, const FileId& after);

// The journal's records; false with why for a file that is no journal of
// this tool (a torn last line is not such a fault).
bool ParseJournal(const std::string& text, JournalContents& contents, std::string& why);

std::string EncodePath(const std::string& path);
bool DecodePath(const std::string& text, std::string& path);

// What a step's file is now.
enum class StepState {
    kBefore,    // still as it was before the step: the step is to be done
    kAfter,     // holds the step's result
    kCopyKept,  // cut off mid-way, perhaps: the copy kept aside says what it was
    kChanged,   // neither: changed by something else, or gone
};

// From the file as it is now (exists false: gone) and whether the step's
// copy is still kept.
StepState Classify(const Step& step, bool exists, const FileId& now, bool copyKept);

// The size of a file after the step.
std::uint64_t SizeAfter(const Step& step);

// The journal of a run while it goes: appends are shared by the workers, and
// one flush serves every step appended before it.
class Journal {
public:
    // Opens (creating it for operation, when missing) and locks the
    // journal. A journal kept by another command is refused with why.
    int Open(const std::string& path, Operation operation, bool create, std::string& why);
    // As opened (the steps of earlier runs): read before the run's workers
    // start. Steps added since are kept only as marks.
    const JournalContents& contents() const { return contents_; }

    // What the end of a run needs of every step, old and new: a few bytes
    // each, however many files the run has.
    struct Mark {
        std::uint64_t origin = 0;
        StepOp op = StepOp::kEncrypt;
        bool copy = false;
        bool done = false;
    };
    // After the workers have stopped.
    const std::vector<Mark>& marks() const { return marks_; }
    const std::string& path() const { return path_; }
    // Where copies of files kept aside go: beside the journal.
    std::string CopyPath(std::uint64_t seq) const;

    // Adds a step (its seq is given here) to be flushed by the next Sync.
    std::uint64_t AddStep(Step step);
    void AddDone(std::uint64_t seq, const FileId& after);
    void AddLine(const std::string& line);
    // Writes and flushes everything added: the steps are then on disk.
    int Sync();

private:
    std::mutex mutex_;
    std::mutex syncMutex_;
    AppendFile file_;
    std::string path_;
    std::string pending_;
    JournalContents contents_;
    std::vector<Mark> marks_;
};

}  // namespace kestrane_tool

#endif
