/*
 * Runs one operation over files and directory trees. Collector turns the operands into Jobs.
 * Worker threads then claim the jobs in turn and run each through RunJob and TransformOne, while
 * Reporter serializes everything written to standard error. Counts is shared by all threads: it
 * tallies results and the bytes read so far. On a terminal, a separate thread turns those counts
 * into a progress line every 200 ms. Ctrl-C sets interrupted, which stops workers from claiming
 * jobs and is also the library's cancel flag; the run then returns 130.
 */
#include "dataset.h"

#include "transform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <io.h>
#define KESTRANE_ISATTY _isatty
#define KESTRANE_FILENO _fileno
#else
#include <unistd.h>
#define KESTRANE_ISATTY isatty
#define KESTRANE_FILENO fileno
#endif

namespace kestrane_tool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set by Ctrl-C. The second Ctrl-C is the system's: it stops the process
// at once (every file still either old or new, since replacements are made
// in one step).
std::atomic<bool> interrupted{false};

// Restores SIGINT's default, so a second Ctrl-C ends the process at once.
extern "C" void OnInterrupt(int /*signal*/)
{
    interrupted.store(true);
    std::signal(SIGINT, SIG_DFL);
}

// size is taken when the job is listed and feeds only the progress total.
struct Job {
    std::string source;
    std::string destination;
    std::uint64_t size = 0;
};

// Divides by 1024 until the value is below 1024 or the units run out. 1536 gives "1.5 KiB", and
// 500 gives "500 B".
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

// Rounds to whole seconds, then prints minutes:seconds. 125.4 gives "2:05".
std::string Duration(double seconds)
{
    const long whole = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// Everything written to standard error: one line per event, and on a
// terminal a progress line redrawn in place, cleared before any other line
// and at the end.
class Reporter {
public:
    explicit Reporter(bool progress) : progress_(progress) {}

    void Line(const std::string& text)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ClearLocked();
        std::fprintf(stderr, "kestrane: %s\n", text.c_str());
    }

    void Progress(const std::string& text)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (progress_) {
            // A carriage return and the erase-to-end-of-line sequence, so a shorter line leaves no
            // tail. With no newline, the next call draws over it.
            std::fprintf(stderr, "\r\033[K%s", text.c_str());
            std::fflush(stderr);
            shown_ = true;
        }
    }

    void Clear()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ClearLocked();
    }

    bool progress() const { return progress_; }

private:
    // Callers hold mutex_. This clears a progress line only if one is on screen.
    void ClearLocked()
    {
        if (shown_) {
            std::fputs("\r\033[K", stderr);
            shown_ = false;
        }
    }

    std::mutex mutex_;
    bool progress_;
    bool shown_ = false;
};

struct Counts {
    std::atomic<std::size_t> done{0};
    std::atomic<std::uint64_t> doneBytes{0};
    std::atomic<std::size_t> skipped{0};
    std::atomic<std::size_t> failed{0};
    // Updated by the library while it reads, so it moves inside a file, not only when the file
    // ends.
    std::atomic<std::uint64_t> bytesRead{0};  // as the library reads them, for progress
};

// The jobs for the operands: each file, and with -r each regular file under
// each directory. Symbolic links inside a tree are never followed (they may
// lead out of it, or to a file already on the list); other special files are
// skipped.
class Collector {
public:
    Collector(const DataSetOptions& options, Reporter& reporter, Counts& counts)
        : options_(options), reporter_(reporter), counts_(counts)
    {
    }

    std::vector<Job> Collect(const std::vector<std::string>& operands)
    {
        for (const std::string& operand : operands) {
            std::error_code error;
            // fs::status follows a link named as an operand, unlike the symlink_status used inside
            // trees.
            const fs::file_status status = fs::status(operand, error);
            if (error) {
                Fail(operand, Cause(error.value()));
            } else if (fs::is_directory(status)) {
                if (options_.recursive) {
                    Walk(fs::path(operand), OutputFor(operand));
                } else {
                    Fail(operand, "is a directory (-r takes directories)");
                }
            } else if (fs::is_regular_file(status)) {
                Add(fs::path(operand), OutputFor(operand), fs::file_size(operand, error));
            } else {
                Skip(operand, "not a regular file");
            }
        }
        // The jobs are moved out, so Collect is meant to be called once per Collector.
        return std::move(jobs_);
    }

private:
    // Where the results of an operand go: itself, or DIR/<its own name>.
    fs::path OutputFor(const std::string& operand) const
    {
        // In place, each result replaces its source.
        if (options_.inPlace) {
            return fs::path(operand);
        }
        // Normalizing first means "photos/" and "./photos" both give DIR/photos.
        fs::path name = fs::absolute(operand).lexically_normal();
        if (!name.has_filename()) {
            name = name.parent_path();  // "dir/" -> "dir"
        }
        return fs::path(options_.outputDirectory) / name.filename();
    }

    void Walk(const fs::path& directory, const fs::path& output)
    {
        std::error_code error;
        std::vector<fs::directory_entry> entries;
        // All entries are read before any is handled. An error partway through reports the
        // directory and adds none of its entries.
        for (fs::directory_iterator it(directory, error), end; !error && it != end;
             it.increment(error)) {
            entries.push_back(*it);
        }
        if (error) {
            Fail(directory.string(), Cause(error.value()));
            return;
        }
        // Sorting by path makes the job order, and so the messages, the same from run to run.
        std::sort(entries.begin(), entries.end());
        for (const fs::directory_entry& entry : entries) {
            const fs::path name = entry.path().filename();
            const fs::file_status status = entry.symlink_status(error);
            if (error) {
                Fail(entry.path().string(), Cause(error.value()));
            } else if (fs::is_symlink(status)) {
                Skip(entry.path().string(), "symbolic link, not followed");
            } else if (fs::is_directory(status)) {
                // The output path grows by one name for each level, so the tree's shape is kept
                // under the output.
                Walk(entry.path(), output / name);
            } else if (fs::is_regular_file(status)) {
                Add(entry.path(), output / name, entry.file_size(error));
            } else {
                Skip(entry.path().string(), "not a regular file");
            }
        }
    }

    void Add(const fs::path& source, const fs::path& destination, std::uint64_t size)
    {
        // The same file named twice is done once; two files that would make
        // the same output are not.
        std::error_code error;
        // Keys are canonical where possible, so "out/a" and "out/./a" collide; if canonicalizing
        // fails, the raw path is the key.
        const fs::path key = fs::weakly_canonical(destination, error).lexically_normal();
        const auto [it, added] = destinations_.emplace(error ? destination : key, source);
        if (!added) {
            // A second operand that is the same file as the first is dropped silently. A different
            // file that would produce the same output is reported as failed and not run.
            if (!fs::equivalent(it->second, source, error)) {
                Fail(source.string(), "its output " + destination.string() + " is also " +
                                          it->second.string() + "'s");
            }
            return;
        }
        jobs_.push_back({source.string(), destination.string(), size});
    }

    void Fail(const std::string& path, const std::string& why)
    {
        reporter_.Line(path + ": " + why);
        ++counts_.failed;
    }

    void Skip(const std::string& path, const std::string& why)
    {
        reporter_.Line(path + ": skipped, " + why);
        ++counts_.skipped;
    }

    const DataSetOptions& options_;
    Reporter& reporter_;
    Counts& counts_;
    std::vector<Job> jobs_;
    std::map<fs::path, fs::path> destinations_;
};

void RunJob(const DataSetOptions& options, const Job& job, Reporter& reporter, Counts& counts)
{
    if (!options.inPlace) {
        std::error_code error;
        // Makes the output's parent directories first, because Walk only computes the paths.
        fs::create_directories(fs::path(job.destination).parent_path(), error);
        if (error) {
            reporter.Line(fs::path(job.destination).parent_path().string() +
                          ": cannot be created: " + Cause(error.value()));
            ++counts.failed;
            return;
        }
    }
    kestrane::TransformOptions transformOptions;
    // The same flag that Ctrl-C sets lets the library stop partway through a file.
    transformOptions.cancel = &interrupted;
    transformOptions.progress = &counts.bytesRead;
    const kestrane::TransformResult result =
        TransformOne(options.operation, job.source, job.destination, transformOptions);
    if (result.error == 0) {
        ++counts.done;
        counts.doneBytes += result.bytesIn;
    } else if (result.error == kestrane::kCancelled) {
        // Left as it was; the summary says the run was interrupted.
    } else if (options.operation == Operation::kDecrypt && !options.strict &&
               (result.error == kestrane::kNotARecord || result.error == kestrane::kEmptySource)) {
        // Unless strict is set, decrypting an empty file or a non-record counts as skipped, not
        // failed.
        reporter.Line(job.source + ": skipped, not a record: " + Why(options.operation, result));
        ++counts.skipped;
    } else {
        reporter.Line(Describe(options.operation, result, job.source, job.destination));
        ++counts.failed;
    }
}

std::string ProgressText(const Counts& counts, std::size_t files, std::uint64_t bytes,
                         Clock::time_point start)
{
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Clamped to the listed total so that bytes - read below cannot wrap.
    const std::uint64_t read = std::min(counts.bytesRead.load(), bytes);
    const double rate = elapsed > 0.0 ? static_cast<double>(read) / elapsed : 0.0;
    std::string text = std::to_string(counts.done + counts.skipped + counts.failed) + "/" +
                       std::to_string(files) + " files, " + Bytes(read) + " of " + Bytes(bytes);
    // The rate and time left appear only after half a second, once the rate has some bytes behind
    // it.
    if (elapsed >= 0.5 && rate > 0.0) {
        text += ", " + Bytes(static_cast<std::uint64_t>(rate)) + "/s, " +
                Duration(static_cast<double>(bytes - read) / rate) + " left";
    }
    return text;
}

}  // namespace

int RunDataSet(const DataSetOptions& options, const std::vector<std::string>& operands)
{
    const Clock::time_point start = Clock::now();
    // A progress line is drawn only when not quiet and standard error is a terminal.
    Reporter reporter(!options.quiet && KESTRANE_ISATTY(KESTRANE_FILENO(stderr)) != 0);
    Counts counts;
    std::vector<Job> jobs = Collector(options, reporter, counts).Collect(operands);
    // Files that failed or were skipped while listing count toward the progress total. For
    // example, 10 jobs plus 2 bad operands show as "/12 files".
    const std::size_t failedBefore = counts.failed + counts.skipped;
    std::uint64_t totalBytes = 0;
    for (const Job& job : jobs) {
        totalBytes += job.size;
    }

    // Cleared before the handler goes in, so that only this run's Ctrl-C counts.
    interrupted.store(false);
    std::signal(SIGINT, OnInterrupt);

    std::atomic<std::size_t> next{0};
    const auto work = [&]() {
        // Each thread claims the next index from the shared atomic counter. A job is never run
        // twice, and an interrupt stops new claims while current jobs finish or cancel.
        for (std::size_t i = next++; i < jobs.size() && !interrupted.load(); i = next++) {
            RunJob(options, jobs[i], reporter, counts);
        }
    };
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool finished = false;
    std::thread progress;
    if (reporter.progress()) {
        // Draws at once, then waits up to 200 ms at a time. The predicate returns true once
        // finished is set, which ends the loop.
        progress = std::thread([&]() {
            std::unique_lock<std::mutex> lock(doneMutex);
            do {
                reporter.Progress(
                    ProgressText(counts, jobs.size() + failedBefore, totalBytes, start));
            } while (!doneSignal.wait_for(lock, std::chrono::milliseconds(200),
                                          [&] { return finished; }));
        });
    }
    // Capped by the number of jobs, with at least one. The calling thread is one of the workers:
    // -j 4 with 2 jobs starts 1 extra thread.
    const unsigned threads =
        std::max(1U, std::min<unsigned>(options.jobs, static_cast<unsigned>(jobs.size())));
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        workers.emplace_back(work);
    }
    work();
    for (std::thread& worker : workers) {
        worker.join();
    }
    {
        // finished is set under doneMutex, so the progress thread cannot miss the signal between
        // its check and its wait.
        const std::lock_guard<std::mutex> lock(doneMutex);
        finished = true;
    }
    doneSignal.notify_all();
    if (progress.joinable()) {
        progress.join();
    }
    reporter.Clear();
    // SIGINT's default is restored before the summary, so a Ctrl-C from here on ends the process.
    std::signal(SIGINT, SIG_DFL);

    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const bool stopped = interrupted.load();
    // In quiet mode the summary still appears when something failed or the run was interrupted.
    // Its file total counts jobs only.
    if (!options.quiet || counts.failed > 0 || stopped) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f s", elapsed);
        std::string summary = std::string(stopped ? "interrupted: " : "") +
                              std::to_string(counts.done.load()) + " of " +
                              std::to_string(jobs.size()) + " files done (" +
                              Bytes(counts.doneBytes) + ") in " + seconds;
        if (counts.skipped > 0) {
            summary += ", " + std::to_string(counts.skipped.load()) + " skipped";
        }
        summary += ", " + std::to_string(counts.failed.load()) + " failed";
        reporter.Line(summary);
    }
    if (stopped) {
        // 130 is 128 plus SIGINT's number 2, the shell's status for a process ended by Ctrl-C.
        return 130;
    }
    return counts.failed > 0 ? 1 : 0;
}

}  // namespace kestrane_tool
