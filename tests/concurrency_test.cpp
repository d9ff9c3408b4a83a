// Many threads calling every operation at once, across at least one tick of
// the clock (so the key index changes under them): no call may see another's
// state. Meant to run under ThreadSanitizer as well as plainly.
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace kestrane_test;

// One thread's work: buffer round trips into library and caller buffers, and
// file round trips on files of its own. False at the first wrong answer.
bool RoundTrips(const TempDir& dir, int thread, const std::atomic<bool>& stop, int& done)
{
    const std::string plainPath = dir / ("plain" + std::to_string(thread));
    const std::string recordPath = dir / ("record" + std::to_string(thread));
    const std::string backPath = dir / ("back" + std::to_string(thread));
    for (done = 0; !stop.load() || done < 20; ++done) {
        const Bytes plain = Pattern(static_cast<std::size_t>(1 + (done * 37 + thread * 101) % 5000),
                                    static_cast<unsigned>(thread + done));
        const CallResult record = Encrypt(plain);
        if (!record.ok || record.bytes != ExpectedRecord(plain, record.bytes[0])) {
            return false;
        }
        Bytes into(plain.size());
        char* result = Chars(into);
        int length = 0;
        if (!CKestraneEncrypt::MemDecrypt(Chars(record.bytes), record.length, result, length) ||
            into != plain) {
            return false;
        }

        WriteFile(plainPath, plain);
        if (!CKestraneEncrypt::FileEncrypt(plainPath.c_str(), recordPath.c_str()) ||
            !CKestraneEncrypt::FileDecrypt(recordPath.c_str(), backPath.c_str()) ||
            ReadFile(backPath) != plain) {
            return false;
        }
    }
    return true;
}

TEST(Concurrency, EveryOperationFromManyThreadsAcrossAClockTick)
{
    constexpr int kThreads = 8;
    const TempDir dir;
    std::atomic<bool> stop{false};
    bool ok[kThreads] = {};
    int done[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { ok[t] = RoundTrips(dir, t, stop, done[t]); });
    }
    // Run until the calendar second has changed, so that some calls draw
    // the old key index and some the new one.
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(ok[t]) << "thread " << t << " after " << done[t] << " round trips";
    }
}

#if !defined(_WIN32)
// Two processes write the same file, which has two names (so it is written
// in place, not replaced), at the same moment, 200 times: the calls take
// turns, both answer true, and the file holds one of the two records whole,
// never a mix.
TEST(Concurrency, TwoProcessesWritingOneHardLinkedFileNeverMix)
{
    const TempDir dir;
    const std::string destination = dir / "destination";
    const std::string other = dir / "other";
    const std::string sources[2] = {dir / "a", dir / "b"};
    const Bytes plains[2] = {Pattern(700000, 1), Pattern(500000, 2)};  // several chunks each
    WriteFile(sources[0], plains[0]);
    WriteFile(sources[1], plains[1]);
    WriteFile(destination, Bytes{'o', 'l', 'd'});
    ASSERT_EQ(link(destination.c_str(), other.c_str()), 0);
    for (int round = 0; round < 200; ++round) {
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        pid_t children[2];
        for (int c = 0; c < 2; ++c) {
            children[c] = fork();
            ASSERT_GE(children[c], 0);
            if (children[c] == 0) {
                close(gate[1]);
                char byte = 0;
                static_cast<void>(read(gate[0], &byte, 1));  // both start when it closes
                _exit(CKestraneEncrypt::FileEncrypt(sources[c].c_str(), destination.c_str()) ? 0
                                                                                             : 1);
            }
        }
        close(gate[0]);
        close(gate[1]);
        int succeeded = 0;
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            succeeded += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
        }
        const Bytes record = ReadFile(other);
        ASSERT_FALSE(record.empty()) << "round " << round;
        const bool whole = (record.size() == plains[0].size() + 1 &&
                            record == ExpectedRecord(plains[0], record[0])) ||
                           (record.size() == plains[1].size() + 1 &&
                            record == ExpectedRecord(plains[1], record[0]));
        ASSERT_TRUE(whole) << "round " << round << ": neither record whole";
        ASSERT_EQ(succeeded, 2) << "round " << round;
    }
}
#endif

}  // namespace
