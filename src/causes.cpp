#include "causes.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kestrane {

const char* CauseText(int cause, Direction direction)
{
    switch (cause) {
        case 0:
            return "success";
        case kEmptySource:
            return "empty source";
        case kNotARecord:
            return kNotARecordText;
        case kTooLarge:
            return direction == Direction::kEncrypt ? "too large (more than 2,147,483,646 bytes)"
                                                    : "too large (more than 2,147,483,647 bytes)";
        case kSourceChanged:
            return "changed while it was read";
        case kCancelled:
            return "interrupted";
        case kNotAFile:
            return "not a file with a size (a pipe, a socket, a device or a system file)";
        case ENOENT:
            return "no such file";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EISDIR:
            return "is a directory";
        case ENOSPC:
            return "no space left on the device";
        case ENOMEM:
            return "out of memory";
        default:
            break;
    }
    if (cause < 0) {
        return "unknown cause";
    }
    // The system's words, in the lower case of the rest of a message; kept
    // per thread, as strerror's own buffer is.
    thread_local char text[128];
    const char* const words = std::strerror(cause);
    std::size_t n = 0;
    for (; words != nullptr && words[n] != '\0' && n + 1 < sizeof text; ++n) {
        text[n] = words[n];
    }
    text[n] = '\0';
    if (text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

}  // namespace kestrane
