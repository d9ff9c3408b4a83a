// The files this library makes for its own work beside a destination, and
// who owns them: a new file that is becoming a destination's content, and
// the copy of a destination's old bytes kept while it is written directly.
// Pure functions over names, headers and facts; no system calls.
//
// A work file is removed or acted on by another call only when its owner
// has provably ended: a lock proves nothing where locks do not reach every
// writer (FUSE, network file systems, two mounts of one directory).
#ifndef KESTRANE_SRC_WORK_FILES_H
#define KESTRANE_SRC_WORK_FILES_H

#include <cstddef>
#include <cstdint>

namespace kestrane {

// The process that made a work file: the machine, its boot, the process and
// when that process started (process numbers are reused).
struct OwnerTag {
    std::uint64_t host = 0;
    std::uint64_t boot = 0;
    std::uint64_t process = 0;
    std::uint64_t start = 0;
};

inline bool operator==(const OwnerTag& a, const OwnerTag& b)
{
    return a.host == b.host && a.boot == b.boot && a.process == b.process && a.start == b.start;
}

enum class Liveness {
    kRunning,  // may still be writing: leave its files alone
    kEnded,    // provably gone: its files are abandoned
    kUnknown,  // another machine, or nothing to tell by: leave alone
};

// What the facts about an owner prove. found: a process with the owner's
// number runs on this machine now, started at startNow.
Liveness JudgeOwner(const OwnerTag& owner, const OwnerTag& self, bool found,
                    std::uint64_t startNow);

// Names: ".kestrane-" first, so that every walk over a tree can leave them
// out, and short enough for any file system.
constexpr std::size_t kWorkNameSize = 80;
using WorkName = char[kWorkNameSize];

// A new file that is to become the destination named destinationName:
// ".kestrane-n" + a hash of the destination's name + the owner + a nonce.
void NewFileName(WorkName& name, const char* destinationName, const OwnerTag& owner,
                 std::uint64_t nonce);
// The beginning shared by every new file of one destination.
void NewFilePrefix(WorkName& prefix, const char* destinationName);
// The owner of a new file's name; false for a name of another form.
bool OwnerOfNewFile(const char* name, OwnerTag& owner);

// The copy of the old bytes of the file with this key: ".kestrane-r" + key.
void RollbackName(WorkName& name, std::uint64_t key);

// Any name of this library's work files, those of earlier versions
// included (".kestrane-" and 13 base-36 digits; 8 hexadecimal digits).
bool IsWorkFileName(const char* name);
// Whether name is one a copy of old bytes has: ".kestrane-r" and a number,
// short enough (".kestrane-rc", ".kestrane-release") for a user's own file
// to bear it, so such a file is told by its first bytes too.
bool IsCopyName(const char* name);
// Whether the first size bytes of a file (up to 16 are looked at) may be
// those of a copy: the header's mark, or what a cut-off write of it leaves
// (zeros, or part of the mark and zeros). A file that begins otherwise is
// nobody's copy, whatever its name.
bool MayBeCopyStart(const unsigned char* bytes, std::size_t size);

// A copy of old bytes: this header, then the bytes. The header is written
// first with complete false (so that the copy's owner is known at once),
// then the bytes, and once they are on disk the header again with complete
// true: only a complete copy is ever put back.
constexpr std::size_t kRollbackHeaderSize = 80;
struct RollbackHeader {
    OwnerTag owner;
    std::uint64_t key = 0;      // the file the bytes are of
    std::uint64_t oldSize = 0;  // its size before it was written
    bool complete = false;
};
void EncodeRollbackHeader(const RollbackHeader& header,
                          unsigned char (&bytes)[kRollbackHeaderSize]);
// False for bytes that are not a whole header (a copy cut short at its
// very start, before its header was written).
bool DecodeRollbackHeader(const unsigned char (&bytes)[kRollbackHeaderSize],
                          RollbackHeader& header);

// After the old bytes, a copy holds the result the write was putting in
// their place, then this trailer: so that the next call can tell a file
// exactly as a cut-off write left it (each byte old, new, or a zero of the
// space reserved past the old end) from one written since, which it must
// leave as its owner made it. A copy without one (an earlier version's)
// holds the old bytes alone.
constexpr std::size_t kResultTrailerSize = 16;
void EncodeResultTrailer(const RollbackHeader& header, std::uint64_t resultSize,
                         unsigned char (&bytes)[kResultTrailerSize]);
// False for bytes that are not this header's trailer.
bool DecodeResultTrailer(const unsigned char (&bytes)[kResultTrailerSize],
                         const RollbackHeader& header, std::uint64_t& resultSize);

// Whether size bytes of a file at offset, beside the old bytes and the
// result at the same offset (oldHere and newHere of them lie before each
// one's end), may be what the cut-off write left: each byte old, new, or,
// past the old end, a zero.
bool MayBeCutOff(const unsigned char* file, const unsigned char* old, std::size_t oldHere,
                 const unsigned char* result, std::size_t newHere, std::size_t size);
// Whether a file's size may be one the cut-off write left.
bool MayBeCutOffSize(std::uint64_t size, std::uint64_t oldSize, std::uint64_t resultSize);

// What a call does with a copy of old bytes it finds for its destination.
enum class RollbackAction {
    kRestore,  // put the old bytes back, then remove the copy
    kDiscard,  // incomplete: the file never changed; remove it
    kBusy,     // another call, still running (or not known to have ended), writes the file
};
// headerValid false: no owner can be known, but nor can the file have
// changed (it changes only once its copy is complete), so the copy goes.
RollbackAction DecideRollback(bool headerValid, const RollbackHeader& header, std::uint64_t fileKey,
                              Liveness owner);

// 64-bit mixing (splitmix64's finaliser).
std::uint64_t MixBits(std::uint64_t x);
// FNV-1a of a string, mixed.
std::uint64_t HashName(const char* name);

}  // namespace kestrane

#endif
