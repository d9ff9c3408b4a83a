// What the primitives' answers mean (file_rules.h): whether a lock was had,
// whose work files may be acted on, whether a new file took an identity and
// what a directory gives new files. Pure rules, one table each.
#include "file_rules.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

namespace {

using kestrane::platform::FileStatus;

TEST(FileRules, LockAnswersSayHeldAnothersOrNoLocksHere)
{
    struct Case {
        int taken;
        int file;   // LockFile
        int place;  // HoldPlace
    };
    const Case cases[] = {
        {0, 0, 0},
        {EWOULDBLOCK, EWOULDBLOCK, EBUSY},
        // A file system without locks: written without them, and a work
        // directory's maker is judged by its liveness alone.
        {ENOLCK, 0, 0},
        {EOPNOTSUPP, 0, 0},
        {ENOTSUP, 0, 0},
        {ENOSYS, 0, 0},
        {EINVAL, 0, 0},
        // Anything else stops a write, but says nothing of a directory.
        {EIO, EIO, 0},
        {EBADF, EBADF, 0},
        {EACCES, EACCES, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrane::platform::LockAnswer(c.taken), c.file) << c.taken;
        EXPECT_EQ(kestrane::platform::HoldAnswer(c.taken), c.place) << c.taken;
    }
}

FileStatus Made(bool regular, std::uint64_t owner)
{
    FileStatus status;
    status.regular = regular;
    status.owner = owner;
    return status;
}

TEST(FileRules, WorkFilesAndCopiesAreTrustedByWhoMadeThem)
{
    constexpr std::uint64_t kUser = 1000;
    constexpr std::uint64_t kOther = 1001;
    constexpr std::uint64_t kTargetOwner = 1002;
    struct Case {
        FileStatus file;
        bool work;  // as a work file
        bool copy;  // as a copy of old bytes of a file kTargetOwner owns
    };
    const Case cases[] = {
        {Made(true, kUser), true, true},
        {Made(true, 0), true, true},  // the administrator's
        {Made(true, kOther), false, false},
        {Made(true, kTargetOwner), false, true},  // the target's owner gains nothing
        {Made(false, kUser), false, false},       // never anything but a regular file
        {Made(false, kTargetOwner), false, false},
    };
    const FileStatus target = Made(true, kTargetOwner);
    for (const Case& c : cases) {
        EXPECT_EQ(kestrane::platform::TrustedWorkStatus(c.file, kUser), c.work) << c.file.owner;
        EXPECT_EQ(kestrane::platform::TrustedCopyStatus(c.file, target, kUser), c.copy)
            << c.file.owner;
    }
}

FileStatus Identity(std::uint64_t owner, std::uint64_t group, std::uint32_t mode)
{
    FileStatus status;
    status.owner = owner;
    status.group = group;
    status.mode = mode;
    return status;
}

TEST(FileRules, ANewFileTookTheIdentityOnlyWhereItLooksTheSame)
{
    const FileStatus wanted = Identity(1000, 100, 04750);
    struct Case {
        FileStatus got;
        int took;
    };
    const Case cases[] = {
        {Identity(1000, 100, 04750), 0},
        {Identity(1001, 100, 04750), EPERM},  // a chown the file system ignored
        {Identity(1000, 101, 04750), EPERM},
        {Identity(1000, 100, 0750), EPERM},  // set-user-ID cleared by a chown
        {Identity(1000, 100, 0755), EPERM},  // a chmod ignored (bindfs, FAT)
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrane::platform::IdentityTook(wanted, c.got), c.took)
            << c.got.owner << " " << c.got.group << " " << c.got.mode;
    }
    // Only a file system without such things is forgiven a refusal.
    for (const int error : {ENOSYS, ENOTSUP, EOPNOTSUPP}) {
        EXPECT_TRUE(kestrane::platform::NotOnThisFileSystem(error)) << error;
    }
    for (const int error : {0, EPERM, EACCES, EIO, EROFS}) {
        EXPECT_FALSE(kestrane::platform::NotOnThisFileSystem(error)) << error;
    }
}

TEST(FileRules, ANewFilesGroupAndExactCreationFollowTheDirectory)
{
    constexpr std::uint64_t kDirectory = 50;
    constexpr std::uint64_t kProcess = 60;
    struct Case {
        bool exactFileSystem;
        bool setGroupId;
        std::uint64_t directoryGroup;
        bool exact;
        std::uint64_t group;
    };
    const Case cases[] = {
        {true, true, kDirectory, true, kDirectory},  // set-group-ID: the directory's
        {true, false, kDirectory, false, kProcess},  // grpid could make it the directory's
        {true, false, kProcess, true, kProcess},     // both rules agree
        {false, true, kDirectory, false, kDirectory}, {false, false, kProcess, false, kProcess},
    };
    for (const Case& c : cases) {
        kestrane::platform::FolderFacts facts;
        kestrane::platform::JudgeNewFiles(c.exactFileSystem, c.setGroupId, c.directoryGroup,
                                          kProcess, facts);
        EXPECT_EQ(facts.exactCreation, c.exact);
        EXPECT_EQ(facts.newGroup, c.group);
    }
}

}  // namespace
