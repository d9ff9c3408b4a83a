// The view's index: the kernel's numbers, the files they stand for and the
// paths they were found under.
//
//   Look-ups         the constructor, PathOf, Remember, Told, Forget, Moved
//   Replaced files   Follow
//   Open files       Opened, Closed, IsOpen, AnsweredAcl, KeepPages
//   Once a view      RaiseReadAhead, FirstReport
#include "view_index.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace kestrane_tool::mount {

namespace {

// Two times match only where both seconds and nanoseconds do; KeepPages compares a file's
// modification and change times with this.
bool SameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Only device and inode are compared, so a file rewritten in place, with a new size or mode, is
// still the same file.
bool SameFile(const Node& node, const struct stat& status)
{
    return node.device == status.st_dev && node.inode == status.st_ino;
}

// ---- Look-ups

View::View(int root) : root_(root), procRoot_("/proc/self/fd/" + std::to_string(root) + "/")
{
    // The root starts with one look-up, and Forget never erases it; its path stays empty, which
    // PathOf gives as ".". Where fstat fails, device and inode are not set from it.
    Node node;
    node.lookups = 1;
    struct stat status {};
    if (fstat(root, &status) == 0) {
        node.device = status.st_dev;
        node.inode = status.st_ino;
    }
    nodes_[FUSE_ROOT_ID] = node;
}

bool View::PathOf(fuse_ino_t ino, std::string& path, Node* copy)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) {
        return false;
    }
    // An empty path is the root's, given as "." so that fstatat and ChildPath resolve it against
    // the root descriptor.
    path = it->second.path.empty() ? "." : it->second.path;
    if (copy != nullptr) {
        *copy = it->second;
    }
    return true;
}

fuse_ino_t View::Remember(const std::string& path, const struct stat& status)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // The same source found again, under any name, gets the number it already has: a file found as
    // "a" and then as "b" keeps its ino, its count becomes 2 and its path "b".
    const auto key = std::make_pair(status.st_dev, status.st_ino);
    const auto found = byFile_.find(key);
    if (found != byFile_.end()) {
        Node& node = nodes_[found->second];
        ++node.lookups;
        // Only a directory's new name is carried down to the paths below it; a regular file's new
        // name changes its own path alone.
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

void View::Told(fuse_ino_t ino, const struct stat& status)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = nodes_.find(ino);
    // Attributes are recorded only from a stat of the node's own file, so a replacement under the
    // same name cannot overwrite the mode, owner and group that Follow compares.
    if (it != nodes_.end() && SameFile(it->second, status)) {
        Told(it->second, status);
    }
}

void View::Told(Node& node, const struct stat& status)
{
    node.mode = status.st_mode;
    node.owner = status.st_uid;
    node.group = status.st_gid;
}

void View::Forget(fuse_ino_t ino, std::uint64_t count)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = nodes_.find(ino);
    if (it == nodes_.end() || ino == FUSE_ROOT_ID) {
        return;
    }
    // The count falls by at most what it holds, so a forget larger than the count empties the node
    // instead of wrapping: 3 less 5 gives 0.
    it->second.lookups -= count < it->second.lookups ? count : it->second.lookups;
    if (it->second.lookups == 0) {
        const auto file = byFile_.find(std::make_pair(it->second.device, it->second.inode));
        // The byFile_ entry is erased only while it still names this ino; after a Follow the key
        // may belong to the file's new number.
        if (file != byFile_.end() && file->second == ino) {
            byFile_.erase(file);
        }
        nodes_.erase(it);
    }
}

// A directory renamed under SRC: everything the kernel knows below it is
// found under the new name at once (its paths are rewritten; a rename is
// rare, a look-up is not). Called with the lock held.
void View::Moved(const std::string& from, const std::string& to)
{
    // The trailing slash keeps a sibling whose name only begins the same from matching: moving "a"
    // rewrites "a/x" but not "ab/x".
    const std::string prefix = from + "/";
    for (auto& entry : nodes_) {
        std::string& path = entry.second.path;
        if (path.compare(0, prefix.size(), prefix) == 0) {
            path.replace(0, from.size(), to);
        }
    }
}

// ---- Replaced files

bool View::Follow(fuse_ino_t ino, const Node& seen, const struct stat& status,
                  const std::string& acl)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) {
        return false;
    }
    Node& node = it->second;
    // seen is the node as the caller copied it before opening; a different file here means another
    // thread followed first.
    if (node.device != seen.device || node.inode != seen.inode) {
        return false;  // another open has moved it on meanwhile
    }
    // A replacement is taken only for a regular file not open through the view, with the same
    // mode, owner and group, and the same ACL once one was answered, so what the kernel holds of
    // its permissions still holds.
    if (!node.open.empty() || !S_ISREG(node.mode) || !S_ISREG(status.st_mode) ||
        node.mode != status.st_mode || node.owner != status.st_uid || node.group != status.st_gid ||
        (node.aclAnswered && node.acl != acl)) {
        return false;
    }
    const auto old = byFile_.find(std::make_pair(node.device, node.inode));
    if (old != byFile_.end() && old->second == ino) {
        byFile_.erase(old);
    }
    node.device = status.st_dev;
    node.inode = status.st_ino;
    // A size of -1 makes the next KeepPages answer kFirst, so no page of the old file is kept.
    node.size = -1;  // no page of the old file is kept
    node.aclAnswered = false;
    byFile_.emplace(std::make_pair(status.st_dev, status.st_ino), ino);
    return true;
}

// ---- Open files

void View::Opened(fuse_ino_t ino, int fd)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = nodes_.find(ino);
    if (it != nodes_.end()) {
        // A node opened twice holds two descriptors; IsOpen stays true until Closed has removed
        // both.
        it->second.open.push_back(fd);
    }
}

void View::Closed(fuse_ino_t ino, int fd)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = nodes_.find(ino);
    if (it != nodes_.end()) {
        std::vector<int>& open = it->second.open;
        open.erase(std::remove(open.begin(), open.end(), fd), open.end());
    }
}

bool View::IsOpen(fuse_ino_t ino)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = nodes_.find(ino);
    return it != nodes_.end() && !it->second.open.empty();
}

void View::AnsweredAcl(fuse_ino_t ino, const std::string& acl)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = nodes_.find(ino);
    if (it != nodes_.end()) {
        it->second.aclAnswered = true;
        // The ACL kept here is what Follow compares against; "" stands for an answer of ENODATA.
        it->second.acl = acl;
    }
}

View::Pages View::KeepPages(fuse_ino_t ino, const struct stat& status)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) {
        return Pages::kFirst;
    }
    Node& node = it->second;
    // kFirst where no size is known, kKeep where size, mtime and ctime all match the last open,
    // kChanged otherwise; the new values are stored either way for the next open.
    const Pages pages = node.size < 0 ? Pages::kFirst
                        : node.size == status.st_size && SameTime(node.modified, status.st_mtim) &&
                                SameTime(node.changed, status.st_ctim)
                            ? Pages::kKeep
                            : Pages::kChanged;
    node.size = status.st_size;
    node.modified = status.st_mtim;
    node.changed = status.st_ctim;
    return pages;
}

// ---- Once a view

void View::RaiseReadAhead()
{
    // call_once writes at most once per view, even with look-ups on several threads; where device_
    // is empty nothing is written.
    std::call_once(readAhead_, [this] {
        if (!device_.empty()) {
            std::ofstream("/sys/class/bdi/" + device_ + "/read_ahead_kb") << "4096\n";
        }
    });
}

bool View::FirstReport(const struct stat& status)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // The insert succeeds only the first time a device and inode are seen, so each source is
    // reported once per view.
    return reported_.insert(std::make_pair(status.st_dev, status.st_ino)).second;
}

}  // namespace kestrane_tool::mount
