// A host as Microsoft's compiler builds it: compiled by clang in MSVC mode
// from the public header alone, linked by lld-link against the MSVC import
// library, with no C run time at all (only kernel32). It calls every member
// of the DLL and prints one pass line; Wine starts a program even when an
// import is missing and fails only at the first call, so nothing but that
// line counts as a pass.
#include "KestraneEncrypt.h"

typedef unsigned long Dword;
typedef __SIZE_TYPE__ Size;

extern "C" {
__declspec(dllimport) void* __stdcall GetStdHandle(Dword which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, Dword size,
                                              Dword* written, void* overlapped);
__declspec(dllimport) int __stdcall ReadFile(void* file, void* data, Dword size, Dword* read,
                                             void* overlapped);
__declspec(dllimport) void* __stdcall CreateFileA(const char* path, Dword access, Dword share,
                                                  void* security, Dword disposition, Dword flags,
                                                  void* templateFile);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) int __stdcall DeleteFileA(const char* path);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned code);

// What the compiler may call for plain loops and copies.
void* memset(void* destination, int value, Size size)
{
    volatile unsigned char* p = static_cast<unsigned char*>(destination);
    while (size-- > 0) {
        *p++ = static_cast<unsigned char>(value);
    }
    return destination;
}
void* memcpy(void* destination, const void* source, Size size)
{
    volatile unsigned char* d = static_cast<unsigned char*>(destination);
    const unsigned char* s = static_cast<const unsigned char*>(source);
    while (size-- > 0) {
        *d++ = *s++;
    }
    return destination;
}
}

namespace {

const Dword kStdOutput = static_cast<Dword>(-11);
const Dword kGenericRead = 0x80000000UL;
const Dword kGenericWrite = 0x40000000UL;
const Dword kCreateAlways = 2;
const Dword kOpenExisting = 3;
void* const kInvalidHandle = reinterpret_cast<void*>(static_cast<__INTPTR_TYPE__>(-1));

const char kKey[] = "quillmarshwaveformdrizzlejokes";

int failures = 0;

Size Length(const char* text)
{
    Size n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return n;
}

void Print(const char* text)
{
    Dword written = 0;
    WriteFile(GetStdHandle(kStdOutput), text, static_cast<Dword>(Length(text)), &written, 0);
}

void Check(bool ok, const char* what)
{
    if (!ok) {
        Print("FAILED: ");
        Print(what);
        Print("\n");
        ++failures;
    }
}

bool Same(const char* a, const char* b, int n)
{
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// The record the library must write for plain under key index k.
bool IsRecordOf(const char* record, const char* plain, int n)
{
    const unsigned k = static_cast<unsigned char>(record[0]);
    if (k >= KESTRANE_KEY_INDEX_COUNT) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        if (static_cast<char>(plain[i] ^ kKey[k]) != record[i + 1]) {
            return false;
        }
    }
    return true;
}

char plain[4096];
char scratch[4096 + 2];

void Buffers()
{
    for (int i = 0; i < 4096; ++i) {
        plain[i] = static_cast<char>(i * 131);
    }
    char* record = 0;
    int recordLength = 0;
    Check(CKestraneEncrypt::MemEncrypt(plain, 4096, record, recordLength), "MemEncrypt");
    Check(recordLength == 4097 && record != 0 && IsRecordOf(record, plain, 4096), "the record");
    char* back = 0;
    int backLength = 0;
    Check(CKestraneEncrypt::MemDecrypt(record, recordLength, back, backLength), "MemDecrypt");
    Check(backLength == 4096 && back != 0 && Same(back, plain, 4096), "the round trip");
    CKestraneEncrypt::FreeResult(back);
    Check(back == 0, "FreeResult nulls the pointer");
    CKestraneEncrypt::FreeResult(back);  // harmless on NULL
    CKestraneEncrypt::FreeResult(record);

    // In place, in a caller buffer: the record one byte before the data.
    for (int i = 0; i < 4096; ++i) {
        scratch[i + 1] = plain[i];
    }
    char* result = scratch;
    int length = 0;
    Check(CKestraneEncrypt::MemEncrypt(scratch + 1, 4096, result, length) && result == scratch &&
              length == 4097 && IsRecordOf(scratch, plain, 4096),
          "MemEncrypt in place");
    result = scratch + 1;
    Check(CKestraneEncrypt::MemDecrypt(scratch, 4097, result, length) && result == scratch + 1 &&
              length == 4096 && Same(scratch + 1, plain, 4096),
          "MemDecrypt in place");

    // One-byte records: two bytes out, zero bytes back in a valid buffer.
    Check(CKestraneEncrypt::MemEncrypt(plain, 1, record, recordLength) && recordLength == 2 &&
              IsRecordOf(record, plain, 1),
          "a one-byte source");
    CKestraneEncrypt::FreeResult(record);
    const char one[1] = {29};
    Check(CKestraneEncrypt::MemDecrypt(one, 1, back, backLength) && backLength == 0 && back != 0,
          "a one-byte record");
    CKestraneEncrypt::FreeResult(back);
}

void Refusals()
{
    char* result = 0;
    int length = 777;
    Check(!CKestraneEncrypt::MemEncrypt(0, 10, result, length) && result == 0 && length == 777,
          "NULL source");
    Check(!CKestraneEncrypt::MemEncrypt(plain, 0, result, length) && length == 777, "length 0");
    Check(!CKestraneEncrypt::MemDecrypt(plain, -1, result, length) && length == 777, "length -1");
    Check(!CKestraneEncrypt::MemEncrypt(plain, KESTRANE_MAX_PLAIN_LENGTH + 1, result, length) &&
              result == 0 && length == 777,
          "a record too long for an int");
    const char bad[3] = {30, 1, 2};
    Check(!CKestraneEncrypt::MemDecrypt(bad, 3, result, length) && length == 2 && result != 0,
          "key index 30: refused, the buffer handed back");
    CKestraneEncrypt::FreeResult(result);
    Check(!CKestraneEncrypt::FileEncrypt(0, "x") && !CKestraneEncrypt::FileDecrypt("x", 0),
          "NULL paths");
    Check(!CKestraneEncrypt::FileEncrypt("no-such-file.bin", "msvc-never.bin"), "missing source");
}

bool WriteWhole(const char* path, const char* data, Dword size)
{
    void* const file = CreateFileA(path, kGenericWrite, 0, 0, kCreateAlways, 0x80 /* normal */, 0);
    if (file == kInvalidHandle) {
        return false;
    }
    Dword written = 0;
    const bool ok = WriteFile(file, data, size, &written, 0) != 0 && written == size;
    return CloseHandle(file) != 0 && ok;
}

int ReadWhole(const char* path, char* into, Dword capacity)
{
    void* const file = CreateFileA(path, kGenericRead, 1, 0, kOpenExisting, 0x80, 0);
    if (file == kInvalidHandle) {
        return -1;
    }
    Dword read = 0;
    const bool ok = ReadFile(file, into, capacity, &read, 0) != 0;
    CloseHandle(file);
    return ok ? static_cast<int>(read) : -1;
}

char fileBytes[4096 + 2];

void Files()
{
    Check(WriteWhole("msvc-plain.bin", plain, 3000), "writing a test file");
    Check(CKestraneEncrypt::FileEncrypt("msvc-plain.bin", "msvc-record.kst"), "FileEncrypt");
    Check(ReadWhole("msvc-record.kst", fileBytes, sizeof fileBytes) == 3001 &&
              IsRecordOf(fileBytes, plain, 3000),
          "the scrambled file");
    Check(CKestraneEncrypt::FileDecrypt("msvc-record.kst", "msvc-back.bin"), "FileDecrypt");
    Check(ReadWhole("msvc-back.bin", fileBytes, sizeof fileBytes) == 3000 &&
              Same(fileBytes, plain, 3000),
          "the file round trip");
    Check(CKestraneEncrypt::FileEncrypt("msvc-back.bin", "msvc-back.bin") &&
              CKestraneEncrypt::FileDecrypt("msvc-back.bin", "msvc-back.bin") &&
              ReadWhole("msvc-back.bin", fileBytes, sizeof fileBytes) == 3000 &&
              Same(fileBytes, plain, 3000),
          "in place");
    // A refused source leaves the destination as it was.
    const char notRecord[2] = {static_cast<char>(200), 1};
    Check(WriteWhole("msvc-bad.kst", notRecord, 2), "writing a non-record");
    Check(!CKestraneEncrypt::FileDecrypt("msvc-bad.kst", "msvc-back.bin") &&
              ReadWhole("msvc-back.bin", fileBytes, sizeof fileBytes) == 3000,
          "a refused source leaves the destination");
    DeleteFileA("msvc-plain.bin");
    DeleteFileA("msvc-record.kst");
    DeleteFileA("msvc-back.bin");
    DeleteFileA("msvc-bad.kst");
}

// On x86, Microsoft's compiler calls the static members __cdecl (the caller
// pops) and operator= __thiscall (this in ECX, the callee pops its one
// argument): a DLL built to other conventions moves the stack pointer with
// every call. Many calls between two readings of it show any drift.
void CallingConventions()
{
    CKestraneEncrypt a;
    CKestraneEncrypt b;
    bool sameObject = true;
#if defined(__i386__)
    unsigned before = 0;
    unsigned after = 0;
    __asm__ volatile("movl %%esp, %0" : "=r"(before));
#endif
    for (int i = 0; i < 1000; ++i) {
        CKestraneEncrypt& assigned = (a = b);
        sameObject = sameObject && &assigned == &a;
        char* result = 0;
        int length = 0;
        CKestraneEncrypt::FreeResult(result);
        sameObject = sameObject && !CKestraneEncrypt::MemEncrypt(0, 1, result, length);
    }
#if defined(__i386__)
    __asm__ volatile("movl %%esp, %0" : "=r"(after));
    Check(before == after, "the stack pointer after 1000 calls of each convention");
#endif
    Check(sameObject, "operator= returns the object it was called on");
}

}  // namespace

extern "C" void __cdecl HostMain()
{
    Buffers();
    Refusals();
    Files();
    CallingConventions();
    if (failures == 0) {
        Print("msvc host: all checks passed\n");
    }
    ExitProcess(failures == 0 ? 0 : 1);
}
