// kestrane mount: a read-only view of a scrambled tree in which every
// record reads as its plain content, for any program, with nothing plain
// written anywhere; and kestrane umount.
#ifndef KESTRANE_TOOLS_MOUNT_H
#define KESTRANE_TOOLS_MOUNT_H

#include <string>

namespace kestrane_tool {

struct MountOptions {
    std::string source;       // the tree of records
    std::string mountPoint;   // an existing directory
    bool foreground = false;  // stay attached; Ctrl-C unmounts
    bool allowOther = false;  // let other users in (the system must allow it)
    std::string log;          // the background view's lines; "" for syslog
};

// Exit status: 0 once unmounted again (foreground) or once mounted
// (background); 1 when it cannot be mounted, with one line saying why.
int RunMount(const MountOptions& options);

// Unmounts a view; lazy: detach now even while files are open (they keep
// reading until closed). 1 with one line when it cannot: busy, not a view,
// or, for a user's view (undone by fusermount3), what fusermount3 said.
int RunUnmount(const std::string& mountPoint, bool lazy);

}  // namespace kestrane_tool

#endif
