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
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
std::vector<std::string> Call(const char* operation, const std::string& from, const std::string& to,
                              std::size_t limit = 0)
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
    bool IsNew(const Bytes& content) const { return IsRecordOf(content, c.inPlace ? old : plain); }
    std::vector<std::string> Copies() const
    {
        std::vector<std::string> copies = WorkFilesIn(kept + "/d", ".kestrane-r");
        for (const std::string& name :
             WorkFilesIn(home + "/.local/state/kestrane/work", ".kestrane-r")) {
            copies.push_back(name);
        }
        return copies;
    }
    std::vector<std::string> Strays() const
    {
        std::vector<std::string> strays = WorkFilesIn(kept + "/d");
        for (const std::string& name : WorkFilesIn(home + "/.local/state/kestrane/work")) {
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
        RunProgram(s.Writer(), {std::string("LD_PRELOAD=") + KESTRANE_KILL_AT, "KILL_LOG=" + log,
                                "HOME=" + s.home}) != 0 ||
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
            const std::string mnt =
                dir / (NameOf(kind) + std::string(c.inPlace ? "-in-place" : ""));
            mkdir(mnt.c_str(), 0755);
            std::remove((dir / (std::string(NameOf(kind)) + ".img")).c_str());  // a new inode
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
                        one.Fail("the writer was not killed (exit " + std::to_string(writer) + ")");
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
            std::remove((dir / (name + ".img")).c_str());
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
                // New image files each time: mount may reuse a loop device
                // still bound to an image file of the same inode, with what
                // it cached of the earlier content.
                std::remove((dir / (name + ".img")).c_str());
                std::remove(cut.c_str());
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

// ---- writers through two mounts of one directory ------------------------------

// What one round may leave: the content as it was, or the result of each
// call that answered true -- applied one after the other where both did
// (the later read what the earlier wrote), or only the later's (it read the
// content before the earlier wrote and replaced it). One call always
// encrypts; the other encrypts or decrypts.
bool RoundEndsWhole(const Bytes& now, const Bytes& before, bool encrypted, bool otherOk,
                    bool otherEncrypts)
{
    const auto decrypted = [](const Bytes& record) {
        const CallResult plain = Decrypt(record);
        return plain.ok ? plain.bytes : Bytes{};
    };
    const auto otherMade = [&](const Bytes& from, const Bytes& result) {
        return otherEncrypts ? IsRecordOf(result, from)
                             : !from.empty() && from[0] < KESTRANE_KEY_INDEX_COUNT &&
                                   decrypted(from) == result;
    };
    if (!encrypted && !otherOk) {
        return now == before;
    }
    if (!otherOk) {
        return IsRecordOf(now, before);
    }
    if (!encrypted) {
        return otherMade(before, now);
    }
    const bool one = IsRecordOf(now, before) || otherMade(before, now);
    // The encryption first, then the other on its record; or the other
    // first, then the encryption of what it made.
    const bool encryptionFirst = otherEncrypts
                                     ? IsRecordOf(decrypted(now), before)
                                     : now == before && before[0] >= KESTRANE_KEY_INDEX_COUNT;
    const bool otherFirst = now[0] < KESTRANE_KEY_INDEX_COUNT && otherMade(before, decrypted(now));
    return one || encryptionFirst || otherFirst;
}

// Two bindfs mounts, b1 and b2, of one tmpfs directory e, where each mount
// has its own locks (flock is not passed on): what keeps calls through the
// two apart is only what they leave in the directory. Neither mount keeps
// attributes or names: with FUSE's default second of caching a mount shows
// a file the other has just written at its old size, and a reader there
// gets its content cut short -- the kernel's view, which no writer can see
// through. body runs in a child with the mounts; the child's exit code.
struct TwoMounts {
    TempDir dir;
    std::string e = dir / "e";
    std::string b1 = dir / "b1";
    std::string b2 = dir / "b2";
    std::string source = dir / "source";
    Bytes plain = Pattern(300000, 9);

    int Run(const std::function<bool(Report&)>& body)
    {
        for (const std::string& at : {e, b1, b2}) {
            mkdir(at.c_str(), 0755);
        }
        WriteFile(source, plain);
        return RunInChild([&] {
            ScratchMount scratch(ScratchKind::kTmpfs, e, dir.path().string(), 64 * kMiB);
            const std::string bindfs =
                "bindfs -o attr_timeout=0,entry_timeout=0,negative_timeout=0 '";
            if (!scratch.ok() || !Quietly(bindfs + e + "' '" + b1 + "'") ||
                !Quietly(bindfs + e + "' '" + b2 + "'")) {
                std::fprintf(stderr, "no bindfs here\n");
                _exit(kNoScratch);
            }
            setenv("HOME", (dir / "home").c_str(), 1);
            Report report{"two mounts"};
            const bool ok = body(report);
            static_cast<void>(umount(b1.c_str()));
            static_cast<void>(umount(b2.c_str()));
            return ok && report.ok;
        });
    }
};

// One process encrypts a file in place through one mount while another
// decrypts or encrypts it in place through the other, for 100 rounds: each
// round leaves the file whole, old or the result of a call that answered
// true; no work file is left.
void RaceInPlace(TwoMounts& mounts, int names)
{
    const int status = mounts.Run([&](Report& report) {
        const std::string f = mounts.e + "/f";
        const std::string g = mounts.e + "/g";
        Bytes current = Pattern(256 * 1024, 200);
        WriteFile(f, current);
        if (names == 2 && link(f.c_str(), g.c_str()) != 0) {
            return report.Fail("no hard links");
        }
        const std::string f1 = mounts.b1 + "/f";
        const std::string f2 = mounts.b2 + "/f";
        int answeredTrue = 0;
        for (int round = 0; round < 100 && report.ok; ++round) {
            const bool otherEncrypts = round % 2 == 1;
            const pid_t one = fork();
            if (one == 0) {
                _exit(CKestraneEncrypt::FileEncrypt(f1.c_str(), f1.c_str()) ? 0 : 1);
            }
            const pid_t other = fork();
            if (other == 0) {
                _exit(FileOperationFor(otherEncrypts)(f2.c_str(), f2.c_str()) ? 0 : 1);
            }
            const bool encrypted = Finish(one) == 0;
            const bool otherOk = Finish(other) == 0;
            answeredTrue += (encrypted ? 1 : 0) + (otherOk ? 1 : 0);
            const Bytes now = ReadFile(f);
            const std::string what =
                "round " + std::to_string(round) + ": encrypt " + (encrypted ? "true" : "false") +
                ", " + (otherEncrypts ? "encrypt " : "decrypt ") + (otherOk ? "true" : "false");
            if (!RoundEndsWhole(now, current, encrypted, otherOk, otherEncrypts)) {
                report.Fail(what + ": the file is not what the answers say (" +
                            std::to_string(now.size()) + " bytes, " +
                            std::to_string(current.size()) + " before)");
            }
            if (names == 2 && ReadFile(g) != now) {
                report.Fail(what + ": the two names differ");
            }
            current = now;
        }
        // Calls meeting the other's unfinished write answer false; some
        // must go through.
        std::fprintf(stderr, "%d calls of 200 answered true\n", answeredTrue);
        if (answeredTrue == 0) {
            report.Fail("no call answered true");
        }
        for (const std::string& stray : WorkFilesIn(mounts.e)) {
            report.Fail("left " + stray);
        }
        return report.ok;
    });
    if (status == kNoScratch) {
        GTEST_SKIP() << "no tmpfs or bindfs here";
    }
    EXPECT_EQ(status, 0) << "see the lines above";
}

TEST(RealFaults, WritersInPlaceThroughTwoMountsReplacingAFile)
{
    TwoMounts mounts;
    RaceInPlace(mounts, 1);
}

TEST(RealFaults, WritersInPlaceThroughTwoMountsWritingAFileDirectly)
{
    TwoMounts mounts;
    RaceInPlace(mounts, 2);
}

// A writer frozen while its work files are in the directory, and a call
// on the same file through the other mount meanwhile, which must take none
// of them for abandoned (their owner runs): the frozen writer, continued,
// finishes with its record; a direct write does not start beside it.
void FreezeBesideAnotherMount(const Stop& stop, int names)
{
    TwoMounts mounts;
    const int status = mounts.Run([&](Report& report) {
        report.what = "frozen at " + Describe(stop);
        const std::string f = mounts.e + "/f";
        const std::string g = mounts.e + "/g";
        WriteFile(f, Pattern(100000, 200));
        if (names == 2 && link(f.c_str(), g.c_str()) != 0) {
            return report.Fail("no hard links");
        }
        const pid_t writer =
            Start(Call("encrypt", mounts.source, mounts.b1 + "/f"), StopAt(stop, "STOP"));
        int state = 0;
        if (waitpid(writer, &state, WUNTRACED) != writer || !WIFSTOPPED(state)) {
            return report.Fail("the writer did not stop there");
        }
        const std::vector<std::string> live = WorkFilesIn(mounts.e);
        if (live.empty()) {
            report.Fail("no work file of the writer");
        }
        const std::string other = mounts.b2 + "/f";
        const bool otherOk = CKestraneEncrypt::FileEncrypt(other.c_str(), other.c_str());
        for (const std::string& name : live) {
            if (access((mounts.e + "/" + name).c_str(), F_OK) != 0) {
                report.Fail("the other call removed " + name + " of a live writer");
            }
        }
        // Once the writer's copy of the old bytes is there under its name
        // (its header naming its maker), a direct write waits for it; before,
        // nothing through the other mount can know of it, and the other call
        // may write the file whole -- the writer then keeps that as the old
        // content and finishes over it.
        bool published = false;
        for (const std::string& name : live) {
            published = published || name.rfind(".kestrane-r", 0) == 0;
        }
        if (names == 2 && otherOk && published) {
            report.Fail("a direct write went on beside another's unfinished one");
        }
        kill(writer, SIGCONT);
        const bool writerOk = Finish(writer) == 0;
        const Bytes now = ReadFile(f);
        if (!writerOk || !IsRecordOf(now, mounts.plain)) {
            report.Fail("the writer did not finish with its record");
        }
        if (names == 2 && ReadFile(g) != now) {
            report.Fail("the two names differ");
        }
        for (const std::string& stray : WorkFilesIn(mounts.e)) {
            report.Fail("left " + stray);
        }
        return report.ok;
    });
    if (status == kNoScratch) {
        GTEST_SKIP() << "no tmpfs or bindfs here";
    }
    EXPECT_EQ(status, 0) << "see the lines above";
}

// Its new file about to be renamed over a file with one name; its copy of
// a two-name file's old bytes given its header but not yet its name; that
// copy under its name, its bytes being written.
TEST(RealFaults, AFrozenWritersFilesStayThroughACallOnAnotherMount)
{
    FreezeBesideAnotherMount({"renameat", 1, "before"}, 1);
    FreezeBesideAnotherMount({"pwrite", 1, "after"}, 2);
    FreezeBesideAnotherMount({"pwrite", 2, "after"}, 2);
}

// Its copy of a two-name file's old bytes made, but nothing written in it
// yet: no header tells its owner, so it has no name another call could see.
TEST(RealFaults, AFrozenWritersEmptyCopyStaysThroughACallOnAnotherMount)
{
    FreezeBesideAnotherMount({"pwrite", 1, "before"}, 2);
}

// One file with two names, named behind the mount as the source and
// through it as the destination: the exact record.
TEST(RealFaults, OneFileNamedThroughAMountAndBehindIt)
{
    TwoMounts mounts;
    const int status = mounts.Run([&](Report& report) {
        const std::string f = mounts.e + "/f";
        const std::string g = mounts.e + "/g";
        const Bytes old = Pattern(200000, 17);
        WriteFile(f, old);
        if (link(f.c_str(), g.c_str()) != 0) {
            return report.Fail("no hard links");
        }
        const std::string through = mounts.b1 + "/f";
        if (!CKestraneEncrypt::FileEncrypt(f.c_str(), through.c_str()) ||
            !IsRecordOf(ReadFile(f), old) || ReadFile(g) != ReadFile(f)) {
            report.Fail("not the exact record under both names");
        }
        for (const std::string& stray : WorkFilesIn(mounts.e)) {
            report.Fail("left " + stray);
        }
        return report.ok;
    });
    if (status == kNoScratch) {
        GTEST_SKIP() << "no tmpfs or bindfs here";
    }
    EXPECT_EQ(status, 0) << "see the lines above";
}

// ---- full disks, sticky directories, waiters -------------------------------------

// Fills the file system holding directory until free bytes are left.
bool LeaveFree(const std::string& directory, unsigned long long free)
{
    const unsigned long long now = FreeBytes(directory);
    if (now <= free) {
        return false;
    }
    const int fd = open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && fallocate(fd, 0, 0, static_cast<off_t>(now - free)) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// A file written directly on a nearly full disk: with room for the new
// file and the copy of the old bytes but not for the new size, the call
// fails and the file is exactly as before, holding no more space -- also
// where the room is reserved with zeros (FUSE); with room, the same call
// writes it, its owner and mode kept. Written directly because it is
// another user's in a sticky directory (where it may be written but not
// renamed over), or because the file system refuses chmod (bindfs
// --chmod-deny).
TEST(RealFaults, DirectWriteOnAFullDiskChangesNothing)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's file and a mount need root";
    }
    struct Case {
        ScratchKind kind;
        bool asNobody;  // else root, through bindfs --chmod-deny
    };
    TempDir dir;
    const std::string source = dir / "source";
    const Bytes plain = Pattern(16 * kMiB, 4);
    WriteFile(source, plain);
    const std::string home = dir / "home";
    mkdir(home.c_str(), 0700);
    ASSERT_EQ(chown(home.c_str(), NobodyUid(), NobodyGid()), 0);
    for (const Case c : {Case{ScratchKind::kTmpfs, true}, Case{ScratchKind::kExt4, true},
                         Case{ScratchKind::kBindfs, false}}) {
        const std::string mnt = dir / NameOf(c.kind);
        mkdir(mnt.c_str(), 0755);
        const int status = RunInChild([&] {
            ScratchMount scratch(c.kind, mnt, dir.path().string(), 64 * kMiB, "",
                                 c.asNobody ? "" : "--chmod-deny");
            if (!scratch.ok()) {
                std::fprintf(stderr, "%s\n", scratch.why().c_str());
                _exit(kNoScratch);
            }
            Report report{NameOf(c.kind)};
            // Set up and measured where the files are kept.
            const std::string kept = c.kind == ScratchKind::kBindfs ? mnt + ".back" : mnt;
            const std::string f = kept + "/theirs";
            const std::string written = mnt + "/theirs";
            const Bytes old = Pattern(kMiB, 200);
            WriteFile(f, old);
            if (chmod(kept.c_str(), 01777) != 0 || chmod(f.c_str(), 0666) != 0 ||
                !LeaveFree(kept, 24 * kMiB)) {
                return report.Fail("cannot set up");
            }
            const long long blocks = BlocksOf(f);
            const unsigned long long free = FreeBytes(kept);
            const auto write = [&] {
                return RunInChild([&] {
                    setenv("HOME", home.c_str(), 1);
                    return (!c.asNobody || DropToNobody()) &&
                           CKestraneEncrypt::FileEncrypt(source.c_str(), written.c_str());
                });
            };
            if (write() != 1) {
                report.Fail("a write with no room for the new size did not answer false");
            }
            if (ReadFile(f) != old) {
                report.Fail("the file changed: " + std::to_string(ReadFile(f).size()) + " bytes");
            }
            if (BlocksOf(f) > blocks + static_cast<long long>(kBookkeeping / 512) ||
                FreeBytes(kept) + kBookkeeping < free) {
                report.Fail("space kept: " + std::to_string(BlocksOf(f)) + " blocks, " +
                            std::to_string(blocks) + " before");
            }
            for (const std::string& stray : WorkFilesIn(kept)) {
                report.Fail("left " + stray);
            }
            std::remove((kept + "/filler").c_str());
            if (write() != 0) {
                report.Fail("with room, the write answered false");
            }
            struct stat st {};
            stat(f.c_str(), &st);
            if (!IsRecordOf(ReadFile(f), plain) || st.st_uid != 0 || (st.st_mode & 07777) != 0666) {
                report.Fail("with room: not the record, or not the owner's file as it was");
            }
            return report.ok;
        });
        if (status == kNoScratch) {
            std::printf("skipped %s: see above\n", NameOf(c.kind));
            continue;
        }
        EXPECT_EQ(status, 0) << NameOf(c.kind) << ": see the lines above";
    }
}

// Whether pid, a single call, waits for a lock: a "->" line of /proc/locks
// where it waits in the system, or asleep between two tries (the library
// asks the lock again after a pause, and sleeps nowhere else).
bool WaitsForALock(pid_t pid)
{
    std::ifstream locks("/proc/locks");
    const std::string owner = " " + std::to_string(pid) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(owner) != std::string::npos) {
            return true;
        }
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream statFile(proc + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    const std::size_t paren = stat.rfind(')');
    long call = -1;
    std::ifstream(proc + "/syscall") >> call;
    bool asleep = call == SYS_clock_nanosleep;
#if defined(SYS_nanosleep)
    asleep = asleep || call == SYS_nanosleep;
#endif
    return asleep && paren != std::string::npos && stat.compare(paren, 3, ") S") == 0;
}

// A call that waited for the file's lock while another wrote it directly
// fails after that one has finished (its size limit is too small for the
// copy of what is there now): the first's 64 MiB record stays whole.
TEST(RealFaults, AWaiterThatFailsLeavesTheFinishedWritersRecord)
{
    TempDir dir;
    const std::string f = dir / "f";
    const std::string g = dir / "g";
    const std::string big = dir / "big";
    const std::string small = dir / "small";
    const Bytes large = Pattern(64 * kMiB, 3);
    WriteFile(big, large);
    WriteFile(small, Pattern(kMiB, 5));
    WriteFile(f, Pattern(kMiB, 200));
    ASSERT_EQ(link(f.c_str(), g.c_str()), 0);
    const std::string home = "HOME=" + (dir / "home");
    mkdir((dir / "home").c_str(), 0700);

    // The first stops at its first write of the copy of the old bytes:
    // under the file's lock.
    std::vector<std::string> env = StopAt({"pwrite", 1, "before"}, "STOP");
    env.push_back(home);
    const pid_t first = Start(Call("encrypt", big, f), env);
    int state = 0;
    ASSERT_EQ(waitpid(first, &state, WUNTRACED), first);
    ASSERT_TRUE(WIFSTOPPED(state)) << "the first writer did not stop under the lock";
    const pid_t second = Start(Call("encrypt", small, f, 2 * kMiB), {home});
    while (!WaitsForALock(second)) {
        ASSERT_NE(waitpid(second, &state, WNOHANG), second) << "the second did not wait";
        usleep(10000);
    }
    kill(first, SIGCONT);
    EXPECT_EQ(Finish(first), 0) << "the first writer failed";
    EXPECT_EQ(Finish(second), 1) << "the second writer did not fail";
    const Bytes now = ReadFile(f);
    EXPECT_TRUE(IsRecordOf(now, large)) << now.size() << " bytes";
    EXPECT_EQ(ReadFile(g), now);
    EXPECT_TRUE(WorkFilesIn(dir.path().string()).empty());
}

// A direct write killed at a step, then the file written by its owner
// before the next call -- appended to, cut, overwritten in the middle:
// the next call takes the file as its owner left it, never the old bytes
// back over the edit; without an edit it puts them back as before.
TEST(RealFaults, AnEditMadeAfterAKillIsNeverUndone)
{
    TempDir dir;
    const std::string f = dir / "f";
    const std::string home = "HOME=" + (dir / "home");
    mkdir((dir / "home").c_str(), 0700);
    const Bytes old = Pattern(600000, 4);
    const auto lay = [&] {
        std::remove(f.c_str());
        std::remove((dir / "g").c_str());
        WriteFile(f, old);
        return link(f.c_str(), (dir / "g").c_str()) == 0;
    };
    // The calls of one write, to stop it in its copying of the result in.
    ASSERT_TRUE(lay());
    const std::string log = dir / "calls.log";
    ASSERT_EQ(RunProgram(Call("encrypt", f, f),
                         {"LD_PRELOAD=" + std::string(KESTRANE_KILL_AT), "KILL_LOG=" + log, home}),
              0);
    const std::vector<std::string> calls = Lines(log);
    const long pwrites = std::count(calls.begin(), calls.end(), "pwrite");
    ASSERT_GT(pwrites, 4);
    const Stop stops[] = {
        {"pwrite", pwrites - 1, "half"}, {"ftruncate", 1, "before"}, {"unlinkat", 1, "before"}};
    struct Edit {
        const char* what;
        std::function<bool()> make;
    };
    const Edit edits[] = {
        {"appended", [&] { return std::system(("echo more >> " + f).c_str()) == 0; }},
        {"cut", [&] { return truncate(f.c_str(), 1000) == 0; }},
        {"overwritten",
         [&] {
             const int fd = open(f.c_str(), O_WRONLY | O_CLOEXEC);
             const bool ok = fd >= 0 && pwrite(fd, "edited", 6, 5000) == 6;
             close(fd);
             return ok;
         }},
        {"not touched", [] { return true; }},
    };
    for (const Stop& stop : stops) {
        for (const Edit& edit : edits) {
            SCOPED_TRACE(Describe(stop) + ", " + edit.what);
            ASSERT_TRUE(lay());
            std::vector<std::string> env = StopAt(stop, "KILL");
            env.push_back(home);
            ASSERT_EQ(RunProgram(Call("encrypt", f, f), env), kKilled);
            const Bytes cut = ReadFile(f);
            ASSERT_TRUE(edit.make());
            const Bytes edited = ReadFile(f);
            ASSERT_EQ(RunProgram(Call("encrypt", f, f), {home}), 0);
            const Bytes now = ReadFile(f);
            const bool untouched = std::string(edit.what) == "not touched";
            EXPECT_TRUE(IsRecordOf(now, untouched ? old : edited))
                << (IsRecordOf(now, old) ? "the old bytes came back over the edit" : "neither");
            EXPECT_TRUE(WorkFilesIn(dir.path().string()).empty());
            static_cast<void>(cut);
        }
    }
}

// Two calls on one file in place at once: the first stopped just before
// its rename, the second waits for it rather than putting its own result
// in first, then finds the first's result under the name and refuses.
// Every true answer is a layer in the file.
TEST(RealFaults, TwoCallsInPlaceOnOneFileNeverLoseALayer)
{
    TempDir dir;
    const std::string f = dir / "f";
    const Bytes plain = Pattern(20000, 8);
    WriteFile(f, plain);
    const std::string home = "HOME=" + (dir / "home");
    mkdir((dir / "home").c_str(), 0700);
    std::vector<std::string> env = StopAt({"renameat", 1, "before"}, "STOP");
    env.push_back(home);
    const pid_t first = Start(Call("encrypt", f, f), env);
    int state = 0;
    ASSERT_EQ(waitpid(first, &state, WUNTRACED), first);
    ASSERT_TRUE(WIFSTOPPED(state)) << "the first call did not stop at its rename";
    const pid_t second = Start(Call("encrypt", f, f), {home});
    while (!WaitsForALock(second)) {
        if (waitpid(second, &state, WNOHANG) == second) {
            kill(first, SIGKILL);
            Finish(first);
            FAIL() << "the second call ended while the first had yet to rename";
        }
        usleep(10000);
    }
    kill(first, SIGCONT);
    EXPECT_EQ(Finish(first), 0);
    EXPECT_EQ(Finish(second), 1) << "the second call put a layer over a file it had not read";
    EXPECT_TRUE(IsRecordOf(ReadFile(f), plain));
    EXPECT_TRUE(WorkFilesIn(dir.path().string()).empty());
}

// ---- file systems with fewer powers ------------------------------------------------

// Where chmod is ignored or refused (bindfs --chmod-ignore, --chmod-deny),
// no new file can be given an existing file's mode: the existing file is
// written directly, keeping its owner and mode; a new destination gets the
// mode fopen gives from its creation.
TEST(RealFaults, FileSystemsThatIgnoreOrRefuseChmod)
{
    TempDir dir;
    const std::string source = dir / "source";
    const Bytes plain = Pattern(70000, 6);
    WriteFile(source, plain);
    for (const char* option : {"--chmod-ignore", "--chmod-deny"}) {
        const std::string mnt = dir / (std::string("bindfs") + option);
        mkdir(mnt.c_str(), 0755);
        const int status = RunInChild([&] {
            ScratchMount scratch(ScratchKind::kBindfs, mnt, dir.path().string(), 16 * kMiB, "",
                                 option);
            if (!scratch.ok()) {
                std::fprintf(stderr, "%s\n", scratch.why().c_str());
                _exit(kNoScratch);
            }
            Report report{option};
            umask(022);
            setenv("HOME", (dir / "home").c_str(), 1);
            const std::string back = mnt + ".back";
            WriteFile(back + "/existing", Bytes{1, 2, 3});
            if (chown((back + "/existing").c_str(), NobodyUid(), NobodyGid()) != 0 ||
                chmod((back + "/existing").c_str(), 0640) != 0) {
                return report.Fail("cannot set up");
            }
            const auto modeOf = [](const std::string& path) {
                struct stat st {};
                return stat(path.c_str(), &st) == 0 ? st : (st.st_mode = 0, st);
            };
            const std::string existing = mnt + "/existing";
            const std::string fresh = mnt + "/new";
            if (!CKestraneEncrypt::FileEncrypt(source.c_str(), existing.c_str())) {
                report.Fail("an existing file: false");
            }
            struct stat st = modeOf(back + "/existing");
            if (st.st_uid != NobodyUid() || st.st_gid != NobodyGid() ||
                (st.st_mode & 07777) != 0640 || !IsRecordOf(ReadFile(back + "/existing"), plain)) {
                report.Fail("an existing file lost its owner or mode, or is not the record");
            }
            if (!CKestraneEncrypt::FileDecrypt(existing.c_str(), existing.c_str()) ||
                ReadFile(back + "/existing") != plain ||
                (modeOf(back + "/existing").st_mode & 07777) != 0640) {
                report.Fail("in place: not the plain content, or the mode changed");
            }
            if (!CKestraneEncrypt::FileEncrypt(source.c_str(), fresh.c_str())) {
                report.Fail("a new destination: false");
            }
            st = modeOf(back + "/new");
            if ((st.st_mode & 07777) != 0644 || !IsRecordOf(ReadFile(back + "/new"), plain)) {
                char mode[16];
                std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
                report.Fail(std::string("a new destination: mode ") + mode +
                            ", not 644, or not the record");
            }
            for (const std::string& stray : WorkFilesIn(back)) {
                report.Fail("left " + stray);
            }
            return report.ok;
        });
        if (status == kNoScratch) {
            std::printf("skipped %s: see above\n", option);
            continue;
        }
        EXPECT_EQ(status, 0) << option << ": see the lines above";
    }
}

// FAT through FUSE (fusefat): no owners, modes, links or unnamed files.
// New and existing destinations and in place, through the library and
// through the tool, one file and a tree.
TEST(RealFaults, FatThroughFuse)
{
    TempDir dir;
    const std::string mnt = dir / "fat";
    mkdir(mnt.c_str(), 0755);
    const std::string source = dir / "source";
    const Bytes plain = Pattern(150000, 8);
    WriteFile(source, plain);
    const int status = RunInChild([&] {
        ScratchMount scratch(ScratchKind::kFat, mnt, dir.path().string(), 32 * kMiB);
        if (!scratch.ok()) {
            std::fprintf(stderr, "%s\n", scratch.why().c_str());
            _exit(kNoScratch);
        }
        Report report{"fat"};
        const std::string home = "HOME=" + (dir / "home");
        setenv("HOME", (dir / "home").c_str(), 1);
        const std::string fresh = mnt + "/new.bin";
        const std::string existing = mnt + "/existing.bin";
        WriteFile(existing, Pattern(300000, 1));
        if (!CKestraneEncrypt::FileEncrypt(source.c_str(), fresh.c_str()) ||
            !IsRecordOf(ReadFile(fresh), plain)) {
            report.Fail("a new destination");
        }
        if (!CKestraneEncrypt::FileEncrypt(source.c_str(), existing.c_str()) ||
            !IsRecordOf(ReadFile(existing), plain)) {
            report.Fail("an existing destination");
        }
        if (!CKestraneEncrypt::FileDecrypt(existing.c_str(), existing.c_str()) ||
            ReadFile(existing) != plain) {
            report.Fail("in place");
        }
        const std::string one = mnt + "/one.bin";
        const Bytes oneBytes = Pattern(5000, 2);
        WriteFile(one, oneBytes);
        if (RunProgram({KESTRANE_TOOL, "encrypt", "-q", "-i", one}, {home}) != 0 ||
            !IsRecordOf(ReadFile(one), oneBytes)) {
            report.Fail("the tool on one file");
        }
        const std::string tree = mnt + "/tree";
        mkdir(tree.c_str(), 0755);
        mkdir((tree + "/sub").c_str(), 0755);
        const Bytes a = Pattern(40000, 11);
        const Bytes b = Pattern(1, 12);
        WriteFile(tree + "/a.dat", a);
        WriteFile(tree + "/sub/b.dat", b);
        if (RunProgram({KESTRANE_TOOL, "encrypt", "-q", "-r", "-i", tree}, {home}) != 0 ||
            !IsRecordOf(ReadFile(tree + "/a.dat"), a) ||
            !IsRecordOf(ReadFile(tree + "/sub/b.dat"), b)) {
            report.Fail("the tool on a tree");
        }
        for (const std::string& place : {mnt, tree, tree + "/sub"}) {
            for (const std::string& stray : WorkFilesIn(place)) {
                report.Fail("left " + stray + " in " + place);
            }
        }
        return report.ok;
    });
    if (status == kNoScratch) {
        GTEST_SKIP() << "no fusefat or mkfs.vfat here";
    }
    EXPECT_EQ(status, 0) << "see the lines above";
}

// What a killed call or run leaves on FAT through FUSE -- a new
// destination's hiding place with its file in it (which fusefat will not
// remove while the file is there, answering EPERM rather than ENOTEMPTY),
// a run's own directory of new files -- is removed once its maker has
// ended: by the next call on that destination, by a run over the
// directory, by the resume of the run.
TEST(RealFaults, FatWorkFilesOfKilledCallsAreRemoved)
{
    TempDir dir;
    const std::string mnt = dir / "fat";
    mkdir(mnt.c_str(), 0755);
    const std::string source = dir / "source";
    const Bytes plain = Pattern(150000, 9);
    WriteFile(source, plain);
    const int status = RunInChild([&] {
        ScratchMount scratch(ScratchKind::kFat, mnt, dir.path().string(), 32 * kMiB);
        if (!scratch.ok()) {
            std::fprintf(stderr, "%s\n", scratch.why().c_str());
            _exit(kNoScratch);
        }
        Report report{"fat, killed"};
        const std::string home = "HOME=" + (dir / "home");
        struct Case {
            const char* what;
            bool run;   // the killed one is a run over the directory, not one call
            Stop stop;  // where it is killed
            bool next;  // the next is a run over the directory, not a call
        };
        const Case cases[] = {
            {"a call, then the next call on its destination", false, {"write", 1, "before"}, false},
            {"a call, then a run over its directory", false, {"write", 1, "before"}, true},
            {"a run, then its resume", true, {"renameat", 1, "before"}, true},
        };
        int number = 0;
        for (const Case& c : cases) {
            const std::string d = mnt + "/d" + std::to_string(++number);
            const std::string fresh = d + "/new.bin";
            const std::string file = d + "/file.dat";
            const Bytes fileBytes = Pattern(20000, number);
            mkdir(d.c_str(), 0755);
            WriteFile(file, fileBytes);
            const std::vector<std::string> call = Call("encrypt", source, fresh);
            const std::vector<std::string> run = {KESTRANE_TOOL, "encrypt", "-q", "-r", "-i", d};
            std::vector<std::string> env = StopAt(c.stop, "KILL");
            env.push_back(home);
            if (RunProgram(c.run ? run : call, env) != kKilled) {
                report.Fail(std::string(c.what) + ": not killed at " + Describe(c.stop));
                continue;
            }
            if (WorkFilesIn(d).empty()) {
                report.Fail(std::string(c.what) + ": the kill left nothing to remove");
            }
            if (RunProgram(c.next ? run : call, {home}) != 0) {
                report.Fail(std::string(c.what) + ": the next one failed");
            }
            for (const std::string& stray : WorkFilesIn(d)) {
                report.Fail(std::string(c.what) + ": left " + stray);
            }
            if (!c.run && !c.next && !IsRecordOf(ReadFile(fresh), plain)) {
                report.Fail(std::string(c.what) + ": the destination is not the record");
            }
            if (c.next && !IsRecordOf(ReadFile(file), fileBytes)) {
                report.Fail(std::string(c.what) + ": the run's file is not the record");
            }
        }
        return report.ok;
    });
    if (status == kNoScratch) {
        GTEST_SKIP() << "no fusefat or mkfs.vfat here";
    }
    EXPECT_EQ(status, 0) << "see the lines above";
}

// An append-only directory (chattr +a) takes new names but removes and
// renames none: its files are written directly, with the copy of the old
// bytes kept in this user's own directory, and no work file is left in it.
TEST(RealFaults, AppendOnlyDirectoryKeepsNoWorkFile)
{
    TempDir dir;
    const std::string mnt = dir / "ext4";
    mkdir(mnt.c_str(), 0755);
    const std::string source = dir / "source";
    const Bytes plain = Pattern(2 * kMiB, 6);
    WriteFile(source, plain);
    const int status = RunInChild([&] {
        ScratchMount scratch(ScratchKind::kExt4, mnt, dir.path().string(), 32 * kMiB);
        if (!scratch.ok()) {
            std::fprintf(stderr, "%s\n", scratch.why().c_str());
            _exit(kNoScratch);
        }
        Report report{"append-only directory"};
        const std::string home = dir / "home";
        setenv("HOME", home.c_str(), 1);
        const std::string d = mnt + "/d";
        const std::string f = d + "/f";
        const std::string fresh = d + "/new";
        mkdir(d.c_str(), 0755);
        WriteFile(f, Pattern(kMiB, 200));
        const auto setAppendOnly = [&](bool on) {
            const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY);
            int flags = 0;
            bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
            flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
            ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            close(fd);
            return ok;
        };
        if (!setAppendOnly(true)) {
            return report.Fail("cannot set the flag");
        }
        if (!CKestraneEncrypt::FileEncrypt(source.c_str(), f.c_str()) ||
            !IsRecordOf(ReadFile(f), plain)) {
            report.Fail("over a file: not the record");
        }
        if (!CKestraneEncrypt::FileDecrypt(f.c_str(), f.c_str()) || ReadFile(f) != plain) {
            report.Fail("in place: not the plain content");
        }
        if (!CKestraneEncrypt::FileEncrypt(source.c_str(), fresh.c_str()) ||
            !IsRecordOf(ReadFile(fresh), plain)) {
            report.Fail("a new destination: not the record");
        }
        // A file with two names there, its decrypting call killed once its
        // new file (in the private directory) holds plain bytes: the next
        // call removes that file.
        const std::string linked = d + "/linked";
        if (!CKestraneEncrypt::FileEncrypt(source.c_str(), linked.c_str()) ||
            link(linked.c_str(), (d + "/second").c_str()) != 0) {
            report.Fail("cannot lay a file with two names");
        }
        std::vector<std::string> env = StopAt({"write", 2, "after"}, "KILL");
        env.push_back("HOME=" + home);
        if (RunProgram(Call("decrypt", linked, linked), env) != kKilled) {
            report.Fail("the decrypting call was not killed");
        }
        if (!CKestraneEncrypt::FileEncrypt(source.c_str(), linked.c_str()) ||
            !IsRecordOf(ReadFile(linked), plain)) {
            report.Fail("after a kill: not the record");
        }
        for (const std::string& stray : WorkFilesIn(d)) {
            report.Fail("left " + stray);
        }
        for (const std::string& stray : WorkFilesIn(home + "/.local/state/kestrane/work")) {
            report.Fail("left " + stray + " in the private directory");
        }
        setAppendOnly(false);
        return report.ok;
    });
    if (status == kNoScratch) {
        GTEST_SKIP() << "no ext4 image here";
    }
    EXPECT_EQ(status, 0) << "see the lines above";
}

}  // namespace
