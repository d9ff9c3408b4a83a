// Listings: a directory of the source opened checked, and its entries given
// to the kernel -- with each one's attributes (readdirplus), as a look-up
// would give them, so that a program that lists a directory and then opens
// its files (a shell's glob, then sha256sum) needs no look-up per file.
//
//   One reply          OpenDirectory, StatusOf, Listing, ReadEntries
//   Open directories   OpenDir, ReleaseDir
//   Listings           ReadDir, ReadDirPlus
#include "operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kestrane_tool::mount {

namespace {

struct OpenDirectory {
    DIR* stream;
    off_t offset;
    dirent* entry;  // read but not yet given (the reply was full)
};

bool IsDots(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// What a listing tells of an entry: the type the directory gives, or its
// attributes where they go with it (plus, but for the dots) or the type is
// not known. False where it cannot be looked at (it went meanwhile).
bool StatusOf(DIR* stream, const dirent& entry, bool plus, struct stat& status)
{
    status.st_ino = entry.d_ino;
    status.st_mode = static_cast<mode_t>(entry.d_type) << 12;  // DTTOIF, unsigned
    bool known = !(plus && !IsDots(entry.d_name));
    if (!known || entry.d_type == DT_UNKNOWN) {
        known = fstatat(dirfd(stream), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
    }
    return known;
}

// One reply of a listing, filled entry by entry.
class Listing {
public:
    Listing(fuse_req_t req, View& view, std::string path, bool plus, std::size_t size)
        : req_(req), view_(view), path_(std::move(path)), plus_(plus), reply_(size)
    {
    }

    std::size_t used() const { return used_; }

    // Adds the entry; false, adding nothing, where the reply is full.
    bool Add(const dirent& entry, const struct stat& status, off_t next)
    {
        char* const room = reply_.data() + used_;
        const std::size_t left = reply_.size() - used_;
        std::size_t added = 0;
        if (plus_) {
            fuse_entry_param found{};
            if (IsDots(entry.d_name)) {
                found.attr = status;
            } else {
                found = EntryFor(view_, ChildPath(path_, entry.d_name), status);
            }
            added = fuse_add_direntry_plus(req_, room, left, entry.d_name, &found, next);
            if (added > left && found.ino != 0) {
                view_.Forget(found.ino, 1);  // not given: not looked up
            }
        } else {
            added = fuse_add_direntry(req_, room, left, entry.d_name, &status, next);
        }
        if (added > left) {
            return false;
        }
        used_ += added;
        return true;
    }

    void Reply() { fuse_reply_buf(req_, reply_.data(), used_); }

private:
    fuse_req_t req_;
    View& view_;
    std::string path_;  // the directory's, where plus
    bool plus_;
    std::vector<char> reply_;
    std::size_t used_ = 0;
};

// The entries of a directory from offset, as many as fit in size; plus:
// with each one's attributes.
void ReadEntries(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
                 struct fuse_file_info* fi, bool plus)
{
    View& view = ViewOf(req);
    auto* const directory = HandleOf<OpenDirectory>(fi);
    std::string path;
    if (plus && !view.PathOf(ino, path)) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    if (offset != directory->offset) {
        seekdir(directory->stream, offset);
        directory->entry = nullptr;
        directory->offset = offset;
    }
    Listing listing(req, view, path, plus, size);
    for (;;) {
        if (directory->entry == nullptr) {
            errno = 0;
            directory->entry = readdir(directory->stream);
            if (directory->entry == nullptr) {
                if (errno != 0 && listing.used() == 0) {
                    fuse_reply_err(req, errno);
                    return;
                }
                break;
            }
        }
        const dirent& entry = *directory->entry;
        struct stat status {};
        const bool known = StatusOf(directory->stream, entry, plus, status);
        const off_t next = telldir(directory->stream);
        if (known && Shown(status.st_mode) && !listing.Add(entry, status, next)) {
            break;  // full: this entry goes first next time
        }
        directory->entry = nullptr;
        directory->offset = next;
    }
    listing.Reply();
}

}  // namespace

// ---- Open directories

void OpenDir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    struct stat status {};
    const int fd = OpenSourceOf(ViewOf(req), ino, O_RDONLY | O_DIRECTORY, status);
    DIR* const stream = fd < 0 ? nullptr : fdopendir(fd);
    if (stream == nullptr) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        fuse_reply_err(req, error);
        return;
    }
    auto* const directory = new OpenDirectory{stream, 0, nullptr};
    fi->fh = reinterpret_cast<std::uint64_t>(directory);
    fuse_reply_open(req, fi);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t /*ino*/, struct fuse_file_info* fi)
{
    auto* const directory = HandleOf<OpenDirectory>(fi);
    closedir(directory->stream);
    delete directory;
    fuse_reply_err(req, 0);
}

// ---- Listings

void ReadDir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
             struct fuse_file_info* fi)
{
    ReadEntries(req, ino, size, offset, fi, false);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
                 struct fuse_file_info* fi)
{
    ReadEntries(req, ino, size, offset, fi, true);
}

}  // namespace kestrane_tool::mount
