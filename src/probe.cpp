// What a destination path is (probe.h).
//
//   lending    the source's own descriptor, where it read this same file
//   opening    for writing, for reading too where allowed; through a link
//   kinds      a regular file, a pipe (a reader waited for), a device, a
//              dangling link's target, nothing
//   place      the directory the name lives in
#include "probe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrane {
namespace platform {

const char* LastComponent(const char* path)
{
    const char* const slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

namespace {

// The file just read, opened for writing too (not through a link): what it
// was when opened is what it is, or the call finds the change when it
// looks at the source again.
int Lent(const char* path, SourceFile* source, Probe& probe, const Place* directory)
{
    probe.kind = Probe::Kind::kRegular;
    probe.sameFileAsSource = true;
    probe.inDirectory = directory != nullptr && SourceOpenedIn(source) == directory;
    const int error = probe.inDirectory ? BorrowPlace(directory, LastComponent(path), probe.place)
                                        : PlaceOfPath(path, probe.place);
    if (error != 0) {
        // Back to the source, which closes it.
        TakeBackSource(source);
        probe.file = kNoFile;
    }
    return error;
}

// Opened for writing (never truncated), and for reading too where allowed,
// for keeping the old bytes of a direct write.
int OpenWriting(const char* path, bool follow, Opened& opened)
{
    const int error = OpenToWrite(path, true, follow, opened);
    return error == EACCES ? OpenToWrite(path, false, follow, opened) : error;
}

}  // namespace

int ProbeDestination(const char* path, SourceFile* source, Probe& probe, const Place* directory)
{
    probe = Probe();
    if (source != nullptr && LendSource(source, probe.file, probe.status)) {
        return Lent(path, source, probe, directory);
    }
    // A symbolic link stays a link: what it points to is written. Opened
    // not following one first, which a file that is none (nearly always)
    // needs nothing more for.
    Opened opened;
    char* resolved = nullptr;
    bool dangling = false;
    const char* target = path;
    int error = OpenWriting(path, false, opened);
    if (error == ELOOP) {
        bool link = false;
        error = IsLink(path, link);
        if (error != 0) {
            return error;
        }
        if (link) {
            error = ResolveLink(path, resolved);
            if (error != 0 && error != ENOENT) {
                return error;
            }
            // A dangling link (ENOENT) is opened through, creating its
            // target as fopen would.
            dangling = resolved == nullptr;
        }
        target = resolved != nullptr ? resolved : path;
        error = OpenWriting(target, true, opened);
    }
    probe.file = opened.file;
    if (error == 0) {
        switch (opened.kind) {
            case Opened::Kind::kRegular:
                probe.kind = Probe::Kind::kRegular;
                probe.status = opened.status;
                probe.sameFileAsSource = source != nullptr && IsSourceFile(source, opened.status);
                break;
            case Opened::Kind::kPipe:
                probe.kind = Probe::Kind::kStream;
                error = ReopenPipeToWrite(probe.file, target, opened.status);
                break;
            case Opened::Kind::kDevice:
                // A device: written as it is, never replaced, and waited
                // for as fopen would (a regular file never blocks).
                probe.kind = Probe::Kind::kStream;
                error = MakeBlocking(probe.file);
                break;
            case Opened::Kind::kAbsent:
                if (dangling) {
                    probe.kind = Probe::Kind::kStream;  // through a dangling link
                    error = CreateToWrite(target, probe.file);
                }
                break;
        }
    } else if (error == ENXIO) {
        // A pipe nobody reads yet: wait for a reader, as fopen would.
        probe.kind = Probe::Kind::kStream;
        error = WaitToWrite(target, probe.file);
    }
    if (error == 0 && probe.kind != Probe::Kind::kStream) {
        error = PlaceOfPath(target, probe.place);
    }
    std::free(resolved);
    if (error != 0) {
        static_cast<void>(CloseFile(probe.file));
        ClosePlace(probe.place);
    }
    return error;
}

}  // namespace platform
}  // namespace kestrane
