/*
 * Runs one source through the library's Transform and words any failure for the tool's messages.
 * "-" is mapped to descriptor 0 or 1, and the lock wait is read once from the environment.
 * Describe names the file by where the failure happened, and Why supplies the reason.
 */
#include "transform.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kestrane_tool {

kestrane::TransformResult TransformOne(Operation operation, const std::string& source,
                                       const std::string& destination,
                                       const kestrane::TransformOptions& options)
{
    kestrane::Endpoints endpoints;
    if (source == "-") {
        // The endpoints hold pointers into source and destination, so both strings must outlive
        // the Transform call below.
        endpoints.sourceDescriptor = 0;
    } else {
        endpoints.sourcePath = source.c_str();
    }
    if (destination == "-") {
        endpoints.destinationDescriptor = 1;
    } else {
        endpoints.destinationPath = destination.c_str();
    }
    return kestrane::Transform(endpoints, operation, options);
}

std::int64_t ToolLockWait()
{
    // A static local, so the environment is read only on the first call and later changes are not
    // seen.
    static const std::int64_t wait = [] {
        const char* const text = std::getenv("KESTRANE_LOCK_WAIT");
        char* end = nullptr;
        const double seconds = text != nullptr ? std::strtod(text, &end) : 0;
        // The whole text must parse and lie in [0, 1e9) seconds. "0.25" gives 250 ms, while "2s"
        // stops at 's' and falls back to 5000.
        const bool given =
            text != nullptr && end != text && *end == '\0' && seconds >= 0 && seconds < 1e9;
        return given ? static_cast<std::int64_t>(std::llround(seconds * 1000)) : 5000;
    }();
    return wait;
}

std::string LockWaitText()
{
    char text[32];
    // %g drops trailing zeros, so 5000 prints as "5 s" and 250 as "0.25 s".
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(ToolLockWait()) / 1000);
    return text;
}

std::string Why(Operation operation, const kestrane::TransformResult& result)
{
    if (result.error == ENOENT && result.atDestination) {
        return "no such directory";
    }
    if (result.error == EBUSY && result.atDestination) {
        return "in use: locked by another program past " + LockWaitText() +
               ", or being written by another call";
    }
    // Any other error, or one at the source, is worded by CauseWords from the error and the first
    // byte.
    return CauseWords(operation, result.error, result.firstByte);
}

std::string Describe(Operation operation, const kestrane::TransformResult& result,
                     const std::string& source, const std::string& destination)
{
    if (!result.atDestination) {
        return (source == "-" ? "standard input" : source) + ": " + Why(operation, result);
    }
    if (destination == "-") {
        return "standard output: " + Why(operation, result);
    }
    return destination + ": destination cannot be written: " + Why(operation, result);
}

}  // namespace kestrane_tool
