#include "run.h"

#include "console.h"
#include "content.h"
#include "files.h"
#include "journal.h"
#include "key_table.h"
#include "platform.h"
#include "records.h"
#include "report.h"
#include "run/decision.h"
#include "transform.h"
#include "walk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace kestrane_tool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Steps whose journal lines share one flush: many files for one flush, but
// not so many bytes that a run stopped early has much of its list written
// down for nothing.
constexpr std::size_t kBatchSteps = 256;
constexpr std::uint64_t kBatchBytes = std::uint64_t{256} << 20;

std::string Absolute(const std::string& path)
{
    // The tool never changes its working directory: asked once, not for
    // every file of a run.
    static const fs::path here = [] {
        std::error_code error;
        fs::path found = fs::current_path(error);
        return error ? fs::path() : found;
    }();
    const fs::path given(path);
    if (given.is_absolute()) {
        return given.lexically_normal().string();
    }
    return here.empty() ? path : (here / given).lexically_normal().string();
}

bool Exists(const std::string& path)
{
    FileId id;
    return Identify(path, false, id) == 0;
}

std::string Duration(double seconds)
{
    const long whole = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// Runs work(i) for every item on up to threads threads, taking no new item
// once interrupted. Items become workable in batches: prepare(from, settle)
// readies the items from `from` on and returns where it stopped; one
// thread at a time prepares, while the others go on with what is ready.
// settle() waits, for prepare, until every item before `from` has been
// worked.
void RunPool(std::size_t count, unsigned threads,
             const std::function<std::size_t(std::size_t, const std::function<void()>&)>& prepare,
             const std::function<void(std::size_t)>& work)
{
    std::mutex mutex;
    std::condition_variable prepared;
    std::condition_variable worked;
    std::size_t next = 0;
    std::size_t ready = 0;
    std::size_t ended = 0;
    bool preparing = false;
    const std::function<void()> settle = [&]() {
        std::unique_lock<std::mutex> lock(mutex);
        worked.wait(lock, [&] { return ended >= ready; });
    };
    const auto loop = [&]() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!Interrupted().load()) {
            if (next < ready) {
                const std::size_t item = next++;
                lock.unlock();
                work(item);
                lock.lock();
                if (++ended == ready && preparing) {
                    worked.notify_all();
                }
            } else if (ready >= count) {
                break;
            } else if (preparing) {
                prepared.wait(lock);
            } else {
                preparing = true;
                const std::size_t from = ready;
                lock.unlock();
                const std::size_t to = std::max(from + 1, std::min(count, prepare(from, settle)));
                lock.lock();
                ready = to;
                preparing = false;
                prepared.notify_all();
            }
        }
    };
    const unsigned extra = static_cast<unsigned>(
        std::min<std::size_t>(threads == 0 ? 0 : threads - 1, count == 0 ? 0 : count - 1));
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < extra; ++i) {
        workers.emplace_back(loop);
    }
    loop();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

// The progress line, redrawn by a thread of its own while the run goes.
class ProgressLine {
public:
    ProgressLine(Reporter& reporter, const Counters& counters, std::size_t files,
                 std::uint64_t bytes)
        : reporter_(reporter), counters_(counters), files_(files), bytes_(bytes)
    {
        if (reporter_.progress()) {
            thread_ = std::thread([this]() { Loop(); });
        }
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        signal_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        reporter_.Clear();
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        do {
            reporter_.Progress(Text());
        } while (
            !signal_.wait_for(lock, std::chrono::milliseconds(200), [this] { return finished_; }));
    }

    std::string Text() const
    {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        const std::uint64_t read = std::min(counters_.bytesRead.load(), bytes_);
        const double rate = elapsed > 0.0 ? static_cast<double>(read) / elapsed : 0.0;
        const std::size_t ended =
            counters_.done + counters_.already + counters_.skipped + counters_.failed;
        std::string text = std::to_string(ended) + "/" + std::to_string(files_) + " files, " +
                           Bytes(read) + " of " + Bytes(bytes_);
        if (elapsed >= 0.5 && rate > 0.0) {
            text += ", " + Bytes(static_cast<std::uint64_t>(rate)) + "/s, " +
                    Duration(static_cast<double>(bytes_ - read) / rate) + " left";
        }
        return text;
    }

    Reporter& reporter_;
    const Counters& counters_;
    std::size_t files_;
    std::uint64_t bytes_;
    Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
    std::condition_variable signal_;
    bool finished_ = false;
    std::thread thread_;
};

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

// The plain bytes of a file of count bytes that is operation's input (of
// its result, where it is the result): what a run and its undo both count.
std::uint64_t PlainBytes(Operation operation, std::uint64_t count, bool result = false)
{
    const bool plain = (operation == Operation::kEncrypt) != result;
    return plain ? count : kestrane::PlainSizeOfRecord(count);
}

// Why a file cannot be this operation's input, said before the journal
// records it: "" when it can. first is its first byte.
std::string InputRefusal(Operation operation, const FileId& id, int first)
{
    return InputProblem(operation, static_cast<std::uintmax_t>(id.size), first);
}

// A file whose step ended but whose times may not have been put back: its
// modification time before the step (a journal keeps no access time), then
// the file as it is (now when that fails).
FileId TimesPutBack(const std::string& path, const FileId& before, const FileId& now)
{
    FileId after = now;
    if (now.modified != before.modified && PutTimesBack(path, before) == 0 &&
        Identify(path, true, after) != 0) {
        after = now;
    }
    return after;
}

// A file whose times could not be given back (only its owner may set them,
// and a file another user owns is written directly, as it is): it now
// looks newer than it is, which whoever sorts or syncs by time should hear.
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

// Where a step was cut off, the library may have left its new file under a
// temporary name (killed between naming and renaming it): removed, once per
// directory, before the step is taken up again.
class Strays {
public:
    void Clean(const std::string& path)
    {
        const std::string directory = fs::path(path).parent_path().string();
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
        const std::string directory = fs::path(file).parent_path().string();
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

kestrane::platform::SourceIdentity ExpectedOf(const FileId& id)
{
    kestrane::platform::SourceIdentity expected;
    expected.inode = id.inode;
    expected.size = id.size;
    expected.modified = id.modified;
    expected.changed = id.changed;
    return expected;
}

// A result as the library found it once in place, as a journal records it.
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

// The file at path as a journal records it: its volume's lasting identity
// in place of the device number.
int Record(const std::string& path, FileId& id)
{
    const int error = Identify(path, true, id);
    if (error == 0) {
        id.device = VolumeOf(path, id.device);
    }
    return error;
}

// A name the system accepts for an absolute path: past PATH_MAX, the same
// path relative to the working directory, as the walk itself reached it.
std::string Reachable(const std::string& path)
{
#ifdef PATH_MAX
    constexpr std::size_t kLongest = PATH_MAX;
#else
    constexpr std::size_t kLongest = 4096;
#endif
    if (path.size() < kLongest) {
        return path;
    }
    // The working directory's own name may be past PATH_MAX too, which the
    // system will not tell; the shell's record of it stands in (and the
    // library checks that the file it opens is the one recorded).
    std::error_code error;
    fs::path here = fs::current_path(error);
    const char* const shell = std::getenv("PWD");
    if (error && shell != nullptr && shell[0] == '/') {
        here = fs::path(shell);
        error.clear();
    }
    const std::string relative = error ? path : fs::path(path).lexically_relative(here).string();
    return relative.empty() ? path : relative;
}

// A run or an undo cut off keeps its own directories of new files open
// until it ends -- in directories it had finished with too, where nothing
// may be left to do now: each directory the journal names is cleaned.
void CleanAfterCutOff(Strays& strays, const JournalContents& contents)
{
    if (!contents.ended) {
        for (const Step& step : contents.steps) {
            strays.Clean(Reachable(step.path));
        }
    }
}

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
    static void Waiting(void* context)
    {
        auto* const notice = static_cast<DirectNotice*>(context);
        notice->ledger->Note(Printable(notice->step->path) +
                             ": locked; waiting its turn (at most " + LockWaitText() +
                             " for another program's lock)");
    }

    static int Before(void* context)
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
        notice->error = MakePrivateDirectory(fs::path(notice->copy).parent_path().string());
        if (notice->error == 0) {
            notice->error = CopyAside(notice->path, notice->copy);
        }
        return notice->error;
    }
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

// The descriptors this process may hold at once: its soft limit, raised
// first towards wanted as far as the hard limit allows.
std::size_t DescriptorRoom(std::size_t wanted)
{
#ifdef _WIN32
    return wanted;  // no such limit
#else
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 256;
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
        static_cast<void>(setrlimit(RLIMIT_NOFILE, &limit));
        static_cast<void>(getrlimit(RLIMIT_NOFILE, &limit));
    }
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted
               ? wanted
               : static_cast<std::size_t>(limit.rlim_cur);
#endif
}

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

Shares ShareDescriptors(unsigned jobs)
{
    constexpr std::size_t kBatchMost = 1024;
    constexpr std::size_t kFoldersMost = 64;
    constexpr std::size_t kPerFile = 8;  // three each, twice over, and a folder kept open
    constexpr std::size_t kPerFolder = 3;
    constexpr std::size_t kPerWorker = 8;  // its file in the making, its folder
    // The journal, the standard streams, the progress line and what the
    // library opens for a moment (a private directory, a volume's identity).
    constexpr std::size_t kReserve = 16;
    // With room enough, each file's flush is shared by a thousand others
    // (a flush of the file system costs about as much as writing a
    // thousand small files) and a run over a great many directories stops
    // to let the locks of those it is done with go only once in a long while.
    constexpr std::size_t kWide = kPerFile * kBatchMost + 256;
    constexpr std::size_t kLocksWanted = 1024;
    const std::size_t room = DescriptorRoom(kWide + kLocksWanted);
    if (room >= kWide + kFoldersMost) {
        return {kBatchMost, kFoldersMost, room - kWide, jobs};
    }
    // A quarter of what is left for the workers, a quarter for locks, an
    // eighth for folders, the rest for the batch; at least one of each.
    std::size_t spare = room > 2 * kReserve ? room - kReserve : room / 2;
    const std::size_t workers = std::max<std::size_t>(1, spare / 4 / kPerWorker);
    Shares shares{};
    shares.jobs = static_cast<unsigned>(std::min<std::size_t>(std::max(1U, jobs), workers));
    spare -= std::min(spare, shares.jobs * kPerWorker);
    shares.locks = std::max<std::size_t>(1, spare / 4);
    shares.folders = std::clamp<std::size_t>(spare / 8 / kPerFolder, 1, kFoldersMost);
    shares.batch = std::clamp<std::size_t>(spare / 2 / (kPerFile / 2 * shares.jobs), 1, kBatchMost);
    return shares;
}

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
             const FileId& times)
    {
        std::vector<Entry> full;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const Step step = notice->step;
            const std::uint64_t plain = notice->plain.Value();
            entries_.push_back({pending,
                                step,
                                plain,
                                index,
                                path,
                                reachable,
                                bytes,
                                times,
                                std::move(notice),
                                {}});
            bytes_ += bytes;
            if (entries_.size() < files_ && bytes_ < kBytes) {
                return;
            }
            full.swap(entries_);
            bytes_ = 0;
        }
        Commit(full);
    }

    // Commits what is pending; whether there was anything.
    bool Flush()
    {
        std::vector<Entry> rest;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            rest.swap(entries_);
            bytes_ = 0;
        }
        Commit(rest);
        return !rest.empty();
    }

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

    void Commit(std::vector<Entry>& entries)
    {
        if (entries.empty()) {
            return;
        }
        // What each file will hold, on disk before any of them changes.
        for (const Entry& entry : entries) {
            journal_.AddPlain(entry.step.seq, entry.plain);
        }
        const int journalError = trouble_.Sync();
        std::map<std::uint64_t, int> flushed;  // by volume: 0, or why its flush failed
        for (const Entry& entry : entries) {
            if (journalError == 0 && flushed.count(entry.step.before.device) == 0) {
                flushed[entry.step.before.device] = kestrane::FlushPending(entry.pending);
            }
        }
        std::set<std::string> directories;
        std::vector<const Entry*> committed;
        for (Entry& entry : entries) {
            if (journalError != 0) {
                kestrane::AbortPending(entry.pending);  // left as it was; said once
                continue;
            }
            const std::string shown = Printable(entry.step.path);
            int error = flushed[entry.step.before.device];
            if (error != 0) {
                kestrane::AbortPending(entry.pending);
            } else {
                error = kestrane::CommitPending(entry.pending, true, &entry.after);
            }
            if (error != 0 && entry.notice->notice.error != 0) {
                ledger_.Failed(entry.index, entry.path,
                               shown + ": cannot be copied aside to " +
                                   Printable(entry.notice->notice.copy) + ": " +
                                   Cause(entry.notice->notice.error));
                continue;
            }
            if (error == kestrane::kSourceChanged) {
                // Another file took its name after it was read (an editor's
                // save): that file is kept, this result dropped.
                ledger_.Failed(entry.index, entry.path,
                               shown + ": changed since the run looked at it; left as it is");
                continue;
            }
            if (error != 0) {
                ledger_.Failed(entry.index, entry.path,
                               shown + ": destination cannot be written: " + Cause(error));
                continue;
            }
            if (entry.after.inode == 0) {
                static_cast<void>(PutTimesBack(entry.reachable, entry.times));
            }
            directories.insert(fs::path(entry.reachable).parent_path().string());
            committed.push_back(&entry);
        }
        for (const std::string& directory : directories) {
            static_cast<void>(SyncDirectory(directory));  // the renames
        }
        for (const Entry* entry : committed) {
            FileId after;
            const int error = entry->after.inode != 0
                                  ? Recorded(entry->reachable, entry->after, after)
                                  : Record(entry->reachable, after);
            if (error != 0) {
                ledger_.Failed(entry->index, entry->path,
                               Printable(entry->step.path) +
                                   ": done, but cannot be looked at: " + Cause(error));
                continue;
            }
            journal_.AddDone(entry->step.seq, after);
            NoteTimesLost(ledger_, entry->step.path, entry->times, after);
            ledger_.Done(entry->index, entry->path, entry->bytes);
        }
    }

    Journal& journal_;
    JournalTrouble& trouble_;
    Ledger& ledger_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t bytes_ = 0;
    std::size_t files_;
};

// A direct write of the library that a kill or a power cut cut short puts
// the file's old content back at the library's next call on it: made now,
// before the file is judged, so that it is judged as it really is -- unless
// something else has written the file since it was cut off, which putting
// the old bytes back would undo: false then, and the file is left alone.
bool TakeBackCutOffWrite(const Journal& journal, const Step& step, const std::string& path)
{
    // The library puts its old bytes back only over the file as its cut
    // left it, and otherwise drops its copy: asked first, so that no copy
    // of a file written since stays behind.
    static_cast<void>(kestrane::RecoverDestination(path.c_str()));
    const std::string copy = journal.CopyPath(step.seq);
    return !Exists(copy) || CutOffAsExpected(path, copy, step);
}

// What is known of a step's file now: its identity, and its content where
// the identity cannot tell.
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
    void Execute(const Work& work, std::size_t index, const std::string& path)
    {
        const Step& step = work.step;
        const std::string shown = Printable(step.path);
        const auto fail = [&](const std::string& text) { ledger_.Failed(index, path, text); };
        // Its times as it was looked at, which the result keeps: a run
        // changes what a file holds, not when it was written. The library
        // transforms it only while it is still that file, modification time
        // and all, so they need no second look.
        FileId times = step.before;
        times.modified = work.expected.modified;
        times.accessed = work.accessed;
        const Operation operation = OperationOf(step.op);
        kestrane::Fingerprint plain;
        DirectNotice notice{&trouble_, &journal_, &step,
                            &plain,    work.path, journal_.CopyPath(step.seq),
                            0,         &ledger_};
        kestrane::TransformResult result;
        kestrane::Pending* pending = nullptr;
        // Given to the new file before it is flushed and put in place.
        kestrane::platform::FileTimes keep;
        keep.modified = times.modified;
        keep.accessed = times.accessed;
        const bool keepKnown = times.accessed != kUnknownTime && times.modified != kUnknownTime;
        const Folders::Handle folder =
            folders_.For(fs::path(work.path).parent_path().string(), work.round);
        const auto attempt = [&]() {
            kestrane::TransformOptions options = OptionsFor(counters_, &step);
            options.folder = folder.get();
            options.keepTimes = keepKnown && batch_ != nullptr ? &keep : nullptr;
            options.notice.before = &DirectNotice::Before;
            options.notice.waiting = &DirectNotice::Waiting;
            options.notice.context = &notice;
            options.plain = &plain;
            options.expected = &work.expected;
            if (batch_ != nullptr) {
                options.defer = &pending;
            }
            return TransformOne(operation, work.path, work.path, options);
        };
        // A batch of replacements holds their new files until it commits,
        // and every worker one file in the making. A disk that fills up
        // with them: the file is tried again alone -- once the others have
        // ended theirs and the batch has committed, giving the old files'
        // room back -- and committed at once, as a run of one file at a
        // time would have done it.
        std::unique_lock<std::shared_mutex> alone(room_, std::defer_lock);
        {
            const std::shared_lock<std::shared_mutex> sharing(room_);
            result = attempt();
        }
        if (result.error == ENOSPC && batch_ != nullptr) {
            alone.lock();
            batch_->Flush();
            counters_.bytesRead.fetch_sub(result.bytesIn, std::memory_order_relaxed);
            result = attempt();
        }
        if (result.error == kestrane::kCancelled) {
            return;  // left as it was: not started
        }
        if (trouble_.error() != 0) {
            return;  // left as it was; the journal's trouble is said once
        }
        if (notice.error != 0) {
            fail(shown + ": cannot be copied aside to " + Printable(notice.copy) + ": " +
                 Cause(notice.error));
            return;
        }
        if (result.error == kestrane::kSourceChanged) {
            fail(shown + ": changed since the run looked at it; left as it is");
            return;
        }
        if (result.error == EBUSY && result.atDestination) {
            fail(shown + ": " + Why(operation, result) + "; left as it is");
            return;
        }
        if (result.error != 0) {
            fail(Describe(operation, result, shown, shown));
            return;
        }
        const std::uint64_t bytes = PlainBytes(operation, result.bytesIn);
        if (pending != nullptr) {
            auto kept = std::make_unique<KeptNotice>(KeptNotice{step, plain, notice});
            kept->notice.step = &kept->step;
            kept->notice.plain = &kept->plain;
            kestrane::RedirectNotice(
                pending, {&DirectNotice::Before, &kept->notice, &DirectNotice::Waiting});
            batch_->Add(pending, std::move(kept), index, path, work.path, bytes, times);
            if (alone.owns_lock()) {
                batch_->Flush();
            }
            return;
        }
        static_cast<void>(PutTimesBack(work.path, times));
        journal_.AddPlain(step.seq, plain.Value());
        FileId after;
        const int error = Record(work.path, after);
        if (error != 0) {
            fail(shown + ": done, but cannot be looked at: " + Cause(error));
            return;
        }
        journal_.AddDone(step.seq, after);
        NoteTimesLost(ledger_, step.path, times, after);
        ledger_.Done(index, path, bytes);
    }

    // Every file of rounds up to round has been looked at.
    void Prepared(std::uint64_t round) { folders_.Prepared(round); }
    // Nothing is pending, and no file in the making: the folders close,
    // their own directories going with them (opened again should more
    // files come).
    void Ended() { folders_.Close(); }

private:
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
                  const std::function<const std::string&(std::size_t)>& pathOf)
{
    std::uint64_t rounds = 0;  // only one preparation runs at a time
    const auto prepare = [&](std::size_t from, const std::function<void()>& settle) {
        const std::uint64_t round = ++rounds;
        std::size_t steps = 0;
        std::uint64_t bytes = 0;
        std::size_t i = from;
        for (; i < count && steps < kBatchSteps && bytes < kBatchBytes; ++i) {
            if (locks.Full()) {
                if (i > from) {
                    break;  // this batch's files hold what there is
                }
                // Every directory held is done with once the files begun
                // have ended and those pending are in place: what the run
                // does at its end, done for them now -- their folders and
                // their own directories go, their times go back -- and
                // they are let go.
                settle();
                batch.Flush();
                runner.Ended();
                if (!Interrupted().load()) {
                    times.PutBack();
                }
                locks.ReleaseAll();
            }
            if (decide(i)) {
                ++steps;
                bytes += sizeOf(i);
            }
            if (works[i] != nullptr) {
                works[i]->round = works[i]->walked ? 0 : round;
            }
        }
        runner.Prepared(round);
        if (trouble.Sync() != 0) {
            for (std::size_t k = from; k < i; ++k) {
                works[k].reset();
            }
        }
        return i;
    };
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        bytes += sizeOf(i);
    }
    const ProgressLine progress(reporter, counters, count, bytes);
    RunPool(count, jobs, prepare, [&](std::size_t i) {
        if (works[i] != nullptr) {
            runner.Execute(*works[i], i, pathOf(i));
        }
        works[i].reset();
    });
    batch.Flush();
    runner.Ended();
}

// After the journal's last flush: copies kept for steps that have ended are
// no longer needed, and must not stay (they may hold plain data). A copy of
// a file that something else changed while its step was under way stays:
// the run named it, and it may be the only copy of what the file was.
void RemoveEndedCopies(Journal& journal)
{
    const std::vector<Journal::Mark>& marks = journal.marks();
    std::set<std::uint64_t> undone;
    for (const Journal::Mark& mark : marks) {
        if (mark.origin != 0 && mark.done) {
            undone.insert(mark.origin);
        }
    }
    // Copies are kept only for files the library wrote in place: most runs
    // have none, and no directory for them.
    const bool anyCopies = Exists(journal.path() + ".copies");
    for (std::uint64_t seq = 1; anyCopies && seq <= marks.size(); ++seq) {
        const Journal::Mark& mark = marks[static_cast<std::size_t>(seq - 1)];
        if (mark.done || undone.count(seq) != 0 || journal.IsSettled(seq)) {
            RemoveFile(journal.CopyPath(seq));
        }
    }
    // Copies cut off while made (the journal's lock keeps any other run out).
    std::error_code ignored;
    const fs::path copies(journal.path() + ".copies");
    for (fs::directory_iterator it(copies, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
        if (it->path().extension() == ".part") {
            RemoveFile(it->path().string());
        }
    }
    fs::remove(copies, ignored);  // only when empty
}

// Closes a journaled run: its end on disk, then the copies gone.
int CloseJournal(Journal& journal, JournalTrouble& trouble, bool interrupted)
{
    if (trouble.error() != 0) {
        return trouble.error();  // said already; nothing more is written
    }
    if (!interrupted) {
        journal.AddLine("end");
    }
    const int error = trouble.Sync();
    if (error != 0) {
        return error;
    }
    RemoveEndedCopies(journal);
    return 0;
}

// The copy of a step's file kept aside, when there is one, in words.
std::string CopyWords(const Journal& journal, std::uint64_t seq)
{
    const std::string copy = journal.CopyPath(seq);
    return Exists(copy) ? "; what it was before the step is kept in " + Printable(copy) : "";
}

// The summary, and the report closed with the files never reached and the
// totals; the exit status.
int Finish(Reporter& reporter, Ledger& ledger, const std::vector<std::string>& paths,
           const Tally& tally, bool interrupted, double seconds, const char* doneWord,
           const char* alreadyWord = "already done")
{
    reporter.Note(SummaryText(tally, interrupted, seconds, doneWord, alreadyWord));
    const int error = ledger.Close(paths, tally, interrupted, seconds);
    if (error != 0) {
        reporter.Failure("the report cannot be written: " + Cause(error));
    }
    if (interrupted) {
        return 130;
    }
    return tally.failed > 0 || error != 0 ? 1 : 0;
}

// The run's paths, for the report's files never reached (none without one).
std::vector<std::string> PathsOf(const WalkResult& walk, const Ledger& ledger)
{
    std::vector<std::string> paths;
    if (!ledger.Reporting()) {
        return paths;
    }
    paths.reserve(walk.files.size());
    for (const WalkFile& file : walk.files) {
        paths.push_back(file.path);
    }
    return paths;
}

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether an output made by an earlier run may still be this input's
// result, by its times: the size the input makes, the input's modification
// time (which a run gives its results), and finished after the input last
// changed in any way (the change time, which no program can set back). An
// output these rule out is made again without reading anything: an input
// rewritten with its size and time kept (`touch -r`, `rsync --inplace`), or
// whose permissions or owner changed. What they let through is not yet
// known to be the result: an input replaced by other bytes of its size and
// time whose output was copied back afterwards, or two directories of
// alike files swapped, keep older change times than their outputs; only
// the bytes tell (HoldsResult). Where results are not dated (Windows), an
// output not older than its input.
bool MayBeMade(const FileId& input, const FileId& output, std::uint64_t expected)
{
    if (!output.regular || output.size != expected) {
        return false;
    }
#ifdef _WIN32
    return output.modified >= input.modified;
#else
    return output.modified == input.modified && output.changed > input.changed;
#endif
}

// Whether the plain bytes of the record on one descriptor are the bytes of
// the plain file on the other, read side by side a chunk at a time (memory
// stays the same whatever the size), the record unscrambled as the library
// reads it at an offset.
bool RecordHolds(int recordFd, int plainFd)
{
    kestrane::RecordReader* reader = nullptr;
    if (kestrane::AdoptRecordReader(recordFd, reader) != 0) {
        return false;  // no record: never this run's result
    }
    kestrane::platform::SourceFile* plain = nullptr;
    std::uint64_t plainSize = 0;
    bool same = kestrane::platform::AdoptSource(plainFd, plain) == 0 &&
                kestrane::platform::MeasureSource(plain, plainSize) == 0 &&
                plainSize == kestrane::PlainSizeOf(reader);
    constexpr std::uint64_t kChunk = std::uint64_t{256} << 10;
    const std::size_t chunk = static_cast<std::size_t>(std::min(plainSize, kChunk));
    std::vector<char> fromRecord(same ? chunk : 0);
    std::vector<char> fromPlain(same ? chunk : 0);
    for (std::uint64_t offset = 0; same && offset < plainSize;) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk, plainSize - offset));
        std::size_t got = 0;
        same = kestrane::ReadPlainAt(reader, offset, fromRecord.data(), size, got) == 0 &&
               got == size &&
               kestrane::platform::ReadSourceAt(plain, offset, fromPlain.data(), size) == 0 &&
               std::memcmp(fromRecord.data(), fromPlain.data(), size) == 0;
        offset += size;
    }
    kestrane::platform::CloseSource(plain);
    kestrane::CloseRecordReader(reader);
    return same;
}

// Whether the output is this input's result by what it holds: encrypting,
// a record (any key index) of the input's bytes; decrypting, the plain
// bytes of the input's record. Neither file is dated by being read, where
// the system allows it: the output keeps the access time it was given.
bool HoldsResult(Operation operation, const std::string& input, const std::string& output,
                 std::uint64_t inputSize)
{
    if (inputSize == 0) {
        return true;  // an empty input's result is empty, as the sizes showed
    }
    const bool encrypting = operation == Operation::kEncrypt;
    int recordFd = -1;
    int plainFd = -1;
    const bool opened = OpenUndated(encrypting ? output : input, recordFd) == 0 &&
                        OpenUndated(encrypting ? input : output, plainFd) == 0;
    const bool holds = opened && RecordHolds(recordFd, plainFd);
    CloseDescriptor(plainFd);
    CloseDescriptor(recordFd);
    return holds;
}

// An output made from this input by an earlier run and still its result:
// its times allow it, and then its bytes show it.
bool AlreadyMade(Operation operation, const std::string& input, const FileId& inputId,
                 const std::string& output, const FileId& outputId, std::uint64_t expected)
{
    return MayBeMade(inputId, outputId, expected) &&
           HoldsResult(operation, input, output, inputId.size);
}

// A later run reads a result only when its change time is later than its
// input's (see MayBeMade). Where the kernel stamps changes with a coarse
// clock, a result finished within the tick of its input's last change would
// share that time and be made again for nothing: its times are then set
// again once the clock has moved on. Only an input changed a moment ago waits,
// and at most about a tick.
void DateAfter(const std::string& output, const FileId& input)
{
    if (input.changed == 0) {
        return;  // a system that keeps no change time (Windows)
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        FileId out;
        if (Identify(output, true, out) != 0 || out.changed > input.changed) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        static_cast<void>(PutTimesBack(output, input));
    }
}

// New files and directories made private to this user while a run fills
// an output tree; each is given its source's permissions once complete.
class PrivateCreation {
public:
    PrivateCreation() : previous_(SetCreationMask(077)) {}
    PrivateCreation(const PrivateCreation&) = delete;
    PrivateCreation& operator=(const PrivateCreation&) = delete;
    ~PrivateCreation() { SetCreationMask(previous_); }

private:
    unsigned previous_;
};

// Into an output directory: no journal, as every output appears complete
// or not at all; an output already complete for its input is not redone.
// Each result, directory and symbolic link takes its source's owner,
// permissions, attributes and times.
int RunToDirectory(const DataSetOptions& options, WalkResult& walk, Ledger& ledger,
                   Reporter& reporter, Counters& counters, Clock::time_point start)
{
    // A directory or link that cannot be made counts as a failure of its own.
    std::size_t unmadeCount = 0;
    const auto unmade = [&](const std::string& path, const std::string& what, int error) {
        ++unmadeCount;
        ledger.Failed(Ledger::kNoIndex, path, Printable(path) + ": " + what + ": " + Cause(error));
    };
    {
        // -o DIR itself is no source's: made as the user makes directories.
        std::error_code error;
        fs::create_directories(fs::path(options.outputDirectory), error);
        if (error) {
            unmade(options.outputDirectory, "cannot be created", error.value());
        }
    }
    // Until its files are complete a directory is this user's alone, so that
    // nothing in it is reachable before it has its final permissions.
    std::unique_ptr<PrivateCreation> creation = std::make_unique<PrivateCreation>();
    bool refusedDirectory = false;
    for (const OutputDirectory& directory : walk.outputDirectories) {
        if (directory.source.empty()) {
            continue;
        }
        std::error_code error;
        if (!fs::create_directories(fs::path(directory.path), error) && !error) {
            // Made by an earlier run: its own again, or nothing goes in it.
            const int refused = MakePrivate(directory.path);
            if (refused != 0) {
                // Nothing more is made: a link here would take the
                // directories below it wherever it points, an input's
                // tree among them.
                unmade(directory.path, "cannot be made this user's alone", refused);
                refusedDirectory = true;
                break;
            }
        }
        if (error) {
            unmade(directory.path, "cannot be created", error.value());
        }
    }
    if (refusedDirectory) {
        // Nothing is written into a tree another user could reach.
        return Finish(
            reporter, ledger, PathsOf(walk, ledger),
            counters.Snapshot(walk.files.size() + walk.problems + unmadeCount, walk.otherNames),
            Interrupted().load(), Since(start), "done");
    }
    const Operation operation = options.operation;
    // The result, once written, takes the input's attributes and times as
    // they were before it was read. An input that changed while it was read
    // leaves no result.
    const auto finish = [&](std::size_t i, const FileId& was, std::uint64_t bytes) {
        const WalkFile& file = walk.files[i];
        FileId now;
        if (Identify(file.path, true, now) == 0 &&
            (!SameState(now, was) || now.changed != was.changed)) {
            RemoveFile(file.output);
            ledger.Failed(i, file.path,
                          Printable(file.path) + ": changed while it was read; no result made");
            return;
        }
        const int error = GiveAttributes(file.path, file.output, was);
        if (error != 0) {
            ledger.Failed(i, file.path,
                          Printable(file.output) + ": written, but its permissions and times " +
                              "cannot be given: " + Cause(error));
            return;
        }
        DateAfter(file.output, was);
        ledger.Done(i, file.path, PlainBytes(operation, bytes));
    };
    // An output already complete for its input is not made again; an output
    // that is the input itself is never written.
    const auto transform = [&](std::size_t i) {
        const WalkFile& file = walk.files[i];
        const std::string source = Printable(file.path);
        const std::string destination = Printable(file.output);
        FileId was;
        const int gone = Identify(file.path, true, was);
        if (gone != 0) {
            ledger.Failed(i, file.path, source + ": " + Cause(gone));
            return;
        }
        FileId out;
        if (Identify(file.output, true, out) == 0) {
            const std::uint64_t expected = was.size == 0 ? 0
                                           : operation == Operation::kEncrypt
                                               ? kestrane::RecordSizeOf(was.size)
                                               : kestrane::PlainSizeOfRecord(was.size);
            if (AlreadyMade(operation, file.path, was, file.output, out, expected)) {
                ledger.Already(i, file.path);
                return;
            }
            if (SameFile(out, was)) {
                ledger.Failed(i, file.path,
                              destination + ": is " + source + " itself, left as it is");
                return;
            }
        }
        const int uncleared = ClearOutput(file.output);
        if (uncleared != 0) {
            ledger.Failed(i, file.path,
                          destination + ": destination cannot be written: " + Cause(uncleared));
            return;
        }
        if (was.size == 0) {
            // Nothing to scramble: an empty file stays empty.
            const int error = WriteEmptyFile(file.output);
            if (error != 0) {
                ledger.Failed(i, file.path,
                              destination + ": destination cannot be written: " + Cause(error));
            } else {
                finish(i, was, 0);
            }
            return;
        }
        const kestrane::TransformResult result =
            TransformOne(operation, file.path, file.output, OptionsFor(counters, nullptr));
        if (result.error == 0) {
            finish(i, was, result.bytesIn);
        } else if (result.error == kestrane::kCancelled) {
            // Not started, as far as the output is concerned.
        } else if (operation == Operation::kDecrypt && !options.strict &&
                   result.error == kestrane::kNotARecord) {
            ledger.Skipped(i, file.path,
                           source + ": skipped, not a record: " + Why(operation, result));
        } else {
            ledger.Failed(i, file.path, Describe(operation, result, source, destination));
        }
    };
    std::vector<std::size_t> links;
    std::vector<std::size_t> transforms;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < walk.files.size(); ++i) {
        (walk.files[i].sameAs == WalkFile::kNone ? transforms : links).push_back(i);
        bytes += walk.files[i].id.size;
    }
    {
        const ProgressLine progress(reporter, counters, walk.files.size(), bytes);
        RunPool(
            transforms.size(), options.jobs,
            [&](std::size_t, const std::function<void()>&) { return transforms.size(); },
            [&](std::size_t i) { transform(transforms[i]); });
    }
    // Other names of one file become other names of its output, as in the
    // input tree.
    for (const std::size_t i : links) {
        if (Interrupted().load()) {
            break;
        }
        const WalkFile& file = walk.files[i];
        const WalkFile& first = walk.files[file.sameAs];
        FileId out;
        FileId firstOut;
        const bool firstThere = Identify(first.output, true, firstOut) == 0;
        if (firstThere && Identify(file.output, true, out) == 0 && SameFile(out, firstOut)) {
            ledger.Already(i, file.path);
            continue;
        }
        if (firstThere && RemoveFile(file.output) == 0 &&
            LinkFile(first.output, file.output) == 0) {
            ledger.Done(i, file.path, PlainBytes(operation, file.id.size));
            continue;
        }
        transform(i);  // no output to link to, or no link to be made
    }
    creation.reset();
    // Symbolic links as links, with their own owner and times; then each
    // directory, those inside first, once nothing more is written in it (so
    // that its modification time stays its source's).
    for (const WalkLink& link : walk.links) {
        int error = CopySymbolicLink(link.path, link.output);
        if (error == 0) {
            error = GiveAttributes(link.path, link.output, link.id);
        }
        if (error != 0) {
            unmade(link.output, "symbolic link cannot be made", error);
        }
    }
    for (auto it = walk.outputDirectories.rbegin(); it != walk.outputDirectories.rend(); ++it) {
        if (it->source.empty()) {
            continue;
        }
        const int error = GiveAttributes(it->source, it->path, it->id);
        if (error != 0) {
            unmade(it->path, "its permissions and times cannot be given", error);
        }
    }
    return Finish(
        reporter, ledger, PathsOf(walk, ledger),
        counters.Snapshot(walk.files.size() + walk.problems + unmadeCount, walk.otherNames),
        Interrupted().load(), Since(start), "done");
}

// Absolute paths with the directories on the way resolved (symbolic links,
// "..", a trailing slash), so that one file has one name in the journal
// however the run was spelled. One resolution per directory.
class Canonical {
public:
    std::string Of(const std::string& path)
    {
        const fs::path absolute(Absolute(path));
        const std::string parent = absolute.parent_path().string();
        auto found = directories_.find(parent);
        if (found == directories_.end()) {
            std::error_code error;
            const fs::path resolved = fs::weakly_canonical(absolute.parent_path(), error);
            found = directories_.emplace(parent, error ? parent : resolved.string()).first;
        }
        return (fs::path(found->second) / absolute.filename()).string();
    }

private:
    std::map<std::string, std::string> directories_;
};

// Steps known by what their file was or became, for a file that has a new
// name since (renamed, or a tree reached another way): by its inode, size
// and modification time -- a rename dates its change time -- and then told
// by its content like any other.
class StepsByIdentity {
public:
    void Add(const Step& step)
    {
        steps_[Key(step.before)] = &step;
        if (step.done) {
            steps_[Key(step.after)] = &step;
        } else if (step.fingerprinted) {
            // Begun, and perhaps its result in place with its `done` line
            // lost: a new inode, but of the result's size and with the
            // input's times, which the run gives every result.
            unfinished_.emplace(std::make_pair(SizeAfter(step), step.before.modified), &step);
        }
    }
    const Step* Find(const FileId& id) const
    {
        const auto found = steps_.find(Key(id));
        return found == steps_.end() ? nullptr : found->second;
    }
    // The begun steps whose result a file of this size and modification
    // time may be (its content tells).
    std::vector<const Step*> Unfinished(const FileId& id) const
    {
        std::vector<const Step*> steps;
        const auto range = unfinished_.equal_range(std::make_pair(id.size, id.modified));
        for (auto it = range.first; it != range.second; ++it) {
            steps.push_back(it->second);
        }
        return steps;
    }

private:
    using KeyType = std::tuple<std::uint64_t, std::uint64_t, std::int64_t>;
    static KeyType Key(const FileId& id) { return KeyType(id.inode, id.size, id.modified); }
    std::map<KeyType, const Step*> steps_;
    std::multimap<std::pair<std::uint64_t, std::int64_t>, const Step*> unfinished_;
};

// Where a file a run changed went, when it is no longer under its name:
// renamed within its directory. Each directory is listed once, and only
// for a file missing from it.
class RenamedFiles {
public:
    // The name in the step's directory of a regular file with the inode,
    // size and modification time the file had after the step; "" if none.
    std::string Find(const std::string& path, const FileId& after)
    {
        const std::string directory = fs::path(path).parent_path().string();
        auto listed = directories_.find(directory);
        if (listed == directories_.end()) {
            std::map<Key, std::string> files;
            std::error_code error;
            for (fs::directory_iterator it(Reachable(directory), error), end; !error && it != end;
                 it.increment(error)) {
                FileId id;
                if (Identify(it->path().string(), false, id) == 0 && id.regular) {
                    files[Key(id.inode, id.size, id.modified)] =
                        (fs::path(directory) / it->path().filename()).string();
                }
            }
            listed = directories_.emplace(directory, std::move(files)).first;
        }
        const auto found = listed->second.find(Key(after.inode, after.size, after.modified));
        return found == listed->second.end() ? "" : found->second;
    }

private:
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::int64_t>;
    std::map<std::string, std::map<Key, std::string>> directories_;
};

// Tells the user what the decision says of the file at index i, named path
// in the run (shown as shown).
void TellOf(Ledger& ledger, const Journal& journal, std::size_t i, const std::string& path,
            const std::string& shown, const Decision& decision)
{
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

// A step's file found holding its result: its lost `done` line written
// (its times put back first) and, where the decision says so, the step
// again under the file's name now (path), done, for the undo to find it by
// -- which then takes the earlier step for the same file.
void RecordResult(Journal& journal, const Step& step, const Observation& seen,
                  const std::string& reachable, const std::string& path, const Decision& decision)
{
    FileId after = step.after;
    if (decision.writeDone) {
        after = seen.id;
        const FileId put = TimesPutBack(reachable, step.before, seen.id);
        after.modified = put.modified;
        after.changed = put.changed;
        journal.AddDone(step.seq, after);
    }
    if (decision.moveStep) {
        Step moved = step;
        moved.path = path;
        moved.seq = journal.AddStep(moved);
        if (step.fingerprinted) {
            journal.AddPlain(moved.seq, step.plain);
        }
        journal.AddDone(moved.seq, after);
    }
}

// A step of the journal as the decision knows it.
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

// A run's step looked at for the file at path (reachable under reachable):
// a direct write of it cut off put back first, then the file seen, then
// decided; the steps the decision settles are settled at once.
struct Look {
    const Step* step = nullptr;
    Observation seen;
    Decision decision;
};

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

// In place, with the journal: every file's step is on disk before the file
// changes; a file that an earlier run of the journal did is not done again.
int RunInPlace(const DataSetOptions& options, const std::vector<std::string>& operands,
               WalkResult& walk, Ledger& ledger, Reporter& reporter, Counters& counters,
               Clock::time_point start)
{
    std::string why;
    const bool chosen = !options.journal.empty();
    std::string journalPath = options.journal;
    if (!chosen) {
        journalPath =
            DefaultJournalPath(options.operation, options.recursive, operands, why, options.shard);
    }
    if (journalPath.empty()) {
        reporter.Failure("no place for the journal: " + why + " (name one with --journal FILE)");
        return 1;
    }
    Journal journal;
    if (journal.Open(journalPath, options.operation, true, why) != 0) {
        reporter.Failure(Printable(journalPath) + ": " + why);
        return 1;
    }
    if (journal.contents().undoing) {
        reporter.Failure(Printable(journalPath) +
                         ": this journal's run has been undone; name a new journal with "
                         "--journal FILE, or remove this one");
        return 1;
    }
    // The journal and the copies beside it may lie inside the tree: they are
    // never the run's data.
    {
        FileId journalId;
        const bool known = Identify(journalPath, true, journalId) == 0;
        const std::string copies = Absolute(journalPath + ".copies") + "/";
        const auto own = [&](const WalkFile& file) {
            return (known && SameFile(file.id, journalId)) ||
                   Absolute(file.path).compare(0, copies.size(), copies) == 0;
        };
        walk.files.erase(std::remove_if(walk.files.begin(), walk.files.end(), own),
                         walk.files.end());
    }
    // The latest step of each file, as the journal was opened: by its name,
    // and by what it was or became.
    std::map<std::string, const Step*> latest;
    StepsByIdentity byIdentity;
    for (const Step& step : journal.contents().steps) {
        if (step.origin == 0) {
            latest[step.path] = &step;
            byIdentity.Add(step);
        }
    }
    if (!journal.contents().ended) {
        reporter.Note("resuming the interrupted run recorded in " + Printable(journalPath));
    }
    const bool ranBefore = !journal.contents().steps.empty();

    ledger.SetFiles(walk.files.size());
    JournalTrouble trouble(journal, reporter);
    const Shares shares = ShareDescriptors(options.jobs);
    Batch batch(journal, trouble, ledger, shares.batch);
    StepRunner runner(journal, trouble, ledger, counters, &batch, shares.folders);
    Strays strays;
    CleanAfterCutOff(strays, journal.contents());
    DirectoryTimes directoryTimes;
    DirectoryLocks locks(shares.locks);
    Canonical canonical;
    // Each file's work exists only from its batch's preparation to its end:
    // memory follows the files in flight, not the whole list.
    std::vector<std::unique_ptr<Work>> works(walk.files.size());
    const Operation operation = options.operation;
    // The file's step in the journal: under its name; where the name holds
    // something else, the step whose file it had or was given by identity;
    // else a begun step whose result it holds (moved after the rename that
    // put it in place, before its `done` line). Each look is decided; the
    // first that settles which step is the file's stands.
    const auto find = [&](const WalkFile& file, const std::string& path,
                          const std::string& reachable) {
        const auto named = latest.find(path);
        const Step* const byName = named != latest.end() ? named->second : nullptr;
        Look held;
        if (byName != nullptr) {
            held = LookAt(journal, strays, *byName, Found::kByName, path, reachable);
            if (held.decision.act != Act::kLookFurther) {
                return held;
            }
        }
        FileId recorded = file.id;
        recorded.device = VolumeOf(reachable, file.id.device);
        const Step* const other = byIdentity.Find(recorded);
        if (other != nullptr && other != byName) {
            const Look look = LookAt(journal, strays, *other, Found::kByIdentity, path, reachable);
            if (look.decision.act != Act::kNotThisStep) {
                return look;
            }
            held = Look();
        }
        if (held.step != nullptr) {
            return held;  // its decision stands
        }
        for (const Step* cut : byIdentity.Unfinished(file.id)) {
            StepCase atItsName = CaseOf(*cut, Found::kAtItsName);
            atItsName.renamed = cut->path != path;
            atItsName.state = StateOf(*cut, Observe(*cut, Reachable(cut->path)));
            if (DecideStep(atItsName).act == Act::kNotThisStep) {
                continue;
            }
            const Look look = LookAt(journal, strays, *cut, Found::kByContent, path, reachable);
            if (look.decision.act != Act::kNotThisStep) {
                return look;
            }
        }
        return Look();
    };
    // A file no step is: what it is, for DecideNew.
    const auto fresh = [&](const WalkFile& file, const std::string& reachable) {
        NewCase c;
        c.operation = operation;
        c.strict = options.strict;
        c.ranBefore = ranBefore;
        c.empty = file.id.size == 0;
        if (c.empty) {
            FileId now;
            c.emptyChanged = Identify(reachable, true, now) != 0 || !now.regular ||
                             !SameState(now, file.id) || now.changed != file.id.changed;
            return c;
        }
        if (operation == Operation::kDecrypt) {
            c.readError = ReadFirstByte(reachable, c.first);
        }
        if (c.readError == 0) {
            c.refusal = InputRefusal(operation, file.id, c.first);
        }
        return c;
    };
    const auto decide = [&](std::size_t i) {
        const WalkFile& file = walk.files[i];
        const std::string path = canonical.Of(file.path);
        const std::string shown = Printable(file.path);
        const std::string directory = fs::path(path).parent_path().string();
        if (locks.Hold(directory, options.shard.count > 1) != 0) {
            ledger.Failed(i, file.path,
                          shown + ": another run of kestrane is working in " +
                              Printable(directory) + "; left as it is");
            return false;
        }
        directoryTimes.Note(path);
        const std::string reachable = Reachable(path);
        const Look look = find(file, path, reachable);
        Decision decision = look.decision;
        if (look.step != nullptr && decision.act != Act::kNewStep) {
            if (decision.act == Act::kTakeUp) {
                // Taken up again, on the file as it is now.
                works[i] = std::make_unique<Work>(
                    Work{*look.step, reachable, ExpectedOf(look.seen.id), look.seen.id.accessed});
            } else {
                RecordResult(journal, *look.step, look.seen, reachable, path, decision);
            }
            TellOf(ledger, journal, i, file.path, shown, decision);
            return false;
        }
        const NewCase c = fresh(file, reachable);
        decision = DecideNew(c);
        if (decision.act != Act::kNewStep) {
            TellOf(ledger, journal, i, file.path, shown, decision);
            return false;
        }
        Step step;
        step.op = operation == Operation::kEncrypt ? StepOp::kEncrypt : StepOp::kDecrypt;
        step.key = operation == Operation::kEncrypt ? kestrane::CurrentKeyIndex() : c.first;
        step.before = file.id;
        step.before.device = VolumeOf(reachable, file.id.device);
        step.path = path;
        step.seq = journal.AddStep(step);
        works[i] =
            std::make_unique<Work>(Work{step, reachable, ExpectedOf(file.id), file.id.accessed});
        works[i]->walked = true;
        return true;
    };
    RunJournaled(
        walk.files.size(), shares.jobs, trouble, reporter, counters, runner, batch, locks,
        directoryTimes, works, decide, [&walk](std::size_t i) { return walk.files[i].id.size; },
        [&walk](std::size_t i) -> const std::string& { return walk.files[i].path; });
    const bool interrupted = Interrupted().load() && trouble.error() == 0;
    if (CloseJournal(journal, trouble, interrupted) != 0) {
        ++counters.failed;
    }
    if (!interrupted) {
        directoryTimes.PutBack();  // a resumed run finds them changed
    }
    const int status = Finish(reporter, ledger, PathsOf(walk, ledger),
                              counters.Snapshot(walk.files.size() + walk.problems, walk.otherNames),
                              interrupted, Since(start), "done");
    const std::string shown = Printable(journalPath);
    if (interrupted) {
        reporter.Note("the same command finishes the run; 'kestrane undo " + shown + "' undoes it");
    } else if (!chosen && trouble.error() == 0) {
        reporter.Note("journal: " + shown + " ('kestrane undo " + shown + "' undoes the run)");
    }
    return status;
}

StepOp Reverse(StepOp op)
{
    return op == StepOp::kEncrypt ? StepOp::kDecrypt : StepOp::kEncrypt;
}

std::uint64_t Hash(const std::string& text)
{
    std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    }
    return hash;
}

// Keeps this process's share of the files. Other names of one file go with
// the share of its first name (the walk is sorted, so every process agrees
// which that is), so that one process makes the file and its links.
void TakeShard(WalkResult& walk, const Shard& shard)
{
    // Every share is decided before any file leaves the walk: an other name
    // asks for its first name's path, which a file already moved out no
    // longer has.
    std::vector<bool> takes(walk.files.size());
    for (std::size_t i = 0; i < walk.files.size(); ++i) {
        const std::size_t first = walk.files[i].sameAs;
        takes[i] = first == WalkFile::kNone ? shard.Takes(walk.files[i].place) : takes[first];
    }
    std::vector<std::size_t> moved(walk.files.size(), WalkFile::kNone);
    std::vector<WalkFile> kept;
    for (std::size_t i = 0; i < walk.files.size(); ++i) {
        if (!takes[i]) {
            continue;
        }
        moved[i] = kept.size();
        kept.push_back(std::move(walk.files[i]));
    }
    for (WalkFile& file : kept) {
        if (file.sameAs != WalkFile::kNone) {
            file.sameAs = moved[file.sameAs];
        }
    }
    walk.files = std::move(kept);
}

// A whole work list: a file, or standard input ("-").
int ReadWhole(const std::string& path, std::string& text)
{
    std::FILE* const file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return errno != 0 ? errno : EIO;
    }
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    const int error = std::ferror(file) != 0 ? (errno != 0 ? errno : EIO) : 0;
    if (file != stdin) {
        std::fclose(file);
    }
    return error;
}

}  // namespace

std::string DefaultJournalPath(Operation operation, bool recursive,
                               const std::vector<std::string>& operands, std::string& why,
                               const Shard& shard)
{
    fs::path directory;
#ifdef _WIN32
    const char* const local = std::getenv("LOCALAPPDATA");
    if (local != nullptr && *local != '\0') {
        directory = fs::path(local) / "kestrane";
    }
#else
    const char* const state = std::getenv("XDG_STATE_HOME");
    const char* const home = std::getenv("HOME");
    if (state != nullptr && *state == '/') {
        directory = fs::path(state) / "kestrane";
    } else if (home != nullptr && *home == '/') {
        directory = fs::path(home) / ".local" / "state" / "kestrane";
    }
#endif
    if (directory.empty()) {
        why = "no home directory";
        return "";
    }
    std::error_code error;
    fs::create_directories(directory.parent_path(), error);
    const int made = MakePrivateDirectory(directory.string());
    if (error || made != 0) {
        why = Printable(directory.string()) + ": " + Cause(error ? error.value() : made);
        return "";
    }
    const char* const word = operation == Operation::kEncrypt ? "encrypt" : "decrypt";
    // The operands in any order, and however spelled (relative or
    // absolute, with a trailing slash, through symbolic links), name the
    // same run.
    std::vector<std::string> absolute;
    absolute.reserve(operands.size());
    for (const std::string& operand : operands) {
        std::error_code failed;
        fs::path resolved = fs::weakly_canonical(fs::path(Absolute(operand)), failed);
        if (failed) {
            resolved = fs::path(Absolute(operand));
        }
        std::string text = resolved.string();
        while (text.size() > 1 &&
               (text.back() == '/' || text.back() == fs::path::preferred_separator)) {
            text.pop_back();
        }
        absolute.push_back(text);
    }
    std::sort(absolute.begin(), absolute.end());
    std::string key = std::string(word) + (recursive ? " -r" : "");
    if (shard.count > 1) {
        key += " --shard " + std::to_string(shard.index) + "/" + std::to_string(shard.count);
    }
    for (const std::string& operand : absolute) {
        key += '\0' + operand;
    }
    char name[64];
    std::snprintf(name, sizeof name, "%s-%016llx.journal", word,
                  static_cast<unsigned long long>(Hash(key)));
    return (directory / name).string();
}

int RunDataSet(const DataSetOptions& options, const std::vector<std::string>& operands)
{
    const Clock::time_point start = Clock::now();
    Reporter reporter(options.quiet, StandardErrorIsTerminal());
    Counters counters;
    Ledger ledger(reporter, counters);
    std::vector<std::string> all = operands;
    if (!options.filesFrom.empty()) {
        std::string list;
        const int error = ReadWhole(options.filesFrom, list);
        if (error != 0) {
            reporter.Failure((options.filesFrom == "-" ? std::string("standard input")
                                                       : Printable(options.filesFrom)) +
                             ": " + Cause(error));
            return 1;
        }
        const std::vector<std::string> listed = SplitList(list, options.nulSeparated);
        all.insert(all.end(), listed.begin(), listed.end());
    }
    if (!options.report.empty()) {
        const int error = ledger.OpenReport(options.report);
        if (error != 0) {
            reporter.Failure(Printable(options.report) + ": " + Cause(error));
            return 1;
        }
    }
    WalkOptions walkOptions;
    walkOptions.recursive = options.recursive;
    walkOptions.inPlace = options.inPlace;
    walkOptions.outputDirectory = options.outputDirectory;
    for (const std::string& own : {options.report, options.journal}) {
        FileId id;
        if (!own.empty() && own != "-" && Identify(own, true, id) == 0) {
            walkOptions.ownFiles.push_back(id);
        }
    }
    // What the walk finds wrong counts among the files of the summary, in
    // the share of the process whose file it would have been.
    std::size_t problems = 0;
    WalkResult walk = WalkOperands(walkOptions, all,
                                   [&](const std::string& path, const std::string& place,
                                       const std::string& why, bool failed) {
                                       if (!options.shard.Takes(place)) {
                                           return;
                                       }
                                       ++problems;
                                       const std::string text = Printable(path) + ": " + why;
                                       if (failed) {
                                           ledger.Failed(Ledger::kNoIndex, path, text);
                                       } else {
                                           ledger.Skipped(Ledger::kNoIndex, path, text);
                                       }
                                   });
    if (!walk.refusal.empty()) {
        reporter.Failure(walk.refusal);
        return 2;
    }
    walk.problems = problems;
    if (options.shard.count > 1) {
        TakeShard(walk, options.shard);
    }
    ledger.SetFiles(walk.files.size());
    CatchInterrupts();
    const int status = options.inPlace
                           ? RunInPlace(options, all, walk, ledger, reporter, counters, start)
                           : RunToDirectory(options, walk, ledger, reporter, counters, start);
    ReleaseInterrupts();
    return status;
}

int RunUndo(const std::string& journalPath, unsigned jobs, bool quiet)
{
    const Clock::time_point start = Clock::now();
    Reporter reporter(quiet, StandardErrorIsTerminal());
    Counters counters;
    Ledger ledger(reporter, counters);
    Journal journal;
    std::string why;
    if (journal.Open(journalPath, Operation::kEncrypt, false, why) != 0) {
        reporter.Failure(Printable(journalPath) + ": " + why);
        return 1;
    }
    const JournalContents contents = journal.contents();  // as opened
    if (!contents.undoing) {
        journal.AddLine("undo");
    }
    // The run's steps that an undo step has already taken back, and the
    // undo steps begun but not known to have ended.
    std::set<std::uint64_t> undone;
    std::map<std::uint64_t, const Step*> begun;
    for (const Step& step : contents.steps) {
        if (step.origin != 0 && step.done) {
            undone.insert(step.origin);
        } else if (step.origin != 0) {
            begun[step.origin] = &step;
        }
    }
    std::vector<const Step*> steps;  // the run's, last first
    // A file found under a new name has its step again under that name,
    // done as the same file (same identity after): the earlier step is that
    // file's too, and is not undone a second time.
    // So is a step never done whose input a later step took up under a new
    // name.
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>>
        results;
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t>> inputs;
    std::set<std::uint64_t> takenUpLater;
    for (auto it = contents.steps.rbegin(); it != contents.steps.rend(); ++it) {
        if (it->origin != 0) {
            continue;
        }
        if (it->done && it->after.changed != 0 &&
            !results
                 .emplace(it->after.device, it->after.inode, it->after.size, it->after.modified,
                          it->after.changed)
                 .second) {
            continue;
        }
        const bool takenUp =
            !inputs
                 .emplace(it->before.device, it->before.inode, it->before.size, it->before.modified)
                 .second;
        if (takenUp && !it->done && it->before.changed != 0) {
            takenUpLater.insert(it->seq);  // if its name holds nothing now
        }
        if (undone.count(it->seq) == 0) {
            steps.push_back(&*it);
        }
    }

    CatchInterrupts();
    JournalTrouble trouble(journal, reporter);
    const Shares shares = ShareDescriptors(jobs);
    Batch batch(journal, trouble, ledger, shares.batch);
    StepRunner runner(journal, trouble, ledger, counters, &batch, shares.folders);
    ledger.SetFiles(steps.size());
    Strays strays;
    CleanAfterCutOff(strays, contents);
    DirectoryTimes directoryTimes;
    DirectoryLocks locks(shares.locks);
    RenamedFiles renamedFiles;
    std::vector<std::unique_ptr<Work>> works(steps.size());
    const auto decide = [&](std::size_t i) {
        const Step& step = *steps[i];
        const std::string shown = Printable(step.path);
        const std::string reachable = Reachable(step.path);
        const std::string directory = fs::path(step.path).parent_path().string();
        if (locks.Hold(directory, false) != 0) {
            ledger.Failed(i, step.path,
                          shown + ": another run of kestrane is working in " +
                              Printable(directory) + "; left as it is");
            return false;
        }
        directoryTimes.Note(step.path);
        // An undo step begun by an interrupted undo is looked at in the run
        // step's place: carried out, or found done, like a run's own.
        const auto found = begun.find(step.seq);
        const Step* const undoBegun = found != begun.end() ? found->second : nullptr;
        const Step& looked = undoBegun != nullptr ? *undoBegun : step;
        StepCase c = CaseOf(step, undoBegun != nullptr ? Found::kUndoStep : Found::kRunStep);
        c.restore = c.restore || (undoBegun != nullptr && undoBegun->op == StepOp::kRestore);
        c.takenUpLater = takenUpLater.count(step.seq) != 0;
        if (undoBegun != nullptr) {
            c.undoSeq = undoBegun->seq;
        }
        if (!step.done || undoBegun != nullptr) {
            strays.Clean(reachable);
            c.writtenSinceCut = !TakeBackCutOffWrite(journal, looked, reachable);
        }
        Observation seen;
        if (!c.writtenSinceCut) {
            seen = Observe(looked, reachable);
            c.state = StateOf(looked, seen);
            c.resultBytes = PlainBytes(OperationOf(looked.op), seen.id.size, true);
        }
        Decision decision = DecideStep(c);
        std::string where = reachable;  // the file's name now
        if (decision.act == Act::kLookFurther) {
            // A result no longer under its name: renamed in its directory?
            const std::string renamed = renamedFiles.Find(step.path, step.after);
            decision.act = Act::kNone;  // if not, the decision stands
            if (!renamed.empty()) {
                where = Reachable(renamed);
                seen = Observe(step, where);
                c.found = Found::kRenamed;
                c.state = StateOf(step, seen);
                decision = DecideStep(c);
            }
        }
        for (const std::uint64_t seq : decision.settle) {
            journal.Settled(seq);
        }
        if (decision.act == Act::kTakeUp) {
            works[i] = std::make_unique<Work>(
                Work{looked, reachable, ExpectedOf(seen.id), seen.id.accessed});
        } else if (decision.act == Act::kNone) {
            RecordResult(journal, looked, seen, reachable, step.path, decision);
        }
        TellOf(ledger, journal, i, step.path, shown, decision);
        if (decision.act != Act::kNewStep) {
            return false;
        }
        Step undo;
        undo.origin = step.seq;
        undo.path = where == reachable ? step.path : Absolute(where);
        undo.before = seen.id;
        undo.op = Reverse(step.op);
        undo.key = step.key;
        undo.seq = journal.AddStep(undo);
        if (step.fingerprinted) {
            // The same plain content, seen from the other side.
            undo.fingerprinted = true;
            undo.plain = step.plain;
            journal.AddPlain(undo.seq, undo.plain);
        }
        works[i] = std::make_unique<Work>(Work{undo, where, ExpectedOf(seen.id), seen.id.accessed});
        return true;
    };
    RunJournaled(
        steps.size(), shares.jobs, trouble, reporter, counters, runner, batch, locks,
        directoryTimes, works, decide, [&steps](std::size_t i) { return steps[i]->before.size; },
        [&steps](std::size_t i) -> const std::string& { return steps[i]->path; });
    const bool interrupted = Interrupted().load() && trouble.error() == 0;
    if (CloseJournal(journal, trouble, interrupted) != 0) {
        ++counters.failed;
    }
    if (!interrupted) {
        directoryTimes.PutBack();  // a resumed run finds them changed
    }
    ReleaseInterrupts();
    std::vector<std::string> paths;
    paths.reserve(steps.size());
    for (const Step* step : steps) {
        paths.push_back(step->path);
    }
    const int status = Finish(reporter, ledger, paths, counters.Snapshot(steps.size()), interrupted,
                              Since(start), "restored", "never changed by the run");
    if (interrupted) {
        reporter.Note("'kestrane undo " + Printable(journalPath) + "' again finishes the undo");
    }
    return status;
}

}  // namespace kestrane_tool
