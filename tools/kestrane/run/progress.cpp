/*
 * Shows a run while it goes and ends it: a ProgressLine redraws the counters from its own thread
 * until it is destroyed, and Finish writes the summary, closes the ledger and picks the exit
 * status.
 */
#include "run/progress.h"

#include "diagnosis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestrane_tool {
namespace {

std::string Duration(double seconds)
{
    const long whole = std::lround(seconds);
    char text[32];
    // Rounded seconds as minutes and seconds: 125.6 gives 126, shown as 2:06; hours stay in the
    // minutes.
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

}  // namespace

ProgressLine::ProgressLine(Reporter& reporter, const Counters& counters, std::size_t files,
                           std::uint64_t bytes)
    : reporter_(reporter), counters_(counters), files_(files), bytes_(bytes)
{
    if (reporter_.progress()) {
        // Without progress shown no thread starts, though the destructor still clears the line.
        thread_ = std::thread([this]() { Loop(); });
    }
}

ProgressLine::~ProgressLine()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that Loop's wait sees it and cannot miss the notification.
        finished_ = true;
    }
    signal_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    reporter_.Clear();
}

void ProgressLine::Loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Draws at once, then every 200 ms until finished, holding the mutex while it draws.
    do {
        reporter_.Progress(Text());
    } while (!signal_.wait_for(lock, std::chrono::milliseconds(200), [this] { return finished_; }));
}

std::string ProgressLine::Text() const
{
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    // Kept within the run's total, so the remaining bytes_ - read cannot wrap when files grew
    // after the walk.
    const std::uint64_t read = std::min(counters_.bytesRead.load(), bytes_);
    const double rate = elapsed > 0.0 ? static_cast<double>(read) / elapsed : 0.0;
    const std::size_t ended =
        counters_.done + counters_.already + counters_.skipped + counters_.failed;
    std::string text = std::to_string(ended) + "/" + std::to_string(files_) + " files, " +
                       Bytes(read) + " of " + Bytes(bytes_);
    // Rate and time left only after half a second with bytes read: 100 MB of 400 MB in 10 s gives
    // 10 MB/s and 0:30 left.
    if (elapsed >= 0.5 && rate > 0.0) {
        text += ", " + Bytes(static_cast<std::uint64_t>(rate)) + "/s, " +
                Duration(static_cast<double>(bytes_ - read) / rate) + " left";
    }
    return text;
}

int Finish(Reporter& reporter, Ledger& ledger, const std::vector<std::string>& paths,
           const Tally& tally, bool interrupted, double seconds, const char* doneWord,
           const char* alreadyWord)
{
    reporter.Note(SummaryText(tally, interrupted, seconds, doneWord, alreadyWord));
    const int error = ledger.Close(paths, tally, interrupted, seconds);
    if (error != 0) {
        reporter.Failure("the report cannot be written: " + Cause(error));
    }
    if (interrupted) {
        // An interruption gives 130 whatever failed; otherwise 1 for a failed file or an unwritten
        // report.
        return 130;
    }
    return tally.failed > 0 || error != 0 ? 1 : 0;
}

std::vector<std::string> PathsOf(const WalkResult& walk, const Ledger& ledger)
{
    std::vector<std::string> paths;
    // Only a reporting ledger takes the paths; otherwise the list stays empty.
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

}  // namespace kestrane_tool
