// The system's mount table as the view's command needs it: what is mounted
// at a path, whether a view there has lost its process, and whether a new
// view may go there. POSIX only.
#ifndef KESTRANE_TOOLS_MOUNT_MOUNT_TABLE_H
#define KESTRANE_TOOLS_MOUNT_MOUNT_TABLE_H

#include <string>

namespace kestrane_tool::mount {

// The type /proc/self/mountinfo gives a view.
constexpr const char* kViewType = "fuse.kestrane";

// path made absolute without following or entering its last name: a view
// whose process has died cannot be entered (ENOTCONN), yet is still
// mounted there. A symbolic link is followed, as mount follows it. "" when
// it cannot be resolved (errno says why).
std::string AbsoluteName(const std::string& path);

// What is mounted at an absolute path, as /proc/self/mountinfo lists it
// (octal escapes as the kernel writes them): the last one mounted there,
// which is the one seen. An empty type when nothing is.
struct Mounted {
    std::string device;  // "MAJOR:MINOR"
    std::string type;    // kViewType for a view
};
Mounted MountedAt(const std::string& point);

// A view mounted at point whose process has ended: the kernel answers
// every request for it with ENOTCONN (statfs always asks; a stat may be
// answered from the kernel's cache).
bool Ended(const std::string& point);

// Why a view cannot be mounted at point (an absolute path), or "": a
// second view there would hide the first (and stack on it), and one on a
// directory that holds files would hide them.
std::string MountPointRefusal(const std::string& point);

}  // namespace kestrane_tool::mount

#endif
