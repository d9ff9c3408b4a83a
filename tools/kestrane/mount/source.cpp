// Reaching a node's source: opening it, checked to be the file the kernel
// knows (or taking the file that replaced it, where the view may), and its
// extended attributes, as the source has them.
//
//   Growing values        ReadGrowing
//   Opening the source    OpenSourceOf
//   Extended attributes   ReplyAttribute, GetXattr, ListXattr, SetXattr, RemoveXattr
#include "operations.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kestrane_tool::mount {

namespace {

// Calls get(buffer, size), a *getxattr or *listxattr, until the value
// fits: 0, or the errno.
template <typename Get>
int ReadGrowing(Get get, std::vector<char>& value)
{
    for (;;) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0) {
            return errno;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = get(value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE) {
            return errno;  // ERANGE: it grew meanwhile
        }
    }
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

}  // namespace

// ---- Opening the source

int OpenSourceOf(View& view, fuse_ino_t ino, int flags, struct stat& status, bool* followed)
{
    std::string path;
    Node node;
    if (!view.PathOf(ino, path, &node)) {
        errno = ESTALE;
        return -1;
    }
    const int fd = openat(view.root(), path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (fstat(fd, &status) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (SameFile(node, status)) {
        return fd;
    }
    if (followed != nullptr && S_ISREG(status.st_mode)) {
        std::vector<char> acl;
        const int error =
            ReadGrowing([fd](char* buffer,
                             std::size_t size) { return fgetxattr(fd, kAccessAcl, buffer, size); },
                        acl);
        if ((error == 0 || error == ENODATA) &&
            view.Follow(ino, node, status, std::string(acl.begin(), acl.end()))) {
            *followed = true;
            return fd;
        }
    }
    close(fd);
    errno = ESTALE;  // replaced between the lookup and now: looked up again
    return -1;
}

// ---- Extended attributes

namespace {

// An extended attribute's value, or the list of their names (name null),
// of the source of ino, as the source has them. Read by path (the *xattr
// calls have no *at form), checked to be the node's file before and after;
// where the name has moved on, from an open file of the node, or ESTALE.
void ReplyAttribute(fuse_req_t req, fuse_ino_t ino, const char* name, std::size_t size)
{
    View& view = ViewOf(req);
    std::string path;
    Node node;
    if (!view.PathOf(ino, path, &node)) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    const std::string where = view.ProcPath(path);
    std::vector<char> value;
    int error = 0;
    struct stat status {};
    bool same = lstat(where.c_str(), &status) == 0 && SameFile(node, status);
    if (same) {
        error = ReadGrowing(
            [&](char* buffer, std::size_t room) {
                return name != nullptr ? lgetxattr(where.c_str(), name, buffer, room)
                                       : llistxattr(where.c_str(), buffer, room);
            },
            value);
        same = lstat(where.c_str(), &status) == 0 && SameFile(node, status);
    }
    if (!same && !view.WithOpenFile(ino, [&](int fd) {
            error = ReadGrowing(
                [&](char* buffer, std::size_t room) {
                    return name != nullptr ? fgetxattr(fd, name, buffer, room)
                                           : flistxattr(fd, buffer, room);
                },
                value);
        })) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    if (name != nullptr && std::strcmp(name, kAccessAcl) == 0 && (error == 0 || error == ENODATA)) {
        view.AnsweredAcl(ino, error == 0 ? std::string(value.begin(), value.end()) : "");
    }
    if (error != 0) {
        fuse_reply_err(req, error);
    } else if (size == 0) {
        fuse_reply_xattr(req, value.size());
    } else if (value.size() > size) {
        fuse_reply_err(req, ERANGE);
    } else {
        fuse_reply_buf(req, value.data(), value.size());
    }
}

}  // namespace

void GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, std::size_t size)
{
    ReplyAttribute(req, ino, name, size);
}

void ListXattr(fuse_req_t req, fuse_ino_t ino, std::size_t size)
{
    ReplyAttribute(req, ino, nullptr, size);
}

// The kernel refuses these on a read-only mount before they reach the view;
// should one come, it is refused the same way.
void SetXattr(fuse_req_t req, fuse_ino_t /*ino*/, const char* /*name*/, const char* /*value*/,
              std::size_t /*size*/, int /*flags*/)
{
    fuse_reply_err(req, EROFS);
}

void RemoveXattr(fuse_req_t req, fuse_ino_t /*ino*/, const char* /*name*/)
{
    fuse_reply_err(req, EROFS);
}

}  // namespace kestrane_tool::mount
