#include "content.h"

#include "fingerprint.h"
#include "key_table.h"
#include "platform.h"
#include "records.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kestrane_tool {
namespace {

constexpr std::size_t kPiece = std::size_t{256} << 10;

struct FreeBuffer {
    void operator()(char* p) const { std::free(p); }
};

int PlainBytes(const std::string& path, kestrane::Fingerprint& print, char* buffer)
{
    kestrane::platform::SourceFile* source = nullptr;
    int error = kestrane::platform::OpenSource(path.c_str(), source);
    for (std::size_t got = kPiece; error == 0 && got > 0;) {
        error = kestrane::platform::ReadSource(source, buffer, kPiece, got);
        print.Add(buffer, got);
    }
    kestrane::platform::CloseSource(source);
    return error;
}

int RecordBytes(const std::string& path, kestrane::Fingerprint& print, char* buffer, int& keyIndex)
{
    kestrane::RecordReader* reader = nullptr;
    int error = kestrane::OpenRecordReader(path.c_str(), reader);
    if (error != 0) {
        return error;
    }
    keyIndex = kestrane::KeyIndexOf(reader);
    std::uint64_t offset = 0;
    for (std::size_t got = kPiece; error == 0 && got > 0; offset += got) {
        error = kestrane::ReadPlainAt(reader, offset, buffer, kPiece, got);
        print.Add(buffer, got);
    }
    kestrane::CloseRecordReader(reader);
    return error;
}

}  // namespace

int PlainFingerprint(const std::string& path, bool asRecord, std::uint64_t& fingerprint,
                     int& keyIndex)
{
    keyIndex = -1;
    const std::unique_ptr<char, FreeBuffer> buffer(
        static_cast<char*>(kestrane::platform::AllocateBuffer(kPiece)));
    if (buffer == nullptr) {
        return ENOMEM;
    }
    kestrane::Fingerprint print;
    const int error = asRecord ? RecordBytes(path, print, buffer.get(), keyIndex)
                               : PlainBytes(path, print, buffer.get());
    fingerprint = print.Value();
    return error;
}

Observation::Content ContentFor(const std::string& path, std::uint64_t size, const Step& step)
{
    using Content = Observation::Content;
    if (step.op == StepOp::kRestore || !step.fingerprinted) {
        return Content::kNeither;
    }
    const bool encrypt = step.op == StepOp::kEncrypt;
    const bool asInput = size == step.before.size;
    if (!asInput && size != SizeAfter(step)) {
        return Content::kNeither;
    }
    // The input of an encrypt and the result of a decrypt are plain bytes;
    // the other two are records, of the step's key index.
    const bool record = encrypt != asInput;
    std::uint64_t fingerprint = 0;
    int keyIndex = -1;
    if (PlainFingerprint(path, record, fingerprint, keyIndex) != 0 || fingerprint != step.plain ||
        (record && keyIndex != step.key)) {
        return Content::kNeither;
    }
    return asInput ? Content::kInput : Content::kResult;
}

namespace {

// The files, read at offsets; closed with it.
struct Files {
    kestrane::platform::SourceFile* now = nullptr;
    kestrane::platform::SourceFile* old = nullptr;
    Files() = default;
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;
    ~Files()
    {
        kestrane::platform::CloseSource(now);
        kestrane::platform::CloseSource(old);
    }
};

}  // namespace

bool CutOffAsExpected(const std::string& path, const std::string& copy, const Step& step)
{
    if (step.op == StepOp::kRestore) {
        return true;
    }
    Files files;
    std::uint64_t size = 0;
    std::uint64_t oldSize = 0;
    if (kestrane::platform::OpenSource(path.c_str(), files.now) != 0 ||
        kestrane::platform::OpenSource(copy.c_str(), files.old) != 0 ||
        kestrane::platform::MeasureSource(files.now, size) != 0 ||
        kestrane::platform::MeasureSource(files.old, oldSize) != 0) {
        return false;
    }
    const bool encrypt = step.op == StepOp::kEncrypt;
    if (!encrypt && oldSize == 0) {
        return false;  // no record to decrypt: nothing was written
    }
    const std::uint64_t resultSize = encrypt ? oldSize + 1 : oldSize - 1;
    if (size < std::min(oldSize, resultSize) || size > std::max(oldSize, resultSize)) {
        return false;
    }
    // The old bytes at p, and the old bytes the result's byte at p comes
    // from: one before (encrypting adds the key index in front), or one
    // after (decrypting drops it).
    const std::unique_ptr<char, FreeBuffer> memory(
        static_cast<char*>(kestrane::platform::AllocateBuffer(3 * kPiece + 2)));
    if (memory == nullptr) {
        return false;
    }
    auto* const mine = reinterpret_cast<unsigned char*>(memory.get());
    auto* const before = mine + kPiece;
    unsigned char first = 0;
    if (!encrypt &&
        kestrane::platform::ReadSourceAt(files.old, 0, reinterpret_cast<char*>(&first), 1) != 0) {
        return false;
    }
    const int keyIndex = encrypt ? step.key : first;
    if (keyIndex < 0 || keyIndex >= static_cast<int>(kestrane::kKeyLength)) {
        return false;
    }
    const unsigned char key = kestrane::kKeyTable[keyIndex];
    for (std::uint64_t at = 0; at < size; at += kPiece) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
        if (kestrane::platform::ReadSourceAt(files.now, at, reinterpret_cast<char*>(mine), count) !=
            0) {
            return false;
        }
        // Old bytes from at - 1 to at + count + 1, where there are any.
        const std::uint64_t from = at == 0 ? 0 : at - 1;
        const std::uint64_t to = std::min<std::uint64_t>(oldSize, at + count + 1);
        if (to > from &&
            kestrane::platform::ReadSourceAt(files.old, from, reinterpret_cast<char*>(before),
                                             static_cast<std::size_t>(to - from)) != 0) {
            return false;
        }
        const auto oldAt = [&](std::uint64_t p) { return before[p - from]; };
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t p = at + i;
            const unsigned char byte = mine[i];
            if (p < oldSize && byte == oldAt(p)) {
                continue;
            }
            if (p >= oldSize && byte == 0) {
                continue;  // room reserved with zeros
            }
            if (p < resultSize) {
                const unsigned char result =
                    encrypt ? (p == 0 ? static_cast<unsigned char>(step.key)
                                      : static_cast<unsigned char>(oldAt(p - 1) ^ key))
                            : static_cast<unsigned char>(oldAt(p + 1) ^ key);
                if (byte == result) {
                    continue;
                }
            }
            return false;
        }
    }
    return true;
}

}  // namespace kestrane_tool
