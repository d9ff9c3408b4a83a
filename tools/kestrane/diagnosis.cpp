#include "diagnosis.h"

#include "file_codec.h"

#include <cerrno>
#include <cstring>

namespace kestrane_tool {

std::string Cause(int error)
{
    switch (error) {
        case ENOENT:
            return "no such file";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EISDIR:
            return "is a directory";
        case ENOSPC:
            return "no space left on the device";
        case ENOMEM:
            return "out of memory";
        default: {
            // strerror's words, in the lower case of the rest of the line.
            std::string text = std::strerror(error);
            if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
                text[0] = static_cast<char>(text[0] - 'A' + 'a');
            }
            return text;
        }
    }
}

std::string CauseWords(Operation operation, int cause, int first)
{
    switch (cause) {
        case kestrane::kEmptySource:
            return "empty source";
        case kestrane::kNotARecord:
            return "first byte " + std::to_string(first) + " is not a key index (0-" +
                   std::to_string(KESTRANE_KEY_INDEX_COUNT - 1) + ")";
        case kestrane::kTooLarge:
            return operation == Operation::kEncrypt ? "too large (more than 2,147,483,646 bytes)"
                                                    : "too large (more than 2,147,483,647 bytes)";
        case kestrane::kSourceChanged:
            return "changed while it was read";
        case kestrane::kCancelled:
            return "interrupted";
        case kestrane::kNotAFile:
            return "not a file with a size (a pipe, a socket, a device or a system file)";
        default:
            return Cause(cause);
    }
}

std::string InputProblem(Operation operation, std::uintmax_t size, int first)
{
    const int cause = kestrane::InputCause(operation, size, first);
    return cause == 0 ? "" : CauseWords(operation, cause, first);
}

SourceFacts InspectSource(Operation operation, const std::string& path)
{
    const kestrane::TransformResult found = kestrane::Inspect(path.c_str(), operation);
    SourceFacts facts;
    facts.size = found.bytesIn;
    facts.first = found.firstByte;
    if (found.error > 0 || found.error == kestrane::kNotAFile ||
        found.error == kestrane::kSourceChanged) {
        facts.verdict = SourceFacts::kUnreadable;
    } else if (found.error != 0) {
        facts.verdict = SourceFacts::kNotInput;
    }
    if (found.error != 0) {
        facts.why = CauseWords(operation, found.error, found.firstByte);
    }
    return facts;
}

}  // namespace kestrane_tool
