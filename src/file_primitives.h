// The system calls that writing a destination needs, one function each,
// behind one interface: the order of the steps, the fallbacks and the
// recovery are decided once, above this (destination.cpp), and so is what
// the answers mean (probe.cpp, strays.cpp, file_rules.cpp, write_plan.cpp);
// each platform file only carries out one step at a time and reports what
// the system said.
//
// Failures are errno values (ENOENT, EACCES, ENOSPC, ...), also on Windows,
// where the system's codes are mapped to them; 0 means success. Interrupted
// calls are retried and short reads and writes continued inside.
#ifndef KESTRANE_SRC_FILE_PRIMITIVES_H
#define KESTRANE_SRC_FILE_PRIMITIVES_H

#include "platform.h"
#include "work_files.h"

#include <cstddef>
#include <cstdint>

namespace kestrane {
namespace platform {

// An open file: a descriptor, or a HANDLE on Windows.
using File = std::intptr_t;
constexpr File kNoFile = -1;

// What a file is now.
struct FileStatus {
    bool regular = false;
    std::uint64_t size = 0;
    std::uint64_t links = 1;
    // The inode (or file index): who the file is within its file system.
    std::uint64_t inode = 0;
    // Anything that changes when the content does (size, times, change
    // counter), for telling whether a file was written meanwhile.
    std::uint64_t version = 0;
    std::uint64_t device = 0;
    // Who owns it and its permission bits (0 where the system has none).
    std::uint64_t owner = 0;
    std::uint64_t group = 0;
    std::uint32_t mode = 0;
    // Nanoseconds since 1970 (0 where the system does not say).
    std::int64_t modified = 0;
    std::int64_t accessed = 0;
    std::int64_t changed = 0;
};

// A file's access and modification times, in nanoseconds since 1970.
struct FileTimes {
    std::int64_t accessed = 0;
    std::int64_t modified = 0;
};

// The file behind an open descriptor (standard output), which stays the
// caller's: on Windows a C run-time descriptor is not the HANDLE.
int FileOfDescriptor(int descriptor, File& file);

// A directory, open, in which names are made, and (for a destination) the
// name in it. Made by OpenPlace or OpenPrivatePlace, released by ClosePlace.
struct Place;

// The source's identity and version, as it was opened.
int SourceStatusOf(const SourceFile* source, FileStatus& status);
// The open file a source reads, for the primitives here (it stays the
// source's: never closed through this).
File FileOfSource(const SourceFile* source);

// What Probe finds at a destination path, changing nothing.
struct Probe {
    enum class Kind { kAbsent, kRegular, kStream } kind = Kind::kAbsent;
    // kRegular: the existing file, open for reading and writing (never
    // truncated); kStream: what to write to.
    File file = kNoFile;
    FileStatus status;
    bool sameFileAsSource = false;
    // kAbsent and kRegular: where the name lives (symbolic links followed).
    Place* place = nullptr;
    // place is the directory given to ProbeDestination, which the source
    // was opened in (OpenSourceIn).
    bool inDirectory = false;
};

// An existing regular file at path, opened for reading and writing to put
// back what a cut-off write left -- never through a link, never created,
// never a pipe or a device waited for: kind stays kAbsent for anything else.
int ProbeExisting(const char* path, Probe& probe);

// What a destination path is, for ProbeDestination (probe.h), one step
// at a time.
struct Opened {
    enum class Kind { kAbsent, kRegular, kPipe, kDevice } kind = Kind::kAbsent;
    File file = kNoFile;  // open unless kAbsent
    FileStatus status;    // kRegular
};
// Opens what path names for writing, and for reading too with readToo
// where the system opens a file for writing alone, never truncating,
// creating or waiting: the system weighs every rule it has (permissions,
// read-only mounts, immutable and append-only files, directories). follow:
// through a symbolic link; without, ELOOP for one. ENXIO for a pipe that
// nobody reads. kAbsent where nothing has the name (whether its directory
// is there, PlaceOfPath finds out).
int OpenToWrite(const char* path, bool readToo, bool follow, Opened& opened);
// Whether path itself, not what it leads to, is a symbolic link.
int IsLink(const char* path, bool& link);
// The path a link leads to, malloc'd; ENOENT where it leads nowhere.
int ResolveLink(const char* path, char*& resolved);
// A device opened by OpenToWrite, made to wait as fopen's would.
int MakeBlocking(File file);
// Opens the pipe at path for writing, waiting for a reader as fopen would.
int WaitToWrite(const char* path, File& file);
// Creates what path leads to (a dangling link's target), as fopen would.
int CreateToWrite(const char* path, File& file);
// A pipe OpenToWrite opened, replaced by one opened for writing alone, which
// waits for a reader as fopen would: opened for reading too, a pipe opens
// at once, reader or not -- the call is then a reader of its own, and what
// it writes is thrown away unread when it closes it, a call answering true
// with the record gone. The same pipe (status), or EAGAIN.
int ReopenPipeToWrite(File& file, const char* path, const FileStatus& status);
// A source opened by OpenSourceForUpdate (for writing too) lends its
// descriptor to its destination, once: the source then no longer closes
// it. False where it has none to lend.
bool LendSource(SourceFile* source, File& file, FileStatus& status);
// The lent descriptor back to the source, which closes it.
void TakeBackSource(SourceFile* source);
// The directory OpenSourceIn opened the source in (NULL for none).
const Place* SourceOpenedIn(const SourceFile* source);
// Whether status is of the file the source reads.
bool IsSourceFile(const SourceFile* source, const FileStatus& status);
// The place of a destination path: its directory, opened, and its name.
int PlaceOfPath(const char* path, Place*& place);

// OpenSourceForUpdate for path, whose directory is open already (a
// folder's), for a destination that writes through that directory: an
// error where it cannot be had that way (not a regular file, a link, no
// permission to write), and the caller opens the path as usual.
int OpenSourceIn(const Place* directory, const char* path, SourceFile*& source);

// What the replacements of a run's many files in one directory would each
// ask of it, asked once.
struct FolderFacts {
    bool keepsNames = false;  // KeepsNames
    // The directory has extended attributes (a default ACL, a security
    // label), which new files in it may inherit.
    bool attributes = true;
    // A file created here gets the permission bits asked, less the umask,
    // and no others, from its creation (a local file system of the kernel,
    // never one that may ignore them); with the umask, owner and group it
    // gets.
    bool exactCreation = false;
    std::uint32_t umask = 0;
    std::uint64_t newOwner = 0;
    std::uint64_t newGroup = 0;
    std::uint64_t sizeLimit = ~std::uint64_t{0};  // FileSizeLimit
    // Its file system is one of those exactCreation needs, and the umask,
    // owner and group above were learned.
    bool exactFileSystem = false;
};
// ENOTSUP where a folder brings nothing (Windows).
int DescribeFolder(Place* place, FolderFacts& facts);
// DescribeFolder for a directory just made in the one outer describes: what
// they share -- the file system, this process's umask, user and size limit
// -- taken from outer, not asked again. Not whether it keeps names.
int DescribeFolderIn(Place* place, const FolderFacts& outer, FolderFacts& facts);
// A place for name in a directory opened already: the directory stays
// the lender's (ClosePlace leaves it open).
int BorrowPlace(const Place* directory, const char* name, Place*& place);

// The private directories of this user for work files that the
// destination's own directory cannot hold (it takes no new file, or
// removes none), in order of preference from choice 0 to
// kPrivateChoices - 1 (ENOENT for one that does not apply here): created
// readable by this user alone where missing (with create), refused where
// anyone else could enter. Names made in them are the same as beside the
// destination.
constexpr int kPrivateChoices = 2;
int OpenPrivatePlace(Place*& place, int choice, bool create);
// A directory by its path, for looking through its work files.
int OpenDirectoryPlace(const char* directory, Place*& place);
void ClosePlace(Place*& place);
// Whether the directory refuses to remove or rename names (chattr +a).
bool KeepsNames(const Place* place);
// The destination's own name in its directory.
const char* NameIn(const Place* place);

// A new file in place, for this user alone while it is written. forNewName:
// it will become a new destination, so it gets the permissions fopen would
// give (the kernel applies the umask and default ACLs) from its creation,
// never from a later chmod that the file system might ignore or refuse.
// Unnamed: ENOTSUP where the system makes no unnamed files (or cannot name
// them later). Named: EEXIST where the name is taken.
// mode: for a replacement whose whole identity its creation gives (the
// caller has made sure of it), its permission bits; by default, readable
// and writable by this user alone.
constexpr std::uint32_t kThisUserAlone = ~std::uint32_t{0};
int CreateUnnamed(Place* place, bool forNewName, File& file);
int CreateNamed(Place* place, const char* name, bool forNewName, File& file,
                std::uint32_t mode = kThisUserAlone);
// Whether a file created here is hidden from every other process while it
// is open (Windows: opened sharing nothing). Elsewhere a new destination's
// named file, which has its final permissions from the start, is made in
// a directory of its own that only this user may enter.
bool CreatedFilesAreHidden();
// A new directory in place that only this user may enter, opened.
int MakeHidingPlace(Place* place, const char* name, Place*& inner);
// Locks the directory while it is open, saying that its maker still uses
// it: EWOULDBLOCK where another holds it, the system's answer otherwise
// (HoldPlace, file_rules.h, says what it means).
int LockPlace(Place* place);
// Removes the work directory name in place with the new files in it of
// processes that have ended, unless its maker still holds it (EBUSY): for a
// directory of new files whose maker is known to have ended, and that the
// lock does not say otherwise of (a process in another PID namespace looks
// ended from here). What is whose, and which entries go, strays.h decides
// (WorkDirectoryOurs, WorkEntryGoes); EACCES where the directory is not
// one to remove. made: the directory this process made and holds under
// that name (its own, at its end).
int RemoveWorkDirectory(Place* place, const char* name, Place* made = nullptr);
// The one name a hiding place gives its file.
constexpr const char* kHiddenName = "f";
// Moves a name from one place to another of the same file system,
// replacing what is there.
int MoveName(Place* from, const char* fromName, Place* to, const char* toName);
// Removes a work file, or a work directory with whatever it holds.
int RemoveWorkName(Place* place, const char* name);
// Gives the unnamed file a name in place (EEXIST where taken).
int NameUnnamed(File file, Place* place, const char* name);
// Moves name over the destination's own name in one step, replacing what is
// there. existing (the destination, open) may have to be closed for that
// (Windows replaces no open file); it is then opened again where the
// replacement is refused.
int ReplaceWithName(Place* place, const char* name, File& existing);
int RemoveName(Place* place, const char* name);
// A second name in place for the file named from (EEXIST where taken;
// ENOTSUP, EPERM or ENOSYS where the file system has no hard links).
int LinkName(Place* place, const char* from, const char* to);
// Opens an existing work file by name for reading and writing, not
// following links; ENOENT where there is none.
int OpenNamed(Place* place, const char* name, File& file);
// The names in place beginning with prefix, one call of found each.
int ListNamesRaw(Place* place, const char* prefix, void (*found)(const char* name, void* context),
                 void* context);
template <typename Found>
int ListNames(Place* place, const char* prefix, const Found& found)
{
    return ListNamesRaw(
        place, prefix,
        [](const char* name, void* context) { (*static_cast<const Found*>(context))(name); },
        const_cast<Found*>(&found));
}
// Flushes the directory's entries (names made, renamed, removed); does
// nothing where directories cannot be flushed.
int FlushPlace(Place* place);

int StatusOf(File file, FileStatus& status);
// What name in place is (not following a link); ENOTSUP where a status by
// name is not to be had here.
int StatusIn(Place* place, const char* name, FileStatus& status);
// Gives the file these times.
int SetTimes(File file, const FileTimes& times);
// Who the file is, the same across reboots and remounts, and never the same
// as a file deleted before it: its inode mixed with the file system's own
// identity and the file's birth, where the system keeps them. A few system
// calls, so asked only when needed.
int KeyOf(File file, std::uint64_t& key);
int ReadAt(File file, std::uint64_t offset, char* buffer, std::size_t size);
// At offset, whatever the file's position; on Windows the position of a
// synchronous handle moves to the write's end (WriteFile with an
// OVERLAPPED offset), elsewhere it stays: a file written at offsets is
// appended to at offsets too.
int WriteAt(File file, std::uint64_t offset, const char* data, std::size_t size);
// At the file's position (its end, for a file only ever appended to).
int Append(File file, const char* data, std::size_t size);
// Sets the file's size: cuts it, or extends it with zeros (which, unlike
// ReserveSpace, need not hold disk space).
int SetSize(File file, std::uint64_t size);
// Holds disk space for size bytes without changing the file's size:
// ENOTSUP where the file system cannot; TruncateTo gives it back.
int ReserveSpace(File file, std::uint64_t size);
int Flush(File file);
// Everything written to the file system holding file.
int FlushFileSystemOf(File file);
// A second handle on the same open file.
int Duplicate(File file, File& copy);
// Closes, reporting the last deferred write error; file becomes kNoFile.
int CloseFile(File& file);

// The lock that makes calls of this library writing one file take turns
// (advisory): held until closed; taken again on a file that holds it
// already, it answers 0 at once. Without wait, EWOULDBLOCK where another
// holds it; the system's answer otherwise (LockFile, file_rules.h, says
// what it means).
int TakeLock(File file, bool wait);
// Whether the lock of LockFile, which another holds, is held by a call of
// this library (whose turn ends), not by another program (which may keep
// it for good); false where that cannot be told.
bool LockHeldByThisLibrary(File file);
// The path of name in place, absolute, for a mark.
int PathIn(Place* place, const char* name, char* path, std::size_t size);
// A mark on a file saying where the copy of its old bytes is, read through
// any of its names: ENOTSUP where the file system keeps no extended
// attributes; ReadCopyMark answers ENOENT where there is no mark.
int MarkCopy(File file, const char* path);
int ReadCopyMark(File file, char* path, std::size_t size);
int ClearCopyMark(File file);
// Whether file (opened by name in place) still has that name: a copy its
// maker removed after another call opened it is no longer a copy.
bool StillNamed(Place* place, const char* name, File file);
// Whether name in place leads to the file of status, as it was then (same
// version): nobody has written it, or put another file under the name.
bool StillNamedAs(Place* place, const char* name, const FileStatus& status);
// Whether files here say who made them (FileStatus::owner, ThisUser):
// false where nobody else can reach a work file anyway (Windows: shared
// with nobody while open, and ACLs guard them).
bool OwnersKnown();
// The file size limit of this process (RLIMIT_FSIZE), or ~0 for none.
std::uint64_t FileSizeLimit();

// Whether the file has any extended attribute (false where the file system
// keeps none).
int HasAttributes(File file, bool& any);
// The flags chattr sets that say how the file is kept (immutable and
// append-only aside) that the file has; ENOTSUP where the file
// system has no flags.
int KeptFlagsOf(File file, long& flags);

// Identity, one piece at a time (identity.h decides what to give and
// what a refusal means). Whether a replacement takes the existing file's
// identity by itself (Windows: ReplaceFile), and whether files have owners
// at all.
bool ReplacementKeepsIdentity();
bool FilesHaveOwners();
// Those flags alone, from one file to another: see KeptFlagsOf.
int CopyKeptFlags(File from, File to);
int GiveOwner(File file, std::uint64_t owner, std::uint64_t group);
// Makes to's extended attributes exactly from's: each that to has and from
// lacks (a directory's default ACL) removed.
int CopyAttributesOf(File from, File to);
int GiveMode(File file, std::uint32_t mode);
// The same by path, never through a symbolic link: the file's status (link:
// it is a symbolic link), its owner and group (groupOnly: the group alone),
// its mode; its extended attributes made from's, each the system refuses
// left out -- false where from's access ACL was among them.
int StatusAt(const char* path, FileStatus& status, bool& link);
int GiveOwnerAt(const char* path, std::uint64_t owner, std::uint64_t group, bool groupOnly);
int GiveModeAt(const char* path, std::uint32_t mode);
bool CopyAttributesAt(const char* from, const char* to);
// Access and modification times, each only where given; follow: through a
// symbolic link.
int SetTimesAt(const char* path, bool accessedGiven, std::int64_t accessed, bool modifiedGiven,
               std::int64_t modified, bool follow);

// This process, and whether the owner of a work file is still running.
OwnerTag ThisProcess();
// The user this process acts as, as FileStatus::owner gives owners (0
// where the system gives none).
std::uint64_t ThisUser();
Liveness LivenessOf(const OwnerTag& owner);

}  // namespace platform
}  // namespace kestrane

#endif
