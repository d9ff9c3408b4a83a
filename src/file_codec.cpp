// FileEncrypt and FileDecrypt: a file streamed through one fixed buffer.
//
//   reading      whole pieces of a source, and its end where a size was said
//   a call       the source and the destination opened, the bytes streamed
//                through the buffer, the destination committed or given back
//   Inspect      what a file can be, for a tool's info
//   pending      replacements made, flushed and committed by a run's batch
//   the class    FileEncrypt, FileDecrypt
#include "file_codec.h"

#include "KestraneEncrypt.h"
#include "destination.h"
#include "key_table.h"
#include "platform.h"
#include "record.h"
#include "xor_kernel.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kestrane {
namespace {

// Bytes moved per read and write: large enough that system calls cost
// little, small enough to stay in the L2 cache between the read, the XOR
// and the write (see bench/file_bench.cpp).
constexpr std::size_t kChunk = std::size_t{256} << 10;
// Buffers start on a cache line: the kernel copies to and from aligned
// memory fastest.
constexpr std::size_t kAlignment = 64;

unsigned char* AlignUp(void* memory, std::size_t offset)
{
    unsigned char* const start = static_cast<unsigned char*>(memory) + offset;
    const auto misalignment = reinterpret_cast<std::uintptr_t>(start) % kAlignment;
    return start + (kAlignment - misalignment) % kAlignment;
}

std::size_t AtMost(std::uint64_t remaining, std::size_t limit)
{
    return remaining < limit ? static_cast<std::size_t>(remaining) : limit;
}

char* Chars(unsigned char* p)
{
    return reinterpret_cast<char*>(p);
}

// Exactly size bytes, or the reason there were fewer.
int ReadExactly(platform::SourceFile* source, unsigned char* buffer, std::size_t size)
{
    std::size_t got = 0;
    const int error = platform::ReadSource(source, Chars(buffer), size, got);
    if (error != 0) {
        return error;
    }
    return got == size ? 0 : kSourceChanged;
}

// After the measured size, the source must be at its end: a file that grew
// while it was read would otherwise lose its tail without a word.
int ExpectEnd(platform::SourceFile* source, unsigned char* scratch)
{
    std::size_t got = 0;
    const int error = platform::ReadSource(source, Chars(scratch), 1, got);
    if (error != 0) {
        return error;
    }
    return got == 0 ? 0 : kSourceChanged;
}

// Everything one call holds; released in one place.
struct Call {
    platform::SourceFile* source = nullptr;
    Destination* destination = nullptr;
    void* buffer = nullptr;
    const TransformOptions* options = nullptr;
    TransformResult result;
    bool restored = false;  // opening the destination put old content back

    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call()
    {
        AbortDestination(destination);
        platform::CloseSource(source);
        std::free(buffer);
    }

    // Read exactly size bytes (a known size), or up to size (an unknown
    // one: a pipe, with got telling how many).
    int Read(unsigned char* into, std::size_t size, bool sizeKnown, std::size_t& got)
    {
        got = size;
        const int error = sizeKnown ? ReadExactly(source, into, size)
                                    : platform::ReadSource(source, Chars(into), size, got, false);
        if (error == 0) {
            result.bytesIn += got;
            if (options->progress != nullptr) {
                options->progress->fetch_add(got, std::memory_order_relaxed);
            }
        }
        return error;
    }

    bool Cancelled() const
    {
        // Until the commit nothing reaches an existing destination, so any
        // call but a stream's can stop and leave it as it was.
        return options->cancel != nullptr && options->cancel->load(std::memory_order_relaxed) &&
               MethodOf(destination) != WriteMethod::kStream;
    }

    int Write(const unsigned char* bytes, std::size_t size)
    {
        const int error = WriteDestination(destination, reinterpret_cast<const char*>(bytes), size);
        result.atDestination = error != 0;
        return error;
    }
};

// The rest of the source, transformed and written after the first produced
// bytes at out, through the one chunk. remaining is the number of input
// bytes left when the size is known; otherwise the input is read to its
// end, up to limit bytes.
int StreamRest(Call& call, unsigned char* out, std::size_t produced, bool sizeKnown,
               std::uint64_t remaining, std::uint64_t limit, unsigned char key, bool encrypt)
{
    Fingerprint* const plain = call.options->plain;
    std::size_t got = 0;
    int error = call.Write(out, produced);
    for (bool more = remaining > 0 || !sizeKnown; error == 0 && more;) {
        if (call.Cancelled()) {
            return kCancelled;
        }
        error = call.Read(out, sizeKnown ? AtMost(remaining, kChunk) : kChunk, sizeKnown, got);
        if (error == 0 && call.result.bytesIn > limit) {
            error = kTooLarge;  // a stream past the limit: stop at once
        }
        if (error == 0 && got > 0) {
            if (plain != nullptr && encrypt) {
                plain->Add(out, got);
            }
            XorBytes(out, out, got, key);
            if (plain != nullptr && !encrypt) {
                plain->Add(out, got);
            }
            error = call.Write(out, got);
        }
        remaining -= sizeKnown ? got : 0;
        more = sizeKnown ? remaining > 0 : got > 0;
    }
    // A source whose status is looked at again once it is read (or whose
    // destination looks at its name before the commit) is found to have
    // grown without reading past its end.
    return error != 0 || !sizeKnown || platform::SourceWatched(call.source)
               ? error
               : ExpectEnd(call.source, out);
}

int OpenEnds(Call& call, const Endpoints& endpoints, std::uint64_t& size, bool& sizeKnown)
{
    // A file transformed in place is opened once, for the destination too.
    const bool inPlace = endpoints.sourcePath != nullptr && endpoints.destinationPath != nullptr &&
                         std::strcmp(endpoints.sourcePath, endpoints.destinationPath) == 0;
    Folder* const folder =
        inPlace && call.options->expected != nullptr ? call.options->folder : nullptr;
    int error =
        endpoints.sourcePath == nullptr
            ? platform::AdoptSource(endpoints.sourceDescriptor, call.source)
        : folder != nullptr && OpenSourceInFolder(folder, endpoints.sourcePath, call.source) == 0
            ? 0
        : inPlace ? platform::OpenSourceForUpdate(endpoints.sourcePath, call.source)
                  : platform::OpenSource(endpoints.sourcePath, call.source);
    if (error != 0) {
        return error;
    }
    const platform::SourceIdentity* const expected = call.options->expected;
    if (expected != nullptr && !platform::SourceIs(call.source, *expected)) {
        return kSourceChanged;
    }
    error = platform::MeasureSource(call.source, size);
    sizeKnown = error == 0;
    // A path must be a file that can be measured; standard input may be a
    // pipe, read to its end.
    return endpoints.sourcePath == nullptr && error == kNotAFile ? 0 : error;
}

int Run(Call& call, const Endpoints& endpoints, Direction direction)
{
    const bool encrypt = direction == Direction::kEncrypt;
    std::uint64_t size = 0;
    bool sizeKnown = false;
    int error = OpenEnds(call, endpoints, size, sizeKnown);
    if (error != 0) {
        return error;
    }
    // Refused from the size alone, before anything is allocated or read.
    const std::uint64_t limit = LargestInput(direction);
    const bool emptyAllowed = encrypt && call.options->emptyMakesRecord;
    const int sizeCause = sizeKnown ? SizeCause(direction, size) : 0;
    if (sizeCause != 0 && !(sizeCause == kEmptySource && emptyAllowed)) {
        return sizeCause;
    }

    call.buffer = std::malloc(kChunk + kAlignment);
    if (call.buffer == nullptr) {
        return ENOMEM;
    }
    // out is where output bytes start, on a cache line; the first chunk
    // carries the key index, so every later write starts on a chunk
    // boundary of the destination.
    unsigned char* const out = AlignUp(call.buffer, 1);
    std::size_t got = 0;
    std::size_t produced = 0;
    unsigned keyIndex = 0;
    if (encrypt) {
        error =
            call.Read(out + 1, sizeKnown ? AtMost(size, kChunk - 1) : kChunk - 1, sizeKnown, got);
        // The same moment's key index that MemEncrypt would draw, unless the
        // caller chose one.
        const int chosen = call.options->keyIndex;
        keyIndex = static_cast<unsigned>(IsKeyIndex(chosen) ? chosen : CurrentKeyIndex());
        out[0] = static_cast<unsigned char>(keyIndex);
        if (call.options->plain != nullptr) {
            call.options->plain->Add(out + 1, got);
        }
        XorBytes(out + 1, out + 1, got, kKeyTable[keyIndex]);
        produced = got + KESTRANE_RECORD_OVERHEAD;
    } else {
        error =
            call.Read(out - 1, sizeKnown ? AtMost(size, kChunk + 1) : kChunk + 1, sizeKnown, got);
        keyIndex = out[-1];
        if (error == 0 && got > 0 && !IsKeyIndex(static_cast<int>(keyIndex))) {
            call.result.firstByte = static_cast<int>(keyIndex);
            return kNotARecord;
        }
        if (error == 0 && got > 0) {
            XorBytes(out, out, got - 1, kKeyTable[keyIndex]);
            produced = got - KESTRANE_RECORD_OVERHEAD;
            if (call.options->plain != nullptr) {
                call.options->plain->Add(out, produced);
            }
        }
    }
    if (error != 0) {
        return error;
    }
    if (got == 0 && !emptyAllowed) {
        return kEmptySource;  // an empty stream
    }
    call.result.keyIndex = static_cast<int>(keyIndex);

    // Only now, with the source known to make a result, is the destination
    // opened.
    const std::uint64_t outputSize = !sizeKnown ? kUnknownSize
                                     : encrypt  ? size + KESTRANE_RECORD_OVERHEAD
                                                : size - KESTRANE_RECORD_OVERHEAD;
    error =
        endpoints.destinationPath != nullptr
            ? OpenDestination(endpoints.destinationPath, call.source, outputSize,
                              call.options->notice, call.destination,
                              call.options->expected != nullptr ? call.options->folder : nullptr)
            : AdoptDestination(endpoints.destinationDescriptor, call.destination);
    if (error != 0) {
        call.result.atDestination = true;
        return error;
    }
    call.result.method = MethodOf(call.destination);
    call.restored = RestoredAtOpen(call.destination);
    LockWait wait;
    wait.milliseconds = call.options->lockWait;
    wait.cancel = call.options->cancel;
    SetLockWait(call.destination, wait);
    if (call.options->keepTimes != nullptr) {
        KeepTimes(call.destination, *call.options->keepTimes);
    }
    if (call.options->expected != nullptr && !SameFileAsSource(call.destination)) {
        return kSourceChanged;  // its name now leads elsewhere
    }
    error = StreamRest(call, out, produced, sizeKnown, sizeKnown ? size - call.result.bytesIn : 0,
                       limit, kKeyTable[keyIndex], encrypt);
    // Bytes read before and after a change do not make one input: the same
    // file given back its old content when the destination was opened
    // (within one tick of a coarse clock too), or another writer. A source
    // lent to its destination is looked at once, just before its commit.
    if (error == 0 && (call.restored || (!platform::SourceLent(call.source) &&
                                         platform::SourceChangedSinceOpened(call.source)))) {
        error = kSourceChanged;
    }
    if (error != 0) {
        return error;
    }
    platform::CloseSource(call.source);  // before the commit: Windows replaces no open file
    call.result.atDestination = true;
    if (call.options->defer != nullptr) {
        bool deferrable = false;
        error = PrepareReplacement(call.destination, deferrable);
        if (error != 0) {
            return error;
        }
        if (deferrable) {
            *call.options->defer = call.destination;  // the caller's to flush and commit
            call.destination = nullptr;
            return 0;
        }
    }
    return CommitDestination(call.destination, Chars(out), kChunk, false, &call.result.method);
}

}  // namespace

TransformResult Transform(const Endpoints& endpoints, Direction direction,
                          const TransformOptions& options)
{
    if (options.defer != nullptr) {
        *options.defer = nullptr;
    }
    if ((endpoints.sourcePath == nullptr && endpoints.sourceDescriptor < 0) ||
        (endpoints.destinationPath == nullptr && endpoints.destinationDescriptor < 0)) {
        TransformResult refused;
        refused.error = EINVAL;
        return refused;
    }
    // A source that is the destination's own file, read while a killed
    // call's direct write of it was being undone, is read again, whole.
    for (int attempt = 0;; ++attempt) {
        if (options.plain != nullptr) {
            *options.plain = Fingerprint();  // only the bytes of the attempt that counts
        }
        Call call;
        call.options = &options;
        call.result.error = Run(call, endpoints, direction);
        if (call.result.error == 0) {
            call.result.atDestination = false;
        }
        if (call.result.error != kSourceChanged || !call.restored || attempt > 0 ||
            endpoints.sourcePath == nullptr) {
            return call.result;
        }
        if (options.progress != nullptr) {
            options.progress->fetch_sub(call.result.bytesIn, std::memory_order_relaxed);
        }
    }
}

TransformResult Inspect(const char* path, Direction direction)
{
    Call call;
    const TransformOptions none;
    call.options = &none;
    Endpoints endpoints;
    endpoints.sourcePath = path;
    std::uint64_t size = 0;
    bool sizeKnown = false;
    call.result.error = path == nullptr ? EINVAL : OpenEnds(call, endpoints, size, sizeKnown);
    if (call.result.error != 0) {
        return call.result;
    }
    call.result.bytesIn = size;
    unsigned char first = 0;
    if (size > 0) {
        std::size_t got = 0;
        call.result.error = platform::ReadSource(call.source, Chars(&first), 1, got);
        if (call.result.error == 0 && got != 1) {
            call.result.error = kSourceChanged;
        }
        if (call.result.error != 0) {
            return call.result;
        }
        call.result.firstByte = first;
        call.result.keyIndex = IsKeyIndex(first) ? first : -1;
    }
    call.result.error = InputCause(direction, size, first);
    return call.result;
}

int FlushPending(Pending* pending)
{
    return FlushDestination(pending);
}

int CommitPending(Pending*& pending, bool flushed, platform::FileStatus* after)
{
    // Scratch for the rare commit that has to write the destination
    // directly after all.
    constexpr std::size_t kScratch = std::size_t{64} << 10;
    void* const scratch = std::malloc(kScratch);
    if (scratch == nullptr) {
        AbortDestination(pending);
        return ENOMEM;
    }
    const int error =
        CommitDestination(pending, static_cast<char*>(scratch), kScratch, flushed, nullptr, after);
    std::free(scratch);
    return error;
}

void AbortPending(Pending*& pending)
{
    AbortDestination(pending);
}

void RedirectNotice(Pending* pending, const DirectWriteNotice& notice)
{
    SetNotice(pending, notice);
}

}  // namespace kestrane

namespace {

// A NULL path (with no descriptor) is refused by Transform itself.
bool TransformFiles(const char* sourcePath, const char* destinationPath,
                    kestrane::Direction direction)
{
    kestrane::Endpoints endpoints;
    endpoints.sourcePath = sourcePath;
    endpoints.destinationPath = destinationPath;
    return kestrane::Transform(endpoints, direction).error == 0;
}

}  // namespace

bool CKestraneEncrypt::FileEncrypt(const char* sourcePath, const char* destinationPath)
{
    return TransformFiles(sourcePath, destinationPath, kestrane::Direction::kEncrypt);
}

bool CKestraneEncrypt::FileDecrypt(const char* sourcePath, const char* destinationPath)
{
    return TransformFiles(sourcePath, destinationPath, kestrane::Direction::kDecrypt);
}
