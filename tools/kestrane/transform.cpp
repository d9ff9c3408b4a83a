#include "transform.h"

#include <cerrno>
#include <cstdio>

namespace kestrane_tool {

kestrane::Direction DirectionOf(Operation operation)
{
    return operation == Operation::kEncrypt ? kestrane::Direction::kEncrypt
                                            : kestrane::Direction::kDecrypt;
}

kestrane::TransformResult TransformOne(Operation operation, const std::string& source,
                                       const std::string& destination,
                                       const kestrane::TransformOptions& options)
{
    kestrane::Endpoints endpoints;
    if (source == "-") {
        endpoints.sourceDescriptor = 0;
    } else {
        endpoints.sourcePath = source.c_str();
    }
    if (destination == "-") {
        endpoints.destinationDescriptor = 1;
    } else {
        endpoints.destinationPath = destination.c_str();
    }
    return kestrane::Transform(endpoints, DirectionOf(operation), options);
}

std::string Why(Operation operation, const kestrane::TransformResult& result)
{
    switch (result.error) {
        case kestrane::kEmptySource:
            return "empty source";
        case kestrane::kNotARecord:
            return NotAKeyIndex(result.firstByte);
        case kestrane::kTooLarge:
            return TooLarge(operation);
        case kestrane::kSourceChanged:
            return "changed while it was read";
        case kestrane::kCancelled:
            return "interrupted";
        case ENOENT:
            return result.atDestination ? "no such directory" : "no such file";
        default:
            return Cause(result.error);
    }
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
