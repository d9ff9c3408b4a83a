// One measured operation per process, for records_bench.sh to time:
//   records_bench random RECORD COUNT      COUNT 4 KiB reads at random offsets, through a reader
//   records_bench random-plain PLAIN COUNT the same with pread of a plain file
//   records_bench random-shifted RECORD COUNT  pread of the record at the reader's
//                                          places (one byte on), without the XOR
//   records_bench cat RECORD               the plain bytes, in order, to standard output
//   records_bench write PLAIN DESTINATION  a writer fed the plain file in 256 KiB pieces
//   records_bench encrypt PLAIN DESTINATION  FileEncrypt of the same
// The offsets come from a fixed seed: every run reads the same places.
#include "KestraneEncrypt.h"
#include "KestraneRecords.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kPiece = std::size_t{256} << 10;

int Fail(const char* what, int code)
{
    std::fprintf(stderr, "records_bench: %s: %s\n", what, kestrane::Message(code));
    return 1;
}

// A checksum of what was read, printed, so that no read can be left out.
unsigned Sum(const std::vector<unsigned char>& bytes, std::size_t n)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; i += 512) {
        sum += bytes[i];
    }
    return sum;
}

// shift: 0 for a plain file, 1 to read a record's bytes where the reader
// reads them: each 4 KiB then spans two pages of the page cache.
int Random(const char* path, long count, bool plain, off_t shift)
{
    std::vector<unsigned char> buffer(kPage);
    std::mt19937_64 random(42);
    unsigned sum = 0;
    if (plain) {
        const int fd = open(path, O_RDONLY);
        struct stat status {};
        if (fd < 0 || fstat(fd, &status) != 0) {
            return Fail(path, errno);
        }
        const auto pages = static_cast<std::uint64_t>(status.st_size - shift) / kPage;
        for (long i = 0; i < count; ++i) {
            const auto offset = static_cast<off_t>((random() % pages) * kPage) + shift;
            if (pread(fd, buffer.data(), kPage, offset) != static_cast<ssize_t>(kPage)) {
                return Fail(path, errno);
            }
            sum += Sum(buffer, kPage);
        }
        close(fd);
    } else {
        kestrane::Reader reader;
        int error = reader.Open(path);
        if (error != 0) {
            return Fail(path, error);
        }
        const std::uint64_t pages = reader.Size() / kPage;
        for (long i = 0; i < count && error == 0; ++i) {
            std::size_t got = 0;
            error = reader.ReadAt((random() % pages) * kPage, buffer.data(), kPage, got);
            sum += Sum(buffer, got);
        }
        if (error != 0) {
            return Fail(path, error);
        }
    }
    std::printf("%u\n", sum);
    return 0;
}

int Cat(const char* path)
{
    kestrane::Reader reader;
    int error = reader.Open(path);
    // Page-aligned, as cat's own buffer is: the kernel copies into it and
    // the XOR runs over it about a tenth faster than over a buffer 16
    // bytes into a page, where the allocator puts one of this size.
    auto* const buffer = static_cast<unsigned char*>(std::aligned_alloc(kPage, kPiece));
    if (buffer == nullptr) {
        return Fail(path, ENOMEM);
    }
    for (std::uint64_t offset = 0; error == 0;) {
        std::size_t got = 0;
        error = reader.ReadAt(offset, buffer, kPiece, got);
        if (error != 0 || got == 0) {
            break;
        }
        if (write(STDOUT_FILENO, buffer, got) != static_cast<ssize_t>(got)) {
            error = errno;
        }
        offset += got;
    }
    std::free(buffer);
    return error != 0 ? Fail(path, error) : 0;
}

int Write(const char* plain, const char* destination)
{
    const int fd = open(plain, O_RDONLY);
    if (fd < 0) {
        return Fail(plain, errno);
    }
    kestrane::Writer writer;
    int error = writer.Create(destination);
    // Read into a page-aligned buffer, as FileEncrypt reads into its own:
    // the kernel copies into one 16 bytes into a page markedly slower.
    auto* const buffer = static_cast<unsigned char*>(std::aligned_alloc(kPage, kPiece));
    if (buffer == nullptr) {
        error = ENOMEM;
    }
    while (error == 0) {
        const ssize_t n = read(fd, buffer, kPiece);
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        error = writer.Write(buffer, static_cast<std::size_t>(n));
    }
    std::free(buffer);
    close(fd);
    if (error == 0) {
        error = writer.Commit();
    }
    return error != 0 ? Fail(destination, error) : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc == 4 && (mode == "random" || mode == "random-plain" || mode == "random-shifted")) {
        return Random(argv[2], std::strtol(argv[3], nullptr, 10), mode != "random",
                      mode == "random-shifted" ? 1 : 0);
    }
    if (argc == 3 && mode == "cat") {
        return Cat(argv[2]);
    }
    if (argc == 4 && mode == "write") {
        return Write(argv[2], argv[3]);
    }
    if (argc == 4 && mode == "encrypt") {
        return CKestraneEncrypt::FileEncrypt(argv[2], argv[3]) ? 0 : 1;
    }
    std::fprintf(stderr,
                 "usage: records_bench random|random-plain|random-shifted|cat|write|encrypt ...\n");
    return 2;
}
