// The view is a FUSE file system of the low-level kind, so that each source
// file (device and inode) is a file of its own to the kernel: a source
// replaced while mounted is a new file, whose pages never mix with the old
// one's, and a reader that opened the old one goes on reading it. Every
// read goes through the library's record reader (records.h), opened on the
// file when it is opened: positioned reads of the record, each unscrambled
// while still in the cache, into a buffer of the thread's that the kernel
// bounds (at most one request's size), so memory stays flat in file size
// and in the number of open files. Nothing is cached but in the kernel's page
// cache of the view, which only the mounting user can reach.
#include "mount.h"

#include "console.h"
#include "diagnosis.h"

#if defined(KESTRANE_HAVE_FUSE)
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "record.h"
#include "records.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
#include <sys/uio.h>
#include <sys/xattr.h>
#include <syslog.h>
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
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kestrane_tool {

namespace {

// path made absolute without following or entering its last name: a view
// whose process has died cannot be entered (ENOTCONN), yet is still
// mounted there. A symbolic link is followed, as mount follows it. "" when
// it cannot be resolved.
std::string AbsoluteName(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const std::size_t slash = trimmed.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : trimmed.substr(0, slash);
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    char resolved[PATH_MAX];
    struct stat status {};
    if (name.empty() || name == "." || name == ".." ||
        (lstat(trimmed.c_str(), &status) == 0 && S_ISLNK(status.st_mode))) {
        return realpath(trimmed.c_str(), resolved) != nullptr ? std::string(resolved) : "";
    }
    if (realpath(directory.c_str(), resolved) == nullptr) {
        return "";
    }
    const std::string parent = resolved;
    return (parent == "/" ? parent : parent + "/") + name;
}

// What is mounted at an absolute path, as /proc/self/mountinfo lists it
// (octal escapes as the kernel writes them): the last one mounted there,
// which is the one seen. An empty type when nothing is.
struct Mounted {
    std::string device;  // "MAJOR:MINOR"
    std::string type;    // "fuse.kestrane" for a view
};

Mounted MountedAt(const std::string& point)
{
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    Mounted mounted;
    while (std::getline(table, line)) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE ...
        std::size_t at = 0;
        std::string fields[5];
        for (std::string& field : fields) {
            const std::size_t end = line.find(' ', at);
            field = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? line.size() : end + 1;
        }
        std::string unescaped;
        for (std::size_t i = 0; i < fields[4].size(); ++i) {
            if (fields[4][i] == '\\' && i + 3 < fields[4].size()) {
                unescaped += static_cast<char>(std::stoi(fields[4].substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                unescaped += fields[4][i];
            }
        }
        const std::size_t dash = line.find(" - ");
        if (unescaped == point && dash != std::string::npos) {
            const std::size_t end = line.find(' ', dash + 3);
            mounted.device = fields[2];
            mounted.type = line.substr(dash + 3, end == std::string::npos ? end : end - dash - 3);
        }
    }
    return mounted;
}

constexpr const char* kViewType = "fuse.kestrane";

// A view mounted at point whose process has ended: the kernel answers
// every request for it with ENOTCONN (statfs always asks; a stat may be
// answered from the kernel's cache).
bool Ended(const std::string& point)
{
    struct statfs status {};
    return statfs(point.c_str(), &status) != 0 && errno == ENOTCONN;
}

}  // namespace

int RunUnmount(const std::string& mountPoint, bool lazy)
{
    const std::string shown = Printable(mountPoint);
    const std::string point = AbsoluteName(mountPoint);
    if (point.empty() || MountedAt(point).type != kViewType) {
        Say("umount: " + shown + ": not a view mounted by 'kestrane mount'");
        return 1;
    }
    // A view whose process died (killed, or out of memory) is said so: its
    // files could not be read since, whatever they answered.
    const std::string ended =
        Ended(point) ? ": the view's process had died (its files could not be read)" : "";
    if (umount2(point.c_str(), lazy ? MNT_DETACH : 0) == 0) {
        if (!ended.empty()) {
            Say("umount: " + shown + ended + "; unmounted");
        }
        return 0;
    }
    if (errno == EBUSY) {
        Say("umount: " + shown + ended + ": busy: files in it are open (-z detaches it now)");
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
            execlp("fusermount3", "fusermount3", "-u", "-z", "--", point.c_str(), nullptr);
        } else {
            execlp("fusermount3", "fusermount3", "-u", "--", point.c_str(), nullptr);
        }
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        Say("umount: " + shown + ended +
            ": cannot be unmounted (busy: files in it are open, -z detaches it now; or not "
            "this user's)");
        return 1;
    }
    if (!ended.empty()) {
        Say("umount: " + shown + ended + "; unmounted");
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

// Where the view's lines go. Until it is mounted, and in the foreground,
// standard error; in the background its caller's standard error is given
// back at once (a caller capturing it, with $(...) or a pipe, would wait
// otherwise until the view ended), so later lines go to the file of --log,
// or to syslog.
struct Messages {
    bool detached = false;
    int file = -1;
};

Messages& Sink()
{
    static Messages messages;
    return messages;
}

void Tell(const std::string& text, int priority)
{
    const Messages& sink = Sink();
    if (!sink.detached) {
        Say(text);
        return;
    }
    if (sink.file < 0) {
        syslog(priority, "%s", text.c_str());
        return;
    }
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z ", &local);
    }
    // One write per line, so that lines from several threads never mix.
    std::string line = stamp;
    line += "kestrane[" + std::to_string(getpid()) + "]: ";
    line += text;
    line += '\n';
    if (write(sink.file, line.data(), line.size()) < 0) {
        // Nowhere left to say it.
    }
}

// One file of the source, as the kernel knows it.
struct Node {
    std::string path;  // from the source's root; "" for the root itself
    dev_t device = 0;
    ino_t inode = 0;
    // What the kernel was last told of who may read it.
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::uint64_t lookups = 0;
    // What the source was when its pages were last read: while it stays
    // so, a new open keeps the kernel's cached pages. The change time is
    // in it because a rewrite in place can keep the size and put the
    // modification time back (rsync --inplace, touch -r), but cannot set
    // the change time.
    struct timespec modified {};
    struct timespec changed {};
    off_t size = -1;
    // The access ACL the kernel was given for it, once it has asked.
    bool aclAnswered = false;
    std::string acl;
    // The descriptors of its open files (the source the node stands for,
    // even after its name has moved on to another file).
    std::vector<int> open;
};

struct OpenFile {
    int fd;
    kestrane::RecordReader* reader;  // of fd; NULL for an empty file
};

struct OpenDirectory {
    DIR* stream;
    off_t offset;
    dirent* entry;  // read but not yet given (the reply was full)
};

bool SameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameFile(const Node& node, const struct stat& status)
{
    return node.device == status.st_dev && node.inode == status.st_ino;
}

class View {
public:
    explicit View(int root) : root_(root), procRoot_("/proc/self/fd/" + std::to_string(root) + "/")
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

    // A name of the source's path that the *xattr calls take, which have
    // no *at form: through the root's descriptor, wherever SRC has moved.
    std::string ProcPath(const std::string& path) const { return procRoot_ + path; }

    void SetSession(fuse_session* session) { session_ = session; }
    fuse_session* session() const { return session_; }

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
            if (node.path != path && S_ISDIR(status.st_mode)) {
                Moved(node.path, path);
            }
            node.path = path;  // the name it was last found under
            Told(node, status);
            return found->second;
        }
        const fuse_ino_t ino = next_++;
        Node node;
        node.path = path;
        node.device = status.st_dev;
        node.inode = status.st_ino;
        node.lookups = 1;
        Told(node, status);
        nodes_[ino] = node;
        byFile_[key] = ino;
        return ino;
    }

    // The attributes given to the kernel for ino.
    void Told(fuse_ino_t ino, const struct stat& status)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = nodes_.find(ino);
        if (it != nodes_.end() && SameFile(it->second, status)) {
            Told(it->second, status);
        }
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
            const auto file = byFile_.find(std::make_pair(it->second.device, it->second.inode));
            if (file != byFile_.end() && file->second == ino) {
                byFile_.erase(file);
            }
            nodes_.erase(it);
        }
    }

    // The node's name now leads to another regular file than the one the
    // kernel knows (the source was replaced since it looked the name up):
    // the node is made to stand for the new file, as if the open had come
    // a moment later, where nothing can tell the difference. Not while
    // files of the old source are open (their pages would mix with the
    // new one's in the kernel), and only where the kernel's permission
    // check holds for the new file as it did for the old: the same mode,
    // owner and group, and the same ACL if the kernel has asked for it.
    bool Follow(fuse_ino_t ino, const Node& seen, const struct stat& status, const std::string& acl)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = nodes_.find(ino);
        if (it == nodes_.end()) {
            return false;
        }
        Node& node = it->second;
        if (node.device != seen.device || node.inode != seen.inode) {
            return false;  // another open has moved it on meanwhile
        }
        if (!node.open.empty() || !S_ISREG(node.mode) || !S_ISREG(status.st_mode) ||
            node.mode != status.st_mode || node.owner != status.st_uid ||
            node.group != status.st_gid || (node.aclAnswered && node.acl != acl)) {
            return false;
        }
        const auto old = byFile_.find(std::make_pair(node.device, node.inode));
        if (old != byFile_.end() && old->second == ino) {
            byFile_.erase(old);
        }
        node.device = status.st_dev;
        node.inode = status.st_ino;
        node.size = -1;  // no page of the old file is kept
        node.aclAnswered = false;
        byFile_.emplace(std::make_pair(status.st_dev, status.st_ino), ino);
        return true;
    }

    void Opened(fuse_ino_t ino, int fd)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = nodes_.find(ino);
        if (it != nodes_.end()) {
            it->second.open.push_back(fd);
        }
    }

    void Closed(fuse_ino_t ino, int fd)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = nodes_.find(ino);
        if (it != nodes_.end()) {
            std::vector<int>& open = it->second.open;
            open.erase(std::remove(open.begin(), open.end(), fd), open.end());
        }
    }

    // Whether a file of ino is open through the view.
    bool IsOpen(fuse_ino_t ino)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = nodes_.find(ino);
        return it != nodes_.end() && !it->second.open.empty();
    }

    // Calls use(fd) with a descriptor of one of ino's open files, which
    // stays open meanwhile: false when none is open.
    template <typename Use>
    bool WithOpenFile(fuse_ino_t ino, Use use)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = nodes_.find(ino);
        if (it == nodes_.end() || it->second.open.empty()) {
            return false;
        }
        use(it->second.open.front());
        return true;
    }

    void AnsweredAcl(fuse_ino_t ino, const std::string& acl)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = nodes_.find(ino);
        if (it != nodes_.end()) {
            it->second.aclAnswered = true;
            it->second.acl = acl;
        }
    }

    enum class Pages { kKeep, kFirst, kChanged };

    // Whether the kernel's pages of ino may be kept (the source is as it
    // was when they were read), none were read yet, or the source has
    // changed since. Records what it is now.
    Pages KeepPages(fuse_ino_t ino, const struct stat& status)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = nodes_.find(ino);
        if (it == nodes_.end()) {
            return Pages::kFirst;
        }
        Node& node = it->second;
        const Pages pages = node.size < 0 ? Pages::kFirst
                            : node.size == status.st_size &&
                                    SameTime(node.modified, status.st_mtim) &&
                                    SameTime(node.changed, status.st_ctim)
                                ? Pages::kKeep
                                : Pages::kChanged;
        node.size = status.st_size;
        node.modified = status.st_mtim;
        node.changed = status.st_ctim;
        return pages;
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
    static void Told(Node& node, const struct stat& status)
    {
        node.mode = status.st_mode;
        node.owner = status.st_uid;
        node.group = status.st_gid;
    }

    // A directory renamed under SRC: everything the kernel knows below it
    // is found under the new name at once (its paths are rewritten; a
    // rename is rare, a look-up is not).
    void Moved(const std::string& from, const std::string& to)
    {
        const std::string prefix = from + "/";
        for (auto& entry : nodes_) {
            std::string& path = entry.second.path;
            if (path.compare(0, prefix.size(), prefix) == 0) {
                path.replace(0, from.size(), to);
            }
        }
    }

    int root_;
    std::string procRoot_;
    fuse_session* session_ = nullptr;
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
// shorter (its plain content), under the kernel's number for it. The
// blocks are the record's: what the data takes on the disk (du).
struct stat AsShown(struct stat status, fuse_ino_t ino)
{
    if (S_ISREG(status.st_mode)) {
        status.st_size = static_cast<off_t>(
            kestrane::PlainSizeOfRecord(static_cast<std::uint64_t>(status.st_size)));
    }
    status.st_ino = ino;
    return status;
}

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

double AttributeSecondsOf(const struct stat& status, bool open)
{
    return S_ISREG(status.st_mode) && open ? kOpenFileSeconds : kAttributeSeconds;
}

// The largest read request: 1 MiB less four pages, so that a reply (its
// bytes, its header, a page of slack) fits a pipe of 1 MiB, the most an
// unprivileged process may give one (fs.pipe-max-size).
constexpr std::size_t kRequestBytes = (1U << 20) - 4 * 4096;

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
    entry.attr_timeout = AttributeSecondsOf(status, view.IsOpen(entry.ino));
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
        const bool found = fstatat(view.root(), path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
        const int error = errno;
        if (!found || !SameFile(node, status)) {
            // Removed or replaced: its name leads elsewhere. A stat of an
            // open file (fstat comes without a handle) is answered from
            // the file; a path is looked up again by the kernel (ESTALE).
            int statError = 0;
            if (!view.WithOpenFile(
                    ino, [&](int fd) { statError = fstat(fd, &status) == 0 ? 0 : errno; })) {
                fuse_reply_err(req, found ? ESTALE : error);
                return;
            }
            if (statError != 0) {
                fuse_reply_err(req, statError);
                return;
            }
        } else {
            view.Told(ino, status);
        }
    }
    const struct stat shown = AsShown(status, ino);
    fuse_reply_attr(req, &shown,
                    AttributeSecondsOf(status, (fi != nullptr && fi->fh != 0) || view.IsOpen(ino)));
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
// kernel knows: -1 with errno otherwise. With followed, a regular file
// replaced since the kernel looked it up is taken in its place where the
// view may (View::Follow), and *followed says so.
int OpenSourceOf(View& view, fuse_ino_t ino, int flags, struct stat& status,
                 bool* followed = nullptr)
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
                    found.attr_timeout = AttributeSecondsOf(status, view.IsOpen(found.ino));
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
    bool followed = false;
    const int fd = OpenSourceOf(view, ino, O_RDONLY | O_NONBLOCK, status, &followed);
    if (fd < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    kestrane::RecordReader* reader = nullptr;
    if (status.st_size > 0) {
        int first = -1;
        const int error = kestrane::AdoptRecordReader(fd, reader, &first);
        if (error != 0) {
            // Never shown as its raw bytes.
            if (error == kestrane::kNotARecord && view.FirstReport(status)) {
                std::string path;
                view.PathOf(ino, path);
                Tell("mount: " + Printable(path) + ": " +
                         CauseWords(Operation::kDecrypt, kestrane::kNotARecord, first) +
                         "; shown as unreadable",
                     LOG_WARNING);
            }
            close(fd);
            fuse_reply_err(req, EIO);
            return;
        }
    }
    const View::Pages pages = view.KeepPages(ino, status);
    view.Opened(ino, fd);
    // What the kernel holds of the file's size and times may be the old
    // source's, and was given to keep for a second: dropped before the
    // reader sees any of it, so that its first read asks for them again
    // (see AttributeSecondsOf; the pages go too, by keep_cache, where the
    // source has changed).
    fuse_lowlevel_notify_inval_inode(view.session(), ino, -1, 0);
    fi->fh = reinterpret_cast<std::uint64_t>(new OpenFile{fd, reader});
    fi->keep_cache = pages == View::Pages::kKeep ? 1 : 0;
    fuse_reply_open(req, fi);
}

// A reply's bytes handed to the kernel by reference: spliced into a pipe
// (vmsplice takes the buffer's pages in batches) and from it into the
// request, where writev would pin the buffer page by page, which cost the
// view about a third of its time. One pipe per thread of the loop.
class ReplyPipe {
public:
    ReplyPipe()
    {
        if (pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) {
            ends_[0] = ends_[1] = -1;
        } else if (fcntl(ends_[1], F_SETPIPE_SZ, 1 << 20) < static_cast<int>(kRequestBytes)) {
            close(ends_[0]);
            close(ends_[1]);
            ends_[0] = ends_[1] = -1;
        }
    }
    ~ReplyPipe()
    {
        if (ends_[0] >= 0) {
            close(ends_[0]);
            close(ends_[1]);
        }
    }
    ReplyPipe(const ReplyPipe&) = delete;
    ReplyPipe& operator=(const ReplyPipe&) = delete;

    // Replies with size bytes of data (page-aligned): false, having sent
    // nothing, where the pipe cannot take them (the caller replies by
    // copy).
    bool Reply(fuse_req_t req, const unsigned char* data, std::size_t size)
    {
        // Under two pages libfuse would read the pipe back into memory
        // to write it: a plain copy is cheaper there.
        if (ends_[0] < 0 || size < std::size_t{2} * 4096 || size > kRequestBytes) {
            return false;
        }
        iovec pages{const_cast<unsigned char*>(data), size};  // only read
        while (pages.iov_len > 0) {
            const ssize_t n = vmsplice(ends_[1], &pages, 1, 0);
            if (n <= 0) {
                Drain();
                return false;
            }
            pages.iov_base = static_cast<unsigned char*>(pages.iov_base) + n;
            pages.iov_len -= static_cast<std::size_t>(n);
        }
        fuse_bufvec reply{};  // FUSE_BUFVEC_INIT is a C compound literal
        reply.count = 1;
        reply.buf[0].size = size;
        reply.buf[0].flags = FUSE_BUF_IS_FD;
        reply.buf[0].fd = ends_[0];
        fuse_reply_data(req, &reply, FUSE_BUF_SPLICE_MOVE);
        // The pipe must be empty again before the buffer is reused: what a
        // reply did not take (an interrupted request) is dropped.
        Drain();
        return true;
    }

private:
    void Drain()
    {
        char scrap[65536];
        while (read(ends_[0], scrap, sizeof scrap) > 0) {
        }
    }

    int ends_[2] = {-1, -1};
};

// One buffer per thread of the loop, page-aligned (each page goes into
// the pipe whole), as large as the largest request.
struct ReadBuffer {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    ReadBuffer() = default;
    ~ReadBuffer() { std::free(data); }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    bool Reserve(std::size_t wanted)
    {
        if (wanted <= size) {
            return true;
        }
        const std::size_t rounded = (wanted + 4095) / 4096 * 4096;
        void* const fresh = std::aligned_alloc(4096, rounded);
        if (fresh == nullptr) {
            return false;
        }
        std::free(data);
        data = static_cast<unsigned char*>(fresh);
        size = rounded;
        return true;
    }
};

// A read that met the end of the record as it was opened, where its size
// has changed since (a direct write rewrites a file in place, and may make
// it longer or shorter): read again from a reader of the file as it is
// now, as far as it goes now. 0 with got kept where the size is the same.
int ReadAsNow(const OpenFile& file, std::uint64_t offset, unsigned char* buffer, std::size_t size,
              std::size_t& got)
{
    struct stat status {};
    if (fstat(file.fd, &status) != 0) {
        return errno;
    }
    if (kestrane::PlainSizeOfRecord(static_cast<std::uint64_t>(status.st_size)) ==
        kestrane::PlainSizeOf(file.reader)) {
        return 0;
    }
    // A reader measures the file through the descriptor's position, which
    // two threads must not move at once; nothing else moves it.
    static std::mutex measuring;
    const std::lock_guard<std::mutex> lock(measuring);
    kestrane::RecordReader* now = nullptr;
    int error = kestrane::AdoptRecordReader(file.fd, now);
    if (error == 0) {
        error = kestrane::ReadPlainAt(now, offset, reinterpret_cast<char*>(buffer), size, got);
        kestrane::CloseRecordReader(now);
    }
    return error == kestrane::kEmptySource ? 0 : error;
}

void Read(fuse_req_t req, fuse_ino_t /*ino*/, std::size_t size, off_t offset,
          struct fuse_file_info* fi)
{
    const OpenFile& file = *HandleOf<OpenFile>(fi);
    if (file.reader == nullptr) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    thread_local ReadBuffer buffer;
    thread_local ReplyPipe pipe;
    if (!buffer.Reserve(size)) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    const auto at = static_cast<std::uint64_t>(offset);
    std::size_t got = 0;
    int error =
        kestrane::ReadPlainAt(file.reader, at, reinterpret_cast<char*>(buffer.data), size, got);
    if (error == kestrane::kSourceChanged || (error == 0 && got < size)) {
        error = ReadAsNow(file, at, buffer.data, size, got);
    }
    if (error != 0) {
        fuse_reply_err(req, error > 0 ? error : EIO);
        return;
    }
    if (!pipe.Reply(req, buffer.data, got)) {
        fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data), got);
    }
}

void Release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    auto* const file = HandleOf<OpenFile>(fi);
    ViewOf(req).Closed(ino, file->fd);
    kestrane::CloseRecordReader(file->reader);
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
    Tell("mount: " + line, LOG_ERR);
}

}  // namespace

// Why a view cannot be mounted at point (an absolute path), or "": a
// second view there would hide the first (and stack on it), and one on a
// directory that holds files would hide them.
std::string MountPointRefusal(const std::string& point)
{
    const Mounted mounted = MountedAt(point);
    if (mounted.type == kViewType) {
        return Ended(point) ? "a view whose process has died is still mounted there "
                              "('kestrane umount' it first)"
                            : "a view is already mounted there";
    }
    if (!mounted.type.empty()) {
        return "in use: a " + mounted.type + " file system is mounted there";
    }
    struct stat status {};
    if (stat(point.c_str(), &status) != 0) {
        return Cause(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return "not a directory";
    }
    DIR* const directory = opendir(point.c_str());
    if (directory == nullptr) {
        return Cause(errno);
    }
    bool empty = true;
    while (const dirent* const entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(directory);
    return empty ? "" : "not empty: the view would hide what is in it";
}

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
    const std::string point = AbsoluteName(options.mountPoint);
    const std::string refusal = point.empty() ? Cause(errno) : MountPointRefusal(point);
    if (!refusal.empty()) {
        Say("mount: " + shownPoint + ": " + refusal);
        close(root);
        return 1;
    }

    // A view inside its own source would show itself again, without end.
    char resolvedSource[PATH_MAX];
    const std::string inside = realpath(options.source.c_str(), resolvedSource) != nullptr
                                   ? std::string(resolvedSource) + "/"
                                   : std::string();
    if (!inside.empty() && (point + "/").compare(0, inside.size(), inside) == 0) {
        Say("mount: " + shownPoint + ": inside " + shownSource + ", which it would show again");
        close(root);
        return 1;
    }

    // The file for the background view's lines, opened now so that a
    // wrong name is said here, while its caller is listening.
    Messages& sink = Sink();
    if (!options.foreground && !options.log.empty()) {
        sink.file = open(options.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (sink.file < 0) {
            Say("mount: " + Printable(options.log) + ": " + Cause(errno));
            close(root);
            return 1;
        }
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
    operations.getxattr = GetXattr;
    operations.listxattr = ListXattr;
    operations.setxattr = SetXattr;
    operations.removexattr = RemoveXattr;

    // Read-only in the kernel itself: every change fails with EROFS before
    // it reaches the view. Permissions are the sources' (mode, owner,
    // group and ACL), checked by the kernel; without allow_other nobody but
    // this user enters at all.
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
    fuse_opt_free_args(&args);  // what libfuse added to them while parsing
    if (session == nullptr) {
        close(root);
        return 1;  // libfuse has said why
    }
    view.SetSession(session);
    int status = 1;
    // Ctrl-C, SIGTERM and SIGHUP end the view and unmount it, even when
    // started in the background of a script (which ignores SIGINT there):
    // libfuse takes over only signals at their default.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, SIG_DFL);
    }
    if (fuse_set_signal_handlers(session) == 0) {
        if (fuse_session_mount(session, point.c_str()) != 0) {
            // libfuse has said why.
        } else {
            if (!options.foreground && sink.file < 0) {
                openlog("kestrane", LOG_PID, LOG_USER);
            }
            std::signal(SIGPIPE, SIG_IGN);
            // In the background, the caller gets its standard streams back
            // here (they become /dev/null), once the view is mounted.
            if (fuse_daemonize(options.foreground ? 1 : 0) == 0) {
                sink.detached = !options.foreground;
                view.SetDevice(MountedAt(point).device);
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
