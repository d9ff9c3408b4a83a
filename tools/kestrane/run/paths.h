// Where a run's files and journal are: absolute names, names the system
// accepts past PATH_MAX, the default journal's place (run.h), and the share
// of the files a process of a sharded run takes.
#ifndef KESTRANE_TOOLS_RUN_PATHS_H
#define KESTRANE_TOOLS_RUN_PATHS_H

#include "walk.h"

#include <string>

namespace kestrane_tool {

// The path made absolute against the working directory (asked once: the
// tool never changes it), lexically normal.
std::string Absolute(const std::string& path);
// Whether something is under path (a link itself counts).
bool Exists(const std::string& path);
// A name the system accepts for an absolute path (past PATH_MAX, relative
// to the working directory).
std::string Reachable(const std::string& path);
// Keeps this process's share of the walk's files, other names with their
// first name's.
void TakeShard(WalkResult& walk, const Shard& shard);

}  // namespace kestrane_tool

#endif
