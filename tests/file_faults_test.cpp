// The file operations under real faults and unusual destinations: a write
// that fails part-way, no space, pipes and devices, permissions, links.
// Each fault is made the cheapest real way; most need POSIX facilities and
// say so where they are skipped.
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#else
#include "support/scratch_fs.h"
#include "support/xattrs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <csignal>
#include <cstring>
#include <thread>
#endif

namespace {

using namespace kestrane_test;

class FileFaults : public ::testing::Test {
protected:
    TempDir dir;
    const std::string source = dir / "source";
    const std::string destination = dir / "destination";
    const Bytes plain = Pattern(64 * 1024);
};

#if !defined(_WIN32)
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}
#endif

// A file-size limit below the output size makes the write fail part-way.
// Whatever the destination was -- absent, another file, or the source
// itself -- it must be exactly as before, with no temporary file left.
TEST_F(FileFaults, FailedWriteLeavesTheDestinationAsItWas)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the failing write comes from setrlimit(RLIMIT_FSIZE) in a forked child";
#else
    struct Case {
        const char* name;
        FileOperation operation;
        bool destinationExists;
        bool inPlace;
        std::size_t nameLength = 6;
    };
    // A name of 240 bytes leaves no room for a longer temporary name beside
    // it: the replacement must not depend on the name's length.
    const Case cases[] = {
        {"encrypt to a new file", &CKestraneEncrypt::FileEncrypt, false, false},
        {"encrypt over a file", &CKestraneEncrypt::FileEncrypt, true, false},
        {"encrypt in place", &CKestraneEncrypt::FileEncrypt, true, true},
        {"encrypt in place, 240-byte name", &CKestraneEncrypt::FileEncrypt, true, true, 240},
        {"decrypt over a file", &CKestraneEncrypt::FileDecrypt, true, false},
        {"decrypt in place", &CKestraneEncrypt::FileDecrypt, true, true},
        {"decrypt over a file, 240-byte name", &CKestraneEncrypt::FileDecrypt, true, false, 240},
    };
    const Bytes old = Pattern(100, 7);
    for (const Case& c : cases) {
        TempDir scratch;
        const std::string from = scratch / std::string(c.nameLength, 's');
        const std::string to = c.inPlace ? from : scratch / std::string(c.nameLength, 'd');
        Bytes input = plain;
        input[0] = 4;  // a valid key index, so decrypting reaches the write
        WriteFile(from, input);
        if (c.destinationExists && !c.inPlace) {
            WriteFile(to, old);
        }
        const auto entries = scratch.Entries();

        const int status = RunInChild([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            return setrlimit(RLIMIT_FSIZE, &limit) == 0 && !c.operation(from.c_str(), to.c_str());
        });
        EXPECT_EQ(status, 0) << c.name << ": the call did not answer false";
        EXPECT_EQ(ReadFile(from), input) << c.name;
        if (!c.inPlace) {
            EXPECT_EQ(Exists(to), c.destinationExists) << c.name;
            if (c.destinationExists) {
                EXPECT_EQ(ReadFile(to), old) << c.name;
            }
        }
        EXPECT_EQ(scratch.Entries(), entries) << c.name << ": a temporary file was left";
    }
#endif
}

// Devices are written directly, never replaced: /dev/full fails, /dev/null
// takes everything.
TEST_F(FileFaults, DevicesAreWrittenDirectly)
{
#if defined(_WIN32)
    GTEST_SKIP() << "/dev/full and /dev/null are POSIX devices";
#else
    WriteFile(source, plain);
    EXPECT_FALSE(CKestraneEncrypt::FileEncrypt(source.c_str(), "/dev/full"));
    EXPECT_TRUE(CKestraneEncrypt::FileEncrypt(source.c_str(), "/dev/null"));
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
#endif
}

#if !defined(_WIN32)
// Where a process sleeps in a pipe: "open" waiting for the other end (the
// kernel's own word for the wait where it gives one, its system call
// otherwise), "write" waiting for room, "" anywhere else.
std::string WaitInPipe(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto firstLine = [](const std::string& path) {
        char line[1024] = {};
        std::FILE* const file = std::fopen(path.c_str(), "r");
        const bool read = file != nullptr && std::fgets(line, sizeof line, file) != nullptr;
        if (file != nullptr) {
            std::fclose(file);
        }
        return std::string(read ? line : "");
    };
    if (firstLine(proc + "/wchan") == "wait_for_partner") {
        return "open";
    }
    const std::string stat = firstLine(proc + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren, 3, ") S") != 0) {
        return "";
    }
    const long call = std::strtol(firstLine(proc + "/syscall").c_str(), nullptr, 10);
    return call == SYS_openat                                                ? "open"
           : call == SYS_write || call == SYS_writev || call == SYS_pwrite64 ? "write"
                                                                             : "";
}
#endif

// A FIFO is written as fopen(path, "wb") writes it: the call waits for a
// reader -- it never answers true with nobody to read, the record thrown
// away with the pipe (or, for more than the pipe holds, waits on it for
// good) -- and a reader that comes later gets all of it.
TEST_F(FileFaults, FifoDestinationWaitsForItsReader)
{
#if defined(_WIN32)
    GTEST_SKIP() << "FIFOs (mkfifo) are POSIX";
#else
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::size_t size : {std::size_t{1000}, std::size_t{300000}}) {
        const Bytes bytes = Pattern(size, 5);
        WriteFile(source, bytes);
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            _exit(CKestraneEncrypt::FileEncrypt(source.c_str(), fifo.c_str()) ? 0 : 1);
        }
        // No reader yet: the call must be found waiting in the pipe's
        // opening, never ended nor writing.
        int status = 0;
        pid_t ended = 0;
        std::string wait;
        for (int look = 0; look < 120000 && ended == 0 && wait.empty(); ++look) {
            ended = waitpid(writer, &status, WNOHANG);
            wait = ended == 0 ? WaitInPipe(writer) : "";
            if (ended == 0 && wait.empty()) {
                usleep(500);
            }
        }
        if (ended == 0 && wait != "open") {
            kill(writer, SIGKILL);
            waitpid(writer, &status, 0);
        }
        if (ended == 0 && wait.empty()) {
            GTEST_SKIP() << "/proc does not tell where the call waits";
        }
        ASSERT_EQ(ended, 0) << size << " bytes: the call ended with no reader, status " << status;
        ASSERT_EQ(wait, "open") << size << " bytes: the call wrote with no reader";
        const Bytes received = ReadFile(fifo);  // the reader, at last
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << size << " bytes";
        ASSERT_EQ(received.size(), bytes.size() + 1) << size << " bytes";
        EXPECT_EQ(received, ExpectedRecord(bytes, received[0])) << size << " bytes";
    }
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"fifo", "source"}));
#endif
}

// A new destination gets what fopen(path, "wb") gives: 0666 less the umask.
// An existing one keeps its own permission bits.
TEST_F(FileFaults, PermissionsOfNewAndExistingDestinations)
{
#if defined(_WIN32)
    GTEST_SKIP() << "umask and permission bits are POSIX";
#else
    WriteFile(source, plain);
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
        const std::string fresh = dir / ("fresh" + std::to_string(mask));
        const int status = RunInChild([&] {
            umask(mask);
            return CKestraneEncrypt::FileEncrypt(source.c_str(), fresh.c_str());
        });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(ModeOf(fresh), 0666 & ~mask) << "umask " << std::oct << mask;
    }
    for (const mode_t mode : {mode_t{0600}, mode_t{0604}, mode_t{0755}, mode_t{02644}}) {
        WriteFile(destination, Bytes{1});
        ASSERT_EQ(chmod(destination.c_str(), mode), 0);
        ASSERT_TRUE(CKestraneEncrypt::FileEncrypt(source.c_str(), destination.c_str()));
        EXPECT_EQ(ModeOf(destination), mode) << "mode " << std::oct << mode;
        EXPECT_EQ(ReadFile(destination).size(), plain.size() + 1);
    }
#endif
}

TEST_F(FileFaults, ExistingOwnerAndGroupAreKept)
{
#if defined(_WIN32)
    GTEST_SKIP() << "file owners (chown) are POSIX";
#else
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another owner needs root";
    }
    WriteFile(source, plain);
    WriteFile(destination, Bytes{1});
    ASSERT_EQ(chown(destination.c_str(), NobodyUid(), NobodyGid()), 0);
    ASSERT_TRUE(CKestraneEncrypt::FileEncrypt(source.c_str(), destination.c_str()));
    struct stat st {};
    ASSERT_EQ(stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, NobodyUid());
    EXPECT_EQ(st.st_gid, NobodyGid());
#endif
}

// A symbolic link stays a link; its target receives the content, and the
// temporary file lives beside the target, not the link.
TEST_F(FileFaults, SymlinkDestinationStaysALink)
{
#if defined(_WIN32)
    GTEST_SKIP() << "symbolic links need extra privileges on Windows";
#else
    WriteFile(source, plain);
    std::filesystem::create_directory(dir / "real");
    const std::string target = dir / "real/target";
    WriteFile(target, Bytes{9, 9});
    ASSERT_EQ(symlink("real/target", destination.c_str()), 0);

    ASSERT_TRUE(CKestraneEncrypt::FileEncrypt(source.c_str(), destination.c_str()));
    EXPECT_TRUE(std::filesystem::is_symlink(destination));
    const Bytes record = ReadFile(target);
    ASSERT_EQ(record.size(), plain.size() + 1);
    EXPECT_EQ(record, ExpectedRecord(plain, record[0]));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"destination", "real", "source"}));

    // A dangling link: its target is created, as fopen would create it.
    const std::string dangling = dir / "dangling";
    ASSERT_EQ(symlink("real/created", dangling.c_str()), 0);
    ASSERT_TRUE(CKestraneEncrypt::FileEncrypt(source.c_str(), dangling.c_str()));
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(ReadFile(dir / "real/created").size(), plain.size() + 1);
#endif
}

// Permission faults, as an unprivileged user (the tests may run as root,
// who passes every check): each refusal leaves everything as it was; a
// writable file in a directory that takes no new file is written in place.
TEST_F(FileFaults, PermissionFaults)
{
#if defined(_WIN32)
    GTEST_SKIP() << "needs another user (setuid) and POSIX permission bits";
#else
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.path().c_str(), NobodyUid(), NobodyGid()), 0);
    }
    const std::string locked = dir / "locked";
    std::filesystem::create_directory(locked);
    const std::string lockedFile = locked + "/file";
    WriteFile(source, plain);
    WriteFile(lockedFile, Bytes{5, 5});
    const std::string unreadable = dir / "unreadable";
    const std::string readOnly = dir / "read-only";
    WriteFile(unreadable, plain);
    WriteFile(readOnly, Bytes{6});
    for (const std::string& path : {source, lockedFile, unreadable, readOnly}) {
        if (geteuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), NobodyUid(), NobodyGid()), 0);
        }
    }
    ASSERT_EQ(chmod(unreadable.c_str(), 0200), 0);
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    ASSERT_EQ(chmod(lockedFile.c_str(), 0644), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(locked.c_str(), NobodyUid(), NobodyGid()), 0);
    }
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);

    const int status = RunInChild([&] {
        if (!DropToNobody()) {
            return false;
        }
        const std::string inLocked = locked + "/new";
        return !CKestraneEncrypt::FileEncrypt(unreadable.c_str(), destination.c_str()) &&
               !CKestraneEncrypt::FileEncrypt(source.c_str(), readOnly.c_str()) &&
               !CKestraneEncrypt::FileEncrypt(source.c_str(), inLocked.c_str()) &&
               CKestraneEncrypt::FileEncrypt(source.c_str(), lockedFile.c_str());
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(Exists(destination));
    EXPECT_EQ(ReadFile(readOnly), Bytes{6});
    EXPECT_EQ(ModeOf(readOnly), 0444U);
    const Bytes record = ReadFile(lockedFile);
    ASSERT_EQ(record.size(), plain.size() + 1);
    EXPECT_EQ(record, ExpectedRecord(plain, record[0]));
    chmod(locked.c_str(), 0755);
    EXPECT_EQ(std::filesystem::directory_iterator(locked)->path().filename(), "file");
#endif
}

// Replacing keeps what was set on the file: its attributes (and, on real
// Windows, its security descriptor and alternate data streams, which Wine
// does not show).
#if defined(_WIN32)
TEST_F(FileFaults, ReplacementKeepsAttributes)
{
    WriteFile(source, plain);
    WriteFile(destination, Bytes{1, 2, 3});
    const DWORD set = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    ASSERT_NE(SetFileAttributesA(destination.c_str(), set), 0);
    ASSERT_TRUE(CKestraneEncrypt::FileEncrypt(source.c_str(), destination.c_str()));
    EXPECT_EQ(GetFileAttributesA(destination.c_str()) & set, set);
    const Bytes record = ReadFile(destination);
    ASSERT_EQ(record.size(), plain.size() + 1);
    EXPECT_EQ(record, ExpectedRecord(plain, record[0]));
    // In place as well.
    ASSERT_TRUE(CKestraneEncrypt::FileDecrypt(destination.c_str(), destination.c_str()));
    EXPECT_EQ(ReadFile(destination), plain);
    EXPECT_EQ(GetFileAttributesA(destination.c_str()) & set, set);
    SetFileAttributesA(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"destination", "source"}));
}
#endif

// A read-only file refuses fopen(path, "wb"); replacing it by a rename would
// quietly defeat that protection, so it is refused and kept as it was.
// (Windows only: on POSIX, PermissionFaults covers write-protected files.)
#if defined(_WIN32)
TEST_F(FileFaults, ReadOnlyDestinationIsRefused)
{
    WriteFile(source, plain);
    WriteFile(destination, Bytes{1, 2, 3});
    ASSERT_NE(SetFileAttributesA(destination.c_str(), FILE_ATTRIBUTE_READONLY), 0);
    EXPECT_FALSE(CKestraneEncrypt::FileEncrypt(source.c_str(), destination.c_str()));
    EXPECT_EQ(GetFileAttributesA(destination.c_str()) & FILE_ATTRIBUTE_READONLY,
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    SetFileAttributesA(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(ReadFile(destination), (Bytes{1, 2, 3}));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"destination", "source"}));
}
#endif

#if !defined(_WIN32)
// As an unprivileged user, a file it may write but does not own -- in an
// open directory, and in a sticky one where it may not rename over the file
// -- keeps its owner and mode and gets the new content.
TEST_F(FileFaults, UnprivilegedWriterKeepsTheOwner)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "making a file another user may write needs root";
    }
    WriteFile(source, plain);
    ASSERT_EQ(chmod(source.c_str(), 0644), 0);
    for (const mode_t directoryMode : {mode_t{0777}, mode_t{01777}}) {
        TempDir shared;
        ASSERT_EQ(chmod(shared.path().c_str(), directoryMode), 0);
        const std::string file = shared / "owned-by-root";
        WriteFile(file, Bytes{1, 2, 3});
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);

        const int status = RunInChild([&] {
            return DropToNobody() && CKestraneEncrypt::FileEncrypt(source.c_str(), file.c_str());
        });
        EXPECT_EQ(status, 0) << "directory " << std::oct << directoryMode;
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0U) << "directory " << std::oct << directoryMode;
        EXPECT_EQ(st.st_mode & 07777, 0666U);
        const Bytes record = ReadFile(file);
        ASSERT_EQ(record.size(), plain.size() + 1);
        EXPECT_EQ(record, ExpectedRecord(plain, record[0]));
        EXPECT_EQ(shared.Entries(), std::vector<std::string>{"owned-by-root"});
    }
}

// A file with several names is written through: every name sees the new
// content, and it stays one file.
TEST_F(FileFaults, HardLinkedDestinationIsWrittenThrough)
{
    WriteFile(source, plain);
    WriteFile(destination, Pattern(200000, 3));  // longer than the result: trimmed
    const std::string other = dir / "other";
    ASSERT_EQ(link(destination.c_str(), other.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(destination.c_str(), &before), 0);

    ASSERT_TRUE(CKestraneEncrypt::FileEncrypt(source.c_str(), destination.c_str()));
    const Bytes record = ReadFile(other);
    ASSERT_EQ(record.size(), plain.size() + 1);
    EXPECT_EQ(record, ExpectedRecord(plain, record[0]));
    struct stat after {};
    ASSERT_EQ(stat(destination.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2U);

    // In place through the other name.
    ASSERT_TRUE(CKestraneEncrypt::FileDecrypt(other.c_str(), other.c_str()));
    EXPECT_EQ(ReadFile(destination), plain);
}

// Extended attributes and ACLs stay what they were; a directory's default
// ACL is not imposed on a file that had none.
TEST_F(FileFaults, AttributesAndAclsAreKept)
{
    WriteFile(source, plain);
    WriteFile(destination, Bytes{1});
    if (!SetAttributes(destination)) {
        GTEST_SKIP() << "this file system takes no user attributes or ACLs";
    }
    const auto attributes = Attributes(destination);
    ASSERT_TRUE(CKestraneEncrypt::FileEncrypt(source.c_str(), destination.c_str()));
    EXPECT_EQ(Attributes(destination), attributes);

    const std::string plainFile = dir / "plain-file";
    WriteFile(plainFile, Bytes{1});
    std::string defaultAcl = NobodyMayReadAcl();
    ASSERT_EQ(setxattr(dir.path().c_str(), "system.posix_acl_default", defaultAcl.data(),
                       defaultAcl.size(), 0),
              0);
    ASSERT_TRUE(CKestraneEncrypt::FileEncrypt(source.c_str(), plainFile.c_str()));
    EXPECT_EQ(Attributes(plainFile), (std::map<std::string, std::string>{}));
}

// Appends to the file at path in ever smaller pieces until not one more
// byte fits; true when it took any.
bool Stuff(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    static const char zeros[65536] = {};
    bool added = false;
    for (std::size_t piece = sizeof zeros; fd >= 0 && piece > 0; piece /= 2) {
        while (write(fd, zeros, piece) == static_cast<ssize_t>(piece)) {
            added = true;
        }
    }
    if (fd >= 0) {
        syncfs(fd);  // can give back what was held for blocks not yet placed
        close(fd);
    }
    return added;
}

// A sanitizer's run time reserves more address space than the limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRANE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRANE_TEST_SANITIZED 1
#endif
#endif
#if !defined(KESTRANE_TEST_SANITIZED)
// A file of 1 GiB with two names, scrambled and unscrambled in place under
// a 256 MiB address-space limit: written directly, it is shifted through
// one buffer, never read whole.
TEST_F(FileFaults, InPlaceWithOtherNamesNeedsNoMemoryForTheFile)
{
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    constexpr int kPieces = 1024;
    const std::string other = dir / "other";
    const auto piece = [](int i) { return Pattern(kPiece, static_cast<unsigned>(i)); };
    // Compares the file with the pieces, each as the record holds it
    // (shifted by one, key applied) when key >= 0.
    const auto holds = [&](int key) {
        std::FILE* const file = std::fopen(other.c_str(), "rb");
        Bytes got(kPiece);
        bool same = file != nullptr;
        if (same && key >= 0) {
            same = std::fgetc(file) == key;
        }
        for (int i = 0; same && i < kPieces; ++i) {
            Bytes want = key >= 0 ? ExpectedRecord(piece(i), key) : piece(i);
            if (key >= 0) {
                want.erase(want.begin());  // the body of a record of this piece alone
            }
            same = std::fread(got.data(), 1, kPiece, file) == kPiece && got == want;
        }
        same = same && std::fgetc(file) == EOF;
        if (file != nullptr) {
            std::fclose(file);
        }
        return same;
    };
    {
        std::FILE* const file = std::fopen(source.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        for (int i = 0; i < kPieces; ++i) {
            ASSERT_EQ(std::fwrite(piece(i).data(), 1, kPiece, file), kPiece);
        }
        ASSERT_EQ(std::fclose(file), 0);
    }
    ASSERT_EQ(link(source.c_str(), other.c_str()), 0);
    const auto limited = [&](bool encrypt) {
        return RunInChild([&] {
            const rlimit limit{rlim_t{256} << 20, rlim_t{256} << 20};
            return setrlimit(RLIMIT_AS, &limit) == 0 &&
                   FileOperationFor(encrypt)(source.c_str(), source.c_str());
        });
    };
    ASSERT_EQ(limited(true), 0) << "encrypting in place under the limit failed";
    Bytes first(1);
    {
        std::FILE* const file = std::fopen(other.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        first[0] = static_cast<unsigned char>(std::fgetc(file));
        std::fclose(file);
    }
    EXPECT_TRUE(holds(first[0])) << "not the record under the other name";
    ASSERT_EQ(limited(false), 0) << "decrypting in place under the limit failed";
    EXPECT_TRUE(holds(-1)) << "not the original under the other name";
}
#endif

// Fills the file system holding directory with files "filler-N", until a
// new file takes nothing: a file system keeps blocks for the bookkeeping of
// a large file that a small new one can still take.
void Fill(const std::string& directory, int& fillers)
{
    while (fillers < 1000 && (Stuff(directory + "/filler-" + std::to_string(fillers)) ||
                              Stuff(directory + "/filler-" + std::to_string(fillers)))) {
        ++fillers;
    }
    std::remove((directory + "/filler-" + std::to_string(fillers)).c_str());
}

void Drain(const std::string& directory, int& fillers)
{
    for (; fillers > 0; --fillers) {
        std::remove((directory + "/filler-" + std::to_string(fillers - 1)).c_str());
    }
}

// On a full file system nothing changes and no space is kept: replacing
// needs room for the new file, and a file written directly has its room
// reserved first -- with fallocate where the file system has it, with
// zeros past its end where it has not (FUSE) -- and given back on failure.
// In place with other names, the one byte the record adds needs a block.
TEST_F(FileFaults, FullFileSystemsChangeNothingAndKeepNoSpace)
{
    for (const ScratchKind kind : {ScratchKind::kTmpfs, ScratchKind::kExt4, ScratchKind::kBindfs}) {
        const std::string mnt = dir / NameOf(kind);
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        const int status = RunInChild([&] {
            ScratchMount scratch(kind, mnt, dir.path().string(), 8UL << 20);
            if (!scratch.ok()) {
                std::fprintf(stderr, "%s\n", scratch.why().c_str());
                _exit(kNoScratch);
            }
            const auto fail = [&](const char* what) {
                std::fprintf(stderr, "%s: %s\n", NameOf(kind), what);
                return false;
            };
            const std::string linked = mnt + "/linked";
            const std::string other = mnt + "/other";
            const std::string replaced = mnt + "/replaced";
            int fillers = 0;
            const Bytes old = Pattern(64 * 1024, 6);  // whole blocks: one more byte needs one more
            const Bytes big = Pattern(3 << 20, 7);
            WriteFile(linked, old);
            WriteFile(replaced, old);
            WriteFile(source, big);  // outside, on the test's own file system
            if (link(linked.c_str(), other.c_str()) != 0) {
                return fail("no hard links");
            }
            Fill(mnt, fillers);
            const std::string first = mnt + "/filler-0";
            const off_t filled = static_cast<off_t>(ReadFile(first).size());
            if (filled < (off_t{1} << 20) ||
                truncate(first.c_str(), filled - (off_t{1} << 20)) != 0) {
                return fail("cannot make room");
            }
            const unsigned long long free = FreeBytes(mnt);
            if (free == 0 || free >= big.size()) {
                return fail("the room left is not between 0 and the new content");
            }
            if (CKestraneEncrypt::FileEncrypt(source.c_str(), linked.c_str()) ||
                CKestraneEncrypt::FileEncrypt(source.c_str(), replaced.c_str())) {
                return fail("a write larger than the room answered true");
            }
            if (ReadFile(linked) != old || ReadFile(other) != old || ReadFile(replaced) != old) {
                return fail("a refused write changed the destination");
            }
            // What a refused write may keep is bookkeeping: a block or two
            // of a file's extent tree, which ext4 keeps once it has grown.
            constexpr unsigned long long kBookkeeping = 8192;
            if (FreeBytes(mnt) + kBookkeeping < free) {
                return fail("a refused write kept space");
            }
            Fill(mnt, fillers);
            const unsigned long long none = FreeBytes(mnt);
            if (CKestraneEncrypt::FileEncrypt(linked.c_str(), linked.c_str())) {
                return fail("in place on a full file system answered true");
            }
            if (ReadFile(linked) != old || FreeBytes(mnt) != none) {
                return fail("in place on a full file system changed the file or kept space");
            }
            Drain(mnt, fillers);
            if (!CKestraneEncrypt::FileEncrypt(linked.c_str(), linked.c_str())) {
                return fail("in place with room answered false");
            }
            // Through FUSE each name has pages of its own in the kernel: the
            // other name is read where the file is kept.
            const Bytes record =
                ReadFile(kind == ScratchKind::kBindfs ? mnt + ".back/other" : other);
            if (record != ExpectedRecord(old, record[0]) || ReadFile(linked) != record) {
                return fail("in place with room: not the record under both names");
            }
            const std::vector<std::string> left = {"linked", "other", "replaced"};
            std::vector<std::string> entries;
            for (const auto& entry : std::filesystem::directory_iterator(mnt)) {
                if (entry.path().filename() != "lost+found") {
                    entries.push_back(entry.path().filename().string());
                }
            }
            std::sort(entries.begin(), entries.end());
            return entries == left || fail("a stray file");
        });
        if (status == kNoScratch) {
            std::printf("skipped %s: see above\n", NameOf(kind));
            continue;
        }
        EXPECT_EQ(status, 0) << NameOf(kind) << ": see the child's line above";
    }
}
// The flags chattr sets that say how a file is kept (no access times, not
// dumped, synchronous writes) stay on the file that replaces it; a file
// without them does not gain them.
TEST_F(FileFaults, ChattrFlagsAreKept)
{
    const std::string mnt = dir / "ext4";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const int status = RunInChild([&] {
        ScratchMount scratch(ScratchKind::kExt4, mnt, dir.path().string(), 8UL << 20);
        if (!scratch.ok()) {
            std::fprintf(stderr, "%s\n", scratch.why().c_str());
            _exit(kNoScratch);
        }
        const std::string flagged = mnt + "/flagged";
        const std::string plainFile = mnt + "/plain";
        WriteFile(source, Pattern(5000, 1));
        WriteFile(flagged, Bytes{1, 2, 3});
        WriteFile(plainFile, Bytes{1, 2, 3});
        const auto flagsOf = [](const std::string& path) {
            const int fd = open(path.c_str(), O_RDONLY);
            int flags = -1;
            if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
                flags = -1;
            }
            close(fd);
            return flags;
        };
        const int wanted = flagsOf(flagged) | FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL;
        const int fd = open(flagged.c_str(), O_RDONLY);
        if (fd < 0 || ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) {
            return false;
        }
        close(fd);
        const int plainFlags = flagsOf(plainFile);
        return CKestraneEncrypt::FileEncrypt(source.c_str(), flagged.c_str()) &&
               CKestraneEncrypt::FileEncrypt(source.c_str(), plainFile.c_str()) &&
               flagsOf(flagged) == wanted && flagsOf(plainFile) == plainFlags;
    });
    if (status == kNoScratch) {
        GTEST_SKIP() << "no ext4 image here";
    }
    EXPECT_EQ(status, 0) << "flags were lost or gained";
}

// A replaced file keeps its owner, group and permissions through a power
// cut that comes after the call: they are given to the new file before it
// is flushed. The cut is simulated by copying the file system's image --
// what its device has received -- after an unrelated flush, and mounting
// the copy.
TEST_F(FileFaults, OwnerAndModeSurviveAPowerCut)
{
    struct Image {
        ScratchKind kind;
        unsigned long size;
    };
    for (const Image image :
         {Image{ScratchKind::kExt4, 16UL << 20}, Image{ScratchKind::kBtrfs, 128UL << 20},
          Image{ScratchKind::kXfs, 300UL << 20}}) {
        const std::string name = NameOf(image.kind);
        const std::string mnt = dir / name;
        const std::string imageFile = dir / (name + ".img");
        const std::string cut = dir / (name + ".cut");
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        const Bytes content = Pattern(300000, 8);
        WriteFile(source, content);
        const int status = RunInChild([&] {
            ScratchMount scratch(image.kind, mnt, dir.path().string(), image.size);
            if (!scratch.ok()) {
                std::fprintf(stderr, "%s\n", scratch.why().c_str());
                _exit(kNoScratch);
            }
            const std::string file = mnt + "/file";
            const std::string unrelated = mnt + "/unrelated";
            WriteFile(file, Bytes{'o', 'l', 'd'});
            if (chown(file.c_str(), NobodyUid(), NobodyGid()) != 0 ||
                chmod(file.c_str(), 0640) != 0 || !Quietly("sync -f '" + file + "'")) {
                return false;
            }
            if (!CKestraneEncrypt::FileEncrypt(source.c_str(), file.c_str())) {
                return false;
            }
            WriteFile(unrelated, Bytes{1});
            const int fd = open(unrelated.c_str(), O_WRONLY);
            const bool flushed = fd >= 0 && fsync(fd) == 0;
            close(fd);
            // The power cut: what the device holds now, before the unmount
            // writes the rest.
            return flushed && Quietly("cp --sparse=always '" + imageFile + "' '" + cut + "'");
        });
        if (status == kNoScratch) {
            std::printf("skipped %s: see above\n", name.c_str());
            continue;
        }
        ASSERT_EQ(status, 0) << name << ": the call or the copy failed";
        const int after = RunInChild([&] {
            ScratchMount scratch(image.kind, mnt, dir.path().string(), 0, cut);
            if (!scratch.ok()) {
                std::fprintf(stderr, "%s: the copy does not mount\n", name.c_str());
                return false;
            }
            struct stat found {};
            const std::string file = mnt + "/file";
            if (stat(file.c_str(), &found) != 0) {
                std::fprintf(stderr, "%s: the file is gone\n", name.c_str());
                return false;
            }
            const Bytes now = ReadFile(file);
            const bool whole =
                now == Bytes{'o', 'l', 'd'} ||
                (now.size() == content.size() + 1 && now == ExpectedRecord(content, now[0]));
            std::fprintf(stderr, "%s: %u:%u %o, %zu bytes\n", name.c_str(),
                         static_cast<unsigned>(found.st_uid), static_cast<unsigned>(found.st_gid),
                         static_cast<unsigned>(found.st_mode & 07777), now.size());
            return whole && found.st_uid == NobodyUid() && found.st_gid == NobodyGid() &&
                   (found.st_mode & 07777) == 0640;
        });
        EXPECT_EQ(after, 0) << name << ": after the power cut the file is not as it was or as it "
                            << "was made (see above)";
    }
}
#endif

#if defined(_WIN32)
// The whole content of a file named in the \\?\ form, whatever its length.
Bytes ReadLong(const std::wstring& path)
{
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    Bytes bytes;
    if (file == INVALID_HANDLE_VALUE) {
        return bytes;
    }
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    CloseHandle(file);
    return bytes;
}

std::wstring Widen(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

// A file with two names is written through on Windows too -- every name
// sees the new content, the old content is not cut off before the new is in
// -- and in place it is shifted, not replaced.
TEST_F(FileFaults, HardLinksAreWrittenThroughOnWindows)
{
    WriteFile(source, plain);
    WriteFile(destination, Pattern(200000, 3));  // longer than the result: trimmed at the end
    const std::string other = dir / "other";
    ASSERT_NE(CreateHardLinkA(other.c_str(), destination.c_str(), nullptr), 0);
    ASSERT_TRUE(CKestraneEncrypt::FileEncrypt(source.c_str(), destination.c_str()));
    const Bytes record = ReadFile(other);
    ASSERT_EQ(record.size(), plain.size() + 1);
    EXPECT_EQ(record, ExpectedRecord(plain, record[0]));
    ASSERT_TRUE(CKestraneEncrypt::FileDecrypt(other.c_str(), other.c_str()));
    EXPECT_EQ(ReadFile(destination), plain);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"destination", "other", "source"}));
}

// Paths longer than MAX_PATH, and a destination whose name leaves no room
// under MAX_PATH for a longer temporary name beside it: written, in place
// and to a new file.
TEST_F(FileFaults, LongPathsWorkOnWindows)
{
    char full[MAX_PATH];
    ASSERT_NE(GetFullPathNameA(dir.path().string().c_str(), MAX_PATH, full, nullptr), 0U);
    std::string deep = full;
    const std::string part(60, 'd');
    for (int i = 0; i < 4; ++i) {
        deep += "\\" + part;
        ASSERT_NE(CreateDirectoryW((L"\\\\?\\" + Widen(deep)).c_str(), nullptr), 0);
    }
    WriteFile(source, plain);
    const std::string longFile = deep + "\\record";
    ASSERT_GT(longFile.size(), std::size_t{MAX_PATH});
    ASSERT_TRUE(CKestraneEncrypt::FileEncrypt(source.c_str(), longFile.c_str()));
    const Bytes record = ReadLong(L"\\\\?\\" + Widen(longFile));
    ASSERT_EQ(record.size(), plain.size() + 1);
    EXPECT_EQ(record, ExpectedRecord(plain, record[0]));
    ASSERT_TRUE(CKestraneEncrypt::FileDecrypt(longFile.c_str(), longFile.c_str()));
    EXPECT_EQ(ReadLong(L"\\\\?\\" + Widen(longFile)), plain);

    // Just short of MAX_PATH: the name fits, a name 18 characters longer
    // would not.
    std::string tight = std::string(full) + "\\";
    tight += std::string(MAX_PATH - 2 - tight.size(), 'n');
    ASSERT_EQ(tight.size(), std::size_t{MAX_PATH - 2});
    WriteFile(tight, Bytes{1, 2, 3});
    ASSERT_TRUE(CKestraneEncrypt::FileEncrypt(source.c_str(), tight.c_str()));
    const Bytes tightRecord = ReadFile(tight);
    ASSERT_EQ(tightRecord.size(), plain.size() + 1);
    EXPECT_EQ(tightRecord, ExpectedRecord(plain, tightRecord[0]));
}
#endif

}  // namespace
