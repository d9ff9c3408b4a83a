// Which files a data-set run takes (walk.h):
//
//   entries      the library's work files, told from a user's
//   the walker   each operand, each directory sorted, each file once
//   places       where a file is in its operand's tree, and its share
//   lists        work lists split into names
#include "walk.h"

#include "console.h"
#include "diagnosis.h"
#include "for_tools.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

namespace kestrane_tool {
namespace {

namespace fs = std::filesystem;

// Into an output directory a symbolic link is made again as a link, where
// links are made without privileges.
#ifdef _WIN32
constexpr bool kLinksMadeAgain = false;
#else
constexpr bool kLinksMadeAgain = true;
#endif

// ---- entries ------------------------------------------------------------------

// Whether the entry at path, named name, is a work file or directory of the
// library's -- a copy of old bytes told by its first bytes as well as its
// name, since a user's own ".kestrane-rc" has such a name too. One that
// cannot be read is left out as its name says: a copy being made, or kept,
// by a call of another user's.
bool WorkEntry(const std::string& path, const std::string& name, bool directory)
{
    return kestrane::IsWorkEntryAt(path.c_str(), name.c_str(), directory);
}

// A path's separator: '/', and on Windows '\\' too (elsewhere a '\\' is a
// character of a name like any other).
bool IsSeparator(char c)
{
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Whether two paths name one place as written (absolute, normalised, no
// trailing separator), without following symbolic links.
bool SamePath(const std::string& a, const std::string& b)
{
    const auto normal = [](const std::string& path) {
        std::string text = fs::absolute(fs::path(path)).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') {
            text.pop_back();
        }
        return text;
    };
    return normal(a) == normal(b);
}

// ---- the walker ---------------------------------------------------------------

class Walker {
public:
    Walker(const WalkOptions& options, const WalkProblem& problem)
        : options_(options), problem_(problem)
    {
        if (!options_.inPlace) {
            outputKnown_ = Identify(options_.outputDirectory, true, output_) == 0;
        }
    }

    WalkResult Run(const std::vector<std::string>& operands)
    {
        // Outputs can only collide where two operands have the same output
        // (DIR/NAME, each a child of DIR): only then is every output
        // remembered, to find the second file that would take one.
        if (!options_.inPlace) {
            std::set<std::string> roots;
            for (const std::string& operand : operands) {
                const std::string output = OutputFor(options_, operand);
                checkOutputs_ = checkOutputs_ || !roots.insert(output).second;
                resultNames_.insert(fs::path(output).filename().string());
            }
        }
        for (const std::string& operand : operands) {
            Operand(operand);
            if (!result_.refusal.empty()) {
                break;
            }
        }
        return std::move(result_);
    }

private:
    void Operand(const std::string& operand)
    {
        operand_ = operand;
        FileId id;
        root_.clear();
        const int error = Identify(operand, true, id);
        if (error != 0) {
            problem_(operand, Place(operand), Cause(error), true);
            return;
        }
        const std::string output = OutputFor(options_, operand);
        FileId outputId;
        if (!options_.inPlace && Identify(output, true, outputId) == 0 && SameFile(id, outputId)) {
            result_.refusal = "-o " + Printable(options_.outputDirectory) + ": " +
                              Printable(output) + " is " + Printable(operand) +
                              " itself (to change files in place, use -i)";
            return;
        }
        if (id.directory) {
            if (options_.recursive) {
                root_ = operand.empty() || IsSeparator(operand.back()) ? operand : operand + "/";
                Directory(operand, output, id);
            } else {
                problem_(operand, Place(operand), "is a directory (-r takes directories)", true);
            }
        } else if (id.regular) {
            // -o DIR is made for files named alone too, as for directories.
            if (!options_.inPlace &&
                (result_.outputDirectories.empty() ||
                 result_.outputDirectories.back().path != options_.outputDirectory)) {
                result_.outputDirectories.push_back({options_.outputDirectory, "", FileId()});
            }
            Add(operand, output, id);
        } else {
            problem_(operand, Place(operand), "skipped, not a regular file", false);
        }
    }

    // Where path is in its operand's tree (OperandPlace, PlaceUnder).
    std::string Place(const std::string& path) const
    {
        if (path == operand_) {
            return root_.empty() ? OperandPlace(path) : std::string();  // a tree's root: ""
        }
        return PlaceUnder(root_, path);
    }

    void Directory(const std::string& directory, const std::string& output, const FileId& id)
    {
        if (outputKnown_ && SameFile(id, output_)) {
            // The results of this run, or of an earlier one, where -o names
            // this very directory inside the tree (-o data/out data). An
            // input itself, or one reached by -o through a symbolic link or
            // another name, would instead leave its files out without a
            // word: the run is refused.
            // Named as itself, it is skipped only while it holds nothing
            // but results: an input directory named by -o would be left out.
            const bool named =
                directory != operand_ && SamePath(directory, options_.outputDirectory);
            const std::string other = named ? NotAResult(directory) : std::string();
            if (!named || !other.empty()) {
                result_.refusal = "-o " + Printable(options_.outputDirectory) + ": is " +
                                  Printable(directory) + ", an input directory" +
                                  (other.empty() ? "" : " holding " + Printable(other)) +
                                  " (results need a directory of their own)";
            }
            return;
        }
        if (!options_.inPlace) {
            result_.outputDirectories.push_back(
                {output, directory, id});  // made again, empty or not
        }
        std::error_code error;
        std::vector<std::string> names;
        for (fs::directory_iterator it(directory, error), end; !error && it != end;
             it.increment(error)) {
            names.push_back(it->path().filename().string());
        }
        if (error) {
            problem_(directory, Place(directory), Cause(error.value()), true);
            return;
        }
        std::sort(names.begin(), names.end());
        const std::string prefix =
            directory.empty() || IsSeparator(directory.back()) ? directory : directory + "/";
        // A copy of old bytes here: a direct write of one of these files was
        // cut off, and the file holds what the cut left until the library's
        // next call on it puts its old bytes back. Asked now, before the
        // files are looked at, so that the run knows each as it really is
        // (looked at as the cut left it, it would be found changed at its
        // turn, and in every resume after).
        const bool copies =
            options_.inPlace && std::any_of(names.begin(), names.end(), [](const std::string& n) {
                return kestrane::NeedsFirstBytes(n.c_str());
            });
        for (const std::string& name : names) {
            const std::string path = prefix + name;
            std::string out = output;
            out += '/';
            out += name;
            FileId entry;
            int failure = Identify(path, false, entry);
            if (failure == 0 && copies && entry.regular && !kestrane::IsWorkFile(name.c_str()) &&
                kestrane::RecoverDestination(path.c_str()) == 0) {
                failure = Identify(path, false, entry);
            }
            if (failure != 0) {
                problem_(path, Place(path), Cause(failure), true);
            } else if (entry.symlink && !options_.inPlace && kLinksMadeAgain) {
                result_.links.push_back({path, out, entry});  // made again, not followed
            } else if (entry.symlink) {
                problem_(path, Place(path), "skipped, symbolic link, not followed", false);
            } else if (entry.directory) {
                if (!WorkEntry(path, name, true)) {
                    Directory(path, out, entry);  // never a call's private directory
                }
            } else if (entry.regular) {
                if (!WorkEntry(path, name, false)) {
                    Add(path, out, entry);  // never a new file of a call in progress
                }
            } else {
                problem_(path, Place(path), "skipped, not a regular file", false);
            }
        }
    }

    // The first entry of the output directory that no run put there, or ""
    // when it holds only the operands' results (each named as its operand),
    // the run's own files and work files of calls in progress.
    std::string NotAResult(const std::string& directory) const
    {
        std::error_code error;
        for (fs::directory_iterator it(directory, error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (resultNames_.count(name) != 0 || kestrane::IsWorkFile(name.c_str())) {
                continue;
            }
            FileId id;
            const bool own = Identify(it->path().string(), false, id) == 0 &&
                             std::any_of(options_.ownFiles.begin(), options_.ownFiles.end(),
                                         [&id](const FileId& file) { return SameFile(id, file); });
            if (!own) {
                return it->path().string();
            }
        }
        return error ? directory : std::string();
    }

    void Add(const std::string& path, const std::string& output, const FileId& id)
    {
        for (const FileId& own : options_.ownFiles) {
            if (SameFile(id, own)) {
                return;  // the run's report or journal, inside the tree
            }
        }
        const auto key = std::make_pair(id.device, id.inode);
        const auto found = seen_.find(key);
        // In place the output is the file itself: no second copy of its name.
        WalkFile file{path, Place(path), options_.inPlace ? std::string() : output, id};
        if (!options_.inPlace && checkOutputs_) {
            const auto taken = outputs_.emplace(output, result_.files.size());
            if (!taken.second) {
                const WalkFile& other = result_.files[taken.first->second];
                if (!SameFile(other.id, id)) {
                    problem_(path, Place(path),
                             "its output " + Printable(output) + " is also " +
                                 Printable(other.path) + "'s",
                             true);
                } else {
                    ++result_.otherNames;
                }
                return;
            }
        }
        if (found != seen_.end()) {
            if (options_.inPlace) {
                ++result_.otherNames;  // done once, through its first name
                return;
            }
            file.sameAs = found->second;
        } else {
            seen_.emplace(key, result_.files.size());
        }
        result_.files.push_back(std::move(file));
    }

    const WalkOptions& options_;
    const WalkProblem& problem_;
    FileId output_;
    bool outputKnown_ = false;
    std::string operand_;  // the operand being walked
    std::string root_;     // that operand, a directory, with its separator: "" for a file
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> seen_;
    std::map<std::string, std::size_t> outputs_;
    bool checkOutputs_ = false;
    std::set<std::string> resultNames_;  // what -o DIR holds: DIR/<operand's name>
    WalkResult result_;
};

}  // namespace

std::string OutputFor(const WalkOptions& options, const std::string& operand)
{
    if (options.inPlace) {
        return operand;
    }
    fs::path name = fs::absolute(fs::path(operand)).lexically_normal();
    if (!name.has_filename()) {
        name = name.parent_path();  // "dir/" -> "dir"
    }
    return (fs::path(options.outputDirectory) / name.filename()).string();
}

// ---- places -------------------------------------------------------------------

std::string OperandPlace(const std::string& operand)
{
    std::string text = fs::path(operand).lexically_normal().generic_string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::string PlaceUnder(const std::string& root, const std::string& path)
{
    const bool under =
        !root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0;
    return under ? fs::path(path.substr(root.size())).generic_string() : OperandPlace(path);
}

bool Shard::Takes(const std::string& place) const
{
    if (count <= 1) {
        return true;
    }
    std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a, then mixed
    for (const char c : place) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    }
    hash ^= hash >> 33;
    hash *= 0xFF51AFD7ED558CCDULL;
    hash ^= hash >> 33;
    return hash % count == index;
}

bool ParseShard(const std::string& text, Shard& shard)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() ||
        text.find_first_not_of("0123456789/") != std::string::npos ||
        text.find('/', slash + 1) != std::string::npos || slash > 9 ||
        text.size() - slash - 1 > 9) {
        return false;
    }
    const unsigned long index = std::stoul(text.substr(0, slash));
    const unsigned long count = std::stoul(text.substr(slash + 1));
    if (count < 1 || index >= count) {
        return false;
    }
    shard.index = static_cast<std::uint32_t>(index);
    shard.count = static_cast<std::uint32_t>(count);
    return true;
}

// ---- lists --------------------------------------------------------------------

std::vector<std::string> SplitList(const std::string& text, bool nulSeparated)
{
    std::vector<std::string> paths;
    const char separator = nulSeparated ? '\0' : '\n';
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            paths.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return paths;
}

WalkResult WalkOperands(const WalkOptions& options, const std::vector<std::string>& operands,
                        const WalkProblem& problem)
{
    return Walker(options, problem).Run(operands);
}

}  // namespace kestrane_tool
