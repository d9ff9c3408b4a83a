#include "transform.h"

#include <cerrno>
#include <cstdio>

namespace kestrane_tool {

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
    return kestrane::Transform(endpoints, operation, options);
}

std::string Why(Operation operation, const kestrane::TransformResult& result)
{
    if (result.error == ENOENT && result.atDestination) {
        return "no such directory";
    }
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
