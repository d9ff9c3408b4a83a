// Whether an earlier run's output is still this input's result, and
// results dated so that the next run can tell:
//
//   by times     what the sizes and times rule out, without reading
//   by bytes     the record's plain bytes against the plain file's
//   dating       a result's change time after its input's
#include "run/made.h"

#include "files.h"
#include "for_tools.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace kestrane_tool {
namespace {

// Whether an output made by an earlier run may still be this input's
// result, by its times: the size the input makes, the input's modification
// time (which a run gives its results), and finished after the input last
// changed in any way (the change time, which no program can set back). An
// output these rule out is made again without reading anything: an input
// rewritten with its size and time kept (`touch -r`, `rsync --inplace`), or
// whose permissions or owner changed. What they let through is not yet
// known to be the result: an input replaced by other bytes of its size and
// time whose output was copied back afterwards, or two directories of
// alike files swapped, keep older change times than their outputs; only
// the bytes tell (HoldsResult). Where results are not dated (Windows), an
// output not older than its input.
bool MayBeMade(const FileId& input, const FileId& output, std::uint64_t expected)
{
    if (!output.regular || output.size != expected) {
        return false;
    }
#ifdef _WIN32
    return output.modified >= input.modified;
#else
    return output.modified == input.modified && output.changed > input.changed;
#endif
}

// Whether the output is this input's result by what it holds: encrypting,
// a record (any key index) of the input's bytes; decrypting, the plain
// bytes of the input's record. Neither file is dated by being read, where
// the system allows it: the output keeps the access time it was given.
bool HoldsResult(Operation operation, const std::string& input, const std::string& output,
                 std::uint64_t inputSize)
{
    if (inputSize == 0) {
        return true;  // an empty input's result is empty, as the sizes showed
    }
    const bool encrypting = operation == Operation::kEncrypt;
    int recordFd = -1;
    int plainFd = -1;
    const bool opened = OpenUndated(encrypting ? output : input, recordFd) == 0 &&
                        OpenUndated(encrypting ? input : output, plainFd) == 0;
    const bool holds = opened && kestrane::RecordHoldsPlain(recordFd, plainFd);
    CloseDescriptor(plainFd);
    CloseDescriptor(recordFd);
    return holds;
}

}  // namespace

// An output made from this input by an earlier run and still its result:
// its times allow it, and then its bytes show it.
bool AlreadyMade(Operation operation, const std::string& input, const FileId& inputId,
                 const std::string& output, const FileId& outputId, std::uint64_t expected)
{
    return MayBeMade(inputId, outputId, expected) &&
           HoldsResult(operation, input, output, inputId.size);
}

// A later run reads a result only when its change time is later than its
// input's (see MayBeMade). Where the kernel stamps changes with a coarse
// clock, a result finished within the tick of its input's last change would
// share that time and be made again for nothing: its times are then set
// again once the clock has moved on. Only an input changed a moment ago waits,
// and at most about a tick.
void DateAfter(const std::string& output, const FileId& input)
{
    if (input.changed == 0) {
        return;  // a system that keeps no change time (Windows)
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        FileId out;
        if (Identify(output, true, out) != 0 || out.changed > input.changed) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        static_cast<void>(PutTimesBack(output, input));
    }
}

}  // namespace kestrane_tool
