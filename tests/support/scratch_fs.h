// Real file systems for a test to fault: a small tmpfs, loop images of
// ext4, btrfs and xfs, and FUSE file systems (bindfs over a tmpfs, fusefat
// over a FAT image), each
// mounted in a mount namespace of the calling process's own -- a child made
// with RunInChild -- and unmounted when the ScratchMount goes, so nothing
// outlives the test. Needs root and the tools of each (mkfs.*, bindfs);
// where one is missing the mount reports why, for the test to skip.
#ifndef KESTRANE_TESTS_SCRATCH_FS_H
#define KESTRANE_TESTS_SCRATCH_FS_H

#if defined(__linux__)

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kestrane_test {

enum class ScratchKind { kTmpfs, kExt4, kBtrfs, kXfs, kBindfs, kFat };

inline const char* NameOf(ScratchKind kind)
{
    switch (kind) {
        case ScratchKind::kTmpfs:
            return "tmpfs";
        case ScratchKind::kExt4:
            return "ext4";
        case ScratchKind::kBtrfs:
            return "btrfs";
        case ScratchKind::kXfs:
            return "xfs";
        case ScratchKind::kBindfs:
            return "bindfs";
        case ScratchKind::kFat:
            return "fat";
    }
    return "?";
}

// The exit code of a child that could not have its file system: the test
// is skipped.
constexpr int kNoScratch = 77;

inline bool Quietly(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class ScratchMount {
public:
    // A file system of kind, of about size bytes (images have a least size
    // of their own), at the existing directory at; images are kept in work
    // as KIND.img. existing: mount this image as it is instead. bindfsOptions:
    // how bindfs is to show its files (--chmod-ignore, -o allow_other, ...).
    ScratchMount(ScratchKind kind, const std::string& at, const std::string& work,
                 unsigned long size, const std::string& existing = "",
                 const std::string& bindfsOptions = "")
        : kind_(kind), at_(at)
    {
        if (geteuid() != 0) {
            why_ = "needs root";
            return;
        }
        // This process's own mounts, gone with it. Where that cannot be had
        // (a chroot, whose / is no mount point), nothing is mounted at all.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = "no private mount namespace here";
            return;
        }
        const std::string image = work + "/" + NameOf(kind) + ".img";
        const std::string sizeOption = "size=" + std::to_string(size / 1024) + "k";
        switch (kind) {
            case ScratchKind::kTmpfs:
                mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, sizeOption.c_str()) == 0;
                break;
            case ScratchKind::kBindfs:
                back_ = at + ".back";
                mounted_ = mkdir(back_.c_str(), 0755) == 0 &&
                           mount("tmpfs", back_.c_str(), "tmpfs", 0, sizeOption.c_str()) == 0 &&
                           Quietly("bindfs " + bindfsOptions + " '" + back_ + "' '" + at + "'");
                break;
            case ScratchKind::kFat: {
                // fusefat writes only with rw+ (its plain rw is read-only).
                std::FILE* const file = std::fopen(image.c_str(), "w");
                mounted_ = file != nullptr && std::fclose(file) == 0 &&
                           truncate(image.c_str(), static_cast<off_t>(size)) == 0 &&
                           Quietly("mkfs.vfat '" + image + "'") &&
                           Quietly("fusefat -o rw+ '" + image + "' '" + at + "'");
                break;
            }
            default: {
                if (!existing.empty()) {
                    mounted_ = Quietly("mount -o loop '" + existing + "' '" + at + "'");
                    break;
                }
                const std::string mkfs = kind == ScratchKind::kExt4    ? "mkfs.ext4 -q -F -m 0"
                                         : kind == ScratchKind::kBtrfs ? "mkfs.btrfs -q -f"
                                                                       : "mkfs.xfs -q -f";
                std::FILE* const file = std::fopen(image.c_str(), "w");
                mounted_ = file != nullptr && std::fclose(file) == 0 &&
                           truncate(image.c_str(), static_cast<off_t>(size)) == 0 &&
                           Quietly(mkfs + " '" + image + "'") &&
                           Quietly("mount -o loop '" + image + "' '" + at + "'");
                break;
            }
        }
        if (!mounted_) {
            why_ = std::string("no ") + NameOf(kind) + " here (its tools, or the kernel's)";
        }
    }

    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    ~ScratchMount() { Unmount(); }

    // Unmounted now; the FUSE daemon ends with it.
    void Unmount()
    {
        if (mounted_ && kind_ == ScratchKind::kBindfs) {
            static_cast<void>(umount(at_.c_str()));  // the daemon ends with its mount
            static_cast<void>(umount(back_.c_str()));
        } else if (mounted_) {
            static_cast<void>(umount(at_.c_str()));  // a loop device clears itself
        }
        mounted_ = false;
    }

    bool ok() const { return mounted_; }
    // Why the file system could not be had.
    const std::string& why() const { return why_; }

private:
    ScratchKind kind_;
    std::string at_;
    std::string back_;
    std::string why_;
    bool mounted_ = false;
};

// Bytes free for an unprivileged writer on the file system holding path,
// once what it has to do is done (ext4 frees blocks at its next commit).
inline unsigned long long FreeBytes(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
    struct statvfs status {};
    return statvfs(path.c_str(), &status) == 0
               ? static_cast<unsigned long long>(status.f_bavail) * status.f_frsize
               : 0;
}

}  // namespace kestrane_test

#endif
#endif
