// Reads one file at random offsets and sizes from several threads at once
// and compares every read with the same bytes of another file.
//   pread_check FILE EXPECTED THREADS READS_PER_THREAD
// Exit 0 when every read matched; 1 with the first difference.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: pread_check FILE EXPECTED THREADS READS\n");
        return 2;
    }
    const int file = open(argv[1], O_RDONLY);
    const int expected = open(argv[2], O_RDONLY);
    struct stat status {};
    if (file < 0 || expected < 0 || fstat(expected, &status) != 0 || status.st_size == 0) {
        std::perror("pread_check");
        return 2;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const int threads = std::atoi(argv[3]);
    const int reads = std::atoi(argv[4]);
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937_64 random(static_cast<std::uint64_t>(t) * 7919U + 1U);
            std::vector<char> got(1 << 20);
            std::vector<char> want(1 << 20);
            for (int i = 0; i < reads && ok; ++i) {
                const std::uint64_t offset = random() % (size + 16);  // past the end too
                const std::size_t length = 1 + random() % got.size();
                const ssize_t a = pread(file, got.data(), length, static_cast<off_t>(offset));
                const ssize_t b = pread(expected, want.data(), length, static_cast<off_t>(offset));
                if (a != b ||
                    (a > 0 && std::string(got.data(), static_cast<std::size_t>(a)) !=
                                  std::string(want.data(), static_cast<std::size_t>(b)))) {
                    std::fprintf(stderr, "thread %d: read of %zu at %llu: %zd bytes, not %zd\n", t,
                                 length, static_cast<unsigned long long>(offset), a, b);
                    ok = false;
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return ok ? 0 : 1;
}
