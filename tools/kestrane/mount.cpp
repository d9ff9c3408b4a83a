// The view is a FUSE file system of the low-level kind, so that each source
// file (device and inode) is a file of its own to the kernel: a source
// replaced while mounted is a new file, whose pages never mix with the old
// one's, and a reader that opened the old one goes on reading it. Every
// read is one pread of the record at offset + 1 and one XOR pass with the
// key byte named by its first byte (record.h, key_table.h, xor_kernel.h:
// the library's own), into a buffer of the thread's that the kernel bounds
// (at most one request's size), so memory stays flat in file size and in
// the number of open files. Nothing is cached but in the kernel's page
// cache of the view, which only the mounting user can reach.
#include "mount.h"

#include "console.h"
#include "diagnosis.h"

#if defined(KESTRANE_HAVE_FUSE)
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "key_table.h"
#include "record.h"
#include "xor_kernel.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <string>

#if defined(_WIN32)

namespace kestrane_tool {

int RunMount(const MountOptions& /*options*/)
{
    Say("mount: the view needs FUSE, which Windows does not have");
    return 1;
}

int RunUnmount(const std::string& /*mountPoint*/, bool /*lazy*/)
{
    Say("umount: the view needs FUSE, which Windows does not have");
    return 1;
}

}  // namespace kestrane_tool

#else

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kestrane_tool {

namespace {

// The device ("MAJOR:MINOR") of this tool's view mounted at mountPoint, as
// /proc/self/mountinfo lists it (octal escapes as the kernel writes them);
// "" when there is none.
std::string ViewDevice(const std::string& mountPoint)
{
    char resolved[PATH_MAX];
    if (realpath(mountPoint.c_str(), resolved) == nullptr) {
        return "";
    }
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    std::string device;
    while (std::getline(table, line)) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE ...
        std::size_t at = 0;
        std::string fields[5];
        for (std::string& field : fields) {
            const std::size_t end = line.find(' ', at);
            field = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? line.size() : end + 1;
        }
        std::string point;
        for (std::size_t i = 0; i < fields[4].size(); ++i) {
            if (fields[4][i] == '\\' && i + 3 < fields[4].size()) {
                point += static_cast<char>(std::stoi(fields[4].substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                point += fields[4][i];
            }
        }
        const std::size_t dash = line.find(" - ");
        if (point == resolved && dash != std::string::npos &&
            line.compare(dash + 3, 14, "fuse.kestrane ") == 0) {
            device = fields[2];  // the last one mounted there is the one seen
        }
    }
    return device;
}

bool IsView(const std::string& mountPoint)
{
    return !ViewDevice(mountPoint).empty();
}

}  // namespace

int RunUnmount(const std::string& mountPoint, bool lazy)
{
    const std::string shown = Printable(mountPoint);
    if (!IsView(mountPoint)) {
        Say("umount: " + shown + ": not a view mounted by 'kestrane mount'");
        return 1;
    }
    if (umount2(mountPoint.c_str(), lazy ? MNT_DETACH : 0) == 0) {
        return 0;
    }
    if (errno == EBUSY) {
        Say("umount: " + shown + ": busy: files in it are open (-z detaches it now)");
        return 1;
    }
    // Not root: the user's own mount is undone by fusermount3.
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
        }
        if (lazy) {
            execlp("fusermount3", "fusermount3", "-u", "-z", "--", mountPoint.c_str(), nullptr);
        } else {
            execlp("fusermount3", "fusermount3", "-u", "--", mountPoint.c_str(), nullptr);
        }
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        Say("umount: " + shown +
            ": cannot be unmounted (busy: files in it are open, -z detaches it now; or not "
            "this user's)");
        return 1;
    }
    return 0;
}

#if !defined(KESTRANE_HAVE_FUSE)

int RunMount(const MountOptions& /*options*/)
{
    Say("mount: this kestrane was built without FUSE");
    return 1;
}

#else

namespace {

// One file of the source, as the kernel knows it.
struct Node {
    std::string path;  // from the source's root; "" for the root itself
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t lookups = 0;
    // What the source was when its pages were last read: while it stays
    // so, a new open keeps the kernel's cached pages.
    struct timespec modified {};
    off_t size = -1;
};

struct OpenFile {
    int fd;
    int key;  // the key index, or -1 for an empty file
};

struct OpenDirectory {
    DIR* stream;
    off_t offset;
    dirent* entry;  // read but not yet given (the reply was full)
};

class View {
public:
    explicit View(int root) : root_(root)
    {
        Node node;
        node.lookups = 1;
        struct stat status {};
        if (fstat(root, &status) == 0) {
            node.device = status.st_dev;
            node.inode = status.st_ino;
        }
        nodes_[FUSE_ROOT_ID] = node;
    }

    int root() const { return root_; }

    // The node's path, for the *at calls ("." for the root); false when
    // the kernel names a node it has forgotten.
    bool PathOf(fuse_ino_t ino, std::string& path, Node* copy = nullptr)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = nodes_.find(ino);
        if (it == nodes_.end()) {
            return false;
        }
        path = it->second.path.empty() ? "." : it->second.path;
        if (copy != nullptr) {
            *copy = it->second;
        }
        return true;
    }

    fuse_ino_t Remember(const std::string& path, const struct stat& status)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto key = std::make_pair(status.st_dev, status.st_ino);
        const auto found = byFile_.find(key);
        if (found != byFile_.end()) {
            Node& node = nodes_[found->second];
            ++node.lookups;
            node.path = path;  // the name it was last found under
            return found->second;
        }
        const fuse_ino_t ino = next_++;
        Node node;
        node.path = path;
        node.device = status.st_dev;
        node.inode = status.st_ino;
        node.lookups = 1;
        nodes_[ino] = node;
        byFile_[key] = ino;
        return ino;
    }

    void Forget(fuse_ino_t ino, std::uint64_t count)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = nodes_.find(ino);
        if (it == nodes_.end() || ino == FUSE_ROOT_ID) {
            return;
        }
        it->second.lookups -= count < it->second.lookups ? count : it->second.lookups;
        if (it->second.lookups == 0) {
            byFile_.erase(std::make_pair(it->second.device, it->second.inode));
            nodes_.erase(it);
        }
    }

    // Whether the kernel's pages of ino may be kept: the source is as it
    // was when they were read. Records what it is now.
    bool KeepPages(fuse_ino_t ino, const struct stat& status)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = nodes_.find(ino);
        if (it == nodes_.end()) {
            return false;
        }
        Node& node = it->second;
        const bool same = node.size == status.st_size &&
                          node.modified.tv_sec == status.st_mtim.tv_sec &&
                          node.modified.tv_nsec == status.st_mtim.tv_nsec;
        node.size = status.st_size;
        node.modified = status.st_mtim;
        return same;
    }

    void SetDevice(const std::string& device) { device_ = device; }

    // Reads ahead further than the kernel's default for FUSE (128 KiB),
    // where this user may say so (root): a sequential reader then gets
    // requests of 1 MiB back to back. Once, at the first request after the
    // kernel has taken the view's first answer (which sets it back).
    void RaiseReadAhead()
    {
        std::call_once(readAhead_, [this] {
            if (!device_.empty()) {
                std::ofstream("/sys/class/bdi/" + device_ + "/read_ahead_kb") << "4096\n";
            }
        });
    }

    // True the first time a file is found not to be a record.
    bool FirstReport(const struct stat& status)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return reported_.insert(std::make_pair(status.st_dev, status.st_ino)).second;
    }

private:
    int root_;
    std::mutex mutex_;
    std::unordered_map<fuse_ino_t, Node> nodes_;
    std::map<std::pair<dev_t, ino_t>, fuse_ino_t> byFile_;
    std::set<std::pair<dev_t, ino_t> > reported_;
    fuse_ino_t next_ = FUSE_ROOT_ID + 1;
    std::string device_;
    std::once_flag readAhead_;
};

// FUSE keeps an open file's handle as an integer.
template <typename T>
T* HandleOf(const struct fuse_file_info* fi)
{
    return reinterpret_cast<T*>(fi->fh);  // NOLINT(performance-no-int-to-ptr)
}

View& ViewOf(fuse_req_t req)
{
    return *static_cast<View*>(fuse_req_userdata(req));
}

// What the view shows: regular files, directories and symbolic links.
// Pipes, sockets and devices are left out (reading them would wait or
// reach a device, not data).
bool Shown(mode_t mode)
{
    return S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode);
}

// The source's attributes as the view shows them: a record one byte
// shorter (its plain content), under the kernel's number for it.
struct stat AsShown(struct stat status, fuse_ino_t ino)
{
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
        status.st_size -= 1;
        status.st_blocks = (status.st_size + 511) / 512;
    }
    status.st_ino = ino;
    return status;
}

// Names and attributes are cached for a second. A name whose source has
// been replaced meanwhile still leads to the old file in the kernel's cache,
// but opening (or stat-ing) it finds the path leading elsewhere and answers
// ESTALE, on which the kernel looks the name up again at once: a replaced
// source is seen by the next open all the same.
constexpr double kAttributeSeconds = 1.0;
constexpr double kEntrySeconds = 1.0;

void Init(void* /*userdata*/, struct fuse_conn_info* conn)
{
    // Requests of up to 1 MiB (the kernel's limit on pages per request
    // follows max_write), and as much read-ahead as the kernel offers.
    conn->max_write = 1U << 20;
    conn->want |= conn->capable & FUSE_CAP_ASYNC_READ;
    // Every listing with its attributes, not only the first part of it: a
    // name listed is then opened without a look-up of its own.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    View& view = ViewOf(req);
    view.RaiseReadAhead();
    std::string path;
    if (!view.PathOf(parent, path)) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    const std::string child = path == "." ? std::string(name) : path + "/" + name;
    struct stat status {};
    if (fstatat(view.root(), child.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    if (!Shown(status.st_mode)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = view.Remember(child, status);
    entry.attr = AsShown(status, entry.ino);
    entry.attr_timeout = kAttributeSeconds;
    entry.entry_timeout = kEntrySeconds;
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

void GetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    View& view = ViewOf(req);
    struct stat status {};
    if (fi != nullptr && fi->fh != 0) {
        // An open file: the source it opened, even if since replaced. (The
        // kernel passes a handle here for regular files only, never for
        // an open directory's OpenDirectory.)
        if (fstat(HandleOf<OpenFile>(fi)->fd, &status) != 0) {
            fuse_reply_err(req, errno);
            return;
        }
    } else {
        std::string path;
        Node node;
        if (!view.PathOf(ino, path, &node)) {
            fuse_reply_err(req, ESTALE);
            return;
        }
        if (fstatat(view.root(), path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            fuse_reply_err(req, errno);
            return;
        }
        if (status.st_dev != node.device || status.st_ino != node.inode) {
            fuse_reply_err(req, ESTALE);  // replaced: its name now leads elsewhere
            return;
        }
    }
    const struct stat shown = AsShown(status, ino);
    fuse_reply_attr(req, &shown, kAttributeSeconds);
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

// Opens the node's source with flags, checked to be the same file the
// kernel knows: -1 with errno otherwise.
int OpenSourceOf(View& view, fuse_ino_t ino, int flags, struct stat& status)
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
    if (fstat(fd, &status) != 0 || status.st_dev != node.device || status.st_ino != node.inode) {
        close(fd);
        errno = ESTALE;  // replaced between the lookup and now: looked up again
        return -1;
    }
    return fd;
}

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

// The entries of a directory; plus: with each one's attributes, as a look-up
// would give them, so that a program that lists a directory and then opens
// its files (a shell's glob, then sha256sum) needs no look-up per file.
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
    std::vector<char> reply(size);
    std::size_t used = 0;
    for (;;) {
        if (directory->entry == nullptr) {
            errno = 0;
            directory->entry = readdir(directory->stream);
            if (directory->entry == nullptr) {
                if (errno != 0 && used == 0) {
                    fuse_reply_err(req, errno);
                    return;
                }
                break;
            }
        }
        const dirent* const entry = directory->entry;
        const bool dots =
            std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0;
        struct stat status {};
        status.st_ino = entry->d_ino;
        status.st_mode = static_cast<mode_t>(entry->d_type) << 12;  // DTTOIF, unsigned
        bool known = !(plus && !dots);
        if (!known || entry->d_type == DT_UNKNOWN) {
            known =
                fstatat(dirfd(directory->stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
        }
        const off_t next = telldir(directory->stream);
        if (known && Shown(status.st_mode)) {
            std::size_t added = 0;
            if (plus) {
                fuse_entry_param found{};
                if (!dots) {
                    const std::string child =
                        path == "." ? std::string(entry->d_name) : path + "/" + entry->d_name;
                    found.ino = view.Remember(child, status);
                    found.attr = AsShown(status, found.ino);
                    found.attr_timeout = kAttributeSeconds;
                    found.entry_timeout = kEntrySeconds;
                } else {
                    found.attr = status;
                }
                added = fuse_add_direntry_plus(req, reply.data() + used, size - used, entry->d_name,
                                               &found, next);
                if (added > size - used && found.ino != 0) {
                    view.Forget(found.ino, 1);  // not given: not looked up
                }
            } else {
                added = fuse_add_direntry(req, reply.data() + used, size - used, entry->d_name,
                                          &status, next);
            }
            if (added > size - used) {
                break;  // full: this entry goes first next time
            }
            used += added;
        }
        directory->entry = nullptr;
        directory->offset = next;
    }
    fuse_reply_buf(req, reply.data(), used);
}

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

void ReleaseDir(fuse_req_t req, fuse_ino_t /*ino*/, struct fuse_file_info* fi)
{
    auto* const directory = HandleOf<OpenDirectory>(fi);
    closedir(directory->stream);
    delete directory;
    fuse_reply_err(req, 0);
}

void Open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) {
        fuse_reply_err(req, EROFS);
        return;
    }
    View& view = ViewOf(req);
    view.RaiseReadAhead();  // also where no look-up came first (a listing did)
    struct stat status {};
    const int fd = OpenSourceOf(view, ino, O_RDONLY | O_NONBLOCK, status);
    if (fd < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    int key = -1;
    if (status.st_size > 0) {
        unsigned char first = 0;
        if (pread(fd, &first, 1, 0) != 1) {
            close(fd);
            fuse_reply_err(req, EIO);
            return;
        }
        if (!kestrane::IsKeyIndex(first)) {
            // Never shown as its raw bytes.
            if (view.FirstReport(status)) {
                std::string path;
                view.PathOf(ino, path);
                Say("mount: " + Printable(path) + ": " +
                    CauseWords(Operation::kDecrypt, kestrane::kNotARecord, first) +
                    "; shown as unreadable");
            }
            close(fd);
            fuse_reply_err(req, EIO);
            return;
        }
        key = first;
    }
    fi->fh = reinterpret_cast<std::uint64_t>(new OpenFile{fd, key});
    fi->keep_cache = view.KeepPages(ino, status) ? 1 : 0;
    fuse_reply_open(req, fi);
}

void Read(fuse_req_t req, fuse_ino_t /*ino*/, std::size_t size, off_t offset,
          struct fuse_file_info* fi)
{
    const OpenFile& file = *HandleOf<OpenFile>(fi);
    if (file.key < 0) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    // One buffer per thread of the loop, as large as the largest request.
    thread_local std::vector<unsigned char> buffer;
    if (buffer.size() < size) {
        buffer.resize(size);
    }
    // One pread of the record (again only if the system returns less than
    // asked before the end), then one XOR pass.
    const off_t start = offset + 1;
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n =
            pread(file.fd, buffer.data() + got, size - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fuse_reply_err(req, errno);
            return;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    kestrane::XorBytes(buffer.data(), buffer.data(), got, kestrane::kKeyTable[file.key]);
    fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), got);
}

void Release(fuse_req_t req, fuse_ino_t /*ino*/, struct fuse_file_info* fi)
{
    auto* const file = HandleOf<OpenFile>(fi);
    close(file->fd);
    delete file;
    fuse_reply_err(req, 0);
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

// libfuse's own messages, in the tool's form.
void Log(enum fuse_log_level level, const char* format, va_list arguments)
{
    if (level > FUSE_LOG_ERR) {
        return;
    }
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string line = text;
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    if (line.compare(0, 6, "fuse: ") == 0) {
        line.erase(0, 6);
    }
    Say("mount: " + line);
}

}  // namespace

int RunMount(const MountOptions& options)
{
    const std::string shownSource = Printable(options.source);
    const std::string shownPoint = Printable(options.mountPoint);
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        Say("mount: FUSE is not available here (/dev/fuse: " + Cause(errno) + ")");
        return 1;
    }
    close(fuse);
    const int root = open(options.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        Say("mount: " + shownSource + ": " + (errno == ENOTDIR ? "not a directory" : Cause(errno)));
        return 1;
    }
    struct stat point {};
    char resolvedPoint[PATH_MAX];
    if (stat(options.mountPoint.c_str(), &point) != 0 || !S_ISDIR(point.st_mode) ||
        realpath(options.mountPoint.c_str(), resolvedPoint) == nullptr) {
        Say("mount: " + shownPoint + ": " +
            (errno == 0 || S_ISDIR(point.st_mode) ? "not a directory" : Cause(errno)));
        close(root);
        return 1;
    }

    // A view inside its own source would show itself again, without end.
    char resolvedSource[PATH_MAX];
    const std::string inside = realpath(options.source.c_str(), resolvedSource) != nullptr
                                   ? std::string(resolvedSource) + "/"
                                   : std::string();
    if (!inside.empty() &&
        (std::string(resolvedPoint) + "/").compare(0, inside.size(), inside) == 0) {
        Say("mount: " + shownPoint + ": inside " + shownSource + ", which it would show again");
        close(root);
        return 1;
    }

    fuse_set_log_func(Log);
    fuse_lowlevel_ops operations{};
    operations.init = Init;
    operations.lookup = Lookup;
    operations.forget = Forget;
    operations.forget_multi = ForgetMany;
    operations.getattr = GetAttr;
    operations.readlink = ReadLink;
    operations.opendir = OpenDir;
    operations.readdir = ReadDir;
    operations.readdirplus = ReadDirPlus;
    operations.releasedir = ReleaseDir;
    operations.open = Open;
    operations.read = Read;
    operations.release = Release;
    operations.statfs = StatFs;

    // Read-only in the kernel itself: every change fails with EROFS before
    // it reaches the view. Permissions are the sources', checked by the
    // kernel; without allow_other nobody but this user enters at all.
    std::string mountOptions = "ro,default_permissions,fsname=kestrane,subtype=kestrane";
    if (options.allowOther) {
        mountOptions += ",allow_other";
    }
    char program[] = "kestrane";
    char flag[] = "-o";
    std::vector<char> optionText(mountOptions.begin(), mountOptions.end());
    optionText.push_back('\0');
    char* argv[] = {program, flag, optionText.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    View view(root);
    fuse_session* const session = fuse_session_new(&args, &operations, sizeof operations, &view);
    if (session == nullptr) {
        close(root);
        return 1;  // libfuse has said why
    }
    int status = 1;
    // Ctrl-C, SIGTERM and SIGHUP end the view and unmount it, even when
    // started in the background of a script (which ignores SIGINT there):
    // libfuse takes over only signals at their default.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, SIG_DFL);
    }
    if (fuse_set_signal_handlers(session) == 0) {
        if (fuse_session_mount(session, resolvedPoint) != 0) {
            // libfuse has said why.
        } else {
            // In the background the view keeps this standard error for the
            // lines it has to say; a terminal gone away does not stop it.
            const int keptError = options.foreground ? -1 : dup(STDERR_FILENO);
            std::signal(SIGPIPE, SIG_IGN);
            if (fuse_daemonize(options.foreground ? 1 : 0) == 0) {
                if (keptError >= 0) {
                    dup2(keptError, STDERR_FILENO);
                    close(keptError);
                }
                view.SetDevice(ViewDevice(resolvedPoint));  // from "/" now
                fuse_loop_config* const config = fuse_loop_cfg_create();
                fuse_loop_cfg_set_max_threads(config, 16);
                // Ended by a signal (Ctrl-C) or an unmount: both are the way
                // a view ends; only an error of the loop is a failure.
                status = fuse_session_loop_mt(session, config) >= 0 ? 0 : 1;
                fuse_loop_cfg_destroy(config);
            }
            fuse_session_unmount(session);
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
    close(root);
    return status;
}

#endif

}  // namespace kestrane_tool

#endif
