// A host built against the installed library: round-trips a buffer.
#include "KestraneEncrypt.h"

#include <cstdio>
#include <cstring>

#if !defined(KESTRANE_VERSION_NUMBER) || KESTRANE_VERSION_NUMBER < 10000
#error "the header must say its version"
#endif
#if KESTRANE_MAX_PLAIN_LENGTH + KESTRANE_RECORD_OVERHEAD != KESTRANE_MAX_RECORD_LENGTH
#error "inconsistent limits"
#endif

int main()
{
    // Nine letters are encrypted and compared, not the terminator, so the record should be ten
    // bytes (nine plus one key-index byte).
    const char plain[] = "installed";
    char* record = NULL;
    int recordLength = 0;
    char* back = NULL;
    int backLength = 0;
    // The && chain stops at the first false, so back may still be NULL when decryption is skipped.
    const bool ok = CKestraneEncrypt::MemEncrypt(plain, 9, record, recordLength) &&
                    CKestraneEncrypt::MemDecrypt(record, recordLength, back, backLength) &&
                    backLength == 9 && std::memcmp(back, plain, 9) == 0;
    // Both are freed whatever ok says; FreeResult accepts a NULL pointer.
    CKestraneEncrypt::FreeResult(back);
    CKestraneEncrypt::FreeResult(record);
    std::puts(ok ? "consumer: round trip ok" : "consumer: round trip FAILED");
    return ok ? 0 : 1;
}
