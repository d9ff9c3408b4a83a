// The journal's flushes and the files that share one: a journal that
// cannot be written stops the run; replacements are committed many to a
// flush, each only once its new content and its journal lines are on disk.
#ifndef KESTRANE_TOOLS_RUN_BATCH_H
#define KESTRANE_TOOLS_RUN_BATCH_H

#include "console.h"
#include "for_tools.h"
#include "journal.h"
#include "report.h"
#include "transform.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrane_tool {

// A journal that cannot be written stops the run before anything more
// changes, said once with its cause.
class JournalTrouble {
public:
    JournalTrouble(Journal& journal, Reporter& reporter) : journal_(journal), reporter_(reporter) {}
    // Flushes the journal; on failure says why (once) and stops the run.
    int Sync()
    {
        const int error = journal_.Sync();
        if (error != 0) {
            Report(error);
        }
        return error;
    }
    void Report(int error)
    {
        Interrupted().store(true);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (error_ != 0) {
            return;
        }
        error_ = error;
        const std::string shown = Printable(journal_.path());
        reporter_.Failure(
            error == Journal::kJournalMoved
                ? shown +
                      ": journal removed or replaced while the run went on; stopped before "
                      "changing any more files"
                : shown + ": journal cannot be written: " + Cause(error) +
                      "; stopped before changing any more files");
    }
    int error()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    Journal& journal_;
    Reporter& reporter_;
    std::mutex mutex_;
    int error_ = 0;
};

// Told by the library just before it writes a file directly: the file's
// fingerprint goes to the journal, flushed, and a copy of the file is kept
// beside the journal -- before its first byte changes.
struct DirectNotice {
    JournalTrouble* trouble;
    Journal* journal;
    const Step* step;
    const kestrane::Fingerprint* plain;
    std::string path;
    std::string copy;
    int error;
    Ledger* ledger;

    // Another holds the file's lock: said, since the run waits.
    static void Waiting(void* context);
    // The fingerprint flushed to the journal, then the copy made.
    static int Before(void* context);
};

// A notice that outlives the call that made a pending file: a replacement
// whose rename is refused at the batch's commit (a bind-mounted file, a
// directory made append-only meanwhile) is written directly then, and says
// so then.
struct KeptNotice {
    Step step;
    kestrane::Fingerprint plain;
    DirectNotice notice;
};

// Files whose new content shares one flush. Each replacement is written and
// left pending; once enough are, their fingerprints go to the journal, one
// flush of each file system takes them all to disk, then each takes its
// file's place, then each directory is flushed once -- and only then is a
// file done. A file is thus never replaced before its new content and its
// journal lines are on disk, and the run pays one flush for many files
// instead of one each.
class Batch {
public:
    // files: at most that many pending at once (Shares).
    Batch(Journal& journal, JournalTrouble& trouble, Ledger& ledger, std::size_t files)
        : journal_(journal), trouble_(trouble), ledger_(ledger), files_(files)
    {
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { Flush(); }

    // times: the file's, put back once the new content is in its place.
    void Add(kestrane::Pending* pending, std::unique_ptr<KeptNotice> notice, std::size_t index,
             const std::string& path, const std::string& reachable, std::uint64_t bytes,
             const FileId& times);
    // Commits what is pending; whether there was anything.
    bool Flush();

private:
    static constexpr std::uint64_t kBytes = std::uint64_t{64} << 20;

    struct Entry {
        kestrane::Pending* pending;
        Step step;
        std::uint64_t plain;
        std::size_t index;
        std::string path;
        std::string reachable;
        std::uint64_t bytes;
        FileId times;
        std::unique_ptr<KeptNotice> notice;  // until the commit
        // The result as the commit found it in its directory (inode 0: to
        // be looked at by name).
        kestrane::platform::FileStatus after;
    };

    void Commit(std::vector<Entry>& entries);
    // Puts one file's new content in its place (flushed: 0, or why its
    // volume's flush failed); false, said, where it cannot be.
    bool Place(Entry& entry, int flushed);
    // The placed files' `done` lines, once their directories are flushed.
    void RecordDone(const std::vector<const Entry*>& placed);

    Journal& journal_;
    JournalTrouble& trouble_;
    Ledger& ledger_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t bytes_ = 0;
    std::size_t files_;
};

}  // namespace kestrane_tool

#endif
