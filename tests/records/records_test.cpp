// Readers and writers of records through the public C++ header, linked
// against KestraneRecords as a host links it.
#include "KestraneEncrypt.h"
#include "KestraneRecords.h"
#include "support/temp_dir.h"
#include "support/test_support.h"
#include "support/xattrs.h"

#include "file_primitives.h"
#include "key_table.h"
#include "probe.h"
#include "work_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

namespace {

using kestrane_test::Bytes;
using kestrane_test::ExpectedRecord;
using kestrane_test::Pattern;
using kestrane_test::ReadFile;
using kestrane_test::TempDir;
using kestrane_test::WriteFile;

// The writer's chunk: sizes around it cross its boundaries.
constexpr std::size_t kChunk = std::size_t{256} << 10;

// Writes plain through a writer in pieces of piece bytes and commits.
int WriteRecord(const std::string& path, const Bytes& plain, std::size_t piece, int key)
{
    kestrane::Writer writer;
    int error = writer.Create(path.c_str(), key);
    for (std::size_t at = 0; error == 0 && at < plain.size(); at += piece) {
        error = writer.Write(plain.data() + at, std::min(piece, plain.size() - at));
    }
    return error != 0 ? error : writer.Commit();
}

Bytes ReadAll(const kestrane::Reader& reader, std::uint64_t offset, std::size_t size)
{
    Bytes bytes(size);
    std::size_t got = 0;
    EXPECT_EQ(reader.ReadAt(offset, bytes.data(), size, got), 0);
    bytes.resize(got);
    return bytes;
}

TEST(Records, RoundTripsAtEveryBoundary)
{
    TempDir dir;
    const std::string path = dir / "record";
    struct Case {
        std::size_t size;
        std::size_t piece;
    };
    const Case cases[] = {
        {0, 1},
        {1, 1},
        {4095, 7},
        {kChunk - 2, kChunk},
        {kChunk - 1, 1000},
        {kChunk, kChunk},
        {kChunk + 1, 4096},
        {3 * kChunk + 5, 3 * kChunk + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " in pieces of " + std::to_string(c.piece));
        const Bytes plain = Pattern(c.size, 7);
        const int key = static_cast<int>(c.size % KESTRANE_KEY_COUNT);
        ASSERT_EQ(WriteRecord(path, plain, c.piece, key), 0);
        // Byte for byte what MemEncrypt makes with that key index.
        EXPECT_EQ(ReadFile(path), ExpectedRecord(plain, key));

        kestrane::Reader reader;
        ASSERT_EQ(reader.Open(path.c_str()), 0);
        EXPECT_EQ(reader.Size(), c.size);
        EXPECT_EQ(reader.KeyIndex(), key);
        EXPECT_EQ(ReadAll(reader, 0, c.size + 10), plain);
        // At the end and past it: nothing, and no failure.
        EXPECT_TRUE(ReadAll(reader, c.size, 10).empty());
        EXPECT_TRUE(ReadAll(reader, c.size + 100, 10).empty());
        if (c.size > 2) {
            // A read across the end is cut at the end.
            EXPECT_EQ(ReadAll(reader, c.size - 2, 10), Bytes(plain.end() - 2, plain.end()));
        }
    }
}

// A positioned write: size bytes at offset (kAppend: a plain Write at
// the end).
struct Put {
    std::uint64_t offset;
    std::size_t size;
};
constexpr std::uint64_t kAppend = ~std::uint64_t{0};

// Carries out puts through a writer on path and on a model of the plain
// bytes, each put with its own pattern, and commits.
int WriteWithPuts(const std::string& path, const std::vector<Put>& puts, int key, Bytes& model)
{
    kestrane::Writer writer;
    int error = writer.Create(path.c_str(), key);
    for (std::size_t i = 0; error == 0 && i < puts.size(); ++i) {
        const Put& put = puts[i];
        const Bytes data = Pattern(put.size, static_cast<unsigned>(i + 1));
        const std::uint64_t at = put.offset == kAppend ? model.size() : put.offset;
        error = put.offset == kAppend ? writer.Write(data.data(), data.size())
                                      : writer.WriteAt(at, data.data(), data.size());
        if (model.size() < at + data.size()) {
            model.resize(static_cast<std::size_t>(at + data.size()));
        }
        std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
        if (error == 0 && writer.Size() != model.size()) {
            error = -1000;  // the end has moved wrong
        }
    }
    return error != 0 ? error : writer.Commit();
}

// Plain byte i is record byte i + 1, so the writer's chunks end at plain
// kChunk - 1, 2 * kChunk - 1...: overwrites at 0, on either side of those
// boundaries and across them, in bytes already in the new file and in
// bytes still in the chunk, over the end, at the end; then more appended
// after going back (which must land at the end).
TEST(Records, WritesAtOffsetsLayBytesOverWhatWasWritten)
{
    TempDir dir;
    const std::uint64_t b = kChunk - 1;  // the first plain byte of the second chunk
    struct Case {
        const char* name;
        std::vector<Put> puts;
    };
    const Case cases[] = {
        {"at 0 of an empty writer", {{0, 10}}},
        {"at 0, in the chunk", {{kAppend, 100}, {0, 1}, {0, 100}}},
        {"at 0, in the file", {{kAppend, 3 * kChunk}, {0, 5}}},
        {"at the chunk boundary - 1, in the file", {{kAppend, 2 * kChunk}, {b - 1, 1}}},
        {"at the chunk boundary, in the file", {{kAppend, 2 * kChunk}, {b, 1}}},
        {"at the chunk boundary + 1, in the file", {{kAppend, 2 * kChunk}, {b + 1, 1}}},
        {"across the chunk boundary", {{kAppend, 2 * kChunk}, {b - 2, 5}}},
        {"boundary - 1 .. + 1 while in the chunk",
         {{kAppend, kChunk - 2}, {b - 1, 1}, {kAppend, 3}, {b, 1}, {b + 1, 1}, {b - 2, 4}}},
        {"from the file into the chunk and past the end", {{kAppend, kChunk + 10}, {b - 100, 200}}},
        {"over several chunks", {{kAppend, 4 * kChunk + 7}, {3, 3 * kChunk + 1}}},
        {"at the end", {{kAppend, kChunk + 1}, {kChunk + 1, 7}, {kChunk + 8, kChunk}}},
        {"back, then appended through new chunks",
         {{kAppend, kChunk + 5}, {2, 3}, {kAppend, 2 * kChunk}, {b + 10, 4}, {kAppend, 1}}},
        {"nothing, anywhere", {{kAppend, 50}, {0, 0}, {50, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes model;
        ASSERT_EQ(WriteWithPuts(dir / "record", c.puts, 6, model), 0);
        EXPECT_EQ(ReadFile(dir / "record"), ExpectedRecord(model, 6));
    }

    // Over an existing file with a second name, written directly at the
    // commit from the new file: both names see the result.
    ASSERT_EQ(link((dir / "record").c_str(), (dir / "second").c_str()), 0);
    Bytes model;
    ASSERT_EQ(WriteWithPuts(dir / "record", {{kAppend, kChunk + 3}, {b, 2}, {1, 1}}, 8, model), 0);
    EXPECT_EQ(ReadFile(dir / "second"), ExpectedRecord(model, 8));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"record", "second"}));
}

TEST(Records, WritesAtOffsetsPastTheEndOrInStreamsAreRefused)
{
    TempDir dir;
    const Bytes data = Pattern(kChunk + 10, 4);
    kestrane::Writer writer;
    ASSERT_EQ(writer.Create((dir / "record").c_str(), 2), 0);
    EXPECT_TRUE(writer.Seekable());
    EXPECT_EQ(writer.WriteAt(1, data.data(), 1), EINVAL);  // no hole before the bytes
    ASSERT_EQ(writer.Write(data.data(), data.size()), 0);
    EXPECT_EQ(writer.WriteAt(data.size() + 1, data.data(), 1), EINVAL);
    EXPECT_EQ(writer.WriteAt(0, nullptr, 1), EINVAL);
    // Refusals write nothing and leave the writer working.
    EXPECT_EQ(writer.Size(), data.size());
    ASSERT_EQ(writer.Commit(), 0);
    EXPECT_EQ(ReadFile(dir / "record"), ExpectedRecord(data, 2));

    // A device is a stream: forward only, at its end.
    ASSERT_EQ(writer.Create("/dev/null", 2), 0);
    EXPECT_FALSE(writer.Seekable());
    ASSERT_EQ(writer.Write(data.data(), 10), 0);
    EXPECT_EQ(writer.WriteAt(9, data.data(), 1), ESPIPE);
    EXPECT_EQ(writer.WriteAt(11, data.data(), 1), ESPIPE);
    EXPECT_EQ(writer.WriteAt(10, data.data(), 1), 0);
    EXPECT_EQ(writer.Size(), 11U);
    EXPECT_EQ(writer.Commit(), 0);
}

TEST(Records, WriterUsesTheCurrentKeyIndexByDefault)
{
    TempDir dir;
    kestrane::Writer writer;
    ASSERT_EQ(writer.Create((dir / "now").c_str()), 0);
    const int now = kestrane_test::KeyIndexNow();
    const int key = writer.KeyIndex();
    ASSERT_EQ(writer.Commit(), 0);
    // The clock may tick between the two draws, never more than once.
    EXPECT_TRUE(key == now || key == kestrane_test::KeyIndexNow());
    EXPECT_EQ(ReadFile(dir / "now"), Bytes{static_cast<unsigned char>(key)});
}

TEST(Records, ReadsPastFourGibibytesOfASparseRecord)
{
    TempDir dir;
    const std::string path = dir / "sparse";
    const std::uint64_t boundary = std::uint64_t{1} << 32;
    const int key = 11;
    // A record of zeros (each scrambled to the key byte) up to 4 GiB + 64 KiB,
    // with a pattern written across the 4 GiB mark; only the pattern takes
    // space on disk.
    const Bytes pattern = Pattern(8192, 3);
    const Bytes record = ExpectedRecord(pattern, key);
    const Bytes scrambled(record.begin() + 1, record.end());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const unsigned char first = key;
    const off_t patternAt = static_cast<off_t>(boundary - 4096 + 1);  // record offset
    const bool made = pwrite(fd, &first, 1, 0) == 1 &&
                      pwrite(fd, scrambled.data(), scrambled.size(), patternAt) ==
                          static_cast<ssize_t>(scrambled.size()) &&
                      ftruncate(fd, static_cast<off_t>(boundary + 65536 + 1)) == 0;
    close(fd);
    if (!made) {
        GTEST_SKIP() << "no sparse file of 4 GiB here";
    }
    kestrane::Reader reader;
    ASSERT_EQ(reader.Open(path.c_str()), 0);
    EXPECT_EQ(reader.Size(), boundary + 65536);
    EXPECT_EQ(ReadAll(reader, boundary - 4096, pattern.size()), pattern);
    // The holes are zeros of the record: plain bytes equal to the key byte.
    const unsigned char hole = kestrane::kKeyTable[key];
    EXPECT_EQ(ReadAll(reader, boundary + 4096, 16), Bytes(16, hole));
    EXPECT_EQ(ReadAll(reader, boundary + 65536 - 3, 100), Bytes(3, hole));
}

TEST(Records, EightThreadsReadAtRandomOffsets)
{
    TempDir dir;
    const std::string path = dir / "record";
    const Bytes plain = Pattern(3 * kChunk + 123, 5);
    ASSERT_EQ(WriteRecord(path, plain, plain.size(), 17), 0);
    kestrane::Reader reader;
    ASSERT_EQ(reader.Open(path.c_str()), 0);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(t);
            Bytes buffer(70000);
            for (int i = 0; i < 400; ++i) {
                const std::uint64_t offset = random() % (plain.size() + 10);
                const std::size_t size = random() % buffer.size();
                std::size_t got = 0;
                const std::size_t expected =
                    offset >= plain.size() ? 0 : std::min<std::size_t>(size, plain.size() - offset);
                if (reader.ReadAt(offset, buffer.data(), size, got) != 0 || got != expected ||
                    !std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got),
                                plain.begin() + static_cast<std::ptrdiff_t>(offset))) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Records, ReaderRefusesWhatIsNoRecordWithItsCause)
{
    TempDir dir;
    WriteFile(dir / "empty", {});
    WriteFile(dir / "plain", {200, 1, 2});
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        int cause;
    };
    const Case cases[] = {
        {dir / "missing", ENOENT},
        {dir / "empty", KESTRANE_EMPTY_SOURCE},
        {dir / "plain", KESTRANE_NOT_A_RECORD},
        {dir / "fifo", KESTRANE_NOT_A_FILE},
        {dir.path().string(), EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        kestrane::Reader reader;
        EXPECT_EQ(reader.Open(c.path.c_str()), c.cause);
        EXPECT_FALSE(reader.IsOpen());
    }
}

TEST(Records, ReaderOfADescriptorTakesTheWholeFileAndLeavesItsPosition)
{
    TempDir dir;
    const Bytes plain = Pattern(1000, 1);
    WriteFile(dir / "record", ExpectedRecord(plain, 4));
    const int fd = open((dir / "record").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Wherever it stands: at the start, inside, at the end, past the end.
    for (const off_t position : {0, 300, 1001, 5000}) {
        SCOPED_TRACE(position);
        ASSERT_EQ(lseek(fd, position, SEEK_SET), position);
        {
            kestrane::Reader reader;
            ASSERT_EQ(reader.OpenDescriptor(fd), 0);
            EXPECT_EQ(reader.Size(), plain.size());
            EXPECT_EQ(ReadAll(reader, 0, 2000), plain);
        }
        // Still open (the caller's) and where it stood.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), position);
    }
    close(fd);

    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    kestrane::Reader reader;
    EXPECT_EQ(reader.OpenDescriptor(pipeEnds[0]), KESTRANE_NOT_A_FILE);
    EXPECT_EQ(reader.OpenDescriptor(-1), EBADF);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

TEST(Records, ReaderOfAFileCutShorterSaysItChanged)
{
    TempDir dir;
    WriteFile(dir / "record", ExpectedRecord(Pattern(5000), 2));
    kestrane::Reader reader;
    ASSERT_EQ(reader.Open((dir / "record").c_str()), 0);
    ASSERT_EQ(truncate((dir / "record").c_str(), 100), 0);
    Bytes buffer(1000);
    std::size_t got = 0;
    EXPECT_EQ(reader.ReadAt(50, buffer.data(), buffer.size(), got), KESTRANE_SOURCE_CHANGED);
    EXPECT_EQ(got, 0U);
}

// Writes bytes over a file in place, from offset on (cut first with
// truncate: as cp, which keeps the file, rewrites it).
void WriteInPlace(const std::string& path, const Bytes& bytes, off_t offset, bool truncate)
{
    const int fd = open(path.c_str(), O_WRONLY | (truncate ? O_TRUNC : 0));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Times long past, so that any write after it shows in the file's times
// whatever the clock's grain.
void AgeTimes(const std::string& path)
{
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
}

// The name the library gives the copy of a file's old bytes beside it.
std::string CopyNameOf(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    std::string digits;
    for (std::uint64_t n = status.st_ino; digits.empty() || n != 0; n /= 36) {
        digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    }
    return ".kestrane-r" + digits;
}

// The copy of a file's old bytes that a direct write of result over it,
// killed, leaves: its header (naming the file, by a call that has ended),
// the old bytes and the result.
Bytes CopyAsACallLeavesIt(const std::string& path, const Bytes& old, const Bytes& result,
                          std::uint64_t otherKey = 0)
{
    kestrane::platform::Probe probe;
    EXPECT_EQ(kestrane::platform::ProbeDestination(path.c_str(), nullptr, probe), 0);
    kestrane::RollbackHeader header;
    EXPECT_EQ(kestrane::platform::KeyOf(probe.file, header.key), 0);
    static_cast<void>(kestrane::platform::CloseFile(probe.file));
    kestrane::platform::ClosePlace(probe.place);
    header.key ^= otherKey;  // the file system since back under another identity
    header.owner = kestrane::platform::ThisProcess();
    header.owner.boot ^= 1;  // a boot ago: ended
    header.oldSize = old.size();
    header.complete = true;
    unsigned char bytes[kestrane::kRollbackHeaderSize];
    kestrane::EncodeRollbackHeader(header, bytes);
    Bytes copy(bytes, bytes + sizeof bytes);
    copy.insert(copy.end(), old.begin(), old.end());
    copy.insert(copy.end(), result.begin(), result.end());
    unsigned char trailer[kestrane::kResultTrailerSize];
    kestrane::EncodeResultTrailer(header, result.size(), trailer);
    copy.insert(copy.end(), trailer, trailer + sizeof trailer);
    return copy;
}

// A reader open on a record that is then rewritten in place (same file)
// reads what the file holds now, with the key index it holds now; a file
// that no longer begins with one is refused. By path and by descriptor.
TEST(Records, ReaderFollowsARecordRewrittenInPlace)
{
    TempDir dir;
    const std::string path = dir / "record";
    const Bytes before = Pattern(300000, 1);
    const Bytes after = Pattern(300000, 2);
    Bytes notARecord = Pattern(300001, 5);
    notARecord[0] = 200;
    struct Case {
        const char* what;
        Bytes written;
        bool truncate;  // cp; otherwise rsync --inplace
        int cause;
        Bytes read;
    };
    const Case cases[] = {
        {"cp of a record with another key", ExpectedRecord(after, 9), true, 0, after},
        {"rsync --inplace of a record with another key", ExpectedRecord(after, 9), false, 0, after},
        {"a record with the same key", ExpectedRecord(after, 3), false, 0, after},
        {"a non-record copied in", notARecord, true, EIO, {}},
        {"the key byte alone made no key index", {200}, false, EIO, {}},
    };
    for (const bool byDescriptor : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (byDescriptor ? ", by descriptor" : ", by path"));
            WriteFile(path, ExpectedRecord(before, 3));
            AgeTimes(path);
            const int fd = open(path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            kestrane::Reader reader;
            ASSERT_EQ(byDescriptor ? reader.OpenDescriptor(fd) : reader.Open(path.c_str()), 0);
            EXPECT_EQ(ReadAll(reader, 1000, 5000),
                      Bytes(before.begin() + 1000, before.begin() + 6000));
            WriteInPlace(path, c.written, 0, c.truncate);
            Bytes buffer(5000);
            std::size_t got = 0;
            EXPECT_EQ(reader.ReadAt(1000, buffer.data(), buffer.size(), got), c.cause);
            if (c.cause == 0) {
                EXPECT_EQ(buffer, Bytes(c.read.begin() + 1000, c.read.begin() + 6000));
                EXPECT_EQ(reader.KeyIndex(), c.written[0]);
                // Whole, in pieces of more than a chunk, from the new key on.
                EXPECT_EQ(ReadAll(reader, 0, c.read.size()), c.read);
            } else {
                EXPECT_EQ(got, 0U);
            }
            reader.Close();
            close(fd);
        }
    }
}

// A direct write cut off by a kill leaves the copy of the file's old bytes
// (beside it, or where the mark of a file with several names says) and the
// file a mixture of old and new bytes until the next call puts the old ones
// back: a reader refuses it (EIO), at open and when the cut comes while it
// is open, and reads again once the old bytes are back. A copy that no call
// would put back -- another user's, or one cut short before its header --
// is no cut-off write.
TEST(Records, ReaderRefusesWhatACutOffDirectWriteLeft)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
    const std::string path = dir / "a/record";
    const Bytes plain = Pattern(100000, 4);
    const Bytes record = ExpectedRecord(plain, 6);
    const Bytes mixed = ExpectedRecord(Pattern(40000, 8), 11);  // the new record's start
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        bool secondName;  // the copy beside another name, which the mark gives
        std::size_t copySize;
        bool othersCopy;
        bool editedSince;  // the file written after the cut, by its owner
        int cause;
        std::uint64_t otherKey = 0;
    };
    const Case cases[] = {
        {"copy beside the file", false, SIZE_MAX, false, false, EIO},
        {"copy beside its other name, marked", true, SIZE_MAX, false, false, EIO},
        {"copy cut short before its header", false, 40, false, false, 0},
        {"another user's copy", false, SIZE_MAX, true, false, 0},
        {"the file appended to since the cut", false, SIZE_MAX, false, true, 0},
        {"copy under another identity", false, SIZE_MAX, false, false, EIO, 0x100000000},
    };
    for (const bool whileOpen : {false, true}) {
        for (const Case& c : cases) {
            if (c.othersCopy && !root) {
                continue;  // only the administrator makes another user's file
            }
            SCOPED_TRACE(std::string(c.what) + (whileOpen ? ", cut while open" : ", then opened"));
            WriteFile(path, record);
            AgeTimes(path);
            const std::string other = dir / "b/other";
            if (c.secondName) {
                ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
            }
            const std::string copy =
                (c.secondName ? dir / "b" : dir / "a") + "/" + CopyNameOf(path);
            kestrane::Reader reader;
            if (whileOpen) {
                ASSERT_EQ(reader.Open(path.c_str()), 0);
                EXPECT_EQ(ReadAll(reader, 0, 1000), Bytes(plain.begin(), plain.begin() + 1000));
            }
            // The cut: the mark, the copy, then part of the new bytes.
            if (c.secondName &&
                setxattr(path.c_str(), "user.kestrane.copy", copy.data(), copy.size(), 0) != 0) {
                ASSERT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << errno;
                unlink(other.c_str());
                continue;  // no user attributes here: such files carry no mark
            }
            Bytes kept = CopyAsACallLeavesIt(path, record, mixed, c.otherKey);
            kept.resize(std::min(kept.size(), c.copySize));
            WriteFile(copy, kept);
            if (c.othersCopy) {
                ASSERT_EQ(
                    chown(copy.c_str(), kestrane_test::NobodyUid(), kestrane_test::NobodyUid()), 0);
            }
            WriteInPlace(path, mixed, 0, false);
            if (c.editedSince) {
                WriteInPlace(path, Bytes{'!'}, static_cast<off_t>(record.size()), false);
            }
            Bytes buffer(1000);
            std::size_t got = 0;
            const int cause = whileOpen ? reader.ReadAt(0, buffer.data(), buffer.size(), got)
                                        : reader.Open(path.c_str());
            EXPECT_EQ(cause, c.cause);
            if (c.cause != 0) {
                EXPECT_EQ(got, 0U);
                // Once the old bytes are back and the copy gone (as the next
                // call on the file leaves it), the record reads again.
                WriteInPlace(path, record, 0, true);
                ASSERT_EQ(unlink(copy.c_str()), 0);
                if (!whileOpen) {
                    ASSERT_EQ(reader.Open(path.c_str()), 0);
                }
                EXPECT_EQ(ReadAll(reader, 0, plain.size()), plain);
            }
            reader.Close();
            unlink(copy.c_str());
            unlink(other.c_str());
        }
    }
}

// An existing destination with two names, a mode, an attribute and an
// ACL: the commit keeps them all and both names see the new record.
TEST(Records, CommitKeepsTheDestinationsIdentity)
{
    TempDir dir;
    const std::string path = dir / "kept";
    WriteFile(path, {1, 2, 3});
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const bool attributes = kestrane_test::SetAttributes(path);
    const bool owned = geteuid() == 0 && chown(path.c_str(), 1234, 5678) == 0;
    const auto before = kestrane_test::Attributes(path);
    struct stat old {};
    ASSERT_EQ(stat(path.c_str(), &old), 0);

    const Bytes plain = Pattern(kChunk + 3);
    ASSERT_EQ(WriteRecord(path, plain, 1000, 9), 0);
    EXPECT_EQ(ReadFile(path), ExpectedRecord(plain, 9));
    struct stat now {};
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0640U);
    if (owned) {
        EXPECT_EQ(now.st_uid, 1234U);
        EXPECT_EQ(now.st_gid, 5678U);
    }
    if (attributes) {
        EXPECT_EQ(kestrane_test::Attributes(path), before);
    }
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"kept"});

    // Written directly when it has another name: both see the record.
    ASSERT_EQ(link(path.c_str(), (dir / "other").c_str()), 0);
    ASSERT_EQ(WriteRecord(path, Pattern(10), 10, 3), 0);
    EXPECT_EQ(ReadFile(dir / "other"), ExpectedRecord(Pattern(10), 3));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"kept", "other"}));
}

TEST(Records, AbortedOrDroppedWritersLeaveTheDestinationAsItWas)
{
    TempDir dir;
    const Bytes old = {9, 8, 7};
    WriteFile(dir / "old", old);
    {
        kestrane::Writer writer;
        ASSERT_EQ(writer.Create((dir / "old").c_str(), 1), 0);
        ASSERT_EQ(writer.Write(Pattern(kChunk * 2).data(), kChunk * 2), 0);
        writer.Abort();
        EXPECT_FALSE(writer.IsOpen());
    }
    {
        kestrane::Writer dropped;
        ASSERT_EQ(dropped.Create((dir / "old").c_str(), 1), 0);
        ASSERT_EQ(dropped.Write(Pattern(100).data(), 100), 0);
        kestrane::Writer fresh;
        ASSERT_EQ(fresh.Create((dir / "new").c_str(), 1), 0);
        ASSERT_EQ(fresh.Write(Pattern(100).data(), 100), 0);
    }
    EXPECT_EQ(ReadFile(dir / "old"), old);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"old"});
}

TEST(Records, AWriterKilledBeforeItsCommitLeavesNothing)
{
    TempDir dir;
    const Bytes old = Pattern(5000, 2);
    WriteFile(dir / "old", old);
    for (const std::string name : {"old", "new"}) {
        SCOPED_TRACE(name);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            kestrane::Writer writer;
            if (writer.Create((dir / name).c_str(), 5) == 0 &&
                writer.Write(Pattern(3 * kChunk).data(), 3 * kChunk) == 0) {
                raise(SIGKILL);
            }
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(ReadFile(dir / "old"), old);
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"old"});
    }
}

TEST(Records, WriterRefusalsAndFailuresCarryTheirCause)
{
    TempDir dir;
    kestrane::Writer writer;
    EXPECT_EQ(writer.Create((dir / "missing/dir/x").c_str()), ENOENT);
    EXPECT_EQ(writer.Create(dir.path().c_str()), EISDIR);
    EXPECT_EQ(writer.Create((dir / "x").c_str(), 30), EINVAL);
    EXPECT_EQ(writer.Create((dir / "x").c_str(), -2), EINVAL);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{});

    // A device that takes nothing: the failure sticks, and the commit says it.
    if (access("/dev/full", W_OK) == 0) {
        ASSERT_EQ(writer.Create("/dev/full", 0), 0);
        const Bytes data = Pattern(kChunk);
        EXPECT_EQ(writer.Write(data.data(), data.size()), ENOSPC);
        EXPECT_EQ(writer.Write(data.data(), 1), ENOSPC);
        EXPECT_EQ(writer.Commit(), ENOSPC);
        EXPECT_FALSE(writer.IsOpen());
    }
}

}  // namespace
