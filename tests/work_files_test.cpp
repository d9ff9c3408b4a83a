// The library's own work files: their names, who owns them, the copy of a
// file's old bytes and what a call does with one it finds. The pure rules,
// then a few real calls meeting work files that another call left.
#include "support/temp_dir.h"

#include "file_codec.h"
#include "file_primitives.h"
#include "probe.h"
#include "work_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace {

using namespace kestrane_test;
using kestrane::Liveness;
using kestrane::OwnerTag;
using kestrane::RollbackAction;
using kestrane::RollbackHeader;

OwnerTag Owner(std::uint64_t host, std::uint64_t boot, std::uint64_t process, std::uint64_t start)
{
    OwnerTag tag;
    tag.host = host;
    tag.boot = boot;
    tag.process = process;
    tag.start = start;
    return tag;
}

TEST(WorkFiles, NamesCarryTheirOwnerAndAreKnownAsWorkFiles)
{
    const OwnerTag owner = Owner(0xFFFFFFFFFFFFFFFFULL, 12345, 4194304, 987654321);
    kestrane::WorkName name;
    kestrane::NewFileName(name, "tile 17/data.bin", owner, 77);
    kestrane::WorkName prefix;
    kestrane::NewFilePrefix(prefix, "tile 17/data.bin");
    EXPECT_EQ(std::strncmp(name, prefix, std::strlen(prefix)), 0) << name;
    OwnerTag read;
    ASSERT_TRUE(kestrane::OwnerOfNewFile(name, read)) << name;
    EXPECT_EQ(read, owner);
    kestrane::NewFilePrefix(prefix, "another name");
    EXPECT_NE(std::strncmp(name, prefix, std::strlen(prefix)), 0);

    kestrane::WorkName rollback;
    kestrane::RollbackName(rollback, 0xFFFFFFFFFFFFFFFFULL);
    struct Case {
        const char* name;
        bool work;
    };
    const Case cases[] = {
        {name, true},
        {rollback, true},
        {".kestrane-0123456789abc", true},  // earlier versions, POSIX
        {".kestrane-0123abcd", true},       // and Windows
        {".kestrane-notes.txt", false},
        {".kestrane-", false},
        {"kestrane-0123456789abc", false},
        {".kestrane-n12.3.4", false},  // too few fields for an owner
        {"data.kst", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrane::IsWorkFileName(c.name), c.work) << c.name;
    }
    EXPECT_FALSE(kestrane::OwnerOfNewFile(rollback, read));
}

// A copy's name is short (".kestrane-r" and a number), so ordinary names
// bear it too: such a file is a copy only if it begins as one does.
TEST(WorkFiles, ACopyIsToldByItsFirstBytesToo)
{
    kestrane::RollbackHeader header;
    header.key = 12;
    unsigned char copy[kestrane::kRollbackHeaderSize];
    kestrane::EncodeRollbackHeader(header, copy);
    unsigned char torn[16] = {};
    std::memcpy(torn, copy, 5);  // a header cut off as it was written
    const unsigned char zeros[16] = {};
    const unsigned char text[] = "export PATH=/x\n";
    struct Case {
        const unsigned char* first;
        std::size_t size;
        bool copy;
    };
    const Case cases[] = {
        {copy, sizeof copy, true}, {torn, sizeof torn, true}, {zeros, sizeof zeros, true},
        {zeros, 0, true},          {text, 15, false},         {copy + 1, 15, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrane::MayBeCopyStart(c.first, c.size), c.copy);
    }
    EXPECT_TRUE(kestrane::IsCopyName(".kestrane-rc"));
    EXPECT_TRUE(kestrane::IsCopyName(".kestrane-release"));
    EXPECT_FALSE(kestrane::IsCopyName(".kestrane-r"));
    EXPECT_FALSE(kestrane::IsCopyName(".kestrane-n1.2.3.4.5.6"));
}

TEST(WorkFiles, AnOwnerIsTakenForEndedOnlyWhenThatIsProved)
{
    const OwnerTag self = Owner(10, 20, 300, 4000);
    struct Case {
        const char* what;
        OwnerTag owner;
        bool found;
        std::uint64_t startNow;
        Liveness expected;
    };
    const Case cases[] = {
        {"another machine on a shared file system", Owner(11, 20, 5, 6), false, 0,
         Liveness::kUnknown},
        {"no machine identity", Owner(0, 0, 5, 6), false, 0, Liveness::kUnknown},
        {"an earlier boot of this machine", Owner(10, 19, 5, 6), true, 6, Liveness::kEnded},
        {"this very process", self, true, 4000, Liveness::kRunning},
        {"a process still running", Owner(10, 20, 5, 6), true, 6, Liveness::kRunning},
        {"its number taken by a later process", Owner(10, 20, 5, 6), true, 7, Liveness::kEnded},
        {"no such process", Owner(10, 20, 5, 6), false, 0, Liveness::kEnded},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrane::JudgeOwner(c.owner, self, c.found, c.startNow), c.expected) << c.what;
    }
}

TEST(WorkFiles, OldBytesArePutBackOnlyFromAWholeCopyOfAnEndedCall)
{
    RollbackHeader whole;
    whole.key = 42;
    whole.complete = true;
    RollbackHeader begun = whole;
    begun.complete = false;
    struct Case {
        const char* what;
        bool valid;
        RollbackHeader header;
        std::uint64_t key;
        Liveness owner;
        RollbackAction expected;
    };
    const Case cases[] = {
        {"whole, its call ended", true, whole, 42, Liveness::kEnded, RollbackAction::kRestore},
        {"whole, its call still running", true, whole, 42, Liveness::kRunning,
         RollbackAction::kBusy},
        {"whole, its call on another machine", true, whole, 42, Liveness::kUnknown,
         RollbackAction::kBusy},
        {"begun, its call ended (the file never changed)", true, begun, 42, Liveness::kEnded,
         RollbackAction::kDiscard},
        {"of another file", true, whole, 43, Liveness::kEnded, RollbackAction::kDiscard},
        {"no header yet", false, RollbackHeader(), 42, Liveness::kEnded, RollbackAction::kDiscard},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrane::DecideRollback(c.valid, c.header, c.key, c.owner), c.expected)
            << c.what;
    }
}

TEST(WorkFiles, AHeaderIsReadBackOnlyWhenWhole)
{
    RollbackHeader header;
    header.owner = Owner(1, 2, 3, 4);
    header.key = 0x0123456789ABCDEFULL;
    header.oldSize = 5000000000ULL;
    header.complete = true;
    unsigned char bytes[kestrane::kRollbackHeaderSize];
    kestrane::EncodeRollbackHeader(header, bytes);
    RollbackHeader read;
    ASSERT_TRUE(kestrane::DecodeRollbackHeader(bytes, read));
    EXPECT_EQ(read.owner, header.owner);
    EXPECT_EQ(read.key, header.key);
    EXPECT_EQ(read.oldSize, header.oldSize);
    EXPECT_TRUE(read.complete);
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{20}, std::size_t{47}, kestrane::kRollbackHeaderSize - 1}) {
        unsigned char torn[kestrane::kRollbackHeaderSize];
        std::memcpy(torn, bytes, sizeof torn);
        torn[at] ^= 0x10;
        EXPECT_FALSE(kestrane::DecodeRollbackHeader(torn, read)) << "byte " << at;
    }
    unsigned char zeros[kestrane::kRollbackHeaderSize] = {};
    EXPECT_FALSE(kestrane::DecodeRollbackHeader(zeros, read));
}

// A copy of old bytes as a call writing the file directly leaves it, by
// owner: the file's key comes from the library's own probe of it.
void LeaveCopy(const std::string& directory, const std::string& file, const Bytes& old,
               const OwnerTag& owner, bool complete, const Bytes* result = nullptr,
               std::uint64_t otherKey = 0)
{
    kestrane::platform::Probe probe;
    ASSERT_EQ(kestrane::platform::ProbeDestination(file.c_str(), nullptr, probe), 0);
    std::uint64_t key = 0;
    ASSERT_EQ(kestrane::platform::KeyOf(probe.file, key), 0);
    static_cast<void>(kestrane::platform::CloseFile(probe.file));
    kestrane::platform::ClosePlace(probe.place);
    kestrane::WorkName name;
    kestrane::RollbackName(name, probe.status.inode);  // beside the file
    RollbackHeader header;
    header.owner = owner;
    header.key = key ^ otherKey;
    header.oldSize = old.size();
    header.complete = complete;
    unsigned char bytes[kestrane::kRollbackHeaderSize];
    kestrane::EncodeRollbackHeader(header, bytes);
    Bytes content(bytes, bytes + sizeof bytes);
    content.insert(content.end(), old.begin(), old.end());
    if (result != nullptr) {
        // As this version leaves it: the result the write was putting in.
        content.insert(content.end(), result->begin(), result->end());
        unsigned char trailer[kestrane::kResultTrailerSize];
        kestrane::EncodeResultTrailer(header, result->size(), trailer);
        content.insert(content.end(), trailer, trailer + sizeof trailer);
    }
    WriteFile(directory + "/" + name, content);
}

// A copy that holds the result beside the old bytes puts them back only
// over a file exactly as the cut-off write could have left it -- each byte
// old, new, or a zero of space reserved past the old end, its size between
// the two -- and never over one its owner wrote since: that stays, and the
// copy goes.
TEST(WorkFiles, OldBytesGoBackOnlyOverWhatTheCutLeft)
{
    const Bytes old = Pattern(70000, 4);
    const Bytes result = Pattern(90001, 9);
    const auto mixed = [&](std::size_t newUpTo, std::size_t size) {
        Bytes file(size, 0);
        for (std::size_t i = 0; i < size; ++i) {
            file[i] = i < newUpTo ? result[i] : i < old.size() ? old[i] : 0;
        }
        return file;
    };
    struct Case {
        const char* what;
        Bytes file;
        bool putBack;
    };
    Bytes edited = mixed(65536, result.size());
    edited[100] = static_cast<unsigned char>(~(old[100] | result[100]));
    Bytes appended = result;
    appended.push_back('!');
    const Case cases[] = {
        {"untouched", old, true},
        {"the result half copied in", mixed(65536, old.size()), true},
        {"space reserved, then part copied in", mixed(4096, result.size()), true},
        {"the whole result, copy not yet gone", result, true},
        {"a byte written since", edited, false},
        {"appended to since", appended, false},
        {"cut short since", Bytes(old.begin(), old.begin() + 1000), false},
    };
    const OwnerTag self = kestrane::platform::ThisProcess();
    // The copy under the file's name may also carry another identity: the
    // file system came back under another (xfs on a renumbered device, a
    // FUSE view of the directory). The bytes decide then; a copy they do
    // not prove is left where it is, never removed.
    for (const std::uint64_t otherKey : {std::uint64_t{0}, std::uint64_t{0x100000000}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (otherKey != 0 ? ", another identity" : ""));
            TempDir dir;
            const std::string file = dir / "file";
            WriteFile(file, c.file);
            LeaveCopy(dir.path().string(), file, old, Owner(self.host, self.boot ^ 1, 1, 1), true,
                      &result, otherKey);
            const std::vector<std::string> left = dir.Entries();
            EXPECT_EQ(kestrane::RecoverDestination(file.c_str()), 0);
            EXPECT_EQ(ReadFile(file), c.putBack ? old : c.file);
            EXPECT_EQ(dir.Entries(),
                      c.putBack || otherKey == 0 ? std::vector<std::string>{"file"} : left);
        }
    }
}

#if !defined(_WIN32)
kestrane::TransformResult EncryptOver(const std::string& source, const std::string& to)
{
    kestrane::Endpoints endpoints;
    endpoints.sourcePath = source.c_str();
    endpoints.destinationPath = to.c_str();
    return kestrane::Transform(endpoints, kestrane::Direction::kEncrypt);
}

// What a call finds beside its destination decides what it does: the old
// content back from an ended call's whole copy (then its own work), an
// incomplete copy dropped, and a copy of a call that may still run left
// alone, with the destination untouched.
TEST(WorkFiles, ACallActsOnTheCopyItFindsByItsOwner)
{
    const OwnerTag self = kestrane::platform::ThisProcess();
    const OwnerTag ended = Owner(self.host, self.boot ^ 1, 1, 1);  // an earlier boot
    const OwnerTag elsewhere = Owner(self.host ^ 1, 7, 1, 1);
    struct Case {
        const char* what;
        OwnerTag owner;
        bool complete;
        int error;      // of the call
        bool restored;  // the old bytes were put back first
        bool copyStays;
    };
    const Case cases[] = {
        {"an ended call's whole copy", ended, true, 0, true, false},
        {"an ended call's copy never completed", ended, false, 0, false, false},
        {"a running call's copy", self, true, EBUSY, false, true},
        {"another machine's call's copy", elsewhere, true, EBUSY, false, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string source = dir / "source";
        const std::string destination = dir / "destination";
        const Bytes old = Pattern(3000, 1);
        const Bytes cutOff = Pattern(5000, 2);  // what a killed write left
        WriteFile(source, Pattern(4000, 3));
        WriteFile(destination, cutOff);
        LeaveCopy(dir.path().string(), destination, old, c.owner, c.complete);

        const kestrane::TransformResult result = EncryptOver(source, destination);
        EXPECT_EQ(result.error, c.error) << c.what;
        if (c.error != 0) {
            EXPECT_EQ(ReadFile(destination), cutOff) << c.what << ": touched";
        }
        EXPECT_EQ(dir.Entries().size(), c.copyStays ? 3U : 2U) << c.what;
        if (c.restored) {
            // Put back first: a next call that then stops early (here asked
            // to, between chunks) leaves exactly the old bytes.
            WriteFile(source, Pattern(700000, 6));
            WriteFile(destination, cutOff);
            LeaveCopy(dir.path().string(), destination, old, ended, true);
            kestrane::Endpoints endpoints;
            endpoints.sourcePath = source.c_str();
            endpoints.destinationPath = destination.c_str();
            std::atomic<bool> cancel{true};
            kestrane::TransformOptions options;
            options.cancel = &cancel;
            EXPECT_EQ(kestrane::Transform(endpoints, kestrane::Direction::kEncrypt, options).error,
                      kestrane::kCancelled)
                << c.what;
            EXPECT_EQ(ReadFile(destination), old) << c.what << ": not put back";
            EXPECT_EQ(dir.Entries().size(), 2U) << c.what;
        }
    }
}

// A copy's name is an ordinary one too: a file of the user's own that
// bears it (".kestrane-rc" beside inode 12) is neither put into the file
// nor removed, whatever it holds after its first bytes.
TEST(WorkFiles, AUsersOwnFileUnderACopysNameIsLeftAlone)
{
    TempDir dir;
    const std::string source = dir / "source";
    const std::string destination = dir / "destination";
    WriteFile(source, Pattern(4000, 3));
    WriteFile(destination, Pattern(5000, 2));
    struct stat status {};
    ASSERT_EQ(stat(destination.c_str(), &status), 0);
    kestrane::WorkName name;
    kestrane::RollbackName(name, status.st_ino);
    const std::string own = dir / name;
    const std::string text = "export PATH=$HOME/bin:$PATH\n";
    WriteFile(own, Bytes(text.begin(), text.end()));

    EXPECT_EQ(EncryptOver(source, destination).error, 0);
    EXPECT_EQ(ReadFile(own), Bytes(text.begin(), text.end()));
}

// What another user puts beside a file under a copy's name -- a forged
// copy, a link -- is never put into the file nor removed: the call goes on
// as if there were none.
TEST(WorkFiles, ACopyPlantedByAnotherUserIsNeverPutBack)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    const OwnerTag self = kestrane::platform::ThisProcess();
    for (const bool asLink : {false, true}) {
        SCOPED_TRACE(asLink ? "a link under the name" : "another user's copy");
        TempDir dir;
        const std::string source = dir / "source";
        const std::string destination = dir / "destination";
        const Bytes plain = Pattern(4000, 3);
        WriteFile(source, plain);
        WriteFile(destination, Pattern(5000, 2));
        LeaveCopy(dir.path().string(), destination, Pattern(3000, 1),
                  Owner(self.host, self.boot ^ 1, 1, 1), true);
        std::string planted;
        for (const std::string& entry : dir.Entries()) {
            if (entry.rfind(".kestrane-r", 0) == 0) {
                planted = dir / entry;
            }
        }
        ASSERT_FALSE(planted.empty());
        if (asLink) {
            ASSERT_EQ(std::remove(planted.c_str()), 0);
            ASSERT_EQ(symlink(source.c_str(), planted.c_str()), 0);
        } else {
            ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
        }
        const kestrane::TransformResult result = EncryptOver(source, destination);
        EXPECT_EQ(result.error, 0) << (asLink ? "link" : "another user's copy");
        const Bytes now = ReadFile(destination);
        ASSERT_FALSE(now.empty());
        EXPECT_EQ(now, ExpectedRecord(plain, now[0])) << (asLink ? "link" : "another user's");
        EXPECT_EQ(dir.Entries().size(), 3U) << "the planted name was removed";
    }
}

// A copy made by the file's owner, another user than this one, is the
// owner's cut-off write: put back, not left while the part-written file is
// taken for the file.
TEST(WorkFiles, ACopyByTheFilesOwnerIsPutBack)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    TempDir dir;
    const std::string file = dir / "file";
    const Bytes old = Pattern(6000, 7);
    WriteFile(file, Pattern(9000, 8));
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    const OwnerTag self = kestrane::platform::ThisProcess();
    LeaveCopy(dir.path().string(), file, old, Owner(self.host, self.boot ^ 1, 1, 1), true);
    for (const std::string& entry : dir.Entries()) {
        if (entry.rfind(".kestrane-r", 0) == 0) {
            ASSERT_EQ(chown((dir / entry).c_str(), 65534, 65534), 0);
        }
    }
    EXPECT_EQ(kestrane::RecoverDestination(file.c_str()), 0);
    EXPECT_EQ(ReadFile(file), old);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"file"});
}

// Removing what ended processes left takes only this user's files: anyone
// who may make names in a shared directory may give a file of theirs a new
// file's name, an ended process's included.
TEST(WorkFiles, OnlyThisUsersAbandonedNewFilesAreRemoved)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    TempDir dir;
    const OwnerTag self = kestrane::platform::ThisProcess();
    const OwnerTag ended = Owner(self.host, self.boot ^ 1, 1, 1);
    kestrane::WorkName mine;
    kestrane::WorkName theirs;
    kestrane::NewFileName(mine, "a", ended, 1);
    kestrane::NewFileName(theirs, "b", ended, 2);
    WriteFile(dir / mine, Pattern(10, 1));
    WriteFile(dir / theirs, Pattern(10, 2));
    ASSERT_EQ(chown((dir / theirs).c_str(), 65534, 65534), 0);
    EXPECT_EQ(kestrane::RemoveAbandonedFiles(dir.path().string().c_str()), 0);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{theirs});
}

// The tool asks for the same before it judges a file it was writing.
TEST(WorkFiles, RecoveringAPathPutsTheOldContentBack)
{
    TempDir dir;
    const std::string file = dir / "file";
    const Bytes old = Pattern(70000, 4);
    WriteFile(file, Pattern(100000, 5));
    const OwnerTag self = kestrane::platform::ThisProcess();
    LeaveCopy(dir.path().string(), file, old, Owner(self.host, self.boot ^ 1, 1, 1), true);
    // The copy carries the file's times from before the write.
    const struct timespec before[2] = {{978307200, 5}, {978307200, 7}};
    for (const std::string& entry : dir.Entries()) {
        if (entry.rfind(".kestrane-r", 0) == 0) {
            ASSERT_EQ(utimensat(AT_FDCWD, (dir / entry).c_str(), before, 0), 0);
        }
    }
    EXPECT_EQ(kestrane::RecoverDestination(file.c_str()), 0);
    EXPECT_EQ(ReadFile(file), old);
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 978307200);
    EXPECT_EQ(status.st_mtim.tv_nsec, 7);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"file"});
    EXPECT_EQ(kestrane::RecoverDestination(file.c_str()), 0);  // nothing left to do
    EXPECT_EQ(kestrane::RecoverDestination((dir / "missing").c_str()), 0);
    // A name another may have made: a link is never followed (a dangling
    // one's target never made), a pipe never opened to wait for a reader.
    ASSERT_EQ(symlink((dir / "made").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(kestrane::RecoverDestination((dir / "link").c_str()), 0);
    EXPECT_EQ(kestrane::RecoverDestination((dir / "pipe").c_str()), 0);
    EXPECT_NE(access((dir / "made").c_str(), F_OK), 0) << "a link's target was made";
}

// A mark on a file says where its copy is; a mark whose copy is gone (its
// removal on disk, the mark's not, when the power went) is taken off and
// the call goes on, in place too.
TEST(WorkFiles, AMarkLeftBehindIsTakenOffAndTheCallGoesOn)
{
    TempDir dir;
    // tmpfs keeps attributes larger than a path can be.
    char shm[] = "/dev/shm/kestrane-mark-XXXXXX";
    const bool large = mkdtemp(shm) != nullptr;
    const std::string places[] = {dir.path().string(), large ? shm : dir.path().string()};
    const Bytes plain = Pattern(3000, 6);
    // A mark whose copy is gone, and one longer than any path (which
    // anyone who may write the file may set, where attributes are large).
    for (const std::string& place : places) {
        const std::string file = place + "/file";
        const std::string other = place + "/other";
        const std::string mark =
            place + "/.kestrane-r" + (place == shm ? std::string(5000, 'a') : "1z");
        SCOPED_TRACE(mark.size());
        WriteFile(file, plain);
        std::remove(other.c_str());
        ASSERT_EQ(link(file.c_str(), other.c_str()), 0);
        if (setxattr(file.c_str(), "user.kestrane.copy", mark.data(), mark.size(), 0) != 0) {
            continue;  // no user attributes here, or none that large
        }
        EXPECT_EQ(EncryptOver(file, file).error, 0);
        const Bytes now = ReadFile(file);
        ASSERT_FALSE(now.empty());
        EXPECT_EQ(now, ExpectedRecord(plain, now[0]));
        char value[64];
        EXPECT_LT(getxattr(file.c_str(), "user.kestrane.copy", value, sizeof value), 0);
    }
    if (large) {
        std::filesystem::remove_all(shm);
    }
}

// Whoever may write a file may set its mark to any path, and whoever may
// make names beside it may put anything under its copy's name: root's call
// on such a file removes, truncates and restores nothing but the file, and
// is not kept from writing it.
TEST(WorkFiles, MarksAndNamesOfOthersNeverTurnACallAgainstItsCaller)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    enum class Trap {
        kMarkToAnEmptyFile,
        kMarkToZeros,
        kMarkToAnotherFilesCopy,
        kLinkAtTheName,
        kTheirFileAtTheName,
        kOwnersFileAtTheName,
        kSocketAtTheName
    };
    const OwnerTag self = kestrane::platform::ThisProcess();
    for (const Trap trap :
         {Trap::kMarkToAnEmptyFile, Trap::kMarkToZeros, Trap::kMarkToAnotherFilesCopy,
          Trap::kLinkAtTheName, Trap::kTheirFileAtTheName, Trap::kOwnersFileAtTheName,
          Trap::kSocketAtTheName}) {
        SCOPED_TRACE(static_cast<int>(trap));
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
        const std::string file = dir / "file";
        const std::string victim = dir / "victim";
        const Bytes plain = Pattern(5000, 2);
        WriteFile(file, plain);
        ASSERT_EQ(link(file.c_str(), (dir / "second").c_str()), 0);
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        const Bytes kept = trap == Trap::kMarkToZeros ? Bytes(64, 0) : Bytes();
        WriteFile(victim, kept);
        std::string target = victim;
        Bytes theirs;
        if (trap == Trap::kMarkToAnotherFilesCopy) {
            // A whole copy of root's, of another file, whose maker has ended.
            const std::string sub = dir / "sub";
            ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
            WriteFile(sub + "/x", Pattern(100, 1));
            LeaveCopy(sub, sub + "/x", Pattern(50, 3), Owner(self.host, self.boot ^ 1, 1, 1), true);
            struct stat x {};
            ASSERT_EQ(stat((sub + "/x").c_str(), &x), 0);
            kestrane::WorkName copy;
            kestrane::RollbackName(copy, x.st_ino);
            target = sub + "/" + copy;
            theirs = ReadFile(target);
        }
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        kestrane::WorkName name;
        kestrane::RollbackName(name, st.st_ino);
        const std::string at = dir / name;
        if (trap == Trap::kLinkAtTheName) {
            ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
            ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0);
        } else if (trap == Trap::kTheirFileAtTheName) {
            // Begun as a copy would, by a third user.
            WriteFile(at, Bytes(16, 0));
            ASSERT_EQ(chown(at.c_str(), 12345, 12345), 0);
        } else if (trap == Trap::kOwnersFileAtTheName) {
            // The file's own owner's, beginning as a copy would: no header.
            Bytes own(16, 0);
            const std::string text = "important user data\n";
            own.insert(own.end(), text.begin(), text.end());
            WriteFile(at, own);
            ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
        } else if (trap == Trap::kSocketAtTheName) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(at.size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, at.c_str(), at.size());
            const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_EQ(bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            close(socket);
        } else {
            ASSERT_EQ(setxattr(file.c_str(), "user.kestrane.copy", target.data(), target.size(), 0),
                      0);
        }
        EXPECT_EQ(EncryptOver(file, file).error, 0);
        const Bytes now = ReadFile(file);
        ASSERT_FALSE(now.empty());
        EXPECT_EQ(now, ExpectedRecord(plain, now[0]));
        EXPECT_EQ(ReadFile(victim), kept) << "the victim was changed or removed";
        if (trap == Trap::kMarkToAnotherFilesCopy) {
            EXPECT_EQ(ReadFile(target), theirs) << "another file's copy was used or removed";
        }
        struct stat planted {};
        EXPECT_EQ(lstat(at.c_str(), &planted) == 0,
                  trap == Trap::kLinkAtTheName || trap == Trap::kTheirFileAtTheName ||
                      trap == Trap::kOwnersFileAtTheName || trap == Trap::kSocketAtTheName);
    }
}
#endif

}  // namespace
