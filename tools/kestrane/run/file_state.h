// A step's file as a journaled run knows it: how it is looked at, recorded,
// put back after a cut, and what it is, for the decision (run/decision.h).
#ifndef KESTRANE_TOOLS_RUN_FILE_STATE_H
#define KESTRANE_TOOLS_RUN_FILE_STATE_H

#include "files.h"
#include "for_tools.h"
#include "journal.h"
#include "report.h"
#include "transform.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace kestrane_tool {

// What the library is given for a step (nullptr: a run into a directory).
kestrane::TransformOptions OptionsFor(Counters& counters, const Step* step);
Operation OperationOf(StepOp op);
// The plain bytes of a file of count bytes that is operation's input (of
// its result, where it is the result): what a run and its undo both count.
std::uint64_t PlainBytes(Operation operation, std::uint64_t count, bool result = false);
// Why a file cannot be this operation's input, said before the journal
// records it: "" when it can. first is its first byte.
std::string InputRefusal(Operation operation, const FileId& id, int first);
// A file whose step ended but whose times may not have been put back: its
// modification time before the step (a journal keeps no access time), then
// the file as it is (now when that fails).
FileId TimesPutBack(const std::string& path, const FileId& before, const FileId& now);
// A file whose times could not be given back (only its owner may set them,
// and a file another user owns is written directly, as it is): it now
// looks newer than it is, which whoever sorts or syncs by time should hear.
void NoteTimesLost(Ledger& ledger, const std::string& path, const FileId& wanted,
                   const FileId& now);

// Where a step was cut off, the library may have left its new file under a
// temporary name (killed between naming and renaming it): removed, once per
// directory, before the step is taken up again.
class Strays {
public:
    void Clean(const std::string& path)
    {
        const std::string directory = std::filesystem::path(path).parent_path().string();
        if (cleaned_.insert(directory).second) {
            static_cast<void>(kestrane::RemoveAbandonedFiles(directory.c_str()));
        }
    }

private:
    std::set<std::string> cleaned_;
};

// The modification times of the directories a journaled run changes files
// in, as they were before it began on the first: each replacement renames a
// new file into its directory, which would date the directory to the run.
// Noted while the steps are decided (one thread at a time), before any file
// of a directory first seen changes; put back once the run is done with
// them all (and forgotten: noted again should the run come back to one).
class DirectoryTimes {
public:
    void Note(const std::string& file)
    {
        const std::string directory = std::filesystem::path(file).parent_path().string();
        if (times_.count(directory) != 0) {
            return;
        }
        FileId id;
        if (Identify(directory, true, id) == 0) {
            id.accessed = kUnknownTime;  // listing it has set it already
            times_.emplace(directory, id);
        }
    }
    void PutBack()
    {
        for (const auto& entry : times_) {
            static_cast<void>(PutTimesBack(entry.first, entry.second));
        }
        times_.clear();
    }

private:
    std::map<std::string, FileId> times_;
};

// What a journaled run (or undo) does with one file: carry out its step,
// on the file under path (the step's own, or a shorter name for it), as
// long as it is still the file seen when the step was decided.
struct Work {
    Step step;
    std::string path;
    kestrane::platform::SourceIdentity expected;
    // When it was last read, as the file was looked at: with the expected
    // modification time (which the library holds the file to), the times
    // its result keeps.
    std::int64_t accessed = kUnknownTime;
    // The batch whose preparation looked at it (RunJournaled); 0 where
    // the walk did, before the run opened any folder.
    std::uint64_t round = 0;
    // Expected as the walk found it, not as a preparation looked again.
    bool walked = false;
};

kestrane::platform::SourceIdentity ExpectedOf(const FileId& id);
// A result as the library found it once in place, as a journal records it.
int Recorded(const std::string& path, const kestrane::platform::FileStatus& status, FileId& id);
// The file at path as a journal records it: its volume's lasting identity
// in place of the device number.
int Record(const std::string& path, FileId& id);
// A run or an undo cut off keeps its own directories of new files open
// until it ends -- in directories it had finished with too, where nothing
// may be left to do now: each directory the journal names is cleaned.
void CleanAfterCutOff(Strays& strays, const JournalContents& contents);
// A direct write of the library that a kill or a power cut cut short puts
// the file's old content back at the library's next call on it: made now,
// before the file is judged, so that it is judged as it really is -- unless
// something else has written the file since it was cut off, which putting
// the old bytes back would undo: false then, and the file is left alone.
bool TakeBackCutOffWrite(const Journal& journal, const Step& step, const std::string& path);
// What is known of a step's file now: its identity, and its content where
// the identity cannot tell.
Observation Observe(const Step& step, const std::string& path);
// The copy of step seq's file kept aside, when there is one, in words.
std::string CopyWords(const Journal& journal, std::uint64_t seq);

}  // namespace kestrane_tool

#endif
