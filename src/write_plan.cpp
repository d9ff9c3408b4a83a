#include "write_plan.h"

namespace kestrane {

WriteMethod ChooseWriteMethod(const DestinationFacts& facts)
{
    using Kind = DestinationFacts::Kind;
    if (facts.kind == Kind::kStream) {
        return WriteMethod::kStream;
    }
    // An existing file that a new one cannot stand in for exactly: every
    // other name of it must see the new content, or the new file could not
    // be made, made identical, or put in its place.
    if (facts.kind == Kind::kRegular &&
        (facts.links > 1 || facts.newFileRefused || facts.identityRefused || facts.renameRefused)) {
        return facts.sameFileAsSource && !facts.resultInNewFile ? WriteMethod::kDirectShift
                                                                : WriteMethod::kDirect;
    }
    // A new destination in a directory that takes no new file fails on the
    // attempt, with the system's own cause.
    return facts.unnamedFiles ? WriteMethod::kReplaceUnnamed : WriteMethod::kReplaceNamed;
}

}  // namespace kestrane
