// Compiled by clang in MSVC mode (not linked): the object file refers to
// each exported member by the name Microsoft's compiler gives it.
#include "KestraneEncrypt.h"

// Not const: a const array at namespace scope would be internal, and dropped.
void* staticMembers[] = {
    reinterpret_cast<void*>(&CKestraneEncrypt::MemEncrypt),
    reinterpret_cast<void*>(&CKestraneEncrypt::MemDecrypt),
    reinterpret_cast<void*>(&CKestraneEncrypt::FreeResult),
    reinterpret_cast<void*>(&CKestraneEncrypt::FileEncrypt),
    reinterpret_cast<void*>(&CKestraneEncrypt::FileDecrypt),
};
CKestraneEncrypt& (CKestraneEncrypt::*assign)(const CKestraneEncrypt&) =
    &CKestraneEncrypt::operator=;
