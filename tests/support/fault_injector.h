// Fault injection by interposition: this test executable defines the C
// library's allocation and I/O functions itself, so every call the shared
// library makes to them comes here first. Each forwards to the C library,
// except the one call chosen to fail.
#ifndef KESTRANE_TESTS_FAULT_INJECTOR_H
#define KESTRANE_TESTS_FAULT_INJECTOR_H

namespace kestrane_test {

enum class FaultKind { kAllocation, kIo };

// What happened while armed.
struct FaultReport {
    long calls = 0;            // calls of the armed kind
    bool injected = false;     // whether the chosen call was reached and failed
    long liveAllocations = 0;  // allocations made minus allocations released
};

// Between Arm and Disarm, the failAt-th call (1-based) of the given kind
// fails; failAt 0 fails none and only counts. Allocations are counted in
// either mode. Single-threaded use only.
void Arm(FaultKind kind, long failAt);
FaultReport Disarm();

// While armed, the chosen call kills the process (SIGKILL) instead of
// failing: a call cut off at that step, as by a kill or a power cut.
void KillInsteadOfFailing();

// While armed, opening an unnamed file (O_TMPFILE) fails as on a file
// system that has none, so the named temporary file is used instead.
void RefuseUnnamedFiles();

// While armed, the first read (or a seek to the end) after arming also resizes
// the file at path to newSize, once: a source that changes between being
// measured and read.
void ResizeOnMeasure(const char* path, long newSize);

// While armed, observer(context) runs before every write(2): to look at the
// files while the new content is being written.
void ObserveWrites(void (*observer)(void*), void* context);

// The order in which the calls that make a replacement durable and visible
// came, since Arm: "fsync(file)", "fsync(directory)", "linkat", "renameat",
// separated by spaces.
const char* DurabilityLog();

}  // namespace kestrane_test

#endif
