// Writing a destination so that it never holds anything but its old content
// or the whole new one, whatever stops the call -- a failure, a kill, a
// power cut -- and whoever else writes it: the one protocol, for every
// platform, over the primitives of file_primitives.h.
//
// Failures are errno values or the causes of record.h; 0 means success.
#ifndef KESTRANE_SRC_DESTINATION_H
#define KESTRANE_SRC_DESTINATION_H

#include "file_primitives.h"
#include "platform.h"
#include "write_plan.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrane {

struct Destination;

// A directory many of whose files a run rewrites in place, one call after
// another, opened once: what each call would ask of the directory is asked
// at the opening, where the new files of killed calls are removed too.
// Counted: the opener's reference, and each destination's while it lives
// (a pending one included). Only for calls that make sure
// (TransformOptions::expected) the file is as the caller saw it before the
// folder was opened: where no copy of old bytes that a killed direct write
// left was found at the opening -- beside the files or in this user's
// private directories -- none is looked for again file by file, since a
// direct write begun after it would have changed the file since the caller
// saw it.
struct Folder;
// ENOTSUP where a folder saves nothing (Windows); the caller goes without.
int OpenFolder(const char* path, Folder*& folder);
// Drops the caller's reference; folder becomes NULL.
void ReleaseFolder(Folder*& folder);
// OpenSourceForUpdate for path, whose directory is folder's, through the
// folder: an error where it cannot be had that way, and the caller opens
// the path as usual.
int OpenSourceInFolder(Folder* folder, const char* path, platform::SourceFile*& source);

// The descriptors the protocol holds at most, for a caller that shares out
// its limit of open files among many calls at once: one call under way
// (its source, the destination's file, the new file, the directories it
// makes and names the new file in, a copy of old bytes), a replacement
// left pending (its source, the destination's file, the new file, and its
// folder's reference, which may keep the folder open), an open Folder (its
// directory, its work directory, and a private one), and those any call
// opens for a moment (a private directory, a volume's identity).
struct DescriptorUse {
    std::size_t call;
    std::size_t pending;
    std::size_t folder;
    std::size_t moment;
};
constexpr DescriptorUse kDescriptorUse = {8, 4, 3, 8};

// The size of a result that is not known in advance (read from a pipe).
constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

// Told before the first byte of an existing file changes directly, under
// the file's lock, once the whole result is ready and just before its old
// bytes are kept aside: non-zero stops the call with that cause, the file
// unchanged.
struct DirectWriteNotice {
    int (*before)(void* context) = nullptr;
    void* context = nullptr;
    // Told once where another holds the file's lock, before the call waits
    // for it (see LockWait).
    void (*waiting)(void* context) = nullptr;
};

// How long a direct write waits for the file's lock while another program
// holds it: calls of this library writing one file take turns (one waits
// for another as long as its turn lasts), but a program that keeps a lock
// of its own on the file (flock) for good must not hold the call, or a run
// of many files, for good. Past the bound the call fails with EBUSY, the
// file unchanged; as soon as cancel becomes true, with kCancelled. The
// lock is asked again every few milliseconds.
constexpr std::int64_t kLockWaitMilliseconds = 60000;
struct LockWait {
    std::int64_t milliseconds = kLockWaitMilliseconds;
    const std::atomic<bool>* cancel = nullptr;
};

// Opens the destination at path for a result of size bytes (or
// kUnknownSize), refusing -- without changing anything -- what
// fopen(path, "wb") could not open for writing. An existing file whose
// direct write a killed call left unfinished gets its old content back
// first; EBUSY where another call that is still running writes it.
//
// How the result reaches the destination is ChooseWritePlan's choice: an
// existing regular file is replaced by a new file given its owner, group,
// permissions, flags and extended attributes and flushed first; where no
// new file can stand in for it exactly (several hard links, an identity
// this process cannot give, a directory that refuses the rename), it is
// written directly -- from the finished result, with its old bytes kept
// aside, flushed, until the new ones are. Pipes and devices are written as
// streams. A new file appears only once complete.
// folder: path's directory, opened for many calls (see Folder); used where
// the source, opened through it, is the destination's own file.
int OpenDestination(const char* path, platform::SourceFile* source, std::uint64_t size,
                    const DirectWriteNotice& notice, Destination*& destination,
                    Folder* folder = nullptr);
// An open descriptor (standard output), written as a stream and left open.
int AdoptDestination(int descriptor, Destination*& destination);
WriteMethod MethodOf(const Destination* destination);
// Whether opening it put back the old content of a direct write that a
// killed call cut short (a source that is the same file changed then).
bool RestoredAtOpen(const Destination* destination);
// Whether the destination is an existing file that is the source's own.
bool SameFileAsSource(const Destination* destination);
// The next bytes, in order. Until the commit, nothing of them reaches an
// existing destination.
int WriteDestination(Destination* destination, const char* data, std::size_t size);
// Bytes at offset, over what was written before or from its end on
// (offset at the end: the same as WriteDestination). Only into the new
// file, which no other process sees before the commit; the result is what
// was written with these bytes laid over it. Refused, nothing written:
// ESPIPE for a stream (a pipe or device has no going back), EINVAL for an
// offset past the end.
int WriteDestinationAt(Destination* destination, std::uint64_t offset, const char* data,
                       std::size_t size);
// Whether WriteDestinationAt may go back: not for a stream.
bool PositionedWrites(const Destination* destination);
// Completes the destination. scratch (scratchSize bytes) serves to copy
// the result when the destination is written directly. flushed: the caller
// has flushed the file system holding the new file since it was written
// (FlushDestination), and flushes the destination's directory itself
// after the commit. On failure the destination holds its old content.
// The destination is released either way.
// method, where given, tells how the destination was written in the end (a
// replacement refused at its last step is written directly).
// after, where given, is what the name holds once a replacement is in place
// (looked at through the destination's directory, which a directory moved
// meanwhile does not fool); its inode stays 0 for any other method.
int CommitDestination(Destination*& destination, char* scratch, std::size_t scratchSize,
                      bool flushed = false, WriteMethod* method = nullptr,
                      platform::FileStatus* after = nullptr);
// Times a replacement's new file gets before it is flushed and put in
// place (instead of the time it was written), as the existing file's own.
void KeepTimes(Destination* destination, const platform::FileTimes& times);
// For committing many replacements after one flush: gives the new file the
// existing destination's identity now. deferrable: it is a replacement,
// ready for FlushDestination and a commit with flushed true.
int PrepareReplacement(Destination* destination, bool& deferrable);
// Flushes the file system that holds the new file.
int FlushDestination(Destination* destination);
// Drops the call's work: the destination stays as it was.
void AbortDestination(Destination*& destination);
// The notice a direct write of the destination gives from now on.
void SetNotice(Destination* destination, const DirectWriteNotice& notice);
// How long its direct write waits for the file's lock (by default
// kLockWaitMilliseconds, and never cancelled).
void SetLockWait(Destination* destination, const LockWait& wait);

// What a killed call left at path: its old content put back where a direct
// write was cut short (and its copy removed). 0 where there was nothing to
// do; EBUSY where a call that is still running writes it.
int RecoverDestination(const char* path);

// Whether a direct write of the open file was cut off, or is under way: a
// copy of its old bytes stands where a call writing it would look -- beside
// path (a name of the file; NULL: not looked for there), where the file's
// copy mark says, or in this user's private directories -- that such a
// call would trust. Until the next call on the file puts the old bytes
// back, it holds a mixture, which a reader must not give as content. Only
// looked at, never acted on (readers write nothing); what cannot be looked
// at counts as no copy.
bool CutOffWriteLeft(platform::File file, const char* path);

// Removes from directory the work files whose owners have provably ended
// (killed, or cut off by a power loss): never one of a call that may still
// run, on this machine or another.
int RemoveAbandonedFiles(const char* directory);

// Whether a file name is one this library gives its work files.
bool IsWorkFile(const char* name);
// Whether an entry of a directory is one of this library's work files or
// directories -- never data of its own, so no walk over a tree takes it.
// A new file, and a directory of new files, are told by the name; a copy
// of old bytes (a short name, which a user's own file may bear) by its
// first bytes too: first, size bytes of it (16 are enough), is read only
// where NeedsFirstBytes(name).
bool NeedsFirstBytes(const char* name);
bool IsWorkEntry(const char* name, bool directory, const unsigned char* first, std::size_t size);

}  // namespace kestrane

#endif
