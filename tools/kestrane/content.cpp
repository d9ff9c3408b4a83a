/*
 * Connects the tool's journal Step to the library's content checks. ContentFor packs the step into
 * kestrane::StepFacts and maps the library's answer back to Observation::Content. TakeBackCutOff
 * hands the step's direction and key to the library's repair of a cut-off write.
 */
#include "content.h"

#include "for_tools.h"

namespace kestrane_tool {
namespace {

// Every operation but kDecrypt maps to kEncrypt; both callers deal with kRestore before they get
// here.
kestrane::Direction DirectionOf(StepOp op)
{
    return op == StepOp::kDecrypt ? kestrane::Direction::kDecrypt : kestrane::Direction::kEncrypt;
}

}  // namespace

Observation::Content ContentFor(const std::string& path, std::uint64_t size, const Step& step)
{
    using Content = Observation::Content;
    // Restore steps, and steps recorded without a fingerprint, get kNeither without asking the
    // library.
    if (step.op == StepOp::kRestore || !step.fingerprinted) {
        return Content::kNeither;
    }
    kestrane::StepFacts facts;
    facts.direction = DirectionOf(step.op);
    facts.inputSize = step.before.size;
    facts.plain = step.plain;
    facts.keyIndex = step.key;
    switch (kestrane::ContentOf(path.c_str(), size, facts)) {
        case kestrane::StepContent::kInput:
            return Content::kInput;
        case kestrane::StepContent::kResult:
            return Content::kResult;
        case kestrane::StepContent::kNeither:
            break;
    }
    return Content::kNeither;
}

bool TakeBackCutOff(const std::string& path, const std::string& copy, const Step& step)
{
    // For a restore, the library's recovery of the destination runs, its result is discarded, and
    // the step always reports success.
    if (step.op == StepOp::kRestore) {
        static_cast<void>(kestrane::RecoverDestination(path.c_str()));
        return true;
    }
    // An empty copy is passed as nullptr, which means no copy was kept.
    return kestrane::TakeBackCutOffWrite(path.c_str(), copy.empty() ? nullptr : copy.c_str(),
                                         DirectionOf(step.op), step.key);
}

}  // namespace kestrane_tool
