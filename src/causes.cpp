#include "causes.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace kestrane {
namespace {

// The system's words for errno values below this, made once.
constexpr int kErrnoWords = 160;

struct Words {
    char text[kErrnoWords][96];
};

// strerror's words in the lower case of the rest of a message, copied once
// (the first call builds them, others wait for it), so that every answer
// is static and a caller may keep it.
const Words& SystemWords()
{
    static const Words words = [] {
        Words made{};
        for (int error = 1; error < kErrnoWords; ++error) {
            char* const text = made.text[error];
            const char* const found = std::strerror(error);
            std::size_t n = 0;
            for (; found != nullptr && found[n] != '\0' && n + 1 < sizeof made.text[error]; ++n) {
                text[n] = found[n];
            }
            text[n] = '\0';
            if (text[0] >= 'A' && text[0] <= 'Z') {
                text[0] = static_cast<char>(text[0] - 'A' + 'a');
            }
        }
        return made;
    }();
    return words;
}

}  // namespace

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
    return cause > 0 && cause < kErrnoWords ? SystemWords().text[cause] : "unknown cause";
}

void NotARecordText(int first, char* text, std::size_t size)
{
    std::snprintf(text, size, "first byte %d is not a key index (0-%d)", first,
                  KESTRANE_KEY_INDEX_COUNT - 1);
}

}  // namespace kestrane
