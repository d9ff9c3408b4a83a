/*
 * Handles the tool's dealings with the process: binary standard streams on Windows, a shared flag
 * set by signal handlers, whether standard error is a terminal, escaping of names for printing,
 * and a last check of standard output. CatchInterrupts clears the flag and installs OnInterrupt
 * for each signal in kSignals. ReleaseInterrupts restores the defaults.
 */
#include "console.h"

#include "diagnosis.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define KESTRANE_ISATTY _isatty
#define KESTRANE_FILENO _fileno
#else
#include <unistd.h>
#define KESTRANE_ISATTY isatty
#define KESTRANE_FILENO fileno
#endif

namespace kestrane_tool {
namespace {

std::atomic<bool> interrupted{false};

// Sets the flag and gives that one signal back its default action, so a second delivery of it ends
// the process.
extern "C" void OnInterrupt(int signal)
{
    interrupted.store(true);
    std::signal(signal, SIG_DFL);
}

// SIGHUP is listed only where the platform defines it.
const int kSignals[] = {
    SIGINT,
    SIGTERM,
#ifdef SIGHUP
    SIGHUP,
#endif
};

}  // namespace

void UseBinaryStandardStreams()
{
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

std::atomic<bool>& Interrupted()
{
    return interrupted;
}

void CatchInterrupts()
{
    // The flag is cleared first, so an interrupt from an earlier run does not stop this one.
    interrupted.store(false);
    for (const int signal : kSignals) {
        std::signal(signal, OnInterrupt);
    }
}

void ReleaseInterrupts()
{
    for (const int signal : kSignals) {
        std::signal(signal, SIG_DFL);
    }
}

bool StandardErrorIsTerminal()
{
    return KESTRANE_ISATTY(KESTRANE_FILENO(stderr)) != 0;
}

std::string Printable(const std::string& name)
{
    std::string text;
    text.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                text += "\\\\";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\t':
                text += "\\t";
                break;
            case '\r':
                text += "\\r";
                break;
            default:
                // Other control bytes and DEL become a backslash and three octal digits. For 0x1B
                // (27): 27>>6 is 0, (27>>3)&7 is 3 and 27&7 is 3, so it is written "\033". Bytes
                // from 0x80 up pass through unchanged.
                if (byte < 0x20 || byte == 0x7F) {
                    const char digits[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                                           static_cast<char>('0' + ((byte >> 3) & 7)),
                                           static_cast<char>('0' + (byte & 7)), '\0'};
                    text += digits;
                } else {
                    text += c;
                }
        }
    }
    return text;
}

void Say(const std::string& text)
{
    std::fprintf(stderr, "kestrane: %s\n", text.c_str());
}

int CheckStandardOutput(int status)
{
    // errno is zeroed first, so that a value left by an earlier call is not given as the cause.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        // EIO is used when the stream reports an error without setting errno.
        const int error = errno != 0 ? errno : EIO;
        Say("standard output: " + Cause(error));
        // A status that is already nonzero is kept. Only a successful status becomes 1.
        return status == 0 ? 1 : status;
    }
    return status;
}

}  // namespace kestrane_tool
