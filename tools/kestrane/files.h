// What the tool asks of the file system beyond what the library does: a
// file's identity, a journal that is appended to and flushed, and copies
// kept aside. System calls only; the decisions are made elsewhere.
//
// Failures are errno values (0 for success), as in the library.
#ifndef KESTRANE_TOOLS_FILES_H
#define KESTRANE_TOOLS_FILES_H

#include <cstdint>
#include <string>

namespace kestrane_tool {

// Who a file is and what state it is in. Replacing a file gives it a new
// inode; writing it changes its size or modification time.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds since 1970
    std::uint64_t links = 1;
    bool regular = false;
    bool directory = false;
    bool symlink = false;
};

// The same file (device and inode), whatever its names.
inline bool SameFile(const FileId& a, const FileId& b)
{
    return a.device == b.device && a.inode == b.inode;
}

// The same file, untouched since the other was taken.
inline bool SameState(const FileId& a, const FileId& b)
{
    return SameFile(a, b) && a.size == b.size && a.modified == b.modified;
}

// follow: what a final symbolic link points to, or the link itself.
int Identify(const std::string& path, bool follow, FileId& id);

// The first byte of the file, or -1 when it is empty.
int ReadFirstByte(const std::string& path, int& first);

// An empty regular file at path (created or truncated): the result of an
// empty file in both directions.
int WriteEmptyFile(const std::string& path);

// A hard link at to for the file at from.
int LinkFile(const std::string& from, const std::string& to);

int RemoveFile(const std::string& path);

// Creates directory (mode 0700 where the system has modes) unless it exists.
int MakePrivateDirectory(const std::string& path);

// Flushes a directory's entries (a rename or a new name in it) to disk.
// Does nothing where directories cannot be flushed.
int SyncDirectory(const std::string& path);

// A copy of from at to that is complete or absent: written under a
// temporary name only this user may read, flushed, then renamed.
int CopyAside(const std::string& from, const std::string& to);

// Writes the bytes of from over the file at to in place (its inode, links,
// owner and permissions stay), cuts it to their length and flushes it.
int CopyBackInPlace(const std::string& from, const std::string& to);

// A file appended to by one process at a time.
class AppendFile {
public:
    AppendFile() = default;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // Opens or creates path (readable by this user alone) and locks it
    // against other processes: EWOULDBLOCK when another holds it.
    int Open(const std::string& path);
    // The whole content, read from the start.
    int ReadAll(std::string& text);
    // Cuts the file to size bytes (a torn last line).
    int Truncate(std::uint64_t size);
    int Append(const std::string& text);
    // Everything appended so far is on disk when this returns 0.
    int Sync();
    void Close();

private:
    int fd_ = -1;
};

}  // namespace kestrane_tool

#endif
