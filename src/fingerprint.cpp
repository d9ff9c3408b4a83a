/*
 * Fingerprint keeps four 64-bit lanes that Stripes advances over each full 32-byte stripe, and
 * buffers an unfinished stripe in pending_, with held_ counting those bytes and total_ counting
 * every byte added. Add first tops up a partial stripe, then runs whole stripes straight from the
 * caller's buffer, then keeps the tail. Any cutting of the same bytes therefore feeds Stripes the
 * same stripes in the same order. Value reads the lanes and the tail without changing them, so Add
 * may go on after it.
 */
#include "fingerprint.h"

#include <cstring>
#include <iterator>
#include <numeric>

namespace kestrane {
namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

inline std::uint64_t Rotate(std::uint64_t value, int bits)
{
    // Called here only with 1 to 31 bits, so neither shift reaches 64.
    return (value << bits) | (value >> (64 - bits));
}

// Little-endian whatever the machine, so that a journal moves between them.
inline std::uint64_t Load64(const unsigned char* p)
{
    std::uint64_t value = 0;
    // Byte 7 goes in first and ends up highest, so p[0] lands in the low byte.
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    return value;
}

inline std::uint32_t Load32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t Round(std::uint64_t lane, std::uint64_t input)
{
    return Rotate(lane + input * kPrime2, 31) * kPrime1;
}

inline std::uint64_t Merge(std::uint64_t hash, std::uint64_t lane)
{
    return (hash ^ Round(0, lane)) * kPrime1 + kPrime4;
}

// Four independent lanes over 32-byte stripes: the loop the compiler keeps
// in registers, several gigabytes a second.
inline void Stripes(std::uint64_t* lanes, const unsigned char* p, std::size_t count)
{
    std::uint64_t a = lanes[0];
    std::uint64_t b = lanes[1];
    std::uint64_t c = lanes[2];
    std::uint64_t d = lanes[3];
    for (std::size_t i = 0; i < count; ++i, p += 32) {
        a = Round(a, Load64(p));
        b = Round(b, Load64(p + 8));
        c = Round(c, Load64(p + 16));
        d = Round(d, Load64(p + 24));
    }
    lanes[0] = a;
    lanes[1] = b;
    lanes[2] = c;
    lanes[3] = d;
}

}  // namespace

Fingerprint::Fingerprint() : lanes_{kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1}, pending_{} {}

void Fingerprint::Add(const void* data, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += size;
    if (held_ > 0) {
        // Example: with held_ 20 and size 50, take is 12, which completes the stripe; the other 38
        // bytes give one stripe and leave 6 held.
        const std::size_t take = size < 32 - held_ ? size : 32 - held_;
        std::memcpy(pending_ + held_, p, take);
        held_ += take;
        p += take;
        size -= take;
        // Too few bytes to finish the stripe: they stay pending and no lane moves.
        if (held_ < 32) {
            return;
        }
        Stripes(lanes_, pending_, 1);
        held_ = 0;
    }
    Stripes(lanes_, p, size / 32);
    // Skips only the whole stripes; the remainder, under 32 bytes, becomes the new pending tail.
    p += size - size % 32;
    held_ = size % 32;
    if (held_ > 0) {
        std::memcpy(pending_, p, held_);
    }
}

std::uint64_t Fingerprint::Value() const
{
    std::uint64_t hash = 0;
    // With fewer than 32 bytes in all, no stripe has run and the lanes still hold their starting
    // values, so a fixed start is used instead.
    if (total_ >= 32) {
        hash = Rotate(lanes_[0], 1) + Rotate(lanes_[1], 7) + Rotate(lanes_[2], 12) +
               Rotate(lanes_[3], 18);
        hash = std::accumulate(std::begin(lanes_), std::end(lanes_), hash, Merge);
    } else {
        hash = kPrime5;
    }
    // The whole length is mixed in, then the pending tail in 8-, 4- and 1-byte steps; for example,
    // 13 held bytes take one 8-byte step, one 4-byte step and one single-byte step.
    hash += total_;
    const unsigned char* p = pending_;
    std::size_t left = held_;
    for (; left >= 8; left -= 8, p += 8) {
        hash = Rotate(hash ^ Round(0, Load64(p)), 27) * kPrime1 + kPrime4;
    }
    if (left >= 4) {
        hash = Rotate(hash ^ (static_cast<std::uint64_t>(Load32(p)) * kPrime1), 23) * kPrime2 +
               kPrime3;
        left -= 4;
        p += 4;
    }
    for (; left > 0; --left, ++p) {
        hash = Rotate(hash ^ (*p * kPrime5), 11) * kPrime1;
    }
    // These closing shifts and multiplies spread every input bit over the whole result.
    hash ^= hash >> 33;
    hash *= kPrime2;
    hash ^= hash >> 29;
    hash *= kPrime3;
    hash ^= hash >> 32;
    return hash;
}

}  // namespace kestrane
