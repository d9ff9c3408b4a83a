// The file operations with the cause of a failure, for the exported members
// (which answer only true or false) and for the tool (which says why, and
// also works on standard input and output).
#ifndef KESTRANE_SRC_FILE_CODEC_H
#define KESTRANE_SRC_FILE_CODEC_H

#include "destination.h"
#include "fingerprint.h"
#include "platform.h"
#include "record.h"

#include <atomic>
#include <cstdint>

namespace kestrane {

// Where the bytes come from and go to: a path, or (with the path NULL) an
// open descriptor such as standard input or output, which is read from
// where it stands, written as a stream, and left open.
struct Endpoints {
    const char* sourcePath = nullptr;
    int sourceDescriptor = -1;
    const char* destinationPath = nullptr;
    int destinationDescriptor = -1;
};

// A replacement whose new file is complete and carries the destination's
// owner, group, permissions and attributes, but is neither flushed nor in
// place yet (TransformOptions::defer). Many of them share one flush.
using Pending = Destination;

struct TransformOptions {
    // When it becomes true, the call stops and leaves its destination as
    // it was (a stream excepted: what was written stays written), also
    // while it waits for the lock of a file it writes directly.
    const std::atomic<bool>* cancel = nullptr;
    // How long a direct write waits for the file's lock held by another
    // (LockWait): EBUSY past it.
    std::int64_t lockWait = kLockWaitMilliseconds;
    // Input bytes handled, added to as the call goes.
    std::atomic<std::uint64_t>* progress = nullptr;
    // When not NULL, an existing destination that is replaced is left
    // pending here instead of being flushed and put in place: the caller
    // then calls FlushPending for each file system, CommitPending for each
    // file, and flushes their directories. NULL on return when the call
    // finished the destination itself (written directly, a new file).
    Pending** defer = nullptr;
    // Encrypting: the key index to use (0..29) instead of the clock's. A run
    // that keeps a journal chooses it before the file changes, so that
    // redoing an interrupted file, or undoing a decrypt, writes exactly the
    // same bytes. Ignored when decrypting.
    int keyIndex = -1;
    // Encrypting: an empty input makes a record of its key index alone --
    // what undoing the decrypt of a one-byte record must write back, where
    // the exported operations refuse an empty input.
    bool emptyMakesRecord = false;
    // Told before the first byte of an existing file changes directly, so
    // that a caller keeping its own account of the run can record it then.
    DirectWriteNotice notice;
    // When not NULL, every plain byte (the input's when encrypting, the
    // result's when decrypting) is added to it as it passes, complete
    // before the notice above is given and before a deferred replacement
    // is handed back: a caller can record what the file holds before it
    // changes.
    Fingerprint* plain = nullptr;
    // When not NULL, the source must be this file, untouched since the
    // caller recorded it, and the destination must be that same file (a
    // file rewritten in place by a run that recorded it): anything else --
    // another file under its name, a symbolic link put there, a change
    // since -- is refused with kSourceChanged before anything is written.
    const platform::SourceIdentity* expected = nullptr;
    // With expected, for a file rewritten in place: its directory, opened
    // for the many files of a run (see Folder), which the caller saw the
    // file before opening. NULL: the path's directory, opened for the call.
    Folder* folder = nullptr;
    // Where not NULL: an existing destination that is replaced gets these
    // times before its new file is flushed and put in place.
    const platform::FileTimes* keepTimes = nullptr;
};

struct TransformResult {
    int error = 0;               // 0, an errno value, or one of the causes above
    bool atDestination = false;  // the failure concerns the destination
    int firstByte = -1;          // kNotARecord: the byte found instead
    int keyIndex = -1;           // the key index written or found, once known
    std::uint64_t bytesIn = 0;   // input bytes read
    // How the destination was written, once it was opened.
    WriteMethod method = WriteMethod::kReplaceUnnamed;
};

TransformResult Transform(const Endpoints& endpoints, Direction direction,
                          const TransformOptions& options = TransformOptions());

// What the file at path holds as the direction's input, changing nothing
// and never waiting (a pipe is refused, not read): error is 0 or the cause
// that keeps it from being the input, bytesIn its size, firstByte its first
// byte (-1 when empty or unread).
TransformResult Inspect(const char* path, Direction direction);

// Flushes the file system that holds the pending file (and every other
// pending file on it).
int FlushPending(Pending* pending);
// Puts the pending file in place of its destination; flushed: FlushPending
// has run since it was written (otherwise the file is flushed first). The
// caller flushes the destination's directory afterwards. pending becomes
// NULL; on failure the destination is as it was.
// after: as CommitDestination's (a replacement given times, looked at once
// in place; inode 0 otherwise, and the caller looks itself).
int CommitPending(Pending*& pending, bool flushed, platform::FileStatus* after = nullptr);
// Drops it: the destination stays as it was.
void AbortPending(Pending*& pending);
// Where the pending file's commit, should it have to write the destination
// directly after all (its rename refused), gives TransformOptions::notice:
// what the call was given may not outlive the call.
void RedirectNotice(Pending* pending, const DirectWriteNotice& notice);

}  // namespace kestrane

#endif
