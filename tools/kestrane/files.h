// What the tool asks of the file system beyond what the library does: a
// file's identity, a journal that is appended to and flushed, and copies
// kept aside. System calls only; the decisions are made elsewhere.
//
// Failures are errno values (0 for success), as in the library.
#ifndef KESTRANE_TOOLS_FILES_H
#define KESTRANE_TOOLS_FILES_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace kestrane_tool {

// A time not known (a journal records no access times).
constexpr std::int64_t kUnknownTime = std::numeric_limits<std::int64_t>::min();

// Who a file is and what state it is in. Replacing a file gives it a new
// inode; writing it changes its size or modification time.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds since 1970
    std::int64_t accessed = kUnknownTime;
    // When anything of the file last changed: its bytes, owner, permissions,
    // attributes or times. No program can set it, so a file rewritten and
    // given its old modification time back still shows that it changed.
    // 0 where the system keeps no such time.
    std::int64_t changed = 0;
    std::uint32_t mode = 0;  // permission bits (07777)
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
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

// An identity of the file system holding the file at path (whose device
// number is device) that outlives a reboot: its UUID where the system
// tells it, else its statfs identity, else the device number. Device
// numbers follow the order disks and loop devices were attached in; a
// journal that recorded them would take every file for another after a
// reboot. Asked once per device.
std::uint64_t VolumeOf(const std::string& path, std::uint64_t device);

// Locks on the directories a run changes files in, held while it works in
// them, so that two runs never work on one file at once: a run that meets
// a directory another run holds leaves its files alone. Shards of one run
// share (shared locks); any other run is alone. Where the file system has
// no such locks, nothing is held and nothing refused.
//
// Each lock is an open descriptor, and a run holds no more than most at
// once (what its descriptor limit leaves room for): once Full, it lets
// every file it began in them end, then releases them all (ReleaseAll) --
// a directory it is done with is any other run's again -- before it locks
// another.
class DirectoryLocks {
public:
    explicit DirectoryLocks(std::size_t most) : most_(most) {}
    DirectoryLocks(const DirectoryLocks&) = delete;
    DirectoryLocks& operator=(const DirectoryLocks&) = delete;
    ~DirectoryLocks();
    // 0 (held, or no locks to be had there), or EWOULDBLOCK where another
    // run holds it.
    int Hold(const std::string& directory, bool shared);
    // As many descriptors held as the run may have for them.
    bool Full();
    // Lets go of every directory held (asked again, each is locked anew).
    void ReleaseAll();

private:
    std::mutex mutex_;
    std::map<std::string, int> held_;  // directory: its descriptor, or -1
    std::size_t open_ = 0;             // descriptors in held_
    std::size_t most_;
};

// The first byte of the file as the library's record reader finds it: a
// record's key index, or the byte that is none (which only says so); -1
// when it is empty.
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

// Gives the file, directory or symbolic link at to what from has besides
// its bytes, as state (from's, taken before from was read) records it, the
// way gzip gives its output its input's: owner and group where this user
// may give them, extended attributes and ACLs, permissions, then access
// and modification times. A permission that rests on an owner, group or ACL
// that cannot be given is withheld rather than granted to someone else: the
// set-ID bits without the owner, the group's bits without the group, all
// but the owner's without the ACL. Attributes the system refuses (another
// owner's, a file system without them) are left out; what it refuses
// otherwise is the answer. Does nothing where the system has no owners.
int GiveAttributes(const std::string& from, const std::string& to, const FileId& state);

// Puts times's access and modification times on the file at path (an
// unknown access time is left as it is). Nothing where the caller may not
// set them (another user's file): only its owner may date a file.
int PutTimesBack(const std::string& path, const FileId& times);

// A symbolic link at to with the same target as the link at from; a link
// already there with that target is kept, anything else but a directory is
// replaced.
int CopySymbolicLink(const std::string& from, const std::string& to);

// An existing directory made private (0700) while a run fills it.
// Before a result is written at path under an output directory: anything
// there that is not this user's own regular file with one name (a link, a
// file of another user's, another name of a file) is removed.
int ClearOutput(const std::string& path);

int MakePrivate(const std::string& path);

// Sets the mask for the modes of new files and directories; the previous.
unsigned SetCreationMask(unsigned mask);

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
    // Whether anyone but this user may have written the file: another
    // user's, or writable by its group or by all.
    bool OthersMayWrite() const;
    // Cuts the file to size bytes (a torn last line).
    int Truncate(std::uint64_t size);
    int Append(const std::string& text);
    // Everything appended so far is on disk when this returns 0.
    int Sync();
    // 0 while path still names this file; ESTALE once it names another
    // file or nothing (removed or replaced behind the writer's back).
    int StillAt(const std::string& path) const;
    void Close();

private:
    int fd_ = -1;
};

// Opens path for reading without dating it where the system allows that
// (the file's owner, or root, may read without changing its access time);
// never waits for a writer should path have become a pipe. fd is closed by
// CloseDescriptor.
int OpenUndated(const std::string& path, int& fd);
void CloseDescriptor(int fd);

}  // namespace kestrane_tool

#endif
