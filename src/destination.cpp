// The write protocol. Read top to bottom, each way of writing a destination
// is one path through the steps below, in this order:
//
//   probe      what the destination is; refused as fopen would refuse it
//   recover    a direct write a killed call cut short: old content back
//   plan       ChooseWritePlan, again after each refused step
//   create     the new file, unnamed or named, beside or private
//   write      the result, into the new file only, at offsets (back too)
//   identity   the existing file's owner, attributes, mode, flags
//   flush      the new file, before it can take the destination's place
//   commit     renamed (or linked) over the destination; or, written
//              directly: lock, keep the old bytes (flushed), reserve,
//              copy the result in, cut, flush, drop the old bytes
//   give back  on failure: the old bytes back, the reservation freed
//
// Nothing here calls the system directly: file_primitives.h does.
#include "destination.h"

#include "file_primitives.h"
#include "file_rules.h"
#include "identity.h"
#include "probe.h"
#include "record.h"
#include "strays.h"
#include "work_files.h"
#include "write_plan.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace kestrane {

using platform::File;
using platform::kNoFile;
using platform::Place;

// Kept flags not yet known.
constexpr long kFlagsUnknown = -1;

struct Folder {
    std::atomic<int> references{1};
    Place* place = nullptr;
    // The folder's own directory in it, where the new files are made: only
    // this user may enter it, so no one else sees a new file before it is
    // in place, and only its maker (or the administrator) can change what
    // a file made in it gets -- a default ACL, a group or flags given to
    // the directory above meanwhile reach none of them.
    Place* work = nullptr;
    WorkName workName = {};
    platform::FolderFacts facts;
    // A copy of old bytes (or a work file this version does not know) was
    // beside its files or in a private directory at the opening.
    bool copiesAround = true;
    // The kept flags that a new file here gets, learned from the first.
    std::atomic<long> freshFlags{kFlagsUnknown};
};

struct Destination {
    Folder* folder = nullptr;       // the directory, opened for many calls (a reference)
    Place* privatePlace = nullptr;  // this user's directory for work files, once needed
    File fresh = kNoFile;           // the new file that receives the result
    Place* freshPlace = nullptr;    // where it is (not owned)
    Place* hidingPlace = nullptr;   // a new destination's named file: the directory it is in
    std::uint64_t key = 0;          // the existing file's key (KeyOf), once asked
    std::uint64_t size = kUnknownSize;
    std::uint64_t written = 0;
    DirectWriteNotice notice;
    LockWait lockWait;
    platform::FileTimes times;  // for the new file, where keepTimes
    DestinationFacts facts;
    platform::FileStatus source;  // the source as opened (same file: in place)
    platform::Probe probe;        // the destination as found
    // The permission bits the new file is created with where that gives it
    // the whole identity (IdentityFromCreation).
    std::uint32_t createMode = platform::kThisUserAlone;
    WritePlan plan;
    bool sameFileAsSource = false;
    bool freshNamed = false;
    bool owned = true;      // false: an adopted descriptor, left open
    bool prepared = false;  // the identity already given (deferred commits, or at creation)
    bool restored = false;  // old content put back at open
    bool locked = false;    // the existing file's lock is held
    bool keyKnown = false;
    bool wentBack = false;  // a write went back into the new file: appends at offsets too
    bool keepTimes = false;
    WorkName freshName = {};   // the new file's name, when it has one
    WorkName hidingName = {};  // the hiding place's name beside the destination
};

namespace {

Place* PlaceOf(Destination* d, WorkPlace where)
{
    return where == WorkPlace::kPrivate ? d->privatePlace : d->probe.place;
}

// A nonce that differs between the threads of one process naming files
// at the same moment; an exclusive create settles any collision.
std::uint64_t Nonce(const void* local, int attempt)
{
    return MixBits(reinterpret_cast<std::uintptr_t>(local) ^
                   MixBits(static_cast<std::uint64_t>(attempt) + 1));
}

// One of this user's private directories, where it exists (or is made):
// the new files that ended calls left there go first, as beside a
// destination -- the next call is the only one that ever comes back to
// them, and after a decrypting call one holds plain bytes.
int OpenPrivate(Place*& place, int choice, bool create)
{
    const int error = platform::OpenPrivatePlace(place, choice, create);
    if (error == 0) {
        RemoveAbandoned(place, ".kestrane-n");
    }
    return error;
}

void DropFresh(Destination* d)
{
    static_cast<void>(platform::CloseFile(d->fresh));
    if (d->freshNamed) {
        static_cast<void>(platform::RemoveName(d->freshPlace, d->freshName));
        d->freshNamed = false;
    }
    if (d->hidingPlace != nullptr) {
        platform::ClosePlace(d->hidingPlace);
        static_cast<void>(platform::RemoveWorkName(d->probe.place, d->hidingName));
    }
}

void Release(Destination*& d)
{
    if (d == nullptr) {
        return;
    }
    DropFresh(d);
    if (d->owned) {
        static_cast<void>(platform::CloseFile(d->probe.file));
    }
    platform::ClosePlace(d->probe.place);
    platform::ClosePlace(d->privatePlace);
    ReleaseFolder(d->folder);
    d->~Destination();
    std::free(d);
    d = nullptr;
}

// The first of this user's private directories that can be had.
int NeedPrivatePlace(Destination* d)
{
    int error = 0;
    for (int choice = 0; d->privatePlace == nullptr && choice < platform::kPrivateChoices;
         ++choice) {
        const int tried = OpenPrivate(d->privatePlace, choice, true);
        error = error == 0 || error == ENOENT ? tried : error;  // the first real cause
    }
    return d->privatePlace != nullptr ? 0 : error;
}

// Copies length bytes from one file to another through scratch.
int CopyBytes(File from, std::uint64_t fromOffset, File to, std::uint64_t toOffset,
              std::uint64_t length, char* scratch, std::size_t scratchSize)
{
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t n =
            length - done < scratchSize ? static_cast<std::size_t>(length - done) : scratchSize;
        int error = platform::ReadAt(from, fromOffset + done, scratch, n);
        if (error == 0) {
            error = platform::WriteAt(to, toOffset + done, scratch, n);
        }
        if (error != 0) {
            return error;
        }
        done += n;
    }
    return 0;
}

// The existing file's key, asked of the system once.
int KeyOfExisting(Destination* d, std::uint64_t& key)
{
    if (!d->keyKnown) {
        const int error = platform::KeyOf(d->probe.file, d->key);
        if (error != 0) {
            return error;
        }
        d->keyKnown = true;
    }
    key = d->key;
    return 0;
}

// The name of the copy of a file's old bytes: beside it, its inode number
// is enough (the header holds the whole key); in the private directory,
// where files of every file system meet, the whole key.
int RollbackNameOf(Destination* d, WorkPlace where, WorkName& name)
{
    std::uint64_t id = d->probe.status.inode;
    const int error = where == WorkPlace::kPrivate ? KeyOfExisting(d, id) : 0;
    if (error == 0) {
        RollbackName(name, id);
    }
    return error;
}

// ---- recover ---------------------------------------------------------------

// Puts the old bytes kept in rollback back into file, at their old size
// (which also frees any space reserved past it), and flushes them.
int PutBack(File rollback, File file, const RollbackHeader& header)
{
    constexpr std::size_t kScratch = std::size_t{256} << 10;
    char* const scratch = static_cast<char*>(std::malloc(kScratch));
    if (scratch == nullptr) {
        return ENOMEM;
    }
    int error =
        CopyBytes(rollback, kRollbackHeaderSize, file, 0, header.oldSize, scratch, kScratch);
    std::free(scratch);
    if (error == 0) {
        error = platform::SetSize(file, header.oldSize);
    }
    // When the old bytes were written goes back with them: the copy has
    // the file's times.
    platform::FileStatus copy;
    if (error == 0 && platform::StatusOf(rollback, copy) == 0 && copy.modified != 0) {
        platform::FileTimes was;
        was.accessed = copy.accessed;
        was.modified = copy.modified;
        static_cast<void>(platform::SetTimes(file, was));
    }
    return error != 0 ? error : platform::Flush(file);
}

// Whether file is exactly as a cut-off direct write could have left it,
// judged from its copy: its size, and each byte old, new or a reserved
// zero. A copy that holds no result (an earlier version's) cannot tell,
// and is believed, as that version did.
int AsCutOff(File rollback, File file, const RollbackHeader& header, bool& cut,
             bool* proved = nullptr)
{
    cut = true;
    if (proved != nullptr) {
        *proved = false;
    }
    platform::FileStatus copy;
    platform::FileStatus now;
    int error = platform::StatusOf(rollback, copy);
    if (error == 0) {
        error = platform::StatusOf(file, now);
    }
    if (error != 0) {
        return error;
    }
    const std::uint64_t oldEnd = kRollbackHeaderSize + header.oldSize;
    unsigned char trailer[kResultTrailerSize] = {};
    std::uint64_t resultSize = 0;
    if (copy.size < oldEnd + kResultTrailerSize ||
        platform::ReadAt(rollback, copy.size - kResultTrailerSize, reinterpret_cast<char*>(trailer),
                         sizeof trailer) != 0 ||
        !DecodeResultTrailer(trailer, header, resultSize) ||
        copy.size != oldEnd + resultSize + kResultTrailerSize) {
        return 0;
    }
    if (proved != nullptr) {
        *proved = true;
    }
    if (!MayBeCutOffSize(now.size, header.oldSize, resultSize)) {
        cut = false;
        return 0;
    }
    constexpr std::size_t kChunk = std::size_t{64} << 10;
    auto* const scratch = static_cast<unsigned char*>(std::malloc(3 * kChunk));
    if (scratch == nullptr) {
        return ENOMEM;
    }
    unsigned char* const here = scratch;
    unsigned char* const old = scratch + kChunk;
    unsigned char* const result = scratch + 2 * kChunk;
    const auto part = [](std::uint64_t end, std::uint64_t at, std::size_t n) {
        return at >= end ? std::size_t{0} : end - at < n ? static_cast<std::size_t>(end - at) : n;
    };
    for (std::uint64_t at = 0; error == 0 && cut && at < now.size; at += kChunk) {
        const std::size_t n = part(now.size, at, kChunk);
        const std::size_t oldHere = part(header.oldSize, at, n);
        const std::size_t newHere = part(resultSize, at, n);
        error = platform::ReadAt(file, at, reinterpret_cast<char*>(here), n);
        if (error == 0 && oldHere > 0) {
            error = platform::ReadAt(rollback, kRollbackHeaderSize + at,
                                     reinterpret_cast<char*>(old), oldHere);
        }
        if (error == 0 && newHere > 0) {
            error =
                platform::ReadAt(rollback, oldEnd + at, reinterpret_cast<char*>(result), newHere);
        }
        cut = error != 0 || MayBeCutOff(here, old, oldHere, result, newHere, n);
    }
    std::free(scratch);
    return error;
}

// Acts on a copy of old bytes found for file in place: puts them back when
// a call that has ended left them -- and the file is still as that call's
// cut left it --, removes an incomplete one, and answers EBUSY for one a
// call may still be using. The name goes only once the file is whole (and
// that is on disk), so a kill here is recovered again.
// proven: the copy was found through a mark on the file, which whoever may
// write the file can set to any path: only a whole copy of this very file
// is acted on then, never anything else the path names.
int RecoverCopy(Destination* d, Place* place, const char* name, bool proven = false)
{
    File rollback = kNoFile;
    int error = platform::OpenNamed(place, name, rollback);
    if (error != 0) {
        // A link, a directory, a socket, another user's file under the
        // name: not a copy, and never a reason to refuse the call.
        return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO ? error : 0;
    }
    if (!platform::TrustedCopyOf(rollback, d->probe.file)) {
        // Planted by another user: never put into this file, never removed.
        static_cast<void>(platform::CloseFile(rollback));
        return 0;
    }
    unsigned char bytes[kRollbackHeaderSize] = {};
    RollbackHeader header;
    const bool valid =
        platform::ReadAt(rollback, 0, reinterpret_cast<char*>(bytes), sizeof bytes) == 0 &&
        DecodeRollbackHeader(bytes, header);
    std::uint64_t key = 0;
    error = KeyOfExisting(d, key);
    // A copy takes its name only once whole, but where files are named as
    // they are made (Windows): a header that does not decode is no copy of
    // this library's, whatever its first bytes, and is never removed.
    const bool tornCopy = platform::CreatedFilesAreHidden() && MayBeCopyStart(bytes, sizeof bytes);
    if ((!valid && (proven || !tornCopy)) ||
        (proven && error == 0 && (!header.complete || header.key != key))) {
        // A file of its owner's that merely bears the name (a short copy
        // name is an ordinary one too), or one a mark names that is no
        // whole copy of this file: no copy ever began so.
        static_cast<void>(platform::CloseFile(rollback));
        return error;
    }
    const Liveness owner = valid ? platform::LivenessOf(header.owner) : Liveness::kEnded;
    RollbackAction action =
        error != 0 ? RollbackAction::kBusy : DecideRollback(valid, header, key, owner);
    // Its maker ended, and so can no longer change it -- but it may have
    // removed the copy, its work done, after this call opened it (through
    // another mount, where its lock did not keep this call out): only a
    // copy still under its name is acted on.
    if (action != RollbackAction::kBusy && !platform::StillNamed(place, name, rollback)) {
        static_cast<void>(platform::CloseFile(rollback));
        return 0;
    }
    bool cut = true;
    if (action == RollbackAction::kRestore) {
        error = AsCutOff(rollback, d->probe.file, header, cut);
    } else if (action == RollbackAction::kDiscard && valid && header.complete && !proven) {
        // A whole copy under this file's name whose key is another's: the
        // file system may have come back under another identity (xfs
        // after its device was renumbered, a FUSE view of the directory).
        // Its old bytes go back only where the file is exactly as its cut
        // left it; otherwise it is left as it stands, never removed.
        bool proved = false;
        error = AsCutOff(rollback, d->probe.file, header, cut, &proved);
        if (error != 0 || !proved || !cut) {
            static_cast<void>(platform::CloseFile(rollback));
            return error;
        }
        action = RollbackAction::kRestore;
    }
    switch (action) {
        case RollbackAction::kBusy:
            error = error != 0 ? error : EBUSY;
            break;
        case RollbackAction::kRestore:
            // Written since the cut (appended, cut, overwritten): what its
            // owner made of it stays, and the old bytes go.
            if (error == 0 && cut) {
                error = PutBack(rollback, d->probe.file, header);
                d->restored = true;
            }
            [[fallthrough]];
        case RollbackAction::kDiscard:
            if (error == 0) {
                error = platform::RemoveName(place, name);
            }
            if (error == 0) {
                error = platform::FlushPlace(place);
            }
            break;
    }
    static_cast<void>(platform::CloseFile(rollback));
    return error;
}

int RecoverFrom(Destination* d, Place* place, WorkPlace where)
{
    WorkName name;
    const int error = RollbackNameOf(d, where, name);
    return error != 0 ? error : RecoverCopy(d, place, name);
}

// A file with several names, written directly through one of them, says
// on itself where its copy is (an extended attribute), for a call that
// comes through a name in another directory: it must put the old bytes
// back first, or a later call through the first name would put them back
// over its result.
int RecoverMarked(Destination* d)
{
    char where[4096];
    int error = platform::ReadCopyMark(d->probe.file, where, sizeof where);
    if (error == ERANGE) {
        where[0] = '\0';  // longer than any path: no copy's, taken off below
        error = 0;
    } else if (error != 0) {
        return error == ENOENT ? 0 : error;  // none, or no such attributes here
    }
    // Anyone who may write the file may have written the mark: it leads
    // only to a copy's name, and what cannot be reached there is nothing
    // of this file's (RecoverCopy proves the rest).
    char* const slash = std::strrchr(where, '/');
    Place* place = nullptr;
    if (slash != nullptr && IsCopyName(slash + 1)) {
        *slash = '\0';
        error = platform::OpenDirectoryPlace(where[0] == '\0' ? "/" : where, place);
        if (error == 0) {
            error = RecoverCopy(d, place, slash + 1, true);
            platform::ClosePlace(place);
        } else if (error != ENOMEM && error != EMFILE && error != ENFILE) {
            error = 0;
        }
    }
    // Put back, or gone already (a call killed after removing its copy),
    // or no copy at all: the mark goes too. Taking it off changes the
    // file's change time, not what it holds: a source that is this file
    // is still the one that was read.
    // Only as it is right before the mark goes: another call, through
    // another mount where the lock does not reach, may have written it
    // since it was read.
    platform::FileStatus before;
    if (error == 0 && !d->restored && d->sameFileAsSource) {
        error = platform::StatusOf(d->probe.file, before);
    }
    if (error == 0) {
        error = platform::ClearCopyMark(d->probe.file);
        if (error == 0 && !d->restored) {
            error = platform::StatusOf(d->probe.file, d->probe.status);
            if (error == 0 && d->sameFileAsSource && d->source.version == before.version &&
                d->source.size == before.size) {
                d->source.version = d->probe.status.version;
            }
        }
    }
    return error;
}

// Under the file's lock, so that no call of this library is writing it on
// this mount: whatever a killed direct write left, beside the file or in
// the private directory. fresh: the file's status is taken again in any
// case (the caller waited for the lock, and another call may have written
// the file meanwhile).
int Recover(Destination* d, bool fresh)
{
    // At open the lock is only tried: a file locked by a call writing it
    // right now has nothing to put back (its copy is that call's), and a
    // replacement need not wait for it; a direct write waits its turn.
    int error = platform::LockFile(d->probe.file, fresh);
    if (error == EWOULDBLOCK) {
        return 0;
    }
    d->locked = error == 0;
    if (error == 0 && d->probe.status.links > 1) {
        error = RecoverMarked(d);
    }
    if (error == 0) {
        error = RecoverFrom(d, d->probe.place, WorkPlace::kBeside);
    }
    // Every private directory that exists (none, usually: they are made
    // only when first needed).
    for (int choice = 0; error == 0 && choice < platform::kPrivateChoices; ++choice) {
        Place* place = nullptr;
        if (OpenPrivate(place, choice, false) == 0) {
            error = RecoverFrom(d, place, WorkPlace::kPrivate);
            platform::ClosePlace(place);
        }
    }
    if (error == 0 && (d->restored || fresh)) {
        error = platform::StatusOf(d->probe.file, d->probe.status);  // as it is now
    }
    return error;
}

// ---- taking turns ------------------------------------------------------------

// The file's lock, for a direct write: calls of this library writing one
// file take turns. Asked without waiting, and again after a pause that
// grows to 10 milliseconds, rather than waited for in the system: so that
// a holder that keeps it (another program's flock) costs the call only its
// bound (EBUSY then), and a caller that asks the call to stop (a run's
// Ctrl-C) is heard at once (kCancelled). A call of this library holding it
// is waited for as long as it takes: its turn ends.
int TakeTurn(Destination* d)
{
    using Clock = std::chrono::steady_clock;
    const auto bound = std::chrono::milliseconds(d->lockWait.milliseconds);
    Clock::time_point until = Clock::now() + bound;
    std::chrono::milliseconds pause(1);
    int error = platform::LockFile(d->probe.file, false);
    for (bool told = false; error == EWOULDBLOCK; told = true) {
        const std::atomic<bool>* const cancel = d->lockWait.cancel;
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            return kCancelled;
        }
        const Clock::time_point now = Clock::now();
        if (platform::LockHeldByThisLibrary(d->probe.file)) {
            until = now + bound;
        } else if (now >= until) {
            return EBUSY;
        }
        if (!told && d->notice.waiting != nullptr) {
            d->notice.waiting(d->notice.context);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        std::this_thread::sleep_for(left < pause ? left : pause);
        pause =
            pause * 2 < std::chrono::milliseconds(10) ? pause * 2 : std::chrono::milliseconds(10);
        error = platform::LockFile(d->probe.file, false);
    }
    return error;
}

// ---- plan and create -------------------------------------------------------

// Learns from a refused step: true when the plan is to be chosen again.
bool Learn(Destination* d, Step step, int error)
{
    const Fact fact = FactOf(step, error, d->facts.kind);
    if (fact == nullptr) {
        return false;
    }
    if (fact == &DestinationFacts::unnamedFiles) {
        d->facts.unnamedFiles = false;
    } else {
        d->facts.*fact = true;
    }
    d->plan = ChooseWritePlan(d->facts);
    return true;
}

// Whether place is the folder's own directory of new files.
bool InWork(const Destination* d, const Place* place)
{
    return d->folder != nullptr && place == d->folder->work;
}

// A named new file, under a name of this process's. One that becomes a new
// destination has its final permissions from its creation (never from a
// chmod the file system may ignore or refuse), so where open files are not
// hidden anyway it is made in a directory that only this user may enter.
int CreateNamedFresh(Destination* d, Place* place, bool forNewName)
{
    if (d->folder == nullptr) {  // a folder removed them when it was opened
        WorkName prefix;
        NewFilePrefix(prefix, platform::NameIn(d->probe.place));
        RemoveAbandoned(place, prefix);
    }
    const OwnerTag self = platform::ThisProcess();
    const bool hide = forNewName && !platform::CreatedFilesAreHidden();
    for (int attempt = 0; attempt < 16; ++attempt) {
        WorkName& name = hide ? d->hidingName : d->freshName;
        NewFileName(name, platform::NameIn(d->probe.place), self, Nonce(d, attempt));
        int error = 0;
        if (hide) {
            error = platform::MakeHidingPlace(place, d->hidingName, d->hidingPlace);
            std::snprintf(d->freshName, sizeof d->freshName, "%s", platform::kHiddenName);
        }
        Place* const in = hide ? d->hidingPlace : place;
        if (error == 0) {
            error = platform::CreateNamed(in, d->freshName, forNewName, d->fresh,
                                          InWork(d, in) ? d->createMode : platform::kThisUserAlone);
        }
        if (error == 0) {
            d->freshNamed = true;
            d->freshPlace = in;
            // Created with the destination's whole identity.
            d->prepared = InWork(d, in) && d->createMode != platform::kThisUserAlone;
            return 0;
        }
        if (hide && d->hidingPlace != nullptr) {
            platform::ClosePlace(d->hidingPlace);
            static_cast<void>(platform::RemoveWorkName(place, d->hidingName));
        }
        if (error != EEXIST) {
            return error;
        }
    }
    return EEXIST;
}

// The permission bits that give a replacement's new file, created with
// them in a folder, all the existing file is (IdentityFromCreation), so
// that nothing is given or checked afterwards; kThisUserAlone otherwise.
std::uint32_t ModeGivingIdentity(Destination* d)
{
    const Folder* const folder = d->folder;
    if (folder == nullptr || d->facts.kind != DestinationFacts::Kind::kRegular) {
        return platform::kThisUserAlone;
    }
    ExistingIdentity existing;
    existing.owner = d->probe.status.owner;
    existing.group = d->probe.status.group;
    existing.mode = d->probe.status.mode;
    if (platform::HasAttributes(d->probe.file, existing.attributes) != 0) {
        return platform::kThisUserAlone;
    }
    CreationFacts creation;
    creation.exact = folder->facts.exactCreation && !folder->facts.attributes;
    creation.umask = folder->facts.umask;
    creation.owner = folder->facts.newOwner;
    creation.group = folder->facts.newGroup;
    return IdentityFromCreation(existing, creation) ? existing.mode : platform::kThisUserAlone;
}

// Flags such as no-copy-on-write take only on an empty file: given now.
// In a folder, whose new files all get the same flags, a new file is asked
// for its own only once.
int GiveFlags(Destination* d)
{
    Folder* const folder = d->folder;
    long wanted = 0;
    if (folder == nullptr || platform::KeptFlagsOf(d->probe.file, wanted) != 0) {
        return folder == nullptr ? TakeExistingIdentity(d->probe.file, d->fresh, true) : 0;
    }
    long fresh = folder->freshFlags.load(std::memory_order_relaxed);
    if (fresh == kFlagsUnknown && platform::KeptFlagsOf(d->fresh, fresh) == 0) {
        folder->freshFlags.store(fresh, std::memory_order_relaxed);
    }
    return fresh == wanted ? 0 : TakeExistingIdentity(d->probe.file, d->fresh, true);
}

// The new file the result goes to, where the plan says, choosing again
// while a step is refused (each refusal sets a fact, so this ends).
int CreateFresh(Destination* d)
{
    const bool exists = d->facts.kind == DestinationFacts::Kind::kRegular;
    const std::uint32_t identityMode = ModeGivingIdentity(d);
    for (int round = 0; round < 8; ++round) {
        int error = 0;
        Step step = Step::kCreateNamed;
        d->prepared = false;
        // Only a replacement beside the destination stands in for it.
        d->createMode =
            d->plan.method != WriteMethod::kDirect && d->plan.newFile == WorkPlace::kBeside
                ? identityMode
                : platform::kThisUserAlone;
        if (d->plan.newFile == WorkPlace::kPrivate) {
            error = NeedPrivatePlace(d);
        }
        Place* const place = d->folder != nullptr && d->folder->work != nullptr &&
                                     d->plan.newFile == WorkPlace::kBeside
                                 ? d->folder->work
                                 : PlaceOf(d, d->plan.newFile);
        if (error == 0 && d->plan.unnamed) {
            step = Step::kCreateUnnamed;
            error = platform::CreateUnnamed(place, !exists, d->fresh);
            d->freshPlace = place;
        } else if (error == 0) {
            error = CreateNamedFresh(d, place, !exists);
        }
        if (error == 0 && exists && d->plan.method != WriteMethod::kDirect) {
            step = Step::kIdentity;
            error = GiveFlags(d);
            if (error != 0 && Learn(d, step, error)) {
                return 0;  // keeps the new file: it holds the result of a direct write
            }
        }
        if (error == 0) {
            return 0;
        }
        DropFresh(d);
        if (!Learn(d, step, error)) {
            return error;
        }
    }
    return EIO;
}

// ---- commit: written directly ------------------------------------------------

// Whether what stands under a copy's name beside the destination may be
// passed over for this user's private directory: anything but the copy of
// a call that may still be running (through another mount of the
// directory) -- a link, a directory, a file of another user's or one that
// never began as a copy, or a copy of another file that recovery left as
// it stands -- a name that must not keep this call from writing.
bool Planted(Destination* d, Place* place, const char* name)
{
    File there = kNoFile;
    const int error = platform::OpenNamed(place, name, there);
    if (error != 0) {
        // A link, a directory, a pipe or socket, another user's file.
        return error == ELOOP || error == EISDIR || error == ENXIO || error == EACCES ||
               error == EPERM;
    }
    unsigned char bytes[kRollbackHeaderSize] = {};
    RollbackHeader header;
    const bool copy =
        platform::TrustedCopyOf(there, d->probe.file) &&
        platform::ReadAt(there, 0, reinterpret_cast<char*>(bytes), sizeof bytes) == 0 &&
        MayBeCopyStart(bytes, sizeof bytes);
    // A whole copy whose maker has ended stands here only where recovery
    // left it (another identity's): no call is writing through it.
    const bool left = copy && DecodeRollbackHeader(bytes, header) && header.complete &&
                      platform::LivenessOf(header.owner) == Liveness::kEnded;
    static_cast<void>(platform::CloseFile(there));
    return !copy || left;
}

// The old bytes of the destination, kept, flushed, in a new file named for
// it where the next call on it looks first. The copy takes that name only
// once it is whole and on disk, header and all: a call that reaches the
// directory where this call's lock does not (another mount of it, another
// machine) must never find a copy without its maker's name, or only part
// of it, and act on it. So it is written unnamed where the system can
// (nothing is left if this call is killed meanwhile), otherwise under a
// new file's name for the destination (which a later call on it removes
// once this process has ended), and then linked under the copy's name; on
// Windows, where nobody can open it while it is written, it is written
// under that name directly; where the file system has no links (FAT), too.
int KeepOldBytes(Destination* d, Place*& place, File& rollback, WorkName& name,
                 std::uint64_t oldSize, char* scratch, std::size_t scratchSize)
{
    std::uint64_t key = 0;
    int error = KeyOfExisting(d, key);
    if (error == 0 && d->plan.rollback == WorkPlace::kPrivate) {
        error = NeedPrivatePlace(d);
    }
    if (error != 0) {
        return error;
    }
    place = PlaceOf(d, d->plan.rollback);
    error = RollbackNameOf(d, d->plan.rollback, name);
    if (error != 0) {
        return error;
    }
    RollbackHeader header;
    header.owner = platform::ThisProcess();
    header.key = key;
    header.oldSize = oldSize;
    header.complete = true;
    unsigned char bytes[kRollbackHeaderSize];
    EncodeRollbackHeader(header, bytes);

    const bool direct = platform::CreatedFilesAreHidden();
    WorkName temporary;
    bool named = false;
    if (direct) {
        error = platform::CreateNamed(place, name, false, rollback);
    } else {
        error = platform::CreateUnnamed(place, false, rollback);
        if (error != 0) {
            NewFileName(temporary, platform::NameIn(d->probe.place), header.owner, Nonce(d, 1));
            error = platform::CreateNamed(place, temporary, false, rollback);
            named = error == 0;
        }
    }
    if (error == EEXIST && direct) {
        if (d->plan.rollback == WorkPlace::kBeside && Planted(d, place, name)) {
            d->facts.rollbackRefused = true;
            d->plan = ChooseWritePlan(d->facts);
            return KeepOldBytes(d, place, rollback, name, oldSize, scratch, scratchSize);
        }
        return EBUSY;  // another call's, made since this one recovered
    }
    if (error != 0) {
        // A directory that takes no copy: the private one, once.
        if (d->plan.rollback == WorkPlace::kBeside && Learn(d, Step::kRollback, error)) {
            return KeepOldBytes(d, place, rollback, name, oldSize, scratch, scratchSize);
        }
        return error;
    }
    error =
        CopyBytes(d->probe.file, 0, rollback, kRollbackHeaderSize, oldSize, scratch, scratchSize);
    // The result after them, so that the next call can tell the file as
    // this write's cut would leave it from the file written since.
    const std::uint64_t resultAt = kRollbackHeaderSize + oldSize;
    if (error == 0) {
        error = CopyBytes(d->fresh, 0, rollback, resultAt, d->written, scratch, scratchSize);
    }
    if (error == 0) {
        unsigned char trailer[kResultTrailerSize];
        EncodeResultTrailer(header, d->written, trailer);
        error = platform::WriteAt(rollback, resultAt + d->written,
                                  reinterpret_cast<const char*>(trailer), sizeof trailer);
    }
    if (error == 0) {
        error = platform::Flush(rollback);
    }
    if (error == 0) {
        error = platform::WriteAt(rollback, 0, reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    if (error == 0) {
        // The copy carries the file's times, which go back with its bytes
        // (where the system sets none, the copy's own, near enough).
        platform::FileTimes was;
        was.accessed = d->probe.status.accessed;
        was.modified = d->probe.status.modified;
        static_cast<void>(platform::SetTimes(rollback, was));
        error = platform::Flush(rollback);
    }
    if (error == 0 && !direct) {
        error = named ? platform::LinkName(place, temporary, name)
                      : platform::NameUnnamed(rollback, place, name);
        const bool noLinks = error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS ||
                             error == EPERM || error == EMLINK;
        if (noLinks && named) {
            // No links here (FAT): renamed instead, where no copy is yet.
            File other = kNoFile;
            error = platform::OpenNamed(place, name, other);
            static_cast<void>(platform::CloseFile(other));
            error = error == ENOENT ? platform::MoveName(place, temporary, place, name)
                    : error == 0    ? EEXIST
                                    : error;
            named = error != 0;
        }
        if (error == EEXIST) {
            error = EBUSY;  // another call's, made since this one recovered
        }
    }
    if (named) {
        static_cast<void>(platform::RemoveName(place, temporary));
    }
    if (error == EBUSY && d->plan.rollback == WorkPlace::kBeside && Planted(d, place, name)) {
        // Someone else's name where the copy goes: kept in this user's
        // private directory instead, where the next call looks too.
        static_cast<void>(platform::CloseFile(rollback));
        d->facts.rollbackRefused = true;
        d->plan = ChooseWritePlan(d->facts);
        return KeepOldBytes(d, place, rollback, name, oldSize, scratch, scratchSize);
    }
    // The copy's name is this call's once made or linked here, never before.
    const bool ours = error == 0 || (direct && error != EBUSY);
    if (error == 0) {
        error = platform::FlushPlace(place);  // the name, too, must survive a power cut
    }
    if (error != 0) {
        static_cast<void>(platform::CloseFile(rollback));
        if (ours) {
            static_cast<void>(platform::RemoveName(place, name));
        }
    }
    return error;
}

// Zeros from one offset to another: space that is really held, where the
// file system reserves none.
int WriteZeros(File file, std::uint64_t from, std::uint64_t to)
{
    static const char kZeros[16384] = {};
    while (from < to) {
        const std::uint64_t left = to - from;
        const std::size_t n = left < sizeof kZeros ? static_cast<std::size_t>(left) : sizeof kZeros;
        const int error = platform::WriteAt(file, from, kZeros, n);
        if (error != 0) {
            return error;
        }
        from += n;
    }
    return 0;
}

// Space for size bytes before any byte of the file changes, so that a full
// disk, a quota or a size limit fails while it is whole: held without
// changing its size where the file system can, elsewhere (FUSE, some
// network file systems) by zeros past its old end, where no old byte lies.
int Reserve(File file, std::uint64_t oldSize, std::uint64_t size)
{
    if (size > platform::FileSizeLimit()) {
        return EFBIG;
    }
    int error = size > 0 ? platform::ReserveSpace(file, size) : 0;
    if (error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) {
        error = size > oldSize ? WriteZeros(file, oldSize, size) : 0;
    }
    return error;
}

// The whole result, finished in the new file, written over the existing
// file: every other name of it sees the new content. Whatever stops this
// part-way -- a failure here, a kill, a power cut -- the old bytes come
// back, now or at the next call on the file.
int WriteDirectly(Destination* d, char* scratch, std::size_t scratchSize)
{
    const File file = d->probe.file;
    int error = TakeTurn(d);  // calls of this library take turns
    if (error == 0) {
        error = Recover(d, true);  // another call may have been killed while this one waited
    }
    if (error == 0 && d->sameFileAsSource && d->probe.status.version != d->source.version) {
        error = kSourceChanged;  // written by another call since this one read it
    }
    if (error == 0 && d->notice.before != nullptr) {
        error = d->notice.before(d->notice.context);
    }
    if (error != 0) {
        return error;
    }
    const std::uint64_t oldSize = d->probe.status.size;  // measured under the lock
    Place* place = nullptr;
    File rollback = kNoFile;
    WorkName name;
    error = KeepOldBytes(d, place, rollback, name, oldSize, scratch, scratchSize);
    if (error != 0) {
        return error;  // the file has not changed, and nothing of the copy is left
    }
    // Other names of the file in other directories find the copy through
    // the file itself (where the file system keeps extended attributes).
    bool marked = false;
    if (d->probe.status.links > 1) {
        char where[4096];
        error = platform::PathIn(place, name, where, sizeof where);
        if (error == 0) {
            error = platform::MarkCopy(file, where);
        }
        marked = error == 0;
        // Where the copy's path is past what the system can name, it is
        // found through the name beside it alone, as where no attributes
        // are kept.
        error = error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == ENAMETOOLONG
                    ? 0
                    : error;
        if (error == 0 && marked) {
            error = platform::Flush(file);
        }
        if (error != 0) {
            static_cast<void>(platform::ClearCopyMark(file));
            static_cast<void>(platform::CloseFile(rollback));
            static_cast<void>(platform::RemoveName(place, name));
            return error;
        }
    }
    error = Reserve(file, oldSize, d->written);
    if (error == 0) {
        error = CopyBytes(d->fresh, 0, file, 0, d->written, scratch, scratchSize);
    }
    if (error == 0) {
        error = platform::SetSize(file, d->written);
    }
    if (error == 0) {
        error = platform::Flush(file);
    }
    // The copy goes once the file is whole, and its removal must be on disk
    // before the call answers true: a copy that came back after a power cut
    // would put the old content back over a call that had succeeded.
    bool removed = false;
    if (error == 0) {
        error = platform::RemoveName(place, name);
        removed = error == 0;
    }
    if (error == 0) {
        error = platform::FlushPlace(place);
    }
    if (error != 0) {
        // The old content back now, from the copy (still open even where its
        // name is gone), and the call fails. Should that fail too, the copy
        // stays where the next call looks.
        RollbackHeader header;
        header.oldSize = oldSize;
        if (PutBack(rollback, file, header) == 0) {
            // When it was written goes back too: these are the old bytes.
            platform::FileTimes was;
            was.accessed = d->probe.status.accessed;
            was.modified = d->probe.status.modified;
            static_cast<void>(platform::SetTimes(file, was));
            if (!removed) {
                static_cast<void>(platform::RemoveName(place, name));
                static_cast<void>(platform::FlushPlace(place));
            }
        }
    }
    if (marked && (error == 0 || removed)) {
        // Its copy gone, the mark goes: one left by a kill here points to
        // nothing and is cleared by the next call.
        static_cast<void>(platform::ClearCopyMark(file));
    }
    static_cast<void>(platform::CloseFile(rollback));
    return error;
}

// ---- commit: replaced --------------------------------------------------------

int CommitReplacement(Destination* d, bool flushed)
{
    const bool exists = d->facts.kind == DestinationFacts::Kind::kRegular;
    Place* const place = d->probe.place;
    int error = 0;
    if (exists && !d->prepared) {
        error = TakeExistingIdentity(d->probe.file, d->fresh, false);
        if (error != 0) {
            return Learn(d, Step::kIdentity, error) ? EAGAIN : error;
        }
    }
    if (exists && d->keepTimes && !flushed) {
        error = platform::SetTimes(d->fresh, d->times);
        d->keepTimes = error != 0;  // given now, or by the caller after all
    }
    // On disk before it takes the old file's place: after a power cut the
    // name holds the old content or the new, never an empty file. A new
    // destination has nothing older to lose.
    if (exists && !flushed) {
        error = platform::Flush(d->fresh);
        if (error != 0) {
            return error;
        }
    }
    if (!d->freshNamed && !exists) {
        // A new destination takes the unnamed file under its own name: it
        // appears complete, in one step. The file is closed first, with its
        // last report, so that it never appears unless complete; a second
        // handle keeps it for the name.
        File keep = kNoFile;
        error = platform::Duplicate(d->fresh, keep);
        if (error == 0) {
            error = platform::CloseFile(d->fresh);
            d->fresh = keep;
        }
        if (error == 0) {
            error = platform::NameUnnamed(d->fresh, place, platform::NameIn(place));
        }
        if (error == 0) {
            static_cast<void>(platform::CloseFile(d->fresh));
            return 0;
        }
        if (error != EEXIST) {
            return error;
        }
        // Its name was taken meanwhile: renamed over it, as a replacement.
    }
    if (!d->freshNamed) {
        const OwnerTag self = platform::ThisProcess();
        for (int attempt = 0; attempt < 16; ++attempt) {
            NewFileName(d->freshName, platform::NameIn(place), self, Nonce(d, attempt));
            error = platform::NameUnnamed(d->fresh, place, d->freshName);
            if (error != EEXIST) {
                break;
            }
        }
        if (error != 0) {
            return Learn(d, Step::kName, error) ? EAGAIN : error;
        }
        d->freshNamed = true;
        d->freshPlace = place;
    }
    // Closed, with its last report, before it becomes the destination:
    // once renamed, the call has succeeded.
    error = platform::CloseFile(d->fresh);
    if (error != 0) {
        return error;
    }
    if (exists && d->probe.sameFileAsSource && !d->locked && d->folder == nullptr) {
        // Two calls on one file in place take turns from here: the second
        // finds the first's result under the name, not the file it read,
        // and refuses, instead of renaming its own over it.
        error = platform::LockFile(d->probe.file);
        d->locked = error == 0;
        if (error != 0) {
            return error;
        }
    }
    if (exists && d->probe.sameFileAsSource &&
        !platform::StillNamedAs(place, platform::NameIn(place), d->source)) {
        // In place, another file took the name since this one was opened
        // (an editor's save, a sync), or someone wrote the file: what is
        // there now is kept, and the result of what was read is dropped.
        return kSourceChanged;
    }
    error = d->hidingPlace != nullptr
                ? platform::MoveName(d->hidingPlace, d->freshName, place, platform::NameIn(place))
            : InWork(d, d->freshPlace)
                ? platform::MoveName(d->freshPlace, d->freshName, place, platform::NameIn(place))
                : platform::ReplaceWithName(place, d->freshName, d->probe.file);
    if (error != 0) {
        // Written directly after all, from the finished file.
        const int reopened = platform::OpenNamed(d->freshPlace, d->freshName, d->fresh);
        return reopened != 0 ? reopened : Learn(d, Step::kReplace, error) ? EAGAIN : error;
    }
    d->freshNamed = false;  // it is the destination now
    if (exists && !flushed) {
        // The rename itself. Either way the name holds the old content or
        // the new, whole: the call has succeeded.
        static_cast<void>(platform::FlushPlace(place));
    }
    if (d->hidingPlace != nullptr) {
        // Empty now; one left behind is removed as abandoned later.
        platform::ClosePlace(d->hidingPlace);
        static_cast<void>(platform::RemoveWorkName(place, d->hidingName));
    }
    return 0;
}

}  // namespace

int OpenDestination(const char* path, platform::SourceFile* source, std::uint64_t size,
                    const DirectWriteNotice& notice, Destination*& destination, Folder* folder)
{
    void* const memory = std::malloc(sizeof(Destination));
    if (memory == nullptr) {
        return ENOMEM;
    }
    Destination* d = new (memory) Destination();
    d->size = size;
    d->notice = notice;
    // The folder serves a file opened through it, which the source lends
    // the destination.
    int error = platform::ProbeDestination(path, source, d->probe,
                                           folder != nullptr ? folder->place : nullptr);
    if (error == 0 && source != nullptr) {
        error = platform::SourceStatusOf(source, d->source);
        d->sameFileAsSource = d->probe.sameFileAsSource;
    }
    if (error == 0 && folder != nullptr && d->probe.inDirectory) {
        folder->references.fetch_add(1, std::memory_order_relaxed);
        d->folder = folder;
    }
    using Kind = platform::Probe::Kind;
    if (error == 0 && d->probe.kind == Kind::kRegular) {
        d->facts.kind = DestinationFacts::Kind::kRegular;
        // In a folder where no killed direct write left anything, a file
        // with one name has nothing to put back (see Folder).
        const bool nothingLeft =
            d->folder != nullptr && !d->folder->copiesAround && d->probe.status.links == 1;
        error = nothingLeft ? 0 : Recover(d, false);
        d->facts.links = static_cast<unsigned long>(d->probe.status.links);
        d->facts.keepsNames = d->folder != nullptr ? d->folder->facts.keepsNames
                                                   : platform::KeepsNames(d->probe.place);
        d->facts.workDirectory = d->folder != nullptr && d->folder->work != nullptr;
    } else if (d->probe.kind == Kind::kStream) {
        d->facts.kind = DestinationFacts::Kind::kStream;
    }
    d->plan = ChooseWritePlan(d->facts);
    if (error == 0 && d->plan.method != WriteMethod::kStream) {
        error = CreateFresh(d);
    }
    if (error == 0 && d->plan.method != WriteMethod::kStream && size != kUnknownSize &&
        size > (d->folder != nullptr ? d->folder->facts.sizeLimit : platform::FileSizeLimit())) {
        // Refused before a byte is written: past the limit the system would
        // end the whole process (SIGXFSZ), not just fail the write.
        error = EFBIG;
    }
    if (error != 0) {
        Release(d);
        return error;
    }
    destination = d;
    return 0;
}

int AdoptDestination(int descriptor, Destination*& destination)
{
    File file = kNoFile;
    const int error = platform::FileOfDescriptor(descriptor, file);
    if (error != 0) {
        return error;
    }
    void* const memory = std::malloc(sizeof(Destination));
    if (memory == nullptr) {
        return ENOMEM;
    }
    Destination* const d = new (memory) Destination();
    d->facts.kind = DestinationFacts::Kind::kStream;
    d->plan = ChooseWritePlan(d->facts);
    d->probe.kind = platform::Probe::Kind::kStream;
    d->probe.file = file;
    d->owned = false;
    destination = d;
    return 0;
}

WriteMethod MethodOf(const Destination* destination)
{
    return destination->plan.method;
}

bool SameFileAsSource(const Destination* destination)
{
    return destination->sameFileAsSource;
}

bool RestoredAtOpen(const Destination* destination)
{
    return destination->restored;
}

int WriteDestination(Destination* destination, const char* data, std::size_t size)
{
    Destination* const d = destination;
    if (d->wentBack) {
        return WriteDestinationAt(d, d->written, data, size);
    }
    const File to = d->plan.method == WriteMethod::kStream ? d->probe.file : d->fresh;
    const int error = platform::Append(to, data, size);
    d->written += error == 0 ? size : 0;
    return error;
}

int WriteDestinationAt(Destination* destination, std::uint64_t offset, const char* data,
                       std::size_t size)
{
    Destination* const d = destination;
    if (offset == d->written && !d->wentBack) {
        return WriteDestination(d, data, size);
    }
    if (d->plan.method == WriteMethod::kStream) {
        return ESPIPE;
    }
    if (offset > d->written) {
        return EINVAL;  // a hole before the new bytes is not offered
    }
    // Once it went back, the new file is written only at offsets, appends
    // included, never at its own position: on Windows a positioned write
    // moves a synchronous handle's position, so an append after one going
    // back would land inside the file instead of at its end.
    d->wentBack = true;
    const int error = platform::WriteAt(d->fresh, offset, data, size);
    if (error == 0 && offset + size > d->written) {
        d->written = offset + size;
    }
    return error;
}

bool PositionedWrites(const Destination* destination)
{
    return destination->plan.method != WriteMethod::kStream;
}

void KeepTimes(Destination* destination, const platform::FileTimes& times)
{
    destination->times = times;
    destination->keepTimes = true;
}

int CommitDestination(Destination*& destination, char* scratch, std::size_t scratchSize,
                      bool flushed, WriteMethod* method, platform::FileStatus* after)
{
    Destination* const d = destination;
    if (after != nullptr) {
        *after = platform::FileStatus();
    }
    int error = 0;
    if (d->plan.method == WriteMethod::kStream) {
        error = d->owned ? platform::CloseFile(d->probe.file) : 0;
    } else {
        // A replacement refused at one of its last steps is written
        // directly after all, from the finished new file.
        for (int round = 0; round < 8; ++round) {
            error = d->plan.method == WriteMethod::kDirect ? WriteDirectly(d, scratch, scratchSize)
                                                           : CommitReplacement(d, flushed);
            if (error != EAGAIN) {
                break;
            }
        }
    }
    if (method != nullptr) {
        *method = d->plan.method;
    }
    // Replaced, with its times given: what is now under the name, through
    // the directory the commit renamed in -- which a directory moved away
    // meanwhile (another put at its path) does not change.
    if (error == 0 && after != nullptr && d->facts.kind == DestinationFacts::Kind::kRegular &&
        d->plan.method != WriteMethod::kDirect && d->plan.method != WriteMethod::kStream &&
        !d->keepTimes &&
        platform::StatusIn(d->probe.place, platform::NameIn(d->probe.place), *after) != 0) {
        *after = platform::FileStatus();
    }
    Release(destination);
    return error;
}

int PrepareReplacement(Destination* d, bool& deferrable)
{
    deferrable = false;
    if (d->plan.method == WriteMethod::kDirect || d->plan.method == WriteMethod::kStream ||
        d->facts.kind != DestinationFacts::Kind::kRegular) {
        return 0;
    }
    const int error = d->prepared ? 0 : TakeExistingIdentity(d->probe.file, d->fresh, false);
    if (error != 0) {
        return Learn(d, Step::kIdentity, error) ? 0 : error;  // written directly, when committed
    }
    d->prepared = true;
    if (d->keepTimes) {
        // Before the flush, so that they are on disk with the bytes.
        d->keepTimes = platform::SetTimes(d->fresh, d->times) != 0;
    }
    deferrable = true;
    return 0;
}

int FlushDestination(Destination* d)
{
    return platform::FlushFileSystemOf(d->fresh);
}

void AbortDestination(Destination*& destination)
{
    Release(destination);
}

void SetNotice(Destination* destination, const DirectWriteNotice& notice)
{
    destination->notice = notice;
}

void SetLockWait(Destination* destination, const LockWait& wait)
{
    destination->lockWait = wait;
}

int RecoverDestination(const char* path)
{
    Destination* d = nullptr;
    void* const memory = std::malloc(sizeof(Destination));
    if (memory == nullptr) {
        return ENOMEM;
    }
    d = new (memory) Destination();
    int error = platform::ProbeExisting(path, d->probe);
    if (error == 0 && d->probe.kind == platform::Probe::Kind::kRegular) {
        error = Recover(d, false);
    }
    Release(d);
    return error;
}

namespace {

// The folder's own directory of new files, held while the folder lives,
// and what a new file made in it gets.
int MakeWork(Folder* f)
{
    const OwnerTag self = platform::ThisProcess();
    int error = EEXIST;
    for (int attempt = 0; error == EEXIST && attempt < 16; ++attempt) {
        NewFileName(f->workName, kFolderWork, self, Nonce(f, attempt));
        error = platform::MakeHidingPlace(f->place, f->workName, f->work);
    }
    if (error == 0) {
        error = platform::HoldPlace(f->work);
    }
    platform::FolderFacts inside;
    if (error == 0) {
        error = platform::DescribeFolderIn(f->work, f->facts, inside);
    }
    if (error == 0) {
        f->facts.attributes = inside.attributes;
        f->facts.exactCreation = inside.exactCreation;
        f->facts.umask = inside.umask;
        f->facts.newOwner = inside.newOwner;
        f->facts.newGroup = inside.newGroup;
    }
    return error;
}

}  // namespace

int OpenFolder(const char* path, Folder*& folder)
{
    void* const memory = std::malloc(sizeof(Folder));
    if (memory == nullptr) {
        return ENOMEM;
    }
    Folder* f = new (memory) Folder();
    int error = platform::OpenDirectoryPlace(path, f->place);
    if (error == 0) {
        error = platform::DescribeFolder(f->place, f->facts);
    }
    if (error == 0) {
        // The directories of folders whose processes have ended go, with
        // the new files in them, and so do the new files (and a new
        // destination's hiding places) of ended single calls, which the
        // run's own calls no longer look for file by file. A copy of old
        // bytes, or a work file this version does not know, and every file
        // here is looked at for a copy as usual.
        bool others = false;
        Place* const place = f->place;
        const int listed = platform::ListNames(place, ".kestrane-", [&](const char* name) {
            OwnerTag owner;
            if (!OwnerOfNewFile(name, owner)) {
                others = true;
            } else if (platform::LivenessOf(owner) == Liveness::kEnded) {
                RemoveEnded(place, name);
            }
        });
        others = others || listed != 0;
        for (int choice = 0; !others && choice < platform::kPrivateChoices; ++choice) {
            Place* keep = nullptr;
            if (OpenPrivate(keep, choice, false) == 0) {
                others = platform::ListNames(keep, ".kestrane-r",
                                             [&](const char*) { others = true; }) != 0 ||
                         others;
                platform::ClosePlace(keep);
            }
        }
        f->copiesAround = others;
        // A directory that removes no name (chattr +a) would keep the
        // folder's own for good; its files are written directly anyway.
        error = f->facts.keepsNames ? 0 : MakeWork(f);
    }
    if (error != 0) {
        ReleaseFolder(f);
        return error;
    }
    folder = f;
    return 0;
}

void ReleaseFolder(Folder*& folder)
{
    if (folder != nullptr && folder->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (folder->work != nullptr) {
            static_cast<void>(
                platform::RemoveWorkDirectory(folder->place, folder->workName, folder->work));
            platform::ClosePlace(folder->work);
        }
        platform::ClosePlace(folder->place);
        folder->~Folder();
        std::free(folder);
    }
    folder = nullptr;
}

int OpenSourceInFolder(Folder* folder, const char* path, platform::SourceFile*& source)
{
    return platform::OpenSourceIn(folder->place, path, source);
}

int RemoveAbandonedFiles(const char* directory)
{
    Place* place = nullptr;
    const int error = platform::OpenDirectoryPlace(directory, place);
    if (error != 0) {
        return error;
    }
    RemoveAbandoned(place, ".kestrane-n");
    platform::ClosePlace(place);
    return 0;
}

bool IsWorkFile(const char* name)
{
    return IsWorkFileName(name);
}

bool NeedsFirstBytes(const char* name)
{
    return IsCopyName(name);
}

bool IsWorkEntry(const char* name, bool directory, const unsigned char* first, std::size_t size)
{
    if (!IsWorkFileName(name)) {
        return false;
    }
    if (IsCopyName(name)) {
        // A copy is a file, and one that begins as a copy does.
        return !directory && first != nullptr && MayBeCopyStart(first, size);
    }
    return true;
}

namespace {

// Whether name in place is a copy of old bytes that a call on file (whose
// status is given) would put back: told by its status alone, since a reader
// may not open it (it is its maker's alone): a regular file, not a link,
// that its header and at least the old bytes of an empty file fill (one
// cut short before its header was written had left its file unchanged),
// made by this user, the administrator or the file's owner (TrustedCopyOf).
bool CopyStands(Place* place, const char* name, File file, const platform::FileStatus& of,
                bool marked = false)
{
    platform::FileStatus copy;
    const int error = platform::StatusIn(place, name, copy);
    if (error == ENOTSUP) {
        // No status by name here (Windows): the copy itself, opened.
        File opened = kNoFile;
        if (platform::OpenNamed(place, name, opened) != 0) {
            return false;
        }
        const bool stands = platform::TrustedCopyOf(opened, file) &&
                            platform::StatusOf(opened, copy) == 0 &&
                            copy.size >= kRollbackHeaderSize;
        static_cast<void>(platform::CloseFile(opened));
        return stands;
    }
    if (error != 0 || !copy.regular || copy.size < kRollbackHeaderSize ||
        (copy.owner != platform::ThisUser() && copy.owner != 0 && copy.owner != of.owner)) {
        return false;
    }
    // Where it can be read, what it says decides: a copy of another file,
    // one never completed (its file never changed), or one whose file was
    // written since its maker ended leaves the file's bytes its own.
    File opened = kNoFile;
    if (platform::OpenNamed(place, name, opened) != 0) {
        return true;
    }
    unsigned char bytes[kRollbackHeaderSize] = {};
    RollbackHeader header;
    std::uint64_t key = 0;
    bool stands = true;
    if (platform::ReadAt(opened, 0, reinterpret_cast<char*>(bytes), sizeof bytes) == 0 &&
        platform::KeyOf(file, key) == 0) {
        stands = DecodeRollbackHeader(bytes, header) && header.complete;
        const bool ended = stands && platform::LivenessOf(header.owner) == Liveness::kEnded;
        bool cut = true;
        bool proved = false;
        if (stands && header.key != key) {
            // Another identity (the file system back under another): a
            // call puts it back only where the bytes prove the cut, and
            // never through a mark.
            stands = !marked && ended && AsCutOff(opened, file, header, cut, &proved) == 0 &&
                     proved && cut;
        } else if (ended && AsCutOff(opened, file, header, cut) == 0) {
            stands = cut;
        }
    }
    static_cast<void>(platform::CloseFile(opened));
    return stands;
}

// Where the last name of path begins (after its last separator).
const char* LastNameOf(const char* path)
{
    const char* slash = std::strrchr(path, '/');
#if defined(_WIN32)
    const char* const back = std::strrchr(path, '\\');
    slash = back != nullptr && (slash == nullptr || back > slash) ? back : slash;
#endif
    return slash == nullptr ? path : slash + 1;
}

// The copy at path (its directory, then its name), if it stands.
bool CopyStandsAt(const char* path, File file, const platform::FileStatus& of, bool marked)
{
    const char* const name = LastNameOf(path);
    char directory[4096];
    std::size_t length = static_cast<std::size_t>(name - path);
    if (*name == '\0' || length + 2 > sizeof directory) {
        return false;
    }
    std::memcpy(directory, path, length);
    if (length == 0) {
        directory[length++] = '.';
    } else if (length > 1 && path[length - 2] != ':') {
        --length;  // the separator goes, but not the root's own ("/", "C:\\")
    }
    directory[length] = '\0';
    Place* place = nullptr;
    if (platform::OpenDirectoryPlace(directory, place) != 0) {
        return false;
    }
    const bool stands = CopyStands(place, name, file, of, marked);
    platform::ClosePlace(place);
    return stands;
}

}  // namespace

bool CutOffWriteLeft(File file, const char* path)
{
    platform::FileStatus status;
    if (platform::StatusOf(file, status) != 0 || !status.regular) {
        return false;
    }
    WorkName name;
    RollbackName(name, status.inode);
    bool left = false;
    if (path != nullptr) {
        // Beside it: the copy's name there is the inode's, in its directory.
        char beside[4096];
        const std::size_t length = static_cast<std::size_t>(LastNameOf(path) - path);
        if (length + std::strlen(name) < sizeof beside) {
            std::memcpy(beside, path, length);
            std::memcpy(beside + length, name, std::strlen(name) + 1);
            left = CopyStandsAt(beside, file, status, false);
        }
    }
    if (!left && status.links > 1) {
        // Written through a name in another directory, which the file's
        // mark names.
        char where[4096];
        left = platform::ReadCopyMark(file, where, sizeof where) == 0 &&
               CopyStandsAt(where, file, status, true);
    }
    std::uint64_t key = 0;
    bool keyKnown = false;
    for (int choice = 0; !left && choice < platform::kPrivateChoices; ++choice) {
        Place* place = nullptr;
        if (platform::OpenPrivatePlace(place, choice, false) == 0) {
            keyKnown = keyKnown || platform::KeyOf(file, key) == 0;
            if (keyKnown) {
                RollbackName(name, key);
                left = CopyStands(place, name, file, status);
            }
            platform::ClosePlace(place);
        }
    }
    return left;
}

}  // namespace kestrane
