// Into an output directory: no journal, as every output appears complete
// or not at all; an output already complete for its input is not redone.
// Each result, directory and symbolic link takes its source's owner,
// permissions, attributes and times.
//
//   the tree       directories made private, then given their sources'
//   the files      each input's result, other names linked to it
#include "console.h"
#include "files.h"
#include "for_tools.h"
#include "run/file_state.h"
#include "run/made.h"
#include "run/modes.h"
#include "run/pool.h"
#include "transform.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrane_tool {
namespace {

namespace fs = std::filesystem;

// ---- the tree ------------------------------------------------------------------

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

// One run into the output directory.
class IntoDirectory {
public:
    IntoDirectory(const DataSetOptions& options, WalkResult& walk, Ledger& ledger,
                  Reporter& reporter, Counters& counters)
        : options_(options), walk_(walk), ledger_(ledger), reporter_(reporter), counters_(counters)
    {
    }
    // The exit status.
    int Run(Clock::time_point start);

private:
    // A directory or link that cannot be made counts as a failure of its own.
    void Unmade(const std::string& path, const std::string& what, int error);
    // -o DIR and the tree's directories, this user's alone until complete;
    // false where one cannot be made so, and nothing may be written.
    bool MakeDirectories();
    // Symbolic links as links, then each directory given its source's.
    void CompleteTree();
    // The result of file i: made, or found already made.
    void Transform(std::size_t i);
    void Complete(std::size_t i, const FileId& was, std::uint64_t bytes);
    // Other names of one file become other names of its output.
    void LinkNames(const std::vector<std::size_t>& links);
    int Finish(Clock::time_point start);

    const DataSetOptions& options_;
    WalkResult& walk_;
    Ledger& ledger_;
    Reporter& reporter_;
    Counters& counters_;
    std::size_t unmade_ = 0;
    std::unique_ptr<PrivateCreation> creation_;
};

void IntoDirectory::Unmade(const std::string& path, const std::string& what, int error)
{
    ++unmade_;
    ledger_.Failed(Ledger::kNoIndex, path, Printable(path) + ": " + what + ": " + Cause(error));
}

bool IntoDirectory::MakeDirectories()
{
    {
        // -o DIR itself is no source's: made as the user makes directories.
        std::error_code error;
        fs::create_directories(fs::path(options_.outputDirectory), error);
        if (error) {
            Unmade(options_.outputDirectory, "cannot be created", error.value());
        }
    }
    // Until its files are complete a directory is this user's alone, so that
    // nothing in it is reachable before it has its final permissions.
    creation_ = std::make_unique<PrivateCreation>();
    for (const OutputDirectory& directory : walk_.outputDirectories) {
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
                Unmade(directory.path, "cannot be made this user's alone", refused);
                return false;
            }
        }
        if (error) {
            Unmade(directory.path, "cannot be created", error.value());
        }
    }
    return true;
}

void IntoDirectory::CompleteTree()
{
    creation_.reset();
    // Symbolic links as links, with their own owner and times; then each
    // directory, those inside first, once nothing more is written in it (so
    // that its modification time stays its source's).
    for (const WalkLink& link : walk_.links) {
        int error = CopySymbolicLink(link.path, link.output);
        if (error == 0) {
            error = GiveAttributes(link.path, link.output, link.id);
        }
        if (error != 0) {
            Unmade(link.output, "symbolic link cannot be made", error);
        }
    }
    for (auto it = walk_.outputDirectories.rbegin(); it != walk_.outputDirectories.rend(); ++it) {
        if (it->source.empty()) {
            continue;
        }
        const int error = GiveAttributes(it->source, it->path, it->id);
        if (error != 0) {
            Unmade(it->path, "its permissions and times cannot be given", error);
        }
    }
}

// ---- the files -----------------------------------------------------------------

// The result, once written, takes the input's attributes and times as
// they were before it was read. An input that changed while it was read
// leaves no result.
void IntoDirectory::Complete(std::size_t i, const FileId& was, std::uint64_t bytes)
{
    const WalkFile& file = walk_.files[i];
    FileId now;
    if (Identify(file.path, true, now) == 0 &&
        (!SameState(now, was) || now.changed != was.changed)) {
        RemoveFile(file.output);
        ledger_.Failed(i, file.path,
                       Printable(file.path) + ": changed while it was read; no result made");
        return;
    }
    const int error = GiveAttributes(file.path, file.output, was);
    if (error != 0) {
        ledger_.Failed(i, file.path,
                       Printable(file.output) + ": written, but its permissions and times " +
                           "cannot be given: " + Cause(error));
        return;
    }
    DateAfter(file.output, was);
    ledger_.Done(i, file.path, PlainBytes(options_.operation, bytes));
}

// An output already complete for its input is not made again; an output
// that is the input itself is never written.
void IntoDirectory::Transform(std::size_t i)
{
    const Operation operation = options_.operation;
    const WalkFile& file = walk_.files[i];
    const std::string source = Printable(file.path);
    const std::string destination = Printable(file.output);
    FileId was;
    const int gone = Identify(file.path, true, was);
    if (gone != 0) {
        ledger_.Failed(i, file.path, source + ": " + Cause(gone));
        return;
    }
    FileId out;
    if (Identify(file.output, true, out) == 0) {
        const std::uint64_t expected =
            was.size == 0 ? 0 : kestrane::ResultSizeOf(operation, was.size);
        if (AlreadyMade(operation, file.path, was, file.output, out, expected)) {
            ledger_.Already(i, file.path);
            return;
        }
        if (SameFile(out, was)) {
            ledger_.Failed(i, file.path, destination + ": is " + source + " itself, left as it is");
            return;
        }
    }
    const int uncleared = ClearOutput(file.output);
    if (uncleared != 0) {
        ledger_.Failed(i, file.path,
                       destination + ": destination cannot be written: " + Cause(uncleared));
        return;
    }
    if (was.size == 0) {
        // Nothing to scramble: an empty file stays empty.
        const int error = WriteEmptyFile(file.output);
        if (error != 0) {
            ledger_.Failed(i, file.path,
                           destination + ": destination cannot be written: " + Cause(error));
        } else {
            Complete(i, was, 0);
        }
        return;
    }
    const kestrane::TransformResult result =
        TransformOne(operation, file.path, file.output, OptionsFor(counters_, nullptr));
    if (result.error == 0) {
        Complete(i, was, result.bytesIn);
    } else if (result.error == kestrane::kCancelled) {
        // Not started, as far as the output is concerned.
    } else if (operation == Operation::kDecrypt && !options_.strict &&
               result.error == kestrane::kNotARecord) {
        ledger_.Skipped(i, file.path,
                        source + ": skipped, not a record: " + Why(operation, result));
    } else {
        ledger_.Failed(i, file.path, Describe(operation, result, source, destination));
    }
}

// Other names of one file become other names of its output, as in the
// input tree.
void IntoDirectory::LinkNames(const std::vector<std::size_t>& links)
{
    for (const std::size_t i : links) {
        if (Interrupted().load()) {
            break;
        }
        const WalkFile& file = walk_.files[i];
        const WalkFile& first = walk_.files[file.sameAs];
        FileId out;
        FileId firstOut;
        const bool firstThere = Identify(first.output, true, firstOut) == 0;
        if (firstThere && Identify(file.output, true, out) == 0 && SameFile(out, firstOut)) {
            ledger_.Already(i, file.path);
            continue;
        }
        if (firstThere && RemoveFile(file.output) == 0 &&
            LinkFile(first.output, file.output) == 0) {
            ledger_.Done(i, file.path, PlainBytes(options_.operation, file.id.size));
            continue;
        }
        Transform(i);  // no output to link to, or no link to be made
    }
}

int IntoDirectory::Finish(Clock::time_point start)
{
    return kestrane_tool::Finish(
        reporter_, ledger_, PathsOf(walk_, ledger_),
        counters_.Snapshot(walk_.files.size() + walk_.problems + unmade_, walk_.otherNames),
        Interrupted().load(), Since(start), "done");
}

int IntoDirectory::Run(Clock::time_point start)
{
    if (!MakeDirectories()) {
        return Finish(start);  // nothing is written into a tree another user could reach
    }
    std::vector<std::size_t> links;
    std::vector<std::size_t> transforms;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < walk_.files.size(); ++i) {
        (walk_.files[i].sameAs == WalkFile::kNone ? transforms : links).push_back(i);
        bytes += walk_.files[i].id.size;
    }
    {
        const ProgressLine progress(reporter_, counters_, walk_.files.size(), bytes);
        RunPool(
            transforms.size(), options_.jobs,
            [&](std::size_t, const std::function<void()>&) { return transforms.size(); },
            [&](std::size_t i) { Transform(transforms[i]); });
    }
    LinkNames(links);
    CompleteTree();
    return Finish(start);
}

}  // namespace

int RunToDirectory(const DataSetOptions& options, WalkResult& walk, Ledger& ledger,
                   Reporter& reporter, Counters& counters, Clock::time_point start)
{
    return IntoDirectory(options, walk, ledger, reporter, counters).Run(start);
}

}  // namespace kestrane_tool
