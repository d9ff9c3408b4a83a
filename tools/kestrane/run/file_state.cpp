// A step's file as a journaled run knows it:
//
//   options      what the library is given, and what a step counts
//   times        put back, or named where they could not be
//   records      the file as a journal records it
//   a cut        put back, and what it left cleaned
//   looking      what the file is now, for the decision
#include "run/file_state.h"

#include "console.h"
#include "content.h"
#include "for_tools.h"
#include "run/paths.h"

#include <filesystem>

namespace kestrane_tool {

namespace fs = std::filesystem;

// ---- options -----------------------------------------------------------------

kestrane::TransformOptions OptionsFor(Counters& counters, const Step* step)
{
    kestrane::TransformOptions options;
    options.cancel = &Interrupted();
    options.lockWait = ToolLockWait();
    options.progress = &counters.bytesRead;
    if (step != nullptr && step->op == StepOp::kEncrypt) {
        options.keyIndex = step->key;
        // Undoing a decrypt: a one-byte record became an empty file, and
        // its key index alone is what it was.
        options.emptyMakesRecord = step->origin != 0;
    }
    return options;
}

Operation OperationOf(StepOp op)
{
    return op == StepOp::kDecrypt ? Operation::kDecrypt : Operation::kEncrypt;
}

std::uint64_t PlainBytes(Operation operation, std::uint64_t count, bool result)
{
    const bool plain = (operation == Operation::kEncrypt) != result;
    return plain ? count : kestrane::PlainSizeOfRecord(count);
}

std::string InputRefusal(Operation operation, const FileId& id, int first)
{
    return InputProblem(operation, static_cast<std::uintmax_t>(id.size), first);
}

// ---- times -------------------------------------------------------------------

FileId TimesPutBack(const std::string& path, const FileId& before, const FileId& now)
{
    FileId after = now;
    if (now.modified != before.modified && PutTimesBack(path, before) == 0 &&
        Identify(path, true, after) != 0) {
        after = now;
    }
    return after;
}

void NoteTimesLost(Ledger& ledger, const std::string& path, const FileId& wanted, const FileId& now)
{
    // Beyond what coarse clocks round to (FAT keeps two seconds).
    constexpr std::int64_t kCoarsest = std::int64_t{2000000000};
    if (now.modified > wanted.modified + kCoarsest || now.modified < wanted.modified - kCoarsest) {
        ledger.Note(Printable(path) +
                    ": its modification time could not be kept (only the file's owner may "
                    "set it, and some file systems keep none)");
    }
}

// ---- records -----------------------------------------------------------------

kestrane::platform::SourceIdentity ExpectedOf(const FileId& id)
{
    kestrane::platform::SourceIdentity expected;
    expected.inode = id.inode;
    expected.size = id.size;
    expected.modified = id.modified;
    expected.changed = id.changed;
    return expected;
}

int Recorded(const std::string& path, const kestrane::platform::FileStatus& status, FileId& id)
{
    id = FileId();
    id.device = VolumeOf(path, status.device);
    id.inode = status.inode;
    id.size = status.size;
    id.modified = status.modified;
    id.accessed = status.accessed;
    id.changed = status.changed;
    id.mode = status.mode;
    id.owner = static_cast<std::uint32_t>(status.owner);
    id.group = static_cast<std::uint32_t>(status.group);
    id.links = status.links;
    id.regular = status.regular;
    return 0;
}

int Record(const std::string& path, FileId& id)
{
    const int error = Identify(path, true, id);
    if (error == 0) {
        id.device = VolumeOf(path, id.device);
    }
    return error;
}

// ---- a cut -------------------------------------------------------------------

void CleanAfterCutOff(Strays& strays, const JournalContents& contents)
{
    if (!contents.ended) {
        for (const Step& step : contents.steps) {
            strays.Clean(Reachable(step.path));
        }
    }
}

bool TakeBackCutOffWrite(const Journal& journal, const Step& step, const std::string& path)
{
    const std::string copy = journal.CopyPath(step.seq);
    return TakeBackCutOff(path, Exists(copy) ? copy : std::string(), step);
}

// ---- looking -----------------------------------------------------------------

Observation Observe(const Step& step, const std::string& path)
{
    Observation seen;
    FileId link;
    seen.exists = Identify(path, false, link) == 0;
    if (!seen.exists) {
        return seen;
    }
    seen.id = link;
    if (link.regular) {
        seen.id.device = VolumeOf(path, link.device);
    }
    if (NeedsContent(step, seen)) {
        seen.content = ContentFor(path, seen.id.size, step);
    }
    return seen;
}

std::string CopyWords(const Journal& journal, std::uint64_t seq)
{
    const std::string copy = journal.CopyPath(seq);
    return Exists(copy) ? "; what it was before the step is kept in " + Printable(copy) : "";
}

}  // namespace kestrane_tool
