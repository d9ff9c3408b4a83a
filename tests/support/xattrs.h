// Extended attributes and ACLs of test files (Linux).
#ifndef KESTRANE_TESTS_XATTRS_H
#define KESTRANE_TESTS_XATTRS_H

#include "child_process.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include <sys/xattr.h>

namespace kestrane_test {

// The extended attributes of a file, names and values (ACLs among them).
inline std::map<std::string, std::string> Attributes(const std::string& path)
{
    std::map<std::string, std::string> attributes;
    char names[4096];
    const ssize_t size = listxattr(path.c_str(), names, sizeof names);
    for (const char* p = names; size > 0 && p < names + size; p += std::strlen(p) + 1) {
        char value[4096];
        const ssize_t length = getxattr(path.c_str(), p, value, sizeof value);
        attributes[p] = std::string(value, length > 0 ? static_cast<std::size_t>(length) : 0);
    }
    return attributes;
}

// An ACL in the kernel's format (version 2): user::rw- user:nobody:r--
// group::r-- mask::r-- other::---, granting a named user access.
inline std::string NobodyMayReadAcl()
{
    struct Entry {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    };
    const std::uint32_t version = 2;
    const Entry entries[] = {{0x01, 6, 0xFFFFFFFF},
                             {0x02, 4, NobodyUid()},
                             {0x04, 4, 0xFFFFFFFF},
                             {0x10, 4, 0xFFFFFFFF},
                             {0x20, 0, 0xFFFFFFFF}};
    std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
    acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return acl;
}

// A user attribute and that ACL on path; false if the file system takes
// neither.
inline bool SetAttributes(const std::string& path)
{
    const std::string acl = NobodyMayReadAcl();
    return setxattr(path.c_str(), "user.kestrane-test", "kept", 4, 0) == 0 &&
           setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

}  // namespace kestrane_test

#endif
