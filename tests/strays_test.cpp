// What a call may remove of what earlier calls left behind (strays.h): the
// rules over what the primitives report, one table each.
#include "strays.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

namespace {

using kestrane::platform::FileStatus;

constexpr std::uint64_t kUser = 1000;
constexpr std::uint64_t kOther = 1001;

FileStatus Found(std::uint64_t owner, std::uint32_t mode, std::uint64_t device = 1,
                 std::uint64_t inode = 7)
{
    FileStatus status;
    status.owner = owner;
    status.mode = mode;
    status.device = device;
    status.inode = inode;
    return status;
}

TEST(Strays, AnEndedCallsNewFileGoesOnlyWhereItIsThisUsers)
{
    struct Case {
        int looked;
        std::uint64_t owner;
        bool goes;
    };
    const Case cases[] = {
        {0, kUser, true},       {0, kOther, false},  // another user's file under a new file's name
        {0, 0, false},                               // not even the administrator's
        {ENOENT, kUser, false},                      // gone meanwhile
        {EACCES, kUser, false}, {ENOTSUP, kOther, true},  // no status by name: permissions guard it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrane::StrayFileGoes(c.looked, Found(c.owner, 0600), kUser), c.goes)
            << c.looked << " " << c.owner;
    }
}

TEST(Strays, AWorkDirectoryIsOursOnlyWhereNobodyElseCouldHaveMadeOrEnteredIt)
{
    const FileStatus same = Found(kOther, 0777);
    const FileStatus moved = Found(kUser, 0700, 1, 8);
    struct Case {
        FileStatus opened;
        bool made;
        const FileStatus* named;
        bool ours;
    };
    const Case cases[] = {
        {Found(kUser, 0700), false, nullptr, true},
        {Found(kUser, 0750), false, nullptr, false},  // others may enter
        {Found(kUser, 0701), false, nullptr, false},
        {Found(kOther, 0700), false, nullptr, false},  // another user's
        {Found(0, 0700), false, nullptr, false},
        // Made by this process: its own while the name leads to it,
        // whatever its owner and mode show.
        {Found(kOther, 0777), true, &same, true},
        {Found(kUser, 0700), true, &moved, false},   // another under the name
        {Found(kUser, 0700), true, nullptr, false},  // the name is gone
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrane::WorkDirectoryOurs(c.opened, c.made, c.named, kUser), c.ours)
            << c.opened.owner << " " << c.opened.mode << " " << c.made;
    }
}

TEST(Strays, OnlyNewFilesOfThisProcessGoFromItsOwnDirectory)
{
    const kestrane::OwnerTag self = kestrane::platform::ThisProcess();
    kestrane::WorkName mine;
    kestrane::NewFileName(mine, kestrane::kFolderWork, self, 1);
    kestrane::OwnerTag other = self;
    other.start += 1;  // another process that had this number
    kestrane::WorkName theirs;
    kestrane::NewFileName(theirs, kestrane::kFolderWork, other, 1);
    EXPECT_TRUE(kestrane::WorkEntryGoes(mine, true, self));
    EXPECT_FALSE(kestrane::WorkEntryGoes(theirs, true, self));
    // Never anything but a new file: a copy of old bytes stays.
    EXPECT_FALSE(kestrane::WorkEntryGoes(".kestrane-r-copy", true, self));
    EXPECT_FALSE(kestrane::WorkEntryGoes(".", true, self));
    // In another's directory, only those of ended processes: this one runs.
    EXPECT_FALSE(kestrane::WorkEntryGoes(mine, false, self));
}

}  // namespace
