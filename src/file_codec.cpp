// FileEncrypt and FileDecrypt: a file streamed through one fixed buffer.
#include "file_codec.h"

#include "KestraneEncrypt.h"
#include "key_table.h"
#include "platform.h"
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
    platform::Destination* destination = nullptr;
    void* buffer = nullptr;
    void* whole = nullptr;

    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call()
    {
        platform::AbortDestination(destination);
        platform::CloseSource(source);
        std::free(buffer);
        std::free(whole);
    }
};

// The rest of the source (remaining bytes), transformed and written after
// the first produced bytes at out. Memory stays one chunk, except when the
// destination is the source itself written directly: then every byte is
// read before the first is overwritten.
int StreamRest(Call& call, unsigned char* out, std::size_t produced, std::uint64_t remaining,
               std::uint64_t outputSize, unsigned char key)
{
    if (platform::WritesOverSource(call.destination)) {
        call.whole = platform::AllocateBuffer(static_cast<std::size_t>(outputSize) + kAlignment);
        if (call.whole == nullptr) {
            return ENOMEM;
        }
        unsigned char* const all = AlignUp(call.whole, 0);
        std::memcpy(all, out, produced);
        const auto rest = static_cast<std::size_t>(remaining);
        int error = ReadExactly(call.source, all + produced, rest);
        if (error == 0) {
            error = ExpectEnd(call.source, out);
        }
        if (error != 0) {
            return error;
        }
        XorBytes(all + produced, all + produced, rest, key);
        return platform::WriteDestination(call.destination, Chars(all),
                                          static_cast<std::size_t>(outputSize));
    }

    int error = platform::WriteDestination(call.destination, Chars(out), produced);
    while (error == 0 && remaining > 0) {
        const std::size_t want = AtMost(remaining, kChunk);
        error = ReadExactly(call.source, out, want);
        if (error == 0) {
            XorBytes(out, out, want, key);
            error = platform::WriteDestination(call.destination, Chars(out), want);
            remaining -= want;
        }
    }
    return error != 0 ? error : ExpectEnd(call.source, out);
}

}  // namespace

int TransformFile(const char* sourcePath, const char* destinationPath, Direction direction)
{
    if (sourcePath == nullptr || destinationPath == nullptr) {
        return EINVAL;
    }
    const bool encrypt = direction == Direction::kEncrypt;
    Call call;
    int error = platform::OpenSource(sourcePath, call.source);
    std::uint64_t size = 0;
    if (error == 0) {
        error = platform::MeasureSource(call.source, size);
    }
    if (error != 0) {
        return error;
    }
    // Refused from the size alone, before anything is allocated or read:
    // every reader of records, old hosts included, holds lengths in an int.
    if (size == 0) {
        return kEmptySource;
    }
    if (size > (encrypt ? std::uint64_t{KESTRANE_MAX_PLAIN_LENGTH}
                        : std::uint64_t{KESTRANE_MAX_RECORD_LENGTH})) {
        return kTooLarge;
    }
    const std::uint64_t outputSize =
        encrypt ? size + KESTRANE_RECORD_OVERHEAD : size - KESTRANE_RECORD_OVERHEAD;

    call.buffer = std::malloc(kChunk + kAlignment);
    if (call.buffer == nullptr) {
        return ENOMEM;
    }
    // out is where output bytes start, on a cache line; the first chunk
    // carries the key index, so every later write starts on a chunk
    // boundary of the destination.
    unsigned char* const out = AlignUp(call.buffer, 1);
    std::uint64_t remaining = size;
    std::size_t produced = 0;
    unsigned keyIndex = 0;
    if (encrypt) {
        const std::size_t want = AtMost(remaining, kChunk - 1);
        error = ReadExactly(call.source, out + 1, want);
        // The same moment's key index that MemEncrypt would draw.
        keyIndex = static_cast<unsigned>(CurrentKeyIndex());
        out[0] = static_cast<unsigned char>(keyIndex);
        XorBytes(out + 1, out + 1, want, kKeyTable[keyIndex]);
        remaining -= want;
        produced = want + 1;
    } else {
        const std::size_t want = AtMost(remaining, kChunk + 1);
        error = ReadExactly(call.source, out - 1, want);
        keyIndex = out[-1];
        if (error == 0 && keyIndex >= static_cast<unsigned>(kKeyLength)) {
            return kNotARecord;
        }
        if (error == 0) {
            XorBytes(out, out, want - 1, kKeyTable[keyIndex]);
        }
        remaining -= want;
        produced = want - 1;
    }
    if (error != 0) {
        return error;
    }

    // Only now, with the source known to make a result, is the destination
    // opened.
    error = platform::OpenDestination(destinationPath, call.source, outputSize, call.destination);
    if (error == 0) {
        error = StreamRest(call, out, produced, remaining, outputSize, kKeyTable[keyIndex]);
    }
    if (error != 0) {
        return error;
    }
    platform::CloseSource(call.source);  // before the commit: Windows replaces no open file
    return platform::CommitDestination(call.destination, Chars(out), kChunk);
}

}  // namespace kestrane

bool CKestraneEncrypt::FileEncrypt(const char* sourcePath, const char* destinationPath)
{
    return kestrane::TransformFile(sourcePath, destinationPath, kestrane::Direction::kEncrypt) == 0;
}

bool CKestraneEncrypt::FileDecrypt(const char* sourcePath, const char* destinationPath)
{
    return kestrane::TransformFile(sourcePath, destinationPath, kestrane::Direction::kDecrypt) == 0;
}
