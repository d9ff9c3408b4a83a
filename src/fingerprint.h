// A 64-bit fingerprint of a byte stream (the XXH64 function, seed 0), fed
// in pieces of any size: the same bytes give the same value however they
// are cut. A run that keeps a journal fingerprints every file's plain
// bytes as they pass through the transform, so that a later look at the
// file can tell its input, its result and anything else apart by content,
// whatever has become of its name, inode or device number since.
//
// Not a defence against someone forging content on purpose: a check that
// a file is still what a run left, like a size and a date, only sharper.
#ifndef KESTRANE_SRC_FINGERPRINT_H
#define KESTRANE_SRC_FINGERPRINT_H

#include <cstddef>
#include <cstdint>

namespace kestrane {

class Fingerprint {
public:
    Fingerprint();
    void Add(const void* data, std::size_t size);
    // The value of everything added so far; more may still be added.
    std::uint64_t Value() const;

private:
    std::uint64_t lanes_[4];
    std::uint64_t total_ = 0;
    unsigned char pending_[32];
    std::size_t held_ = 0;
};

}  // namespace kestrane

#endif
