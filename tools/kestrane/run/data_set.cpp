// A run over a data set (run.h): its files listed, walked and shared out,
// then run in place (in_place.cpp) or into a directory (to_directory.cpp).
#include "console.h"
#include "files.h"
#include "run.h"
#include "run/modes.h"
#include "run/paths.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrane_tool {
namespace {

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

// The operands and the work list's paths; false, said, where the list
// cannot be read.
bool ReadOperands(const DataSetOptions& options, const std::vector<std::string>& operands,
                  Reporter& reporter, std::vector<std::string>& all)
{
    all = operands;
    if (options.filesFrom.empty()) {
        return true;
    }
    std::string list;
    const int error = ReadWhole(options.filesFrom, list);
    if (error != 0) {
        reporter.Failure((options.filesFrom == "-" ? std::string("standard input")
                                                   : Printable(options.filesFrom)) +
                         ": " + Cause(error));
        return false;
    }
    const std::vector<std::string> listed = SplitList(list, options.nulSeparated);
    all.insert(all.end(), listed.begin(), listed.end());
    return true;
}

// The files of the run: walked, and this process's share kept. What the
// walk finds wrong counts among the files of the summary, in the share of
// the process whose file it would have been.
WalkResult Walk(const DataSetOptions& options, const std::vector<std::string>& all, Ledger& ledger)
{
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
    walk.problems = problems;
    return walk;
}

}  // namespace

int RunDataSet(const DataSetOptions& options, const std::vector<std::string>& operands)
{
    const Clock::time_point start = Clock::now();
    Reporter reporter(options.quiet, StandardErrorIsTerminal());
    Counters counters;
    Ledger ledger(reporter, counters);
    std::vector<std::string> all;
    if (!ReadOperands(options, operands, reporter, all)) {
        return 1;
    }
    if (!options.report.empty()) {
        const int error = ledger.OpenReport(options.report);
        if (error != 0) {
            reporter.Failure(Printable(options.report) + ": " + Cause(error));
            return 1;
        }
    }
    WalkResult walk = Walk(options, all, ledger);
    if (!walk.refusal.empty()) {
        reporter.Failure(walk.refusal);
        return 2;
    }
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

}  // namespace kestrane_tool
