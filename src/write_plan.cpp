#include "write_plan.h"

#include <cerrno>

namespace kestrane {
namespace {

// Errors that say "not this way" rather than "not at all".
bool NotThisWay(int error)
{
    return error == EPERM || error == EACCES || error == EBUSY || error == EROFS ||
           error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EXDEV;
}

}  // namespace

WritePlan ChooseWritePlan(const DestinationFacts& facts)
{
    using Kind = DestinationFacts::Kind;
    WritePlan plan;
    if (facts.kind == Kind::kStream) {
        plan.method = WriteMethod::kStream;
        return plan;
    }
    // An existing file that a new one cannot stand in for exactly: every
    // other name of it must see the new content, or the new file could not
    // be made identical or put in its place.
    const bool direct = facts.kind == Kind::kRegular &&
                        (facts.links > 1 || facts.newFileRefused || facts.identityRefused ||
                         facts.renameRefused || facts.keepsNames);
    // Work files the directory cannot take, or could never remove, go to
    // the private directory; a new destination has nowhere else to appear.
    const bool elsewhere =
        facts.kind == Kind::kRegular && (facts.newFileRefused || facts.keepsNames);
    plan.newFile = elsewhere ? WorkPlace::kPrivate : WorkPlace::kBeside;
    // The private directory is this library's own: named files there are
    // as good as unnamed ones.
    plan.unnamed =
        facts.unnamedFiles && !elsewhere && !(facts.kind == Kind::kRegular && facts.workDirectory);
    plan.rollback = elsewhere || facts.rollbackRefused ? WorkPlace::kPrivate : WorkPlace::kBeside;
    plan.method = direct         ? WriteMethod::kDirect
                  : plan.unnamed ? WriteMethod::kReplaceUnnamed
                                 : WriteMethod::kReplaceNamed;
    return plan;
}

bool IdentityFromCreation(const ExistingIdentity& existing, const CreationFacts& creation)
{
    return creation.exact && !existing.attributes && (existing.mode & 07000) == 0 &&
           (existing.mode & creation.umask & 0777) == 0 && existing.owner == creation.owner &&
           existing.group == creation.group;
}

Fact FactOf(Step step, int error, DestinationFacts::Kind kind)
{
    const bool exists = kind == DestinationFacts::Kind::kRegular;
    switch (step) {
        case Step::kCreateUnnamed:
            // No unnamed files here, or no way to name them (no /proc).
            if (error == ENOTSUP || error == EOPNOTSUPP || error == EISDIR || error == EINVAL ||
                error == ENOENT || error == ENOSYS) {
                return &DestinationFacts::unnamedFiles;
            }
            return exists && NotThisWay(error) ? &DestinationFacts::newFileRefused : nullptr;
        case Step::kCreateNamed:
            return exists && NotThisWay(error) ? &DestinationFacts::newFileRefused : nullptr;
        case Step::kIdentity:
            return NotThisWay(error) ? &DestinationFacts::identityRefused : nullptr;
        case Step::kName:
            return exists && (NotThisWay(error) || error == ENOENT)
                       ? &DestinationFacts::newFileRefused
                       : nullptr;
        case Step::kReplace:
            return exists && NotThisWay(error) ? &DestinationFacts::renameRefused : nullptr;
        case Step::kRollback:
            return NotThisWay(error) ? &DestinationFacts::rollbackRefused : nullptr;
    }
    return nullptr;
}

}  // namespace kestrane
