// What a destination path is, found before anything changes: decided here
// once for every platform, over the steps of file_primitives.h.
#ifndef KESTRANE_SRC_PROBE_H
#define KESTRANE_SRC_PROBE_H

#include "file_primitives.h"

namespace kestrane {
namespace platform {

// Whatever fopen(path, "wb") would refuse is refused here (permissions,
// read-only mounts, immutable and append-only files, directories), before
// anything changes. A pipe without a reader is waited for, as fopen would;
// a dangling symbolic link's target is created, as a stream; any other
// link stays a link, and what it leads to is written. A source opened by
// OpenSourceForUpdate from this same path lends its descriptor (the file
// it read is the destination): the source then no longer closes it, the
// probe does.
// directory: the path's directory, already open (a folder's), which serves
// as the destination's place where the source was opened in it and lends
// its descriptor; otherwise the path's own directory is opened.
int ProbeDestination(const char* path, SourceFile* source, Probe& probe,
                     const Place* directory = nullptr);

// The last component of a path, within it.
const char* LastComponent(const char* path);

}  // namespace platform
}  // namespace kestrane

#endif
