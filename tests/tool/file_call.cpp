// One call of the library in a process of its own, for the tests that stop
// a writer with kill_at (which must be preloaded into a fresh program) or
// run one as another process would:
//
//   file_call encrypt|decrypt SOURCE DESTINATION [SIZE_LIMIT]
//
// Exits 0 when the call answered true, 1 when it answered false, 2 on a
// wrong command line. SIZE_LIMIT: the largest file the process may write
// (RLIMIT_FSIZE), so that the call fails on purpose past it.
#include "KestraneEncrypt.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 5 ||
        (std::strcmp(argv[1], "encrypt") != 0 && std::strcmp(argv[1], "decrypt") != 0)) {
        return 2;
    }
    if (argc == 5) {
        // A write past the limit then fails with EFBIG instead of ending the
        // process.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = std::strtoull(argv[4], nullptr, 10);
        const rlimit both{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &both) != 0) {
            return 2;
        }
    }
    const bool ok = std::strcmp(argv[1], "encrypt") == 0
                        ? CKestraneEncrypt::FileEncrypt(argv[2], argv[3])
                        : CKestraneEncrypt::FileDecrypt(argv[2], argv[3]);
    return ok ? 0 : 1;
}
