// What a data-set run tells its user: a line per event, a progress line
// redrawn on a terminal, and a summary whose counts add up to the files.
#ifndef KESTRANE_TOOLS_REPORT_H
#define KESTRANE_TOOLS_REPORT_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace kestrane_tool {

// Every file the run was given ends in exactly one of these.
struct Tally {
    std::size_t done = 0;        // transformed (an empty file: left empty)
    std::size_t already = 0;     // done by an earlier run, not again
    std::size_t skipped = 0;     // not for this command (a special file, a non-record)
    std::size_t failed = 0;      // a failure, said on its own line
    std::size_t notStarted = 0;  // left as it was by an interruption
    std::uint64_t bytes = 0;     // input bytes of the files done
    std::size_t otherNames = 0;  // names of files already counted (not files themselves)
    std::size_t Files() const { return done + already + skipped + failed + notStarted; }
};

// "301 files: 300 done (5.3 MiB), 1 skipped, 0 failed, in 0.12 s"; the
// counts that are 0 are left out, except failed. interrupted puts
// "interrupted: " first; other names of the files follow their count
// ("2 files (and 1 other name of them): ...").
std::string SummaryText(const Tally& tally, bool interrupted, double seconds,
                        const char* doneWord = "done", const char* alreadyWord = "already done");

std::string Bytes(std::uint64_t bytes);

class Reporter {
public:
    Reporter(bool quiet, bool progress) : quiet_(quiet), progress_(progress && !quiet) {}

    // A failure: always shown.
    void Failure(const std::string& text);
    // Anything else: not with -q.
    void Note(const std::string& text);
    void Progress(const std::string& text);
    void Clear();
    bool progress() const { return progress_; }
    bool quiet() const { return quiet_; }

private:
    void LineLocked(const std::string& text);

    std::mutex mutex_;
    bool quiet_;
    bool progress_;
    bool shown_ = false;
};

// The counts as workers add to them.
struct Counters {
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> already{0};
    std::atomic<std::size_t> skipped{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> bytesRead{0};  // as the library reads them, for progress

    Tally Snapshot(std::size_t files, std::size_t otherNames = 0) const;
};

}  // namespace kestrane_tool

#endif
