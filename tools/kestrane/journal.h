// The journal of an in-place run: what the run is about to do to each file,
// on disk before the file changes, and what it has done. From it the same
// command finishes an interrupted run without doing any file twice, and
// `kestrane undo` gives every file its previous bytes back.
//
// It is a text file, one record a line, only ever appended to:
//
//   kestrane-journal 2 encrypt          the run's command
//   step SEQ ORIGIN OP KEY COPY VOLUME INO SIZE MTIME CTIME PATH
//   plain SEQ FINGERPRINT
//   done SEQ VOLUME INO SIZE MTIME CTIME
//   end                                 every step so far has ended
//   undo                                the steps that follow undo the run
//
// A step is one file about to change: OP 'e' (encrypt with key index KEY)
// or 'd' (decrypt; KEY is the first byte, which decrypting drops); 'r', the
// restore of a copy, is read from journals of earlier versions only. COPY
// is unused (0). VOLUME INO SIZE MTIME CTIME are the file as it was: the
// file system's own identity (its UUID where it has one, which survives a
// reboot that numbers devices differently), the inode, and the size and
// times in nanoseconds. PATH is absolute, with '%', spaces and control
// bytes written as %XX. ORIGIN is 0 for the run's own steps and, for an
// undo step, the step it undoes.
//
// `plain` gives the fingerprint of the file's plain content (the input's
// bytes when encrypting, what they unscramble to when decrypting): on disk
// before the first byte of the file changes, so a step without one never
// changed its file. With it the file is known by what it holds -- the
// step's input, its result, or something else -- whatever has happened to
// its name, inode or device since. `done` follows once the file holds the
// step's result, with the file as it is then. A torn last line (a power
// cut while it was written) is ignored. Journals of version 1 (no change
// times, no fingerprints) are still read.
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
    FileId before;  // device: the file system's volume identity
    std::string path;
    bool fingerprinted = false;  // a `plain` line was written
    std::uint64_t plain = 0;     // the fingerprint of the plain content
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
std::string PlainLine(std::uint64_t seq, std::uint64_t fingerprint);
std::string DoneLine(std::uint64_t seq, const FileId& after);

// The journal's records; false with why for a file that is no journal of
// this tool (a torn last line is not such a fault).
bool ParseJournal(const std::string& text, JournalContents& contents, std::string& why);

std::string EncodePath(const std::string& path);
bool DecodePath(const std::string& text, std::string& path);

// What a step's file is now, by what it is rather than by its name.
enum class FileState {
    kInput,   // what the step took: the step is still to be done
    kResult,  // what the step makes of its input
    kOther,   // neither: changed by something else since
    kGone,    // nothing under its name
};

// What the caller found of the file: whether it exists and its identity
// (device: its volume identity), and -- only where NeedsContent says the
// identity cannot tell -- what its content is, by its fingerprint.
struct Observation {
    enum class Content { kUnread, kInput, kResult, kNeither };
    bool exists = false;
    FileId id;
    Content content = Content::kUnread;
};

// The identity of a file as the journal records it, unchanged: the same
// volume and inode, size, modification and (where both know it) change
// time. No program sets a change time back, so a file rewritten and
// redated is not taken for the one recorded.
bool SameRecorded(const FileId& recorded, const FileId& now);
// Whether the step certainly never changed its file: neither done nor
// fingerprinted, in a journal that records fingerprints (its identities
// carry change times; version 1 wrote neither). Whatever its file is now,
// and wherever it went, the run left it as it was.
bool NeverBegun(const Step& step);
// Whether the file's content must be read before StateOf can tell.
bool NeedsContent(const Step& step, const Observation& seen);
FileState StateOf(const Step& step, const Observation& seen);
// What is done with a step's file in its state: run/decision.h.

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
        bool done = false;
    };
    // After the workers have stopped.
    const std::vector<Mark>& marks() const { return marks_; }
    const std::string& path() const { return path_; }
    // Where copies of files kept aside go: beside the journal.
    std::string CopyPath(std::uint64_t seq) const;
    // The step's file was found to be its input or its result: its copy, if
    // any, is needed no more.
    void Settled(std::uint64_t seq);
    bool IsSettled(std::uint64_t seq);

    // Adds a step (its seq is given here) to be flushed by the next Sync.
    std::uint64_t AddStep(Step step);
    void AddPlain(std::uint64_t seq, std::uint64_t fingerprint);
    void AddDone(std::uint64_t seq, const FileId& after);
    void AddLine(const std::string& line);
    // Writes and flushes everything added: the steps are then on disk.
    // kJournalMoved where the journal's name no longer leads to the file
    // this run keeps (removed or replaced while the run went on): nothing
    // is written then, and nothing more may change.
    int Sync();
    static constexpr int kJournalMoved = -4000;

private:
    std::mutex mutex_;
    std::mutex syncMutex_;
    AppendFile file_;
    std::string path_;
    std::string pending_;
    JournalContents contents_;
    std::vector<Mark> marks_;
    std::vector<bool> settled_;
};

}  // namespace kestrane_tool

#endif
