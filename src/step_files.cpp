// A file relative to a step, top to bottom:
//
//   sizes        the result's size from the input's
//   content      a file's plain fingerprint; input, result or neither
//   cut off      a result's bytes from its input's; what a cut-off direct
//                write may leave; putting it back before a file is judged
//   compare      a record's plain bytes beside a plain file's
//   work entries a directory entry told by its name and first bytes
#include "step_files.h"

#include "destination.h"
#include "fingerprint.h"
#include "key_table.h"
#include "platform.h"
#include "records.h"
#include "work_files.h"
#include "xor_kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrane {
namespace {

constexpr std::size_t kPiece = std::size_t{256} << 10;

// Memory from AllocateBuffer, freed with it.
struct Buffer {
    unsigned char* bytes;
    explicit Buffer(std::size_t size)
        : bytes(static_cast<unsigned char*>(platform::AllocateBuffer(size)))
    {
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { std::free(bytes); }
    char* chars() const { return reinterpret_cast<char*>(bytes); }
};

// Files read at offsets; closed with it.
struct Sources {
    platform::SourceFile* first = nullptr;
    platform::SourceFile* second = nullptr;
    Sources() = default;
    Sources(const Sources&) = delete;
    Sources& operator=(const Sources&) = delete;
    ~Sources()
    {
        platform::CloseSource(first);
        platform::CloseSource(second);
    }
};

int PlainBytes(const char* path, Fingerprint& print, char* buffer)
{
    platform::SourceFile* source = nullptr;
    int error = platform::OpenSource(path, source);
    for (std::size_t got = kPiece; error == 0 && got > 0;) {
        error = platform::ReadSource(source, buffer, kPiece, got);
        print.Add(buffer, got);
    }
    platform::CloseSource(source);
    return error;
}

int RecordBytes(const char* path, Fingerprint& print, char* buffer, int& keyIndex)
{
    RecordReader* reader = nullptr;
    int error = OpenRecordReader(path, reader);
    if (error != 0) {
        return error;
    }
    keyIndex = KeyIndexOf(reader);
    std::uint64_t offset = 0;
    for (std::size_t got = kPiece; error == 0 && got > 0; offset += got) {
        error = ReadPlainAt(reader, offset, buffer, kPiece, got);
        print.Add(buffer, got);
    }
    CloseRecordReader(reader);
    return error;
}

}  // namespace

// ---- sizes ----------------------------------------------------------------

std::uint64_t ResultSizeOf(Direction direction, std::uint64_t inputSize)
{
    return direction == Direction::kEncrypt ? RecordSizeOf(inputSize)
                                            : PlainSizeOfRecord(inputSize);
}

// ---- content --------------------------------------------------------------

int PlainFingerprint(const char* path, bool asRecord, std::uint64_t& fingerprint, int& keyIndex)
{
    keyIndex = -1;
    Buffer buffer(kPiece);
    if (buffer.bytes == nullptr) {
        return ENOMEM;
    }
    Fingerprint print;
    const int error = asRecord ? RecordBytes(path, print, buffer.chars(), keyIndex)
                               : PlainBytes(path, print, buffer.chars());
    fingerprint = print.Value();
    return error;
}

StepContent ContentOf(const char* path, std::uint64_t size, const StepFacts& step)
{
    const bool encrypt = step.direction == Direction::kEncrypt;
    const bool asInput = size == step.inputSize;
    if (!asInput && size != ResultSizeOf(step.direction, step.inputSize)) {
        return StepContent::kNeither;
    }
    // The input of an encrypt and the result of a decrypt are plain bytes;
    // the other two are records, of the step's key index.
    const bool record = encrypt != asInput;
    std::uint64_t fingerprint = 0;
    int keyIndex = -1;
    if (PlainFingerprint(path, record, fingerprint, keyIndex) != 0 || fingerprint != step.plain ||
        (record && keyIndex != step.keyIndex)) {
        return StepContent::kNeither;
    }
    return asInput ? StepContent::kInput : StepContent::kResult;
}

// ---- cut off ----------------------------------------------------------------

std::size_t ResultPiece(Direction direction, int keyIndex, std::uint64_t inputSize,
                        const unsigned char* input, std::uint64_t inputFrom, std::size_t inputCount,
                        std::uint64_t at, std::size_t count, unsigned char* result)
{
    const std::uint64_t resultSize = ResultSizeOf(direction, inputSize);
    if (at >= resultSize || !IsKeyIndex(keyIndex)) {
        return 0;
    }
    const std::size_t made =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, resultSize - at));
    const unsigned char key = kKeyTable[keyIndex];
    std::size_t done = 0;
    if (direction == Direction::kEncrypt && at == 0 && made > 0) {
        result[0] = static_cast<unsigned char>(keyIndex);
        done = 1;
    }
    // The result's byte at p is the input's at p - 1 (encrypting) or at
    // p + 1 (decrypting), scrambled or unscrambled the same way.
    const std::uint64_t from =
        direction == Direction::kEncrypt ? at + done - 1 : at + 1;  // the input's offset
    if (done < made && (from < inputFrom || from + (made - done) > inputFrom + inputCount)) {
        return done;  // the caller gave too few input bytes: only what they make
    }
    if (done < made) {
        XorBytes(input + (from - inputFrom), result + done, made - done, key);
    }
    return made;
}

bool CutOffAsExpected(const char* path, const char* copy, Direction direction, int keyIndex)
{
    Sources files;
    std::uint64_t size = 0;
    std::uint64_t oldSize = 0;
    if (platform::OpenSource(path, files.first) != 0 ||
        platform::OpenSource(copy, files.second) != 0 ||
        platform::MeasureSource(files.first, size) != 0 ||
        platform::MeasureSource(files.second, oldSize) != 0) {
        return false;
    }
    const bool encrypt = direction == Direction::kEncrypt;
    if (!encrypt && oldSize == 0) {
        return false;  // no record to decrypt: nothing was written
    }
    const std::uint64_t resultSize = ResultSizeOf(direction, oldSize);
    if (!MayBeCutOffSize(size, oldSize, resultSize)) {
        return false;
    }
    // The file's piece, the old bytes around it (one before, one after: the
    // result's byte at p comes from the old one next to it), the result's.
    Buffer memory(3 * kPiece + 2);
    if (memory.bytes == nullptr) {
        return false;
    }
    unsigned char* const mine = memory.bytes;
    unsigned char* const before = mine + kPiece;
    unsigned char* const result = before + kPiece + 2;
    unsigned char first = 0;
    if (!encrypt &&
        platform::ReadSourceAt(files.second, 0, reinterpret_cast<char*>(&first), 1) != 0) {
        return false;
    }
    const int key = encrypt ? keyIndex : first;
    if (!IsKeyIndex(key)) {
        return false;
    }
    for (std::uint64_t at = 0; at < size; at += kPiece) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
        if (platform::ReadSourceAt(files.first, at, reinterpret_cast<char*>(mine), count) != 0) {
            return false;
        }
        // Old bytes from at - 1 to at + count + 1, where there are any.
        const std::uint64_t from = at == 0 ? 0 : at - 1;
        const std::uint64_t to = std::min<std::uint64_t>(oldSize, at + count + 1);
        const std::size_t oldCount = to > from ? static_cast<std::size_t>(to - from) : 0;
        if (oldCount > 0 &&
            platform::ReadSourceAt(files.second, from, reinterpret_cast<char*>(before), oldCount) !=
                0) {
            return false;
        }
        const std::size_t newHere =
            ResultPiece(direction, key, oldSize, before, from, oldCount, at, count, result);
        const std::size_t oldHere =
            at < oldSize ? static_cast<std::size_t>(std::min<std::uint64_t>(count, oldSize - at))
                         : 0;
        if (!MayBeCutOff(mine, before + (at - from), oldHere, result, newHere, count)) {
            return false;
        }
    }
    return true;
}

bool TakeBackCutOffWrite(const char* path, const char* copy, Direction direction, int keyIndex)
{
    // The library puts its old bytes back only over the file as its cut
    // left it, and otherwise drops its copy: asked first, so that no copy
    // of a file written since stays behind.
    static_cast<void>(RecoverDestination(path));
    return copy == nullptr || CutOffAsExpected(path, copy, direction, keyIndex);
}

// ---- compare ----------------------------------------------------------------

bool RecordHoldsPlain(int recordDescriptor, int plainDescriptor)
{
    RecordReader* reader = nullptr;
    if (AdoptRecordReader(recordDescriptor, reader) != 0) {
        return false;  // no record
    }
    platform::SourceFile* plain = nullptr;
    std::uint64_t plainSize = 0;
    bool same = platform::AdoptSource(plainDescriptor, plain) == 0 &&
                platform::MeasureSource(plain, plainSize) == 0 && plainSize == PlainSizeOf(reader);
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(plainSize, kPiece));
    Buffer memory(same ? 2 * piece + 1 : 1);
    same = same && memory.bytes != nullptr;
    char* const fromRecord = memory.chars();
    char* const fromPlain = fromRecord + piece;
    for (std::uint64_t offset = 0; same && offset < plainSize;) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece, plainSize - offset));
        std::size_t got = 0;
        same = ReadPlainAt(reader, offset, fromRecord, size, got) == 0 && got == size &&
               platform::ReadSourceAt(plain, offset, fromPlain, size) == 0 &&
               std::memcmp(fromRecord, fromPlain, size) == 0;
        offset += size;
    }
    platform::CloseSource(plain);
    CloseRecordReader(reader);
    return same;
}

// ---- work entries -------------------------------------------------------------

bool IsWorkEntryAt(const char* path, const char* name, bool directory)
{
    if (!IsWorkFile(name)) {
        return false;
    }
    unsigned char first[16] = {};
    std::size_t got = 0;
    if (!directory && NeedsFirstBytes(name)) {
        platform::SourceFile* source = nullptr;
        if (platform::OpenSource(path, source) != 0) {
            return true;
        }
        const int error =
            platform::ReadSource(source, reinterpret_cast<char*>(first), sizeof first, got);
        platform::CloseSource(source);
        if (error != 0) {
            got = 0;
        }
    }
    return IsWorkEntry(name, directory, first, got);
}

}  // namespace kestrane
