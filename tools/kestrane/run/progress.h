// What a run shows while it goes and says at its end: the progress line,
// the summary and the report's close.
#ifndef KESTRANE_TOOLS_RUN_PROGRESS_H
#define KESTRANE_TOOLS_RUN_PROGRESS_H

#include "report.h"
#include "walk.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrane_tool {

using Clock = std::chrono::steady_clock;

// The progress line, redrawn by a thread of its own while the run goes.
class ProgressLine {
public:
    // files and bytes: the run's whole, as the line counts them.
    ProgressLine(Reporter& reporter, const Counters& counters, std::size_t files,
                 std::uint64_t bytes);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine();

private:
    void Loop();

    std::string Text() const;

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

// The summary, and the report closed with the files never reached and the
// totals; the exit status.
int Finish(Reporter& reporter, Ledger& ledger, const std::vector<std::string>& paths,
           const Tally& tally, bool interrupted, double seconds, const char* doneWord,
           const char* alreadyWord = "already done");
// The run's paths, for the report's files never reached (none without one).
std::vector<std::string> PathsOf(const WalkResult& walk, const Ledger& ledger);
// Seconds since start.
double Since(Clock::time_point start);

}  // namespace kestrane_tool

#endif
