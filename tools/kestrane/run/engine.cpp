// The engine of a journaled run or undo:
//
//   descriptors  what a run keeps open, shared out of what it may hold
//   a step       one file's step carried out, pending or written
//   the run      batches of steps decided, flushed, then carried out
//   the end      the journal closed, copies no longer needed removed,
//                directories given their times back
#include "run/engine.h"

#include "console.h"
#include "run/paths.h"
#include "run/pool.h"
#include "run/progress.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace kestrane_tool {
namespace {

namespace fs = std::filesystem;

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

// Every directory held is done with once the files begun have ended and
// those pending are in place: what the run does at its end, done for them
// now -- their folders and their own directories go, their times go back --
// and they are let go.
void LetDirectoriesGo(const std::function<void()>& settle, Batch& batch, StepRunner& runner,
                      DirectoryTimes& times, DirectoryLocks& locks)
{
    settle();
    batch.Flush();
    runner.Ended();
    if (!Interrupted().load()) {
        times.PutBack();
    }
    locks.ReleaseAll();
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

}  // namespace

// ---- descriptors ---------------------------------------------------------------

Shares ShareDescriptors(unsigned jobs)
{
    constexpr std::size_t kBatchMost = 1024;
    constexpr std::size_t kFoldersMost = 64;
    // As the library holds them: a file pending twice over (a batch being
    // committed while the next fills), a worker's call under way.
    constexpr std::size_t kPerFile = 2 * kestrane::kDescriptorUse.pending;
    constexpr std::size_t kPerFolder = kestrane::kDescriptorUse.folder;
    constexpr std::size_t kPerWorker = kestrane::kDescriptorUse.call;
    // The journal, the standard streams, the progress line and what the
    // library opens for a moment.
    constexpr std::size_t kReserve = 8 + kestrane::kDescriptorUse.moment;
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

// ---- a step --------------------------------------------------------------------

void StepRunner::Execute(const Work& work, std::size_t index, const std::string& path)
{
    const Step& step = work.step;
    // Its times as it was looked at, which the result keeps: a run
    // changes what a file holds, not when it was written. The library
    // transforms it only while it is still that file, modification time
    // and all, so they need no second look.
    FileId times = step.before;
    times.modified = work.expected.modified;
    times.accessed = work.accessed;
    kestrane::Fingerprint plain;
    DirectNotice notice{&trouble_, &journal_, &step, &plain, work.path, journal_.CopyPath(step.seq),
                        0,         &ledger_};
    kestrane::Pending* pending = nullptr;
    std::unique_lock<std::shared_mutex> alone(room_, std::defer_lock);
    const kestrane::TransformResult result = Transform(work, times, notice, plain, pending, alone);
    if (Refused(result, notice, step, index, path)) {
        return;
    }
    Complete(work, times, notice, plain, pending, result.bytesIn, alone.owns_lock(), index, path);
}

kestrane::TransformResult StepRunner::Transform(const Work& work, const FileId& times,
                                                DirectNotice& notice, kestrane::Fingerprint& plain,
                                                kestrane::Pending*& pending,
                                                std::unique_lock<std::shared_mutex>& alone)
{
    const Step& step = work.step;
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
        return TransformOne(OperationOf(step.op), work.path, work.path, options);
    };
    // A batch of replacements holds their new files until it commits,
    // and every worker one file in the making. A disk that fills up
    // with them: the file is tried again alone -- once the others have
    // ended theirs and the batch has committed, giving the old files'
    // room back -- and committed at once, as a run of one file at a
    // time would have done it.
    kestrane::TransformResult result;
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
    return result;
}

bool StepRunner::Refused(const kestrane::TransformResult& result, const DirectNotice& notice,
                         const Step& step, std::size_t index, const std::string& path)
{
    if (result.error == kestrane::kCancelled) {
        return true;  // left as it was: not started
    }
    if (trouble_.error() != 0) {
        return true;  // left as it was; the journal's trouble is said once
    }
    const std::string shown = Printable(step.path);
    const Operation operation = OperationOf(step.op);
    std::string text;
    if (notice.error != 0) {
        text = shown + ": cannot be copied aside to " + Printable(notice.copy) + ": " +
               Cause(notice.error);
    } else if (result.error == kestrane::kSourceChanged) {
        text = shown + ": changed since the run looked at it; left as it is";
    } else if (result.error == EBUSY && result.atDestination) {
        text = shown + ": " + Why(operation, result) + "; left as it is";
    } else if (result.error != 0) {
        text = Describe(operation, result, shown, shown);
    } else {
        return false;
    }
    ledger_.Failed(index, path, text);
    return true;
}

void StepRunner::Complete(const Work& work, const FileId& times, const DirectNotice& notice,
                          const kestrane::Fingerprint& plain, kestrane::Pending* pending,
                          std::uint64_t bytesIn, bool alone, std::size_t index,
                          const std::string& path)
{
    const Step& step = work.step;
    const std::uint64_t bytes = PlainBytes(OperationOf(step.op), bytesIn);
    if (pending != nullptr) {
        auto kept = std::make_unique<KeptNotice>(KeptNotice{step, plain, notice});
        kept->notice.step = &kept->step;
        kept->notice.plain = &kept->plain;
        kestrane::RedirectNotice(pending,
                                 {&DirectNotice::Before, &kept->notice, &DirectNotice::Waiting});
        batch_->Add(pending, std::move(kept), index, path, work.path, bytes, times);
        if (alone) {
            batch_->Flush();
        }
        return;
    }
    static_cast<void>(PutTimesBack(work.path, times));
    journal_.AddPlain(step.seq, plain.Value());
    FileId after;
    const int error = Record(work.path, after);
    if (error != 0) {
        ledger_.Failed(index, path,
                       Printable(step.path) + ": done, but cannot be looked at: " + Cause(error));
        return;
    }
    journal_.AddDone(step.seq, after);
    NoteTimesLost(ledger_, step.path, times, after);
    ledger_.Done(index, path, bytes);
}

// ---- the run -------------------------------------------------------------------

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
                LetDirectoriesGo(settle, batch, runner, times, locks);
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

// ---- the end -------------------------------------------------------------------

namespace {

// The journal's end on disk, then the copies gone.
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

}  // namespace

bool EndJournaled(Journal& journal, JournalTrouble& trouble, Counters& counters,
                  DirectoryTimes& times)
{
    const bool interrupted = Interrupted().load() && trouble.error() == 0;
    if (CloseJournal(journal, trouble, interrupted) != 0) {
        ++counters.failed;
    }
    if (!interrupted) {
        times.PutBack();
    }
    return interrupted;
}

}  // namespace kestrane_tool
