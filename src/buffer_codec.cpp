// MemEncrypt, MemDecrypt, FreeResult and the class's copy assignment.
#include "KestraneEncrypt.h"

#include "key_table.h"
#include "platform.h"
#include "xor_kernel.h"

#include <cstdlib>
#include <cstring>

namespace kestrane {

namespace {

const unsigned char* Bytes(const char* p)
{
    return reinterpret_cast<const unsigned char*>(p);
}

unsigned char* Bytes(char* p)
{
    return reinterpret_cast<unsigned char*>(p);
}

}  // namespace
}  // namespace kestrane

// The result is handed out through a char*&. The loops below work on local
// copies of that pointer: storing through result[i] would make the compiler
// assume each byte store may change the pointer itself, which defeats
// vectorisation.

bool CKestraneEncrypt::MemEncrypt(const char* source, int sourceLength, char*& result,
                                  int& resultLength)
{
    // The record is one byte longer than the source and its length must fit
    // in an int.
    if (source == nullptr || sourceLength < 1 || sourceLength > KESTRANE_MAX_PLAIN_LENGTH) {
        return false;
    }
    resultLength = sourceLength + 1;
    if (result == nullptr) {
        result = static_cast<char*>(
            kestrane::platform::AllocateBuffer(static_cast<std::size_t>(resultLength)));
        if (result == nullptr) {
            return false;
        }
    }
    const int keyIndex = kestrane::CurrentKeyIndex();
    unsigned char* const record = kestrane::Bytes(result);
    record[0] = static_cast<unsigned char>(keyIndex);
    kestrane::XorBytes(kestrane::Bytes(source), record + 1, static_cast<std::size_t>(sourceLength),
                       kestrane::kKeyTable[keyIndex]);
    return true;
}

bool CKestraneEncrypt::MemDecrypt(const char* source, int sourceLength, char*& result,
                                  int& resultLength)
{
    if (source == nullptr || sourceLength < 1) {
        return false;
    }
    resultLength = sourceLength - 1;
    if (result == nullptr) {
        result = static_cast<char*>(
            kestrane::platform::AllocateBuffer(static_cast<std::size_t>(resultLength)));
        if (result == nullptr) {
            return false;
        }
    }
    const unsigned char* const record = kestrane::Bytes(source);
    const unsigned keyIndex = record[0];
    if (keyIndex >= static_cast<unsigned>(kestrane::kKeyLength)) {
        // The buffer allocated above stays with the caller, who releases it
        // with FreeResult as after any call.
        return false;
    }
    kestrane::XorBytes(record + 1, kestrane::Bytes(result), static_cast<std::size_t>(resultLength),
                       kestrane::kKeyTable[keyIndex]);
    return true;
}

void CKestraneEncrypt::FreeResult(char*& result)
{
    std::free(result);
    result = nullptr;
}

// Exported because the whole class is; there is nothing to copy, so
// self-assignment needs no care.
// NOLINTNEXTLINE(cert-oop54-cpp)
CKestraneEncrypt& CKestraneEncrypt::operator=(const CKestraneEncrypt& /*other*/)
{
    return *this;
}
