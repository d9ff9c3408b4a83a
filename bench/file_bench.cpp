// The file operations on a large file (512 MiB; KESTRANE_BENCH_MIB sets
// another size) beside what a plain copy costs in the same run:
//   - into a new file, against a read/write loop with a 1 MiB buffer (what
//     `dd bs=1M` does: the same copies as ours, less the XOR) and against
//     copy_file_range (what `cat` does: the copy stays in the kernel, a limit
//     no user-space transform reaches);
//   - over an existing file, against the same loop into a temporary file,
//     flushed and renamed over the old one (`dd conv=fsync` plus `mv`);
//   - the peak memory of one call in a fresh process, above what the process
//     held before the call.
// The files live in the working directory (run it on a disk file system).
//
//   file_bench                       run everything
//   file_bench --peak OP SRC DST     (internal) one call, then print peak RSS
#include "KestraneEncrypt.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::size_t FileSize()
{
    const char* const mib = std::getenv("KESTRANE_BENCH_MIB");
    return (mib != nullptr ? std::strtoul(mib, nullptr, 10) : 512UL) << 20;
}

struct Files {
    std::string plain = "file_bench.plain";
    std::string record = "file_bench.record";
    std::string output = "file_bench.output";
    std::size_t size = FileSize();

    Files()
    {
        std::vector<char> chunk(std::size_t{1} << 20);
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<char>(i * 131U);
        }
        for (const std::string& name : {plain, record}) {
            std::FILE* const out = std::fopen(name.c_str(), "wb");
            for (std::size_t done = 0; out != nullptr && done < size; done += chunk.size()) {
                chunk[0] = static_cast<char>(done == 0 && name == record ? 5 : 1);
                std::fwrite(chunk.data(), 1, chunk.size(), out);
            }
            if (out != nullptr) {
                std::fclose(out);
            }
        }
    }
    ~Files()
    {
        std::remove(plain.c_str());
        std::remove(record.c_str());
        std::remove(output.c_str());
    }
};

const Files& TheFiles()
{
    static const Files files;
    return files;
}

// The `dd bs=1M` way: read a chunk, write it. With flushAndRename, into a
// temporary file flushed and renamed over the destination.
bool ReadWriteLoop(const char* from, const char* to, bool flushAndRename)
{
    const std::string temp = std::string(to) + ".tmp";
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    const int out =
        open(flushAndRename ? temp.c_str() : to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    static std::vector<char> buffer(std::size_t{1} << 20);
    bool ok = in >= 0 && out >= 0;
    for (ssize_t got = 1; ok && got > 0;) {
        got = read(in, buffer.data(), buffer.size());
        ok = got >= 0 && write(out, buffer.data(), static_cast<std::size_t>(got)) == got;
    }
    if (flushAndRename) {
        ok = ok && fsync(out) == 0;
    }
    ok = close(out) == 0 && ok;
    close(in);
    return ok && (!flushAndRename || std::rename(temp.c_str(), to) == 0);
}

bool ReadWrite(const char* from, const char* to)
{
    return ReadWriteLoop(from, to, false);
}
bool ReadWriteFlushRename(const char* from, const char* to)
{
    return ReadWriteLoop(from, to, true);
}

// The `cat` way (coreutils 9): the kernel copies, user space never sees a
// byte.
bool CopyFileRange(const char* from, const char* to)
{
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    const int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    for (ssize_t copied = 1; ok && copied > 0;) {
        copied = copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        ok = copied >= 0;
    }
    ok = close(out) == 0 && ok;
    close(in);
    return ok;
}

using FileOperation = bool (*)(const char*, const char*);

// newFile: the destination is removed before each call (not timed);
// otherwise each call replaces the previous call's output.
void RunFile(benchmark::State& state, FileOperation operation, bool record, bool newFile)
{
    const Files& files = TheFiles();
    const std::string& from = record ? files.record : files.plain;
    operation(from.c_str(), files.output.c_str());  // the output exists
    for (auto _ : state) {
        if (newFile) {
            state.PauseTiming();
            std::remove(files.output.c_str());
            state.ResumeTiming();
        }
        if (!operation(from.c_str(), files.output.c_str())) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(files.size));
}

void BM_NewFile_ReadWriteLoop(benchmark::State& state)
{
    RunFile(state, &ReadWrite, false, true);
}
void BM_NewFile_CopyFileRange(benchmark::State& state)
{
    RunFile(state, &CopyFileRange, false, true);
}
void BM_NewFile_FileEncrypt(benchmark::State& state)
{
    RunFile(state, &CKestraneEncrypt::FileEncrypt, false, true);
}
void BM_NewFile_FileDecrypt(benchmark::State& state)
{
    RunFile(state, &CKestraneEncrypt::FileDecrypt, true, true);
}
void BM_Existing_ReadWriteFlushRename(benchmark::State& state)
{
    RunFile(state, &ReadWriteFlushRename, false, false);
}
void BM_Existing_FileEncrypt(benchmark::State& state)
{
    RunFile(state, &CKestraneEncrypt::FileEncrypt, false, false);
}

// Peak resident memory of a process, in KiB. VmHWM rather than ru_maxrss:
// it belongs to the address space, so it starts afresh at exec and is not
// inherited from the benchmark process that started this one.
long PeakKiB()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            kib = std::strtol(line + 6, nullptr, 10);
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    return kib;
}

int PeakChild(const char* op, const char* from, const char* to)
{
    const FileOperation operation = std::strcmp(op, "encrypt") == 0
                                        ? &CKestraneEncrypt::FileEncrypt
                                        : &CKestraneEncrypt::FileDecrypt;
    const long before = PeakKiB();
    const bool ok = operation(from, to);
    std::printf("%ld %ld\n", before, PeakKiB());
    return ok ? 0 : 1;
}

// One call in a fresh process: how much its peak memory rose over what the
// process held before the call.
void RunPeak(benchmark::State& state, const char* op)
{
    const Files& files = TheFiles();
    const std::string& from = std::strcmp(op, "encrypt") == 0 ? files.plain : files.record;
    const std::string& to = files.output;
    long before = 0;
    long peak = 0;
    for (auto _ : state) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        char* argv[] = {const_cast<char*>("/proc/self/exe"),
                        const_cast<char*>("--peak"),
                        const_cast<char*>(op),
                        const_cast<char*>(from.c_str()),
                        const_cast<char*>(to.c_str()),
                        nullptr};
        pid_t child = 0;
        const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        char text[64] = {};
        const ssize_t got = read(pipeFds[0], text, sizeof text - 1);
        close(pipeFds[0]);
        int status = 0;
        if (spawned != 0 || waitpid(child, &status, 0) != child || status != 0 || got <= 0 ||
            std::sscanf(text, "%ld %ld", &before, &peak) != 2) {
            state.SkipWithError("child failed");
            return;
        }
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["rise_MiB"] = static_cast<double>(peak - before) / 1024.0;
}

void BM_PeakMemory_FileEncrypt(benchmark::State& state)
{
    RunPeak(state, "encrypt");
}
void BM_PeakMemory_FileDecrypt(benchmark::State& state)
{
    RunPeak(state, "decrypt");
}

BENCHMARK(BM_NewFile_ReadWriteLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_NewFile_CopyFileRange)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_NewFile_FileEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_NewFile_FileDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Existing_ReadWriteFlushRename)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Existing_FileEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeakMemory_FileEncrypt)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeakMemory_FileDecrypt)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--peak") == 0) {
        return PeakChild(argv[2], argv[3], argv[4]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
