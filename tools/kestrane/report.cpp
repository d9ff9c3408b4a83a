#include "report.h"

#include <cstdio>
#include <iterator>

namespace kestrane_tool {

std::string Bytes(std::uint64_t bytes)
{
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string SummaryText(const Tally& tally, bool interrupted, double seconds, const char* doneWord,
                        const char* alreadyWord)
{
    const std::size_t files = tally.Files();
    std::string text = interrupted ? "interrupted: " : "";
    text += std::to_string(files) + (files == 1 ? " file" : " files");
    if (tally.otherNames > 0) {
        text += " (and " + std::to_string(tally.otherNames) +
                (tally.otherNames == 1 ? " other name of them)" : " other names of them)");
    }
    text += ": " + std::to_string(tally.done) + " " + doneWord + " (" + Bytes(tally.bytes) + ")";
    const auto part = [&text](std::size_t count, const char* what) {
        if (count > 0) {
            text += ", " + std::to_string(count) + " " + what;
        }
    };
    part(tally.already, alreadyWord);
    part(tally.skipped, "skipped");
    part(tally.notStarted, "not started");
    text += ", " + std::to_string(tally.failed) + " failed";
    char time[32];
    std::snprintf(time, sizeof time, ", in %.2f s", seconds);
    return text + time;
}

void Reporter::LineLocked(const std::string& text)
{
    if (shown_) {
        std::fputs("\r\033[K", stderr);
        shown_ = false;
    }
    std::fprintf(stderr, "kestrane: %s\n", text.c_str());
}

void Reporter::Failure(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    LineLocked(text);
}

void Reporter::Note(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!quiet_) {
        LineLocked(text);
    }
}

void Reporter::Progress(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (progress_) {
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
}

void Reporter::Clear()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (shown_) {
        std::fputs("\r\033[K", stderr);
        shown_ = false;
    }
}

Tally Counters::Snapshot(std::size_t files, std::size_t otherNames) const
{
    Tally tally;
    tally.otherNames = otherNames;
    tally.done = done;
    tally.already = already;
    tally.skipped = skipped;
    tally.failed = failed;
    tally.bytes = bytes;
    const std::size_t ended = tally.done + tally.already + tally.skipped + tally.failed;
    tally.notStarted = files > ended ? files - ended : 0;
    return tally;
}

}  // namespace kestrane_tool
