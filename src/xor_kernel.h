// The one XOR loop of the library, shared by the buffer and the file
// operations.
#ifndef KESTRANE_SRC_XOR_KERNEL_H
#define KESTRANE_SRC_XOR_KERNEL_H

#include <cstddef>

namespace kestrane {

// out[i] = in[i] ^ key for i < n. out may be in itself (in place); any other
// overlap is not allowed.
void XorBytes(const unsigned char* in, unsigned char* out, std::size_t n, unsigned char key);

}  // namespace kestrane

#endif
