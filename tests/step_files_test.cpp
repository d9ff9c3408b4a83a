// What the library tells a caller of a file relative to a step: a result's
// bytes made from its input's, the judgement of what a cut-off direct
// write may leave (files as a kill leaves them, bytes counted one by one
// across the pieces the judgement reads), and the mode a result keeps
// where part of its input's identity is refused.
#include "support/temp_dir.h"

#include "identity.h"
#include "key_table.h"
#include "step_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace kestrane_test;
using kestrane::Direction;

// The key index of every record these tests make; kKey + 1 serves where a case needs a different
// index.
constexpr int kKey = 7;

Bytes Encrypted(const Bytes& plain, int key)
{
    // A record is one key-index byte followed by each plain byte XORed with the single table entry
    // at that index, so it is one byte longer than its input: with kKey, 10 plain bytes give an
    // 11-byte record that starts with 7.
    Bytes record(plain.size() + 1);
    record[0] = static_cast<unsigned char>(key);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        record[i + 1] = static_cast<unsigned char>(plain[i] ^ kestrane::kKeyTable[key]);
    }
    return record;
}

Bytes Decrypted(const Bytes& record)
{
    // This reverses Encrypted, taking the key index from the record's first byte; it expects a
    // record of at least that one byte.
    Bytes plain(record.size() - 1);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<unsigned char>(record[i + 1] ^ kestrane::kKeyTable[record[0]]);
    }
    return plain;
}

// The first cut bytes of the result over the old bytes, in a file of size
// bytes (zeros past both): what a direct write leaves when cut off there.
Bytes CutAt(const Bytes& old, const Bytes& result, std::size_t cut, std::size_t size)
{
    // Example: with old of 10 bytes, result of 11, cut 4 and size 11, the file holds result bytes
    // 0 to 3, old bytes 4 to 9, and a zero at 10.
    Bytes file(size, 0);
    for (std::size_t i = 0; i < size; ++i) {
        file[i] = i < cut && i < result.size() ? result[i] : i < old.size() ? old[i] : 0;
    }
    return file;
}

TEST(StepFiles, ResultPieceMakesTheResultFromTheInputAroundIt)
{
    // Encrypted result byte i needs input byte i - 1, and byte 0, the key index, needs none;
    // decrypted result byte i needs input byte i + 1. So "encrypt inside" asks for result bytes 4
    // to 6, needs input 3 to 5, is given 3 to 7, and makes all 3.
    const Bytes plain = Pattern(10, 3);
    const Bytes record = Encrypted(plain, kKey);
    struct Case {
        const char* name;
        Direction direction;
        const Bytes* input;
        const Bytes* result;
        std::uint64_t at;
        std::size_t count;
        std::uint64_t inputFrom;  // the input given: from here...
        std::size_t inputCount;   // ...this many bytes
        // made is the expected count of bytes from at. Where the input given does not cover all
        // that the range needs, only bytes needing no input are made, as the last two cases show;
        // a range starting past the result's end gives none.
        std::size_t made;
    };
    const Case cases[] = {
        {"encrypt from the start", Direction::kEncrypt, &plain, &record, 0, 4, 0, 5, 4},
        {"encrypt inside", Direction::kEncrypt, &plain, &record, 4, 3, 3, 5, 3},
        {"encrypt to the end", Direction::kEncrypt, &plain, &record, 8, 10, 7, 3, 3},
        {"encrypt past the end", Direction::kEncrypt, &plain, &record, 11, 2, 9, 1, 0},
        {"decrypt from the start", Direction::kDecrypt, &record, &plain, 0, 4, 0, 6, 4},
        {"decrypt to the end", Direction::kDecrypt, &record, &plain, 7, 10, 6, 5, 3},
        {"decrypt past the end", Direction::kDecrypt, &record, &plain, 10, 1, 9, 2, 0},
        // Too little input: only the key index, which needs none.
        {"encrypt given nothing", Direction::kEncrypt, &plain, &record, 0, 4, 0, 0, 1},
        {"decrypt given too little", Direction::kDecrypt, &record, &plain, 2, 4, 3, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes made(c.count, 0xEE);
        // For decrypt, the key passed is the one stored in the record. ResultPiece also gets the
        // whole input's size, the window's first byte, the window's offset and length, and the
        // range wanted.
        const std::size_t got = kestrane::ResultPiece(
            c.direction, c.direction == Direction::kEncrypt ? kKey : record[0], c.input->size(),
            c.input->data() + c.inputFrom, c.inputFrom, c.inputCount, c.at, c.count, made.data());
        EXPECT_EQ(got, c.made);
        for (std::size_t i = 0; i < got; ++i) {
            // Each byte made is compared with the whole result at its absolute position, at + i.
            EXPECT_EQ(made[i], (*c.result)[static_cast<std::size_t>(c.at + i)])
                << "byte " << c.at + i;
        }
    }
}

// The file should be accepted as the input overwritten by some prefix of the result, at either the
// input's size or the result's. It should be refused for any byte matching neither, a wrong key
// index, or any other size.
TEST(StepFiles, ACutOffDirectWriteIsToldFromAFileWrittenSince)
{
    // Larger than the piece the judgement reads at once, so that a result's
    // byte whose input lies in the piece before is judged too.
    const Bytes plain = Pattern((std::size_t{256} << 10) + 1000, 5);
    const Bytes record = Encrypted(plain, kKey);
    // A cut at piece + 1 writes the result byte at index piece, whose input byte, at piece - 1,
    // lies in the first piece.
    const std::size_t piece = std::size_t{256} << 10;
    struct Case {
        const char* name;
        Direction direction;
        Bytes file;
        bool expected;
    };
    Bytes otherByte = CutAt(plain, record, 100, plain.size());
    // Byte 50 lies inside the 100 result bytes already written, so it no longer matches the result
    // there.
    otherByte[50] = static_cast<unsigned char>(otherByte[50] ^ 0x55);
    Bytes otherPast = CutAt(plain, record, piece + 10, plain.size());
    // Byte piece + 500 lies past the cut at piece + 10, so it should still be the input's byte;
    // one flipped bit there must be noticed in the second piece.
    otherPast[piece + 500] = static_cast<unsigned char>(otherPast[piece + 500] ^ 1);
    Bytes wrongKey = record;
    wrongKey[0] = static_cast<unsigned char>(kKey + 1);
    Bytes longer = record;
    longer.push_back(0);
    // One byte short of the input, so it has neither size a cut-off write could leave.
    Bytes shorter(plain.begin(), plain.end() - 1);
    const Case cases[] = {
        {"encrypt: untouched", Direction::kEncrypt, plain, true},
        {"encrypt: whole", Direction::kEncrypt, record, true},
        {"encrypt: room reserved, nothing written", Direction::kEncrypt,
         CutAt(plain, record, 0, record.size()), true},
        {"encrypt: cut in the first piece", Direction::kEncrypt,
         CutAt(plain, record, 100, record.size()), true},
        {"encrypt: cut just past a piece", Direction::kEncrypt,
         CutAt(plain, record, piece + 1, plain.size()), true},
        {"encrypt: cut before the size grew", Direction::kEncrypt,
         CutAt(plain, record, 3000, plain.size()), true},
        {"encrypt: another byte", Direction::kEncrypt, otherByte, false},
        {"encrypt: another byte in the second piece", Direction::kEncrypt, otherPast, false},
        {"encrypt: another key index", Direction::kEncrypt, wrongKey, false},
        {"encrypt: longer than the result", Direction::kEncrypt, longer, false},
        {"encrypt: shorter than the input", Direction::kEncrypt, shorter, false},
        {"decrypt: untouched", Direction::kDecrypt, record, true},
        {"decrypt: whole", Direction::kDecrypt, plain, true},
        {"decrypt: cut across a piece", Direction::kDecrypt,
         CutAt(record, plain, piece + 7, record.size()), true},
        {"decrypt: another byte", Direction::kDecrypt,
         CutAt(record, Bytes(plain.size(), 1), 10, record.size()), false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool encrypt = c.direction == Direction::kEncrypt;
        // The copy holds the step's input, plain for encrypt and the record for decrypt; both
        // files are rewritten for each case in the same directory.
        WriteFile(dir / "copy", encrypt ? plain : record);
        WriteFile(dir / "file", c.file);
        EXPECT_EQ(kestrane::CutOffAsExpected((dir / "file").c_str(), (dir / "copy").c_str(),
                                             c.direction, kKey),
                  c.expected);
    }
}

TEST(StepFiles, NothingIsTakenForACutOffWriteWhereTheCopyTellsNone)
{
    TempDir dir;
    WriteFile(dir / "file", Bytes{1, 2, 3});
    const std::string file = dir / "file";
    const std::string copy = dir / "copy";
    // No copy to compare with, an empty record, no record at all.
    EXPECT_FALSE(kestrane::CutOffAsExpected(file.c_str(), copy.c_str(), Direction::kEncrypt, 1));
    WriteFile(copy, Bytes{});
    EXPECT_FALSE(kestrane::CutOffAsExpected(file.c_str(), copy.c_str(), Direction::kDecrypt, 1));
    WriteFile(copy, Bytes{200, 2, 3, 4});
    EXPECT_FALSE(kestrane::CutOffAsExpected(file.c_str(), copy.c_str(), Direction::kDecrypt, 1));
    // A key index no record has.
    WriteFile(copy, Bytes{1, 2});
    EXPECT_FALSE(kestrane::CutOffAsExpected(file.c_str(), copy.c_str(), Direction::kEncrypt, 30));
    // Without a copy kept, a file nothing cut off is left for the caller.
    EXPECT_TRUE(kestrane::TakeBackCutOffWrite(file.c_str(), nullptr, Direction::kEncrypt, 1));
    EXPECT_EQ(ReadFile(file), (Bytes{1, 2, 3}));
}

TEST(StepFiles, ContentTellsTheInputTheResultAndAnythingElse)
{
    TempDir dir;
    const Bytes plain = Pattern(1000, 9);
    const Bytes record = Encrypted(plain, kKey);
    std::uint64_t print = 0;
    int key = 0;
    WriteFile(dir / "plain", plain);
    // PlainFingerprint returns 0 and fills print and key; for this plain file, key comes back as
    // -1.
    ASSERT_EQ(kestrane::PlainFingerprint((dir / "plain").c_str(), false, print, key), 0);
    EXPECT_EQ(key, -1);
    // These facts describe encrypting this plain file with kKey, and ContentOf checks each file
    // against them.
    kestrane::StepFacts step;
    step.direction = Direction::kEncrypt;
    step.inputSize = plain.size();
    step.plain = print;
    step.keyIndex = kKey;
    Bytes other = plain;
    // Same size as the input, with one bit different in the last byte, so only the content tells
    // it apart.
    other[999] = static_cast<unsigned char>(other[999] ^ 1);
    struct Case {
        const char* name;
        Bytes file;
        kestrane::StepContent expected;
    };
    const Case cases[] = {
        {"input", plain, kestrane::StepContent::kInput},
        {"result", record, kestrane::StepContent::kResult},
        {"result of another key", Encrypted(plain, kKey + 1), kestrane::StepContent::kNeither},
        {"another input", other, kestrane::StepContent::kNeither},
        {"another size", Bytes(10, 1), kestrane::StepContent::kNeither},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "file", c.file);
        EXPECT_EQ(kestrane::ContentOf((dir / "file").c_str(), c.file.size(), step), c.expected);
    }
    // This confirms that Decrypted undoes Encrypted, so the "result" case above is a true
    // encryption of the input.
    EXPECT_EQ(Decrypted(record), plain);
}

// Refusing the owner drops setuid and setgid: 06775 becomes 00775. Refusing the group drops setgid
// and the group bits: 06775 becomes 04705. Refusing the ACL drops group and other bits: 06775
// becomes 06700. The file-type bits of 0100644 are dropped too, giving 00644.
TEST(Identity, APermissionThatRestsOnWhatWasRefusedIsWithheld)
{
    struct Case {
        std::uint32_t mode;
        bool owner;
        bool group;
        bool acl;
        std::uint32_t given;
    };
    const Case cases[] = {
        {06775, true, true, true, 06775},    {06775, false, true, true, 00775},
        {06775, true, false, true, 04705},   {06775, true, true, false, 06700},
        {06775, false, false, false, 00700}, {0100644, true, true, true, 00644},
    };
    for (const Case& c : cases) {
        kestrane::IdentityGiven given;
        given.owner = c.owner;
        given.group = c.group;
        given.acl = c.acl;
        EXPECT_EQ(kestrane::ModeToGive(c.mode, given), c.given)
            << std::oct << c.mode << " " << c.owner << c.group << c.acl;
    }
}

}  // namespace
