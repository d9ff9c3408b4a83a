/*
 * Puts the library's causes into the tool's words and sorts what the library finds when it
 * inspects a source into usable, unreadable or not input. Each function asks the library and only
 * reshapes its answer.
 */
#include "diagnosis.h"

namespace kestrane_tool {

std::string Cause(int error)
{
    return kestrane::CauseText(error);
}

std::string CauseWords(Operation operation, int cause, int first)
{
    // The library's words, the byte found added where it is known.
    if (cause == kestrane::kNotARecord) {
        char text[64];
        kestrane::NotARecordText(first, text, sizeof text);
        return text;
    }
    return kestrane::CauseText(cause, operation);
}

std::string InputProblem(Operation operation, std::uintmax_t size, int first)
{
    const int cause = kestrane::InputCause(operation, size, first);
    // A cause of 0 means the bytes can be the input, so the answer is the empty string the header
    // promises.
    return cause == 0 ? "" : CauseWords(operation, cause, first);
}

SourceFacts InspectSource(Operation operation, const std::string& path)
{
    const kestrane::TransformResult found = kestrane::Inspect(path.c_str(), operation);
    SourceFacts facts;
    facts.size = found.bytesIn;
    facts.first = found.firstByte;
    // Positive codes join kNotAFile and kSourceChanged as unreadable. Any other nonzero cause
    // leaves the file readable but not this operation's input.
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
