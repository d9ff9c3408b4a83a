// Direct writes and their recovery under real faults, on real file
// systems: the writer killed at each step, or frozen there while the disk
// is copied as a power cut would leave it; writers racing through two FUSE
// mounts of one directory; full disks, sticky and append-only directories,
// file systems that ignore or refuse chmod, and FAT.
//
// Writers are separate programs (file_call, the tool) so that kill_at can
// stop them at a chosen system call; each file system is mounted in a
// child's private mount namespace (scratch_fs.h) and goes with it.
#include "support/child_process.h"
#include "support/scratch_fs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kestrane_test;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What a refused write may keep on a file system: a block or two of a
// file's extent tree (as FullFileSystemsChangeNothingAndKeepNoSpace allows).
constexpr unsigned long long kBookkeeping = 8192;

// ---- processes ---------------------------------------------------------------

// Starts a program with extra environment entries ("NAME=value").
pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& entry : env) {
            putenv(strdup(entry.c_str()));
        }
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The exit code of pid once it ends, or 128 + the signal that ended it.
int Finish(pid_t pid)
{
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    return Finish(Start(args, env));
}

constexpr int kKilled = 128 + SIGKILL;

// One library call in a process of its own; limit: the largest file it may
// write, so that it fails on purpose past it.
std::vector<std::string> Call(const char* operation, const std::string& from,
                              const std::string& to, std::size_t limit = 0)
{
    std::vector<std::string> args = {KESTRANE_FILE_CALL, operation, from, to};
    if (limit != 0) {
        args.push_back(std::to_string(limit));
    }
    return args;
}

// A system call of a writer to stop it at: the at-th call of call, before
// or after it is made.
struct Stop {
    std::string call;
    long at = 0;
    std::string when;
};

std::string Describe(const Stop& stop)
{
    return stop.call + " #" + std::to_string(stop.at) + " " + stop.when;
}

std::vector<std::string> StopAt(const Stop& stop, const char* signal)
{
    return {std::string("LD_PRELOAD=") + KESTRANE_KILL_AT, "KILL_CALL=" + stop.call,
            "KILL_AT=" + std::to_string(stop.at), "KILL_WHEN=" + stop.when,
            std::string("KILL_SIGNAL=") + signal};
}

std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The stops over the calls a writer made (as kill_at logged them): before
// and after each call that is no write at an offset; of each stretch of
// those (the old bytes kept aside, zeros reserving space, the result
// copied in) its first, middle and last; and two writes of the new file.
// few: for power cuts, where a stop costs a file system: only after each
// call, and the middle of each stretch.
std::vector<Stop> StopsOver(const std::vector<std::string>& log, bool few)
{
    std::vector<Stop> stops;
    if (!few) {
        stops.push_back({"write", 1, "before"});
    }
    stops.push_back({"write", 3, "after"});
    std::map<std::string, long> seen;
    for (std::size_t i = 0; i < log.size();) {
        if (log[i] != "pwrite") {
            const long at = ++seen[log[i]];
            if (!few) {
                stops.push_back({log[i], at, "before"});
            }
            stops.push_back({log[i], at, "after"});
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < log.size() && log[end] == "pwrite") {
            ++end;
        }
        const long first = seen["pwrite"] + 1;
        const long last = seen["pwrite"] + static_cast<long>(end - i);
        seen["pwrite"] = last;
        stops.push_back({"pwrite", (first + last) / 2, "half"});
        if (!few) {
            stops.push_back({"pwrite", first, "before"});
            if (last != first) {
                stops.push_back({"pwrite", last, "after"});
            }
        }
        i = end;
    }
    return stops;
}

// ---- files ---------------------------------------------------------------------

// The names of the library's work files in a directory (".kestrane-...";
// prefix narrows them: ".kestrane-r" for the old bytes kept aside).
std::vector<std::string> WorkFilesIn(const std::string& directory,
                                     const std::string& prefix = ".kestrane-")
{
    std::vector<std::string> names;
    DIR* const dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* const entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    return names;
}

// Writes bytes over the file at path, which stays the same file (its other
// names see them), flushed.
bool Overwrite(const std::string& path, const Bytes& bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && fsync(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// Disk blocks (512 bytes) the file holds, once its file system has done
// what it had to (FreeBytes flushes).
long long BlocksOf(const std::string& path)
{
    static_cast<void>(FreeBytes(path));
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) : -1;
}

bool IsRecordOf(const Bytes& content, const Bytes& plain)
{
    return content.size() == plain.size() + 1 && content[0] < KESTRANE_KEY_INDEX_COUNT &&
           content == ExpectedRecord(plain, content[0]);
}

// A report of what failed, from a child whose result is only its exit code.
struct Report {
    std::string what;
    bool ok = true;
    bool Fail(const std::string& why)
    {
        std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
        ok = false;
        return false;
    }
};

// ---- a direct write stopped at each step ---------------------------------------

// A file with two names written directly: from another file (8 MiB old,
// 24 MiB new), or in place. The next call on it fails on purpose (its file
// size limit lies between the old size and the new).
struct DirectCase {
    const char* name;
    bool inPlace;
    std::size_t oldSize;
    std::size_t plainSize;  // from another file: the source's size
};

// Where a case runs: d/f and its second name d/g under the mount; kept is
// the mount itself, or for bindfs the tmpfs behind it, where the file is
// read and measured without the FUSE mount's caches in between.
struct DirectSetup {
    DirectCase c;
    std::string mnt, kept, source, home;
    Bytes old, plain;

    std::string File() const { return mnt + "/d/f"; }
    std::string KeptFile() const { return kept + "/d/f"; }
    std::vector<std::string> Writer() const
    {
        return Call("encrypt", c.inPlace ? File() : source, File());
    }
    // Fails once the new content passes the old size.
    std::vector<std::string> FailingNext() const
    {
        return Call("encrypt", c.inPlace ? File() : source, File(), c.oldSize);
    }
    bool IsNew(const Bytes& content) const
    {
        return IsRecordOf(content, c.inPlace ? old : plain);
    }
    std::vector<std::string> Copies() const
    {
        std::vector<std::string> copies = WorkFilesIn(kept + "/d", ".kestrane-r");
        for (const std::string& name : WorkFilesIn(home + "/.local/state/kestrane", ".kestrane-r")) {
            copies.push_back(name);
        }
        return copies;
    }
    std::vector<std::string> Strays() const
    {
        std::vector<std::string> strays = WorkFilesIn(kept + "/d");
        for (const std::string& name : WorkFilesIn(home + "/.local/state/kestrane")) {
            strays.push_back(name);
        }
        return strays;
    }

    // The file and its second name, the old content, flushed.
    bool Lay() const
    {
        const std::string other = mnt + "/d/g";
        if (access(other.c_str(), F_OK) != 0) {
            WriteFile(File(), Bytes{});
            if (link(File().c_str(), other.c_str()) != 0) {
                return false;
            }
        }
        return Overwrite(File(), old);
    }

    // After a writer stopped at some step: where it left the file without
    // its old bytes kept aside, the file is whole (old or new); the next
    // call, failing on purpose, leaves the old content -- or the new one
    // where the writer had finished -- under both names, at its old size,
    // with the space it held before (where blocksBefore is not negative),
    // and no work file.
    void CheckNextCall(Report& report, long long blocksBefore, unsigned long long freeBefore) const
    {
        const bool copied = !Copies().empty();
        const Bytes before = ReadFile(KeptFile());
        if (!copied && before != old && !IsNew(before)) {
            report.Fail("neither old nor new (" + std::to_string(before.size()) +
                        " bytes) and no copy of the old bytes kept");
        }
        const int next = RunProgram(FailingNext(), {"HOME=" + home});
        if (next != 1) {
            report.Fail("the next call did not answer false (exit " + std::to_string(next) + ")");
        }
        const Bytes after = ReadFile(KeptFile());
        if (ReadFile(kept + "/d/g") != after) {
            report.Fail("the two names differ");
        }
        if (copied || before == old) {
            if (after != old) {
                report.Fail("not the old content after the next call (" +
                            std::to_string(after.size()) + " bytes)");
            }
            const long long blocks = blocksBefore < 0 ? -1 : BlocksOf(KeptFile());
            if (blocks > blocksBefore + static_cast<long long>(kBookkeeping / 512)) {
                report.Fail("the file holds " + std::to_string(blocks) + " blocks, " +
                            std::to_string(blocksBefore) + " before");
            }
            const unsigned long long free = blocksBefore < 0 ? 0 : FreeBytes(kept);
            if (blocksBefore >= 0 && free + kBookkeeping < freeBefore) {
                report.Fail("space kept: " + std::to_string(freeBefore - free) + " bytes");
            }
        } else if (!IsNew(after)) {
            report.Fail("the finished write's result was not kept by the next call");
        }
        for (const std::string& stray : Strays()) {
            report.Fail("left " + stray);
        }
    }
};

DirectSetup SetUpDirect(const DirectCase& c, const std::string& mnt, const std::string& kept,
                        const std::string& work)
{
    DirectSetup s;
    s.c = c;
    s.mnt = mnt;
    s.kept = kept;
    s.source = work + "/source";
    s.home = work + "/home";
    s.old = Pattern(c.oldSize, 200);  // not a record: decrypting it fails
    s.plain = Pattern(c.plainSize, 5);
    mkdir((mnt + "/d").c_str(), 0755);
    mkdir(s.home.c_str(), 0700);
    if (!c.inPlace) {
        WriteFile(s.source, s.plain);
    }
    return s;
}

// The calls a whole write makes on this file system, logged by kill_at.
std::vector<Stop> LogStops(const DirectSetup& s, const std::string& log, bool few, Report& report)
{
    std::remove(log.c_str());
    if (!s.Lay() ||
        RunProgram(s.Writer(),
            {std::string("LD_PRELOAD=") + KESTRANE_KILL_AT, "KILL_LOG=" + log, "HOME=" + s.home}) !=
            0 ||
        !s.IsNew(ReadFile(s.KeptFile()))) {
        report.Fail("the logged write did not succeed");
        return {};
    }
    const std::vector<std::string> calls = Lines(log);
    if (std::find(calls.begin(), calls.end(), "pwrite") == calls.end()) {
        report.Fail("the write was not direct (no pwrite logged)");
    }
    return StopsOver(calls, few);
}

const DirectCase kDirectCases[] = {
    {"2 names, 8 MiB old, 24 MiB new", false, 8 * kMiB, 24 * kMiB},
    {"2 names, in place", true, 8 * kMiB, 0},
};

// Killed at any step of a direct write -- keeping the old bytes, reserving
// space (fallocate on ext4, zeros through FUSE), copying the result in,
// cutting, flushing, dropping the copy -- the file comes back whole at the
// next call, with the space the writer held given back.
TEST(RealFaults, DirectWriteKilledAtEachStepComesBackAtTheNextCall)
{
    TempDir dir;
    for (const ScratchKind kind : {ScratchKind::kBindfs, ScratchKind::kExt4}) {
        for (const DirectCase& c : kDirectCases) {
            const std::string mnt = dir / (NameOf(kind) + std::string(c.inPlace ? "-in-place" : ""));
            mkdir(mnt.c_str(), 0755);
            const int status = RunInChild([&] {
                ScratchMount scratch(kind, mnt, dir.path().string(), 160 * kMiB);
                if (!scratch.ok()) {
                    std::fprintf(stderr, "%s\n", scratch.why().c_str());
                    _exit(kNoScratch);
                }
                const std::string kept = kind == ScratchKind::kBindfs ? mnt + ".back" : mnt;
                const DirectSetup s = SetUpDirect(c, mnt, kept, dir.path().string());
                Report report{std::string(NameOf(kind)) + ", " + c.name};
                const std::vector<Stop> stops = LogStops(s, dir / "calls.log", false, report);
                for (const Stop& stop : stops) {
                    Report one{report.what + ", killed at " + Describe(stop)};
                    if (!s.Lay()) {
                        return report.Fail("cannot lay the old content");
                    }
                    const long long blocks = BlocksOf(s.KeptFile());
                    const unsigned long long free = FreeBytes(kept);
                    std::vector<std::string> env = StopAt(stop, "KILL");
                    env.push_back("HOME=" + s.home);
                    const int writer = RunProgram(s.Writer(), env);
                    if (writer != kKilled) {
                        one.Fail("the writer was not killed (exit " + std::to_string(writer) +
                                 ")");
                    }
                    s.CheckNextCall(one, blocks, free);
                    report.ok = report.ok && one.ok;
                }
                std::fprintf(stderr, "%s: %zu stops\n", report.what.c_str(), stops.size());
                return report.ok && !stops.empty();
            });
            if (status == kNoScratch) {
                std::printf("skipped %s: see above\n", NameOf(kind));
                continue;
            }
            EXPECT_EQ(status, 0) << NameOf(kind) << ", " << c.name << ": see the lines above";
        }
    }
}

// A power cut at any step of a direct write: the writer is frozen there
// and the image copied -- what the disk holds at that moment, without what
// is still only in memory -- and the copy mounted: the next call on the
// file, failing on purpose, leaves its old content (or the new, where the
// write had finished). The copy loses all that was not yet written back,
// as a power cut does, but no more: it does not reorder or tear what the
// device had received, nor lose a disk's own cache, so it shows that the
// flushes are in the right places, not what a given disk does.
TEST(RealFaults, DirectWriteCutByAPowerLossComesBackAtTheNextCall)
{
    struct Image {
        ScratchKind kind;
        unsigned long size;
    };
    const DirectCase cases[] = {
        {"2 names, 2 MiB old, 6 MiB new", false, 2 * kMiB, 6 * kMiB},
        {"2 names, in place", true, 2 * kMiB, 0},
    };
    TempDir dir;
    for (const Image image :
         {Image{ScratchKind::kExt4, 32UL << 20}, Image{ScratchKind::kBtrfs, 128UL << 20},
          Image{ScratchKind::kXfs, 300UL << 20}}) {
        const std::string name = NameOf(image.kind);
        const std::string mnt = dir / name;
        const std::string cut = dir / (name + ".cut");
        mkdir(mnt.c_str(), 0755);
        for (const DirectCase& c : cases) {
            const std::string what = name + ", " + c.name;
            // The steps of this write on this file system, logged.
            std::vector<Stop> stops;
            const int logged = RunInChild([&] {
                ScratchMount scratch(image.kind, mnt, dir.path().string(), image.size);
                if (!scratch.ok()) {
                    std::fprintf(stderr, "%s\n", scratch.why().c_str());
                    _exit(kNoScratch);
                }
                Report report{what};
                const DirectSetup s = SetUpDirect(c, mnt, mnt, dir.path().string());
                return !LogStops(s, dir / "calls.log", true, report).empty();
            });
            if (logged == kNoScratch) {
                std::printf("skipped %s: see above\n", name.c_str());
                break;
            }
            ASSERT_EQ(logged, 0) << what << ": see the lines above";
            stops = StopsOver(Lines(dir / "calls.log"), true);
            for (const Stop& stop : stops) {
                const std::string at = what + ", power cut at " + Describe(stop);
                const int frozen = RunInChild([&] {
                    ScratchMount scratch(image.kind, mnt, dir.path().string(), image.size);
                    const DirectSetup s = SetUpDirect(c, mnt, mnt, dir.path().string());
                    if (!scratch.ok() || !s.Lay() || !Quietly("sync -f '" + s.File() + "'")) {
                        return false;
                    }
                    std::vector<std::string> env = StopAt(stop, "STOP");
                    env.push_back("HOME=" + s.home);
                    const pid_t writer = Start(s.Writer(), env);
                    int state = 0;
                    if (waitpid(writer, &state, WUNTRACED) != writer || !WIFSTOPPED(state)) {
                        std::fprintf(stderr, "%s: the writer did not stop there\n", at.c_str());
                        return false;
                    }
                    const bool copied =
                        Quietly("cp --sparse=always '" + dir / (name + ".img") + "' '" + cut + "'");
                    kill(writer, SIGKILL);
                    return Finish(writer) == kKilled && copied;
                });
                EXPECT_EQ(frozen, 0) << at << ": the writer or the copy failed";
                if (frozen != 0) {
                    continue;
                }
                const int after = RunInChild([&] {
                    ScratchMount scratch(image.kind, mnt, dir.path().string(), 0, cut);
                    if (!scratch.ok()) {
                        std::fprintf(stderr, "%s: the copy does not mount\n", at.c_str());
                        return false;
                    }
                    // The home directory is not on the image: the copy of
                    // the old bytes is beside the file on these.
                    const DirectSetup s = SetUpDirect(c, mnt, mnt, dir.path().string());
                    Report report{at};
                    s.CheckNextCall(report, -1, 0);
                    return report.ok;
                });
                EXPECT_EQ(after, 0) << at << ": see the lines above";
            }
        }
    }
}

}  // namespace
