// The view's one table of operations, and the operations on the kernel's
// nodes: what a name leads to, what a file's attributes are, and how long
// the kernel may keep either.
//
//   The table        ViewOperations
//   What is shown    Shown, AsShown, AttributeSecondsOf, EntryFor
//   The connection   Init
//   Nodes            Lookup, Forget, ForgetMany, GetAttr, ReadLink, StatFs
//
// The view is a FUSE file system of the low-level kind, so that each source
// file (device and inode) is a file of its own to the kernel: a source
// replaced while mounted is a new file, whose pages never mix with the old
// one's, and a reader that opened the old one goes on reading it.
#include "operations.h"

#include "for_tools.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kestrane_tool::mount {

// ---- The table

namespace {

fuse_lowlevel_ops MakeOperations()
{
    fuse_lowlevel_ops table{};
    table.init = Init;
    // Nodes.
    table.lookup = Lookup;
    table.forget = Forget;
    table.forget_multi = ForgetMany;
    table.getattr = GetAttr;
    table.readlink = ReadLink;
    table.statfs = StatFs;
    table.getxattr = GetXattr;
    table.listxattr = ListXattr;
    table.setxattr = SetXattr;
    table.removexattr = RemoveXattr;
    // Directories.
    table.opendir = OpenDir;
    table.readdir = ReadDir;
    table.readdirplus = ReadDirPlus;
    table.releasedir = ReleaseDir;
    // Files.
    table.open = Open;
    table.read = Read;
    table.release = Release;
    return table;
}

}  // namespace

const fuse_lowlevel_ops& ViewOperations()
{
    static const fuse_lowlevel_ops table = MakeOperations();
    return table;
}

// ---- What is shown

View& ViewOf(fuse_req_t req)
{
    return *static_cast<View*>(fuse_req_userdata(req));
}

bool Shown(mode_t mode)
{
    return S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode);
}

struct stat AsShown(struct stat status, fuse_ino_t ino)
{
    if (S_ISREG(status.st_mode)) {
        status.st_size = static_cast<off_t>(
            kestrane::PlainSizeOfRecord(static_cast<std::uint64_t>(status.st_size)));
    }
    status.st_ino = ino;
    return status;
}

namespace {

// Names and attributes are cached for a second. A name whose source has
// been replaced meanwhile still leads to the old file in the kernel's cache:
// an open then takes the new file (View::Follow), and a stat answers
// ESTALE, on which the kernel looks the name up again at once.
constexpr double kAttributeSeconds = 1.0;
constexpr double kEntrySeconds = 1.0;

// The attributes of a regular file open through the view are kept a
// millisecond, which the kernel rounds up to one tick of its clock (1 to 10
// ms). With its automatic invalidation (FUSE_CAP_AUTO_INVAL_DATA), a
// read(2) of the open file after that asks the view for them first, and
// the view answers from the open file (fstat), so the kernel drops its
// pages of a record cut or rewritten in place since before they are read
// again: a read never gets old bytes past the file's new end, nor pages of
// the file as it was, once a tick has passed since the last asking. (Not
// kept at all, they would cost a round trip to the view for every read(2),
// as much again as reading cached pages; this costs at most one a tick.)
// The attributes the kernel holds from before the open are dropped by it.
// Files not open, directories and links keep theirs a second, so that
// listing a tree and opening its files costs no more round trips.
constexpr double kOpenFileSeconds = 0.001;

}  // namespace

double AttributeSecondsOf(const struct stat& status, bool open)
{
    return S_ISREG(status.st_mode) && open ? kOpenFileSeconds : kAttributeSeconds;
}

std::string ChildPath(const std::string& parent, const char* name)
{
    return parent == "." ? std::string(name) : parent + "/" + name;
}

fuse_entry_param EntryFor(View& view, const std::string& path, const struct stat& status)
{
    fuse_entry_param entry{};
    entry.ino = view.Remember(path, status);
    entry.attr = AsShown(status, entry.ino);
    entry.attr_timeout = AttributeSecondsOf(status, view.IsOpen(entry.ino));
    entry.entry_timeout = kEntrySeconds;
    return entry;
}

// ---- The connection

void Init(void* /*userdata*/, struct fuse_conn_info* conn)
{
    // Requests of about 1 MiB (the kernel's limit on pages per request
    // follows max_write), and as much read-ahead as the kernel offers.
    conn->max_write = kRequestBytes;
    conn->want |= conn->capable & FUSE_CAP_ASYNC_READ;
    // Pages dropped where a file's size or modification time has changed
    // when its attributes are asked again (see AttributeSecondsOf).
    conn->want |= conn->capable & FUSE_CAP_AUTO_INVAL_DATA;
    // Replies spliced from a pipe (ReplyPipe).
    conn->want |= conn->capable & FUSE_CAP_SPLICE_WRITE;
    // ACLs are checked by the kernel from the sources' own, which the view
    // hands on (getxattr): the kernel's answer is then the source's.
    conn->want |= conn->capable & FUSE_CAP_POSIX_ACL;
    // Every listing with its attributes, not only the first part of it: a
    // name listed is then opened without a look-up of its own.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
}

// ---- Nodes

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    View& view = ViewOf(req);
    view.RaiseReadAhead();
    std::string path;
    if (!view.PathOf(parent, path)) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    const std::string child = ChildPath(path, name);
    struct stat status {};
    if (fstatat(view.root(), child.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    if (!Shown(status.st_mode)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const fuse_entry_param entry = EntryFor(view, child, status);
    fuse_reply_entry(req, &entry);
}

void Forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t lookups)
{
    ViewOf(req).Forget(ino, lookups);
    fuse_reply_none(req);
}

void ForgetMany(fuse_req_t req, std::size_t count, struct fuse_forget_data* forgets)
{
    for (std::size_t i = 0; i < count; ++i) {
        ViewOf(req).Forget(forgets[i].ino, forgets[i].nlookup);
    }
    fuse_reply_none(req);
}

namespace {

// The attributes of ino's source, looked up by its path: 0, or the errno to
// answer. Where its name leads elsewhere now (removed or replaced), a stat
// of an open file (fstat comes without a handle) is answered from the
// file; a path is looked up again by the kernel (ESTALE).
int StatusByPath(View& view, fuse_ino_t ino, struct stat& status)
{
    std::string path;
    Node node;
    if (!view.PathOf(ino, path, &node)) {
        return ESTALE;
    }
    const bool found = fstatat(view.root(), path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    const int error = errno;
    if (found && SameFile(node, status)) {
        view.Told(ino, status);
        return 0;
    }
    int statError = 0;
    if (!view.WithOpenFile(ino, [&](int fd) { statError = fstat(fd, &status) == 0 ? 0 : errno; })) {
        return found ? ESTALE : error;
    }
    return statError;
}

}  // namespace

void GetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    View& view = ViewOf(req);
    struct stat status {};
    const bool handle = fi != nullptr && fi->fh != 0;
    // An open file: the source it opened, even if since replaced. (The
    // kernel passes a handle here for regular files only, never for an
    // open directory's.)
    const int error = handle ? (fstat(DescriptorOf(fi), &status) == 0 ? 0 : errno)
                             : StatusByPath(view, ino, status);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    const struct stat shown = AsShown(status, ino);
    fuse_reply_attr(req, &shown, AttributeSecondsOf(status, handle || view.IsOpen(ino)));
}

void ReadLink(fuse_req_t req, fuse_ino_t ino)
{
    View& view = ViewOf(req);
    std::string path;
    if (!view.PathOf(ino, path)) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    char target[PATH_MAX + 1];
    const ssize_t length = readlinkat(view.root(), path.c_str(), target, PATH_MAX);
    if (length < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    target[length] = '\0';
    fuse_reply_readlink(req, target);
}

void StatFs(fuse_req_t req, fuse_ino_t /*ino*/)
{
    struct statvfs status {};
    if (fstatvfs(ViewOf(req).root(), &status) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    fuse_reply_statfs(req, &status);
}

}  // namespace kestrane_tool::mount
