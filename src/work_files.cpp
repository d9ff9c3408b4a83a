// The library's own work files, top to bottom:
//
//   numbers      base-36 digits in names, little-endian bytes in headers
//   owners       who made a work file, and whether that maker has ended
//   names        new files' and copies' names, told from a user's
//   copies       the header and trailer of a copy of old bytes, and what a
//                file cut off while being written directly can be
#include "work_files.h"

#include <cstring>

namespace kestrane {
namespace {

// Each character's position in this string is its digit value, which GetNumber recovers from the
// pointer strchr returns; only lowercase letters count as digits.
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char kPrefix[] = ".kestrane-";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;

// Appends value in base 36 (at least one digit) at *at, within end.
void PutNumber(char*& at, const char* end, std::uint64_t value)
{
    // 64 bits need at most 13 base-36 digits, so 16 is enough. Digits come out lowest first and
    // are written back highest first, so 100 gives 28 ('s') and then 2, and is written "2s". When
    // end is reached, the lowest digits are dropped.
    char digits[16];
    std::size_t count = 0;
    do {
        digits[count++] = kDigits[value % 36];
        value /= 36;
    } while (value != 0);
    while (count > 0 && at < end) {
        *at++ = digits[--count];
    }
}

// Reads a base-36 number ending at stop or '\0'; false when empty or bad.
bool GetNumber(const char*& at, char stop, std::uint64_t& value)
{
    value = 0;
    const char* const start = at;
    for (; *at != '\0' && *at != stop; ++at) {
        const char* const digit = std::strchr(kDigits, *at);
        // A fourteenth digit is refused; 13 is the most PutNumber writes for 64 bits.
        if (digit == nullptr || at - start >= 13) {
            return false;
        }
        value = value * 36 + static_cast<std::uint64_t>(digit - kDigits);
    }
    // The stop character is left at *at, not consumed, so callers can check which character ended
    // the number.
    return at != start;
}

// There is no bound check here; the 11 characters fit because every caller starts at the beginning
// of an 80-byte name.
void PutPrefix(char*& at, char kind)
{
    std::memcpy(at, kPrefix, kPrefixLength);
    at += kPrefixLength;
    *at++ = kind;
}

void PutBytes(unsigned char* at, std::uint64_t value)
{
    // Little-endian: byte i holds bits 8i to 8i+7, so 0x0102 is written as 02 01 followed by six
    // zeros.
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::uint64_t GetBytes(const unsigned char* at)
{
    std::uint64_t value = 0;
    // Reads the most significant byte first, the inverse of PutBytes.
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

// The mark is 15 characters; in a header the sixteenth byte stays zero.
constexpr char kRollbackMagic[] = "kestrane old 1\n";  // within the first 16 bytes
constexpr std::size_t kMagicLength = sizeof kRollbackMagic - 1;

}  // namespace

std::uint64_t MixBits(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

std::uint64_t HashName(const char* name)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char* c = name; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
    }
    return MixBits(hash);
}

Liveness JudgeOwner(const OwnerTag& owner, const OwnerTag& self, bool found, std::uint64_t startNow)
{
    // Order matters: the host is compared first, because boot and process numbers from another
    // machine prove nothing here, and a zero host never matches.
    if (owner.host != self.host || owner.host == 0) {
        return Liveness::kUnknown;  // another machine sharing the file system
    }
    if (owner.boot != self.boot) {
        return Liveness::kEnded;  // an earlier boot of this machine
    }
    // Checked before found: a thread of this process must not be judged by the process-table
    // facts.
    if (owner.process == self.process && owner.start == self.start) {
        return Liveness::kRunning;  // this process (another thread of it)
    }
    // Ended when no process has the owner's number, or when the process that has it started at
    // another time, so the number was reused.
    return found && startNow == owner.start ? Liveness::kRunning : Liveness::kEnded;
}

void NewFilePrefix(WorkName& prefix, const char* destinationName)
{
    char* at = &prefix[0];
    // The last byte is kept for the terminator.
    const char* const end = &prefix[kWorkNameSize - 1];
    PutPrefix(at, 'n');
    // 30 bits of the name's hash: enough to find one destination's files.
    PutNumber(at, end, HashName(destinationName) & 0x3FFFFFFFU);
    *at++ = '.';
    *at = '\0';
}

void NewFileName(WorkName& name, const char* destinationName, const OwnerTag& owner,
                 std::uint64_t nonce)
{
    NewFilePrefix(name, destinationName);
    char* at = name + std::strlen(name);
    const char* const end = name + kWorkNameSize - 1;
    // After 'n' the name holds six dot-separated numbers: the hash, host, boot, process, start and
    // the nonce's low 32 bits. OwnerOfNewFile reads them back in this order.
    const std::uint64_t fields[] = {owner.host, owner.boot, owner.process, owner.start,
                                    nonce & 0xFFFFFFFFU};
    for (std::size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        if (i > 0 && at < end) {
            *at++ = '.';
        }
        PutNumber(at, end, fields[i]);
    }
    *at = '\0';
}

bool OwnerOfNewFile(const char* name, OwnerTag& owner)
{
    if (std::strncmp(name, kPrefix, kPrefixLength) != 0 || name[kPrefixLength] != 'n') {
        return false;
    }
    const char* at = name + kPrefixLength + 1;
    // fields[0] is the name hash and fields[5] the nonce; only fields 1 to 4 make up the owner.
    std::uint64_t fields[6] = {};
    for (std::size_t i = 0; i < 6; ++i) {
        // Each of the first five numbers must be followed by '.', and the sixth by the end of the
        // name. A missing field, an extra field or a trailing dot therefore fails, while
        // ".kestrane-na.1.2.3.4.5" parses.
        if (!GetNumber(at, '.', fields[i]) || (i < 5 ? *at != '.' : *at != '\0')) {
            return false;
        }
        // Steps over the dot that GetNumber stopped at.
        at += i < 5 ? 1 : 0;
    }
    owner.host = fields[1];
    owner.boot = fields[2];
    owner.process = fields[3];
    owner.start = fields[4];
    return true;
}

void RollbackName(WorkName& name, std::uint64_t key)
{
    char* at = &name[0];
    PutPrefix(at, 'r');
    PutNumber(at, &name[kWorkNameSize - 1], key);
    *at = '\0';
}

bool IsWorkFileName(const char* name)
{
    if (std::strncmp(name, kPrefix, kPrefixLength) != 0) {
        return false;
    }
    const char* const rest = name + kPrefixLength;
    // A name in new-file form is tried first, then copy form, then the two older lengths.
    OwnerTag owner;
    if (OwnerOfNewFile(name, owner)) {
        return true;
    }
    std::uint64_t value = 0;
    const char* at = rest + 1;
    if (rest[0] == 'r' && GetNumber(at, '\0', value)) {
        return true;
    }
    // Earlier versions: 13 base-36 digits (POSIX), 8 hexadecimal (Windows).
    const std::size_t length = std::strlen(rest);
    // For both lengths, every character must be one of kDigits.
    if (length != 13 && length != 8) {
        return false;
    }
    for (const char* c = rest; *c != '\0'; ++c) {
        if (std::strchr(kDigits, *c) == nullptr) {
            return false;
        }
    }
    return true;
}

bool IsCopyName(const char* name)
{
    std::uint64_t value = 0;
    const char* at = name + kPrefixLength + 1;
    // The && order means GetNumber runs only after the prefix and the 'r' have matched.
    return std::strncmp(name, kPrefix, kPrefixLength) == 0 && name[kPrefixLength] == 'r' &&
           GetNumber(at, '\0', value);
}

bool MayBeCopyStart(const unsigned char* bytes, std::size_t size)
{
    // Each byte looked at must equal the mark's byte at that position, or be zero; byte 15 must be
    // zero. "kes" followed by zeros passes, and "kesX" fails. A size of 0 passes.
    for (std::size_t i = 0; i < size && i < 16; ++i) {
        const unsigned char mark =
            i < kMagicLength ? static_cast<unsigned char>(kRollbackMagic[i]) : 0;
        if (bytes[i] != mark && bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

void EncodeRollbackHeader(const RollbackHeader& header, unsigned char (&bytes)[kRollbackHeaderSize])
{
    // Layout: bytes 0–15 hold the mark padded with zeros, bytes 16–71 the seven fields at 8 bytes
    // each, and bytes 72–79 the check, 80 bytes in all.
    std::memset(bytes, 0, sizeof bytes);
    std::memcpy(bytes, kRollbackMagic, kMagicLength);
    const std::uint64_t fields[] = {
        header.key,           header.oldSize,     header.owner.host,        header.owner.boot,
        header.owner.process, header.owner.start, header.complete ? 1U : 0U};
    std::uint64_t check = 0;
    for (std::size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        PutBytes(bytes + 16 + 8 * i, fields[i]);
        // The check chains MixBits through the fields in order, so it depends on their order as
        // well as their values. DecodeRollbackHeader recomputes it the same way.
        check = MixBits(check ^ fields[i]);
    }
    PutBytes(bytes + 72, check);
}

bool DecodeRollbackHeader(const unsigned char (&bytes)[kRollbackHeaderSize], RollbackHeader& header)
{
    if (std::memcmp(bytes, kRollbackMagic, kMagicLength) != 0) {
        return false;
    }
    std::uint64_t fields[7] = {};
    std::uint64_t check = 0;
    for (std::size_t i = 0; i < 7; ++i) {
        fields[i] = GetBytes(bytes + 16 + 8 * i);
        check = MixBits(check ^ fields[i]);
    }
    // complete is encoded as 0 or 1, so any larger value is refused even when the check matches.
    if (check != GetBytes(bytes + 72) || fields[6] > 1) {
        return false;
    }
    header.key = fields[0];
    header.oldSize = fields[1];
    header.owner.host = fields[2];
    header.owner.boot = fields[3];
    header.owner.process = fields[4];
    header.owner.start = fields[5];
    header.complete = fields[6] == 1;
    return true;
}

void EncodeResultTrailer(const RollbackHeader& header, std::uint64_t resultSize,
                         unsigned char (&bytes)[kResultTrailerSize])
{
    PutBytes(bytes, resultSize);
    // The check ties resultSize to the header's key and oldSize, so a trailer from a copy with
    // another key or old size fails DecodeResultTrailer.
    PutBytes(bytes + 8, MixBits(resultSize ^ MixBits(header.key ^ MixBits(header.oldSize))));
}

bool DecodeResultTrailer(const unsigned char (&bytes)[kResultTrailerSize],
                         const RollbackHeader& header, std::uint64_t& resultSize)
{
    resultSize = GetBytes(bytes);
    return GetBytes(bytes + 8) ==
           MixBits(resultSize ^ MixBits(header.key ^ MixBits(header.oldSize)));
}

bool MayBeCutOff(const unsigned char* file, const unsigned char* old, std::size_t oldHere,
                 const unsigned char* result, std::size_t newHere, std::size_t size)
{
    // Byte i passes when it equals the old byte (i < oldHere) or the result byte (i < newHere).
    // Otherwise it passes only past the old end and as zero. With oldHere 2 and newHere 4, a zero
    // at i 3 that is neither old nor new passes, and such a zero at i 1 fails.
    for (std::size_t i = 0; i < size; ++i) {
        const bool wasOld = i < oldHere && file[i] == old[i];
        const bool isNew = i < newHere && file[i] == result[i];
        if (!wasOld && !isNew && (i < oldHere || file[i] != 0)) {
            return false;
        }
    }
    return true;
}

bool MayBeCutOffSize(std::uint64_t size, std::uint64_t oldSize, std::uint64_t resultSize)
{
    const std::uint64_t low = oldSize < resultSize ? oldSize : resultSize;
    const std::uint64_t high = oldSize < resultSize ? resultSize : oldSize;
    // Inclusive range between the two sizes: old 100 and result 40 accept 40 through 100.
    return size >= low && size <= high;
}

RollbackAction DecideRollback(bool headerValid, const RollbackHeader& header, std::uint64_t fileKey,
                              Liveness owner)
{
    // An invalid header is judged before the owner, since no owner can be read from it.
    if (!headerValid) {
        return RollbackAction::kDiscard;
    }
    // kRunning and kUnknown both leave the copy alone.
    if (owner != Liveness::kEnded) {
        return RollbackAction::kBusy;
    }
    // A copy never completed was made before its file changed; a copy of
    // another file (the name reused after the file was deleted and its
    // number given to a new one) has nothing to put back here.
    return header.complete && header.key == fileKey ? RollbackAction::kRestore
                                                    : RollbackAction::kDiscard;
}

}  // namespace kestrane
