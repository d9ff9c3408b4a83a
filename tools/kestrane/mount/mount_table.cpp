// The system's mount table, read from /proc/self/mountinfo, and the checks
// made on a mount point before a view goes there or comes off it.
#include "mount_table.h"

#include "diagnosis.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kestrane_tool::mount {

// Gives the absolute name of path without resolving its last part unless that part is a link or a
// dot name, so a name that does not exist yet still gets one as long as its parent exists; ""
// where realpath fails, with errno left by it.
std::string AbsoluteName(const std::string& path)
{
    std::string trimmed = path;
    // Trailing slashes go but a lone "/" stays: "mnt//" becomes "mnt", which has no slash, so its
    // parent is "." and the result is the working directory plus "/mnt".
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
        // "/" itself ends here: its name is empty, so realpath gives "/".
        return realpath(trimmed.c_str(), resolved) != nullptr ? std::string(resolved) : "";
    }
    if (realpath(directory.c_str(), resolved) == nullptr) {
        return "";
    }
    const std::string parent = resolved;
    // Avoids a double slash when the parent is the root.
    return (parent == "/" ? parent : parent + "/") + name;
}

namespace {

// A mount point's field of mountinfo as its path: the kernel writes a
// space, tab, newline and backslash as a backslash and three octal digits.
std::string Unescaped(const std::string& field)
{
    std::string unescaped;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by at least three more characters is decoded; "\040" becomes
        // one space and i skips its three digits.
        if (field[i] == '\\' && i + 3 < field.size()) {
            unescaped += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            unescaped += field[i];
        }
    }
    return unescaped;
}

}  // namespace

// The last mountinfo line whose mount point equals point wins, because later matches overwrite
// earlier ones; where none matches, type stays "".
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
        // Optional tags vary in number, so the type is found after the " - " separator rather than
        // by counting fields.
        const std::size_t dash = line.find(" - ");
        if (Unescaped(fields[4]) == point && dash != std::string::npos) {
            const std::size_t end = line.find(' ', dash + 3);
            // The MAJ:MIN field, kept as text.
            mounted.device = fields[2];
            mounted.type = line.substr(dash + 3, end == std::string::npos ? end : end - dash - 3);
        }
    }
    return mounted;
}

bool Ended(const std::string& point)
{
    struct statfs status {};
    // True only when statfs fails with ENOTCONN, the error a FUSE mount gives once its serving
    // process is gone.
    return statfs(point.c_str(), &status) != 0 && errno == ENOTCONN;
}

std::string MountPointRefusal(const std::string& point)
{
    // The mount table is checked before stat, because stat on a view whose process died fails with
    // ENOTCONN and would hide the clearer reason.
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
    // The mount point counts as empty when it holds nothing but "." and "..".
    while (const dirent* const entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(directory);
    return empty ? "" : "not empty: the view would hide what is in it";
}

}  // namespace kestrane_tool::mount
