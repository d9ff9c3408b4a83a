// The journal's flushes and the files that share one:
//
//   notices      told by the library before it writes a file directly
//   the batch    files added, then committed together
//   a commit     journal lines, one flush per volume, each file placed
#include "run/batch.h"

#include "console.h"
#include "files.h"
#include "run/file_state.h"
#include "run/paths.h"

#include <filesystem>
#include <map>
#include <set>

namespace kestrane_tool {

namespace fs = std::filesystem;

// ---- notices ---------------------------------------------------------------

void DirectNotice::Waiting(void* context)
{
    // The context is the DirectNotice given with the write; this goes to the ledger as a note, not
    // a failure, because the run only waits.
    auto* const notice = static_cast<DirectNotice*>(context);
    notice->ledger->Note(Printable(notice->step->path) + ": locked; waiting its turn (at most " +
                         LockWaitText() + " for another program's lock)");
}

// The fingerprint is journaled and flushed before the copy is made, so any nonzero result reaches
// the library before the file's first byte changes.
int DirectNotice::Before(void* context)
{
    auto* const notice = static_cast<DirectNotice*>(context);
    notice->journal->AddPlain(notice->step->seq, notice->plain->Value());
    const int journalError = notice->trouble->Sync();
    if (journalError != 0) {
        return journalError;
    }
    if (Exists(notice->copy)) {
        return 0;  // kept by an earlier attempt at this step
    }
    // The error is kept in the notice as well as returned, so that Place can later report a failed
    // copy-aside rather than the write failure that followed it.
    notice->error = MakePrivateDirectory(fs::path(notice->copy).parent_path().string());
    if (notice->error == 0) {
        notice->error = CopyAside(notice->path, notice->copy);
    }
    return notice->error;
}

// ---- the batch ---------------------------------------------------------------

void Batch::Add(kestrane::Pending* pending, std::unique_ptr<KeptNotice> notice, std::size_t index,
                const std::string& path, const std::string& reachable, std::uint64_t bytes,
                const FileId& times)
{
    // A full batch is swapped out under the lock and committed after the lock is released, so
    // other threads can keep adding while this one flushes.
    std::vector<Entry> full;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const Step step = notice->step;
        const std::uint64_t plain = notice->plain.Value();
        entries_.push_back(
            {pending, step, plain, index, path, reachable, bytes, times, std::move(notice), {}});
        bytes_ += bytes;
        // A commit starts once the count reaches files_ or the bytes reach kBytes (64 MiB): with
        // files_ 8, the eighth small file commits all eight, and a single 100 MiB file commits
        // alone.
        if (entries_.size() < files_ && bytes_ < kBytes) {
            return;
        }
        full.swap(entries_);
        bytes_ = 0;
    }
    Commit(full);
}

// Takes whatever is left, below either threshold; the destructor calls this, so nothing added
// stays pending.
bool Batch::Flush()
{
    std::vector<Entry> rest;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        rest.swap(entries_);
        bytes_ = 0;
    }
    Commit(rest);
    // Commit does not empty rest, so this still tells whether anything was taken.
    return !rest.empty();
}

// ---- a commit ----------------------------------------------------------------

void Batch::Commit(std::vector<Entry>& entries)
{
    if (entries.empty()) {
        return;
    }
    // What each file will hold, on disk before any of them changes.
    for (const Entry& entry : entries) {
        journal_.AddPlain(entry.step.seq, entry.plain);
    }
    // A failed sync is reported once by JournalTrouble; then no volume is flushed and every
    // pending file is aborted.
    const int journalError = trouble_.Sync();
    std::map<std::uint64_t, int> flushed;  // by volume: 0, or why its flush failed
    for (const Entry& entry : entries) {
        // FlushPending runs once per device, through the first entry on it, and its result stands
        // for every entry on that volume.
        if (journalError == 0 && flushed.count(entry.step.before.device) == 0) {
            flushed[entry.step.before.device] = kestrane::FlushPending(entry.pending);
        }
    }
    std::set<std::string> directories;
    std::vector<const Entry*> placed;
    for (Entry& entry : entries) {
        if (journalError != 0) {
            kestrane::AbortPending(entry.pending);  // left as it was; said once
            continue;
        }
        if (Place(entry, flushed[entry.step.before.device])) {
            directories.insert(fs::path(entry.reachable).parent_path().string());
            placed.push_back(&entry);
        }
    }
    // The set holds each directory once however many files were renamed in it; a failed directory
    // sync is ignored here.
    for (const std::string& directory : directories) {
        static_cast<void>(SyncDirectory(directory));  // the renames
    }
    // Only placed entries reach RecordDone, and only after the directory syncs, so no done line
    // comes before its rename.
    RecordDone(placed);
}

bool Batch::Place(Entry& entry, int flushed)
{
    const std::string shown = Printable(entry.step.path);
    int error = flushed;
    if (error != 0) {
        kestrane::AbortPending(entry.pending);
    } else {
        error = kestrane::CommitPending(entry.pending, true, &entry.after);
    }
    // When the notice's own copy-aside failed, that failure is the one reported, not the commit
    // error.
    if (error != 0 && entry.notice->notice.error != 0) {
        ledger_.Failed(entry.index, entry.path,
                       shown + ": cannot be copied aside to " +
                           Printable(entry.notice->notice.copy) + ": " +
                           Cause(entry.notice->notice.error));
        return false;
    }
    if (error == kestrane::kSourceChanged) {
        // Another file took its name after it was read (an editor's
        // save): that file is kept, this result dropped.
        ledger_.Failed(entry.index, entry.path,
                       shown + ": changed since the run looked at it; left as it is");
        return false;
    }
    if (error != 0) {
        ledger_.Failed(entry.index, entry.path,
                       shown + ": destination cannot be written: " + Cause(error));
        return false;
    }
    // Inode 0 means the commit gave no status for the result, so the original times are put back
    // by name.
    if (entry.after.inode == 0) {
        static_cast<void>(PutTimesBack(entry.reachable, entry.times));
    }
    return true;
}

void Batch::RecordDone(const std::vector<const Entry*>& placed)
{
    for (const Entry* entry : placed) {
        FileId after;
        // With a status from the commit, Recorded starts from it; otherwise Record looks the file
        // up by name.
        const int error = entry->after.inode != 0 ? Recorded(entry->reachable, entry->after, after)
                                                  : Record(entry->reachable, after);
        // The content is already replaced here, yet the file counts as failed and gets no done
        // line.
        if (error != 0) {
            ledger_.Failed(
                entry->index, entry->path,
                Printable(entry->step.path) + ": done, but cannot be looked at: " + Cause(error));
            continue;
        }
        journal_.AddDone(entry->step.seq, after);
        NoteTimesLost(ledger_, entry->step.path, entry->times, after);
        ledger_.Done(entry->index, entry->path, entry->bytes);
    }
}

}  // namespace kestrane_tool
