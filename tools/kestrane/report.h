// What a data-set run tells its user: a line per event, a progress line
// redrawn on a terminal, and a summary whose counts add up to the files.
#ifndef KESTRANE_TOOLS_REPORT_H
#define KESTRANE_TOOLS_REPORT_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace kestrane_tool {

// Every file the run was given ends in exactly one of these.
struct Tally {
    std::size_t done = 0;        // transformed (an empty file: left empty)
    std::size_t already = 0;     // done by an earlier run, not again
    std::size_t skipped = 0;     // not for this command (a special file, a non-record)
    std::size_t failed = 0;      // a failure, said on its own line
    std::size_t notStarted = 0;  // left as it was by an interruption
    std::uint64_t bytes = 0;     // plain bytes of the files done (a run and its undo agree)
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

// A string as JSON: quoted, with '"', '\\' and control characters escaped.
// Valid UTF-8 is kept; a byte that is not (file names are bytes) becomes
// \udcXX, the lone surrogate that Python's "surrogateescape" reads back as
// that byte.
std::string JsonString(const std::string& text);

// Where every file of a run ends: counted, said (failures always, the rest
// unless quiet), and with --report written as one JSON object a line. index
// is the file's place in the run's list (kNoIndex for a path the walk
// found wrong), so that the files never reached can be named at the end.
class Ledger {
public:
    static constexpr std::size_t kNoIndex = ~std::size_t{0};

    Ledger(Reporter& reporter, Counters& counters) : reporter_(reporter), counters_(counters) {}
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;
    ~Ledger();

    // Writes the report to path ("-": standard output), truncated first.
    int OpenReport(const std::string& path);
    // The files of the run, by index (for the lines of those not started).
    void SetFiles(std::size_t count);

    void Done(std::size_t index, const std::string& path, std::uint64_t bytes);
    void Already(std::size_t index, const std::string& path);
    // text: the line as said after "kestrane: ".
    void Skipped(std::size_t index, const std::string& path, const std::string& text);
    void Failed(std::size_t index, const std::string& path, const std::string& text);
    // Said of a file that ended well, unless quiet: what it did not keep.
    void Note(const std::string& text) { reporter_.Note(text); }
    bool Ended(std::size_t index) const;
    bool Reporting() const { return report_ != nullptr; }
    // A line for each file of the run that did not end, then the totals;
    // the report is then complete. 0, or why the report could not be
    // written.
    int Close(const std::vector<std::string>& paths, const Tally& tally, bool interrupted,
              double seconds);

private:
    void Line(const std::string& line);
    void Mark(std::size_t index);

    Reporter& reporter_;
    Counters& counters_;
    std::mutex mutex_;
    std::FILE* report_ = nullptr;
    bool ownReport_ = false;
    std::vector<char> ended_;  // each element written by one worker only
};

}  // namespace kestrane_tool

#endif
