// How a destination is written: one decision, made from what is known of
// the destination, and made again each time a step is refused, so that
// every way of writing it follows from one table (write_plan.cpp) and each
// platform keeps only the system calls of each step.
#ifndef KESTRANE_SRC_WRITE_PLAN_H
#define KESTRANE_SRC_WRITE_PLAN_H

namespace kestrane {

// What is known of a destination. The last four are learned by trying: a
// step the system refuses sets its fact, and the plan is chosen again.
struct DestinationFacts {
    enum class Kind {
        kAbsent,   // no file yet: a new one appears, complete, under the name
        kRegular,  // an existing regular file
        kStream,   // a pipe, a device, standard output, a dangling link's target
    };
    Kind kind = Kind::kAbsent;
    unsigned long links = 1;        // names of an existing file
    bool sameFileAsSource = false;  // the source's own file (in place)
    bool unnamedFiles = true;       // the file system makes unnamed files that can be named
    bool newFileRefused = false;    // the directory takes no new file
    bool identityRefused = false;   // the owner, group, an attribute or a flag cannot be given
    bool renameRefused = false;     // the rename over the destination is refused
    // The result is already complete in a new file (a refusal came only at
    // the end): a direct write copies it from there, not from the source.
    bool resultInNewFile = false;
};

enum class WriteMethod {
    // A new file nobody can open, written, given the destination's
    // identity, flushed and renamed over it (or linked under its name).
    kReplaceUnnamed,
    // The same through a new private name, for file systems without
    // unnamed files.
    kReplaceNamed,
    // The destination itself, written in place: its final size reserved
    // before any byte changes, locked against other calls, never truncated
    // before the new bytes are in.
    kDirect,
    // kDirect over the source's own file: shifted by the record's one byte,
    // streamed through one buffer from the end that is never overwritten
    // before it is read.
    kDirectShift,
    // Written as the bytes come; nothing to reserve, replace or flush.
    kStream,
};

WriteMethod ChooseWriteMethod(const DestinationFacts& facts);

// What a method holds that callers care about.
constexpr bool WritesDirectly(WriteMethod method)
{
    return method == WriteMethod::kDirect || method == WriteMethod::kDirectShift ||
           method == WriteMethod::kStream;
}

}  // namespace kestrane

#endif
