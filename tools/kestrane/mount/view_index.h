// The view's index of the source tree: the numbers the kernel knows files
// by, each standing for one source file (device and inode) and the path it
// was last found under, and what the kernel was told of each. One index
// serves every operation; every method takes its lock, so any thread of
// the loop may call any of them.
#ifndef KESTRANE_TOOLS_MOUNT_VIEW_INDEX_H
#define KESTRANE_TOOLS_MOUNT_VIEW_INDEX_H

#include "fuse_api.h"

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrane_tool::mount {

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

bool SameFile(const Node& node, const struct stat& status);

class View {
public:
    // root: the source's directory, open for as long as the view.
    explicit View(int root);

    int root() const { return root_; }

    // A name of the source's path that the *xattr calls take, which have
    // no *at form: through the root's descriptor, wherever SRC has moved.
    std::string ProcPath(const std::string& path) const { return procRoot_ + path; }

    void SetSession(fuse_session* session) { session_ = session; }
    fuse_session* session() const { return session_; }

    // The node's path, for the *at calls ("." for the root); false when
    // the kernel names a node it has forgotten.
    bool PathOf(fuse_ino_t ino, std::string& path, Node* copy = nullptr);

    // The kernel's number for the file found at path, counted as one more
    // look-up of it; a directory found under a new name takes everything
    // known below it along.
    fuse_ino_t Remember(const std::string& path, const struct stat& status);

    // The attributes given to the kernel for ino.
    void Told(fuse_ino_t ino, const struct stat& status);

    // The kernel has dropped count look-ups of ino; at none it is gone.
    void Forget(fuse_ino_t ino, std::uint64_t count);

    // The node's name now leads to another regular file than the one the
    // kernel knows (the source was replaced since it looked the name up):
    // the node is made to stand for the new file, as if the open had come
    // a moment later, where nothing can tell the difference. Not while
    // files of the old source are open (their pages would mix with the
    // new one's in the kernel), and only where the kernel's permission
    // check holds for the new file as it did for the old: the same mode,
    // owner and group, and the same ACL if the kernel has asked for it.
    bool Follow(fuse_ino_t ino, const Node& seen, const struct stat& status,
                const std::string& acl);

    void Opened(fuse_ino_t ino, int fd);
    void Closed(fuse_ino_t ino, int fd);

    // Whether a file of ino is open through the view.
    bool IsOpen(fuse_ino_t ino);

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

    void AnsweredAcl(fuse_ino_t ino, const std::string& acl);

    enum class Pages { kKeep, kFirst, kChanged };

    // Whether the kernel's pages of ino may be kept (the source is as it
    // was when they were read), none were read yet, or the source has
    // changed since. Records what it is now.
    Pages KeepPages(fuse_ino_t ino, const struct stat& status);

    // The view's device as the mount table gives it ("MAJOR:MINOR").
    void SetDevice(const std::string& device) { device_ = device; }

    // Reads ahead further than the kernel's default for FUSE (128 KiB),
    // where this user may say so (root): a sequential reader then gets
    // requests of 1 MiB back to back. Once, at the first request after the
    // kernel has taken the view's first answer (which sets it back).
    void RaiseReadAhead();

    // True the first time a file is found not to be a record.
    bool FirstReport(const struct stat& status);

private:
    static void Told(Node& node, const struct stat& status);
    void Moved(const std::string& from, const std::string& to);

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

}  // namespace kestrane_tool::mount

#endif
