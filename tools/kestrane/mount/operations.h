// The view's operations: the one table of them that libfuse is given, the
// operations themselves (by the file that holds each group), and what they
// share -- what the view shows of a source file and how long the kernel
// may keep it, the entries it hands out, and each source opened checked.
//
// The view is read-only in the kernel itself (mounted ro): every change is
// refused there before it reaches these.
#ifndef KESTRANE_TOOLS_MOUNT_OPERATIONS_H
#define KESTRANE_TOOLS_MOUNT_OPERATIONS_H

#include "fuse_api.h"
#include "view_index.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrane_tool::mount {

// Every operation of the view, built once; its user data is the View.
const fuse_lowlevel_ops& ViewOperations();

// ---- The operations, by file

// operations.cpp: the connection and the nodes.
void Init(void* userdata, struct fuse_conn_info* conn);
void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void Forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t lookups);
void ForgetMany(fuse_req_t req, std::size_t count, struct fuse_forget_data* forgets);
void GetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
void ReadLink(fuse_req_t req, fuse_ino_t ino);
void StatFs(fuse_req_t req, fuse_ino_t ino);

// source.cpp: extended attributes, as the sources have them.
void GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, std::size_t size);
void ListXattr(fuse_req_t req, fuse_ino_t ino, std::size_t size);
void SetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, std::size_t size,
              int flags);
void RemoveXattr(fuse_req_t req, fuse_ino_t ino, const char* name);

// directory.cpp: listings.
void OpenDir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
void ReadDir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
             struct fuse_file_info* fi);
void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
                 struct fuse_file_info* fi);
void ReleaseDir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);

// read_path.cpp: files opened and read as their plain content.
void Open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
void Read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
          struct fuse_file_info* fi);
void Release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);

// ---- What the operations share

// The largest read request: 1 MiB less four pages, so that a reply (its
// bytes, its header, a page of slack) fits a pipe of 1 MiB, the most an
// unprivileged process may give one (fs.pipe-max-size).
constexpr std::size_t kRequestBytes = (1U << 20) - 4 * 4096;

View& ViewOf(fuse_req_t req);

// FUSE keeps an open file's handle as an integer.
template <typename T>
T* HandleOf(const struct fuse_file_info* fi)
{
    return reinterpret_cast<T*>(fi->fh);  // NOLINT(performance-no-int-to-ptr)
}

// The source's descriptor of a regular file open through the view (a
// handle of Open's).
int DescriptorOf(const struct fuse_file_info* fi);

// What the view shows: regular files, directories and symbolic links.
// Pipes, sockets and devices are left out (reading them would wait or
// reach a device, not data).
bool Shown(mode_t mode);

// The source's attributes as the view shows them: a record one byte
// shorter (its plain content), under the kernel's number for it. The
// blocks are the record's: what the data takes on the disk (du).
struct stat AsShown(struct stat status, fuse_ino_t ino);

// How long the kernel may keep the attributes of a file (open: one of
// ino's files is open through the view).
double AttributeSecondsOf(const struct stat& status, bool open);

// A child's path from the source's root (parent as PathOf gives it).
std::string ChildPath(const std::string& parent, const char* name);

// The entry the kernel is given for the file found at path (a look-up, or
// a listing with attributes): remembered in the index as one look-up.
fuse_entry_param EntryFor(View& view, const std::string& path, const struct stat& status);

// Opens the node's source with flags, checked to be the same file the
// kernel knows: -1 with errno otherwise. With followed, a regular file
// replaced since the kernel looked it up is taken in its place where the
// view may (View::Follow), and *followed says so.
int OpenSourceOf(View& view, fuse_ino_t ino, int flags, struct stat& status,
                 bool* followed = nullptr);

}  // namespace kestrane_tool::mount

#endif
