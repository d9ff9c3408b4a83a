// The libfuse interface the view is written against: the low-level API of
// libfuse 3.12, in which the view answers for each source file by its own
// number. Every file of the view includes it through here, so that all see
// the same version of it.
#ifndef KESTRANE_TOOLS_MOUNT_FUSE_API_H
#define KESTRANE_TOOLS_MOUNT_FUSE_API_H

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#endif
