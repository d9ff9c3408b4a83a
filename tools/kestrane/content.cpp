#include "content.h"

#include "fingerprint.h"
#include "platform.h"
#include "records.h"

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

}  // namespace kestrane_tool
