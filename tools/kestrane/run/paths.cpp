// Where a run's files and journal are:
//
//   names        absolute, and reachable past PATH_MAX
//   journal      the default journal's place, one per command
//   shards       this process's share of the files
#include "run/paths.h"

#include "console.h"
#include "files.h"
#include "run.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kestrane_tool {
namespace {

namespace fs = std::filesystem;

std::uint64_t Hash(const std::string& text)
{
    std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    }
    return hash;
}

}  // namespace

// ---- names -------------------------------------------------------------------

std::string Absolute(const std::string& path)
{
    // The tool never changes its working directory: asked once, not for
    // every file of a run.
    static const fs::path here = [] {
        std::error_code error;
        fs::path found = fs::current_path(error);
        return error ? fs::path() : found;
    }();
    const fs::path given(path);
    if (given.is_absolute()) {
        return given.lexically_normal().string();
    }
    return here.empty() ? path : (here / given).lexically_normal().string();
}

bool Exists(const std::string& path)
{
    FileId id;
    return Identify(path, false, id) == 0;
}

// A name the system accepts for an absolute path: past PATH_MAX, the same
// path relative to the working directory, as the walk itself reached it.
std::string Reachable(const std::string& path)
{
#ifdef PATH_MAX
    constexpr std::size_t kLongest = PATH_MAX;
#else
    constexpr std::size_t kLongest = 4096;
#endif
    if (path.size() < kLongest) {
        return path;
    }
    // The working directory's own name may be past PATH_MAX too, which the
    // system will not tell; the shell's record of it stands in (and the
    // library checks that the file it opens is the one recorded).
    std::error_code error;
    fs::path here = fs::current_path(error);
    const char* const shell = std::getenv("PWD");
    if (error && shell != nullptr && shell[0] == '/') {
        here = fs::path(shell);
        error.clear();
    }
    const std::string relative = error ? path : fs::path(path).lexically_relative(here).string();
    return relative.empty() ? path : relative;
}

// ---- journal -----------------------------------------------------------------

std::string DefaultJournalPath(Operation operation, bool recursive,
                               const std::vector<std::string>& operands, std::string& why,
                               const Shard& shard)
{
    fs::path directory;
#ifdef _WIN32
    const char* const local = std::getenv("LOCALAPPDATA");
    if (local != nullptr && *local != '\0') {
        directory = fs::path(local) / "kestrane";
    }
#else
    const char* const state = std::getenv("XDG_STATE_HOME");
    const char* const home = std::getenv("HOME");
    if (state != nullptr && *state == '/') {
        directory = fs::path(state) / "kestrane";
    } else if (home != nullptr && *home == '/') {
        directory = fs::path(home) / ".local" / "state" / "kestrane";
    }
#endif
    if (directory.empty()) {
        why = "no home directory";
        return "";
    }
    std::error_code error;
    fs::create_directories(directory.parent_path(), error);
    const int made = MakePrivateDirectory(directory.string());
    if (error || made != 0) {
        why = Printable(directory.string()) + ": " + Cause(error ? error.value() : made);
        return "";
    }
    const char* const word = operation == Operation::kEncrypt ? "encrypt" : "decrypt";
    // The operands in any order, and however spelled (relative or
    // absolute, with a trailing slash, through symbolic links), name the
    // same run.
    std::vector<std::string> absolute;
    absolute.reserve(operands.size());
    for (const std::string& operand : operands) {
        std::error_code failed;
        fs::path resolved = fs::weakly_canonical(fs::path(Absolute(operand)), failed);
        if (failed) {
            resolved = fs::path(Absolute(operand));
        }
        std::string text = resolved.string();
        while (text.size() > 1 &&
               (text.back() == '/' || text.back() == fs::path::preferred_separator)) {
            text.pop_back();
        }
        absolute.push_back(text);
    }
    std::sort(absolute.begin(), absolute.end());
    std::string key = std::string(word) + (recursive ? " -r" : "");
    if (shard.count > 1) {
        key += " --shard " + std::to_string(shard.index) + "/" + std::to_string(shard.count);
    }
    for (const std::string& operand : absolute) {
        key += '\0' + operand;
    }
    char name[64];
    std::snprintf(name, sizeof name, "%s-%016llx.journal", word,
                  static_cast<unsigned long long>(Hash(key)));
    return (directory / name).string();
}

// ---- shards ------------------------------------------------------------------

// Keeps this process's share of the files. Other names of one file go with
// the share of its first name (the walk is sorted, so every process agrees
// which that is), so that one process makes the file and its links.
void TakeShard(WalkResult& walk, const Shard& shard)
{
    // Every share is decided before any file leaves the walk: an other name
    // asks for its first name's path, which a file already moved out no
    // longer has.
    std::vector<bool> takes(walk.files.size());
    for (std::size_t i = 0; i < walk.files.size(); ++i) {
        const std::size_t first = walk.files[i].sameAs;
        takes[i] = first == WalkFile::kNone ? shard.Takes(walk.files[i].place) : takes[first];
    }
    std::vector<std::size_t> moved(walk.files.size(), WalkFile::kNone);
    std::vector<WalkFile> kept;
    for (std::size_t i = 0; i < walk.files.size(); ++i) {
        if (!takes[i]) {
            continue;
        }
        moved[i] = kept.size();
        kept.push_back(std::move(walk.files[i]));
    }
    for (WalkFile& file : kept) {
        if (file.sameAs != WalkFile::kNone) {
            file.sameAs = moved[file.sameAs];
        }
    }
    walk.files = std::move(kept);
}

}  // namespace kestrane_tool
