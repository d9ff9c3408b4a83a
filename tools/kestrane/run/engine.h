// The engine of a journaled run or undo: it carries out the steps its
// caller decided (run/decision.h), many files at once, their journal lines
// flushed before their files change and their new content sharing flushes
// (run/batch.h). It decides nothing about a file.
#ifndef KESTRANE_TOOLS_RUN_ENGINE_H
#define KESTRANE_TOOLS_RUN_ENGINE_H

#include "files.h"
#include "for_tools.h"
#include "journal.h"
#include "report.h"
#include "run/batch.h"
#include "run/file_state.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kestrane_tool {

// Steps whose journal lines share one flush: many files for one flush, but
// not so many bytes that a run stopped early has much of its list written
// down for nothing.
constexpr std::size_t kBatchSteps = 256;
constexpr std::uint64_t kBatchBytes = std::uint64_t{256} << 20;

// What a journaled run keeps open at once, shared out of the descriptors
// it may hold so that a run completes under any limit -- a low one only
// makes it slower: fewer files share a flush, fewer directories stay open.
struct Shares {
    // Files of a batch of replacements (Batch): a file pending holds its
    // source and its new file open, and may keep its folder open after the
    // folder has left the open ones. A batch is being committed by each
    // worker but one while the next fills.
    std::size_t batch;
    std::size_t folders;  // kept open (Folders): its directory and its own
    std::size_t locks;    // directories locked at once (DirectoryLocks)
    unsigned jobs;        // workers, each with one file in the making
};

Shares ShareDescriptors(unsigned jobs);

// The directories a run rewrites files in, each opened once for many of
// them (kestrane::Folder). A folder serves only files looked at before it
// was opened -- it looks for what killed calls left there once, at its
// opening -- so one opened before a batch was prepared is opened again for
// the files that batch's preparation looked at again (steps taken up from
// an earlier run, undos). A file held to what the walk saw of it was
// looked at before any folder opened: one folder a directory serves all
// of those, however many batches they span.
class Folders {
public:
    using Handle = std::shared_ptr<kestrane::Folder>;

    // most: open at once, few enough to stay well inside the descriptor
    // limit (Shares).
    explicit Folders(std::size_t most) : most_(most) {}

    // The folder of directory for a file looked at in round; NULL where
    // none can be had (the file is then done without).
    Handle For(const std::string& directory, std::uint64_t round)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = open_.find(directory);
        if (found != open_.end() && found->second.after >= round) {
            return found->second.folder;
        }
        if (found != open_.end()) {
            open_.erase(found);
        } else if (open_.size() >= most_) {
            open_.erase(open_.begin());  // still held by whoever uses it
        }
        Entry entry{nullptr, prepared_.load()};
        kestrane::Folder* folder = nullptr;
        if (kestrane::OpenFolder(directory.empty() ? "." : directory.c_str(), folder) == 0) {
            entry.folder.reset(folder,
                               [](kestrane::Folder* held) { kestrane::ReleaseFolder(held); });
        }
        open_.emplace(directory, entry);
        return entry.folder;
    }

    // Every file of rounds up to round has been looked at.
    void Prepared(std::uint64_t round) { prepared_.store(round); }

    // Closes them all (once nothing is pending): their own directories go,
    // before the run puts its directories' times back.
    void Close()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_.clear();
    }

private:
    struct Entry {
        Handle folder;
        std::uint64_t after;  // opened once the files of rounds up to this were looked at
    };
    std::size_t most_;
    std::mutex mutex_;
    std::map<std::string, Entry> open_;
    std::atomic<std::uint64_t> prepared_{0};
};

// The journaled part shared by runs and undos: carrying out one step.
class StepRunner {
public:
    // folders: how many directories to keep open at once.
    StepRunner(Journal& journal, JournalTrouble& trouble, Ledger& ledger, Counters& counters,
               Batch* batch, std::size_t folders)
        : journal_(journal),
          trouble_(trouble),
          ledger_(ledger),
          counters_(counters),
          batch_(batch),
          folders_(folders)
    {
    }

    // index: the file's place in the run's list; path: its name there.
    void Execute(const Work& work, std::size_t index, const std::string& path);

    // Every file of rounds up to round has been looked at.
    void Prepared(std::uint64_t round) { folders_.Prepared(round); }
    // Nothing is pending, and no file in the making: the folders close,
    // their own directories going with them (opened again should more
    // files come).
    void Ended() { folders_.Close(); }

private:
    // The library's transform of the file, tried again alone where the
    // disk filled up (alone then holds the room).
    kestrane::TransformResult Transform(const Work& work, const FileId& times, DirectNotice& notice,
                                        kestrane::Fingerprint& plain, kestrane::Pending*& pending,
                                        std::unique_lock<std::shared_mutex>& alone);
    // Whether the transform left the file as it was: said where it failed.
    bool Refused(const kestrane::TransformResult& result, const DirectNotice& notice,
                 const Step& step, std::size_t index, const std::string& path);
    // A transformed file: pending, to its batch; written, recorded done.
    void Complete(const Work& work, const FileId& times, const DirectNotice& notice,
                  const kestrane::Fingerprint& plain, kestrane::Pending* pending,
                  std::uint64_t bytesIn, bool alone, std::size_t index, const std::string& path);

    Journal& journal_;
    JournalTrouble& trouble_;
    Ledger& ledger_;
    Counters& counters_;
    Batch* batch_;
    Folders folders_;
    std::shared_mutex room_;  // shared while trying a file, alone after the disk filled
};

// A journaled run (or undo) over count items. The items are decided in
// batches -- decide(i) makes item i's work and answers whether it added a
// step to the journal -- and each batch's steps are flushed to the journal
// before any of its files changes; then the workers carry them out, their
// new content sharing flushes through batch. sizeOf and pathOf give an
// item's bytes and its name in the run. decide locks the directories in
// locks and notes their times in times; once the locks are full, the next
// batch waits for every file begun to end, and the directories are let go.
void RunJournaled(std::size_t count, unsigned jobs, JournalTrouble& trouble, Reporter& reporter,
                  Counters& counters, StepRunner& runner, Batch& batch, DirectoryLocks& locks,
                  DirectoryTimes& times, std::vector<std::unique_ptr<Work>>& works,
                  const std::function<bool(std::size_t)>& decide,
                  const std::function<std::uint64_t(std::size_t)>& sizeOf,
                  const std::function<const std::string&(std::size_t)>& pathOf);

// Ends a journaled run (or undo) once RunJournaled has returned: unless it
// was interrupted, its end on disk, the copies gone and the directories'
// times put back (a resumed run would find them changed). A journal that
// cannot be finished counts as a failure. Whether it was interrupted.
bool EndJournaled(Journal& journal, JournalTrouble& trouble, Counters& counters,
                  DirectoryTimes& times);

}  // namespace kestrane_tool

#endif
