// Which files a data-set run takes: each operand, and with -r every regular
// file under each directory, each file (device and inode) once whatever its
// names; never the output directory itself.
#ifndef KESTRANE_TOOLS_WALK_H
#define KESTRANE_TOOLS_WALK_H

#include "files.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrane_tool {

struct WalkOptions {
    bool recursive = false;
    bool inPlace = false;
    std::string outputDirectory;  // without inPlace
    // The run's own files (its report, its journal): never data, wherever
    // they are.
    std::vector<FileId> ownFiles;
};

struct WalkFile {
    std::string path;
    std::string place;   // its place in its operand's tree (OperandPlace, PlaceUnder)
    std::string output;  // empty in place (the output is the path itself)
    FileId id;
    // Another name of a file listed earlier: into an output directory it
    // becomes a hard link to that file's output.
    std::size_t sameAs = kNone;
    static constexpr std::size_t kNone = ~std::size_t{0};
};

// -o: a directory of the results, in the order walked (a directory before
// what it holds).
struct OutputDirectory {
    std::string path;
    std::string source;  // the directory walked; empty for -o DIR itself
    FileId id;           // the source as it was before it was listed
};

// -o: a symbolic link inside a tree, made again as a link.
struct WalkLink {
    std::string path;
    std::string output;
    FileId id;
};

struct WalkResult {
    std::vector<WalkFile> files;
    std::vector<OutputDirectory> outputDirectories;
    std::vector<WalkLink> links;
    std::size_t otherNames = 0;  // names of files already listed
    std::size_t problems = 0;    // paths skipped or failed by the walk
    std::string refusal;         // why the run must not start at all
};

// problem(path, place, why, failed): a path that is skipped (failed false)
// or cannot be taken (failed true); place as a WalkFile's.
using WalkProblem =
    std::function<void(const std::string&, const std::string&, const std::string&, bool)>;

WalkResult WalkOperands(const WalkOptions& options, const std::vector<std::string>& operands,
                        const WalkProblem& problem);

// Where an operand's results go: itself in place, or DIR/<its last name>.
std::string OutputFor(const WalkOptions& options, const std::string& operand);

// Where a file is in the data set, whatever the working directory, however
// its operand is spelled (tx, ./tx/, /abs/tx, through a linked parent) and
// wherever the tree is mounted: a file under a directory operand is known
// by its path from that directory ("a/b.bin"); an operand itself, with no
// tree above it, by its own name as given, made lexically normal ("./x/"
// is "x").
std::string OperandPlace(const std::string& operand);
// root: the operand directory's path with its separator, as the walk joins
// names to it; path: a path the walk made under it.
std::string PlaceUnder(const std::string& root, const std::string& path);

// One of count shares of a data set (index from 0, as job schedulers number
// array tasks). A file's share is a hash of its place (above): the same on
// every machine and from every working directory given the same list or
// tree, whatever the order in which it is found.
struct Shard {
    std::uint32_t index = 0;
    std::uint32_t count = 1;
    bool Takes(const std::string& place) const;
};

// "K/N" with 0 <= K < N; false for anything else.
bool ParseShard(const std::string& text, Shard& shard);

// The paths of a work list: one a line (a '\r' before the newline is part of
// the name), or NUL-separated; empty entries are left out.
std::vector<std::string> SplitList(const std::string& text, bool nulSeparated);

}  // namespace kestrane_tool

#endif
