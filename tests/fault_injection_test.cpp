// Every allocation and every I/O call that an operation makes fails in turn,
// one per run (the first, then the second, ... until the operation needs no
// more). Each time the operation must answer, leak nothing, and leave the
// source and destination either exactly as they were (false) or exactly
// right (true: the C library can absorb some failures itself, and a failed
// chown of a replacement is ignored by design).
#include "support/child_process.h"
#include "support/fault_injector.h"
#include "support/temp_dir.h"
#include "support/xattrs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

namespace {

using namespace kestrane_test;

int OpenDescriptors()
{
    int count = 0;
    if (DIR* const fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr) {
            ++count;
        }
        closedir(fds);
    }
    return count;
}

// One buffer call under each allocation failure.
TEST(FaultInjection, BufferOperationsUnderEveryAllocationFailure)
{
    struct Case {
        const char* name;
        bool encrypt;
        Bytes source;
    };
    Bytes record = Pattern(1001);
    record[0] = 9;
    const Case cases[] = {
        {"MemEncrypt", true, Pattern(1000)},
        {"MemDecrypt", false, record},
        {"MemDecrypt of a one-byte record", false, Bytes{3}},
        {"MemEncrypt, huge-page path", true, Pattern(std::size_t{9} << 20)},
    };
    for (const Case& c : cases) {
        for (long failAt = 1;; ++failAt) {
            char* result = nullptr;
            int length = -1;
            Arm(FaultKind::kAllocation, failAt);
            const bool ok =
                c.encrypt ? CKestraneEncrypt::MemEncrypt(
                                Chars(c.source), static_cast<int>(c.source.size()), result, length)
                          : CKestraneEncrypt::MemDecrypt(
                                Chars(c.source), static_cast<int>(c.source.size()), result, length);
            const bool allocated = result != nullptr;
            CKestraneEncrypt::FreeResult(result);
            const FaultReport report = Disarm();

            EXPECT_EQ(report.liveAllocations, 0) << c.name << ", failing allocation " << failAt;
            if (!report.injected) {
                EXPECT_TRUE(ok) << c.name;
                break;
            }
            EXPECT_FALSE(ok) << c.name << ", failing allocation " << failAt;
            EXPECT_FALSE(allocated) << c.name;
            EXPECT_EQ(static_cast<std::size_t>(length),
                      c.encrypt ? c.source.size() + 1 : c.source.size() - 1)
                << c.name;
        }
    }
}

struct FileCase {
    const char* name;
    bool encrypt;
    enum { kNew, kExisting, kInPlace, kSymlink, kHardLinked, kInPlaceHardLinked } destination;
    std::size_t size;
    bool attributes = false;  // the existing destination carries an xattr and an ACL
};

const FileCase kFileCases[] = {
    {"encrypt to a new file", true, FileCase::kNew, 5000},
    {"encrypt over a file", true, FileCase::kExisting, 5000},
    {"encrypt over a file with attributes", true, FileCase::kExisting, 5000, true},
    {"encrypt in place", true, FileCase::kInPlace, 5000},
    {"encrypt through a symbolic link", true, FileCase::kSymlink, 5000},
    {"encrypt over a hard-linked file", true, FileCase::kHardLinked, 5000},
    {"encrypt a hard-linked file in place", true, FileCase::kInPlaceHardLinked, 5000},
    {"decrypt over a file", false, FileCase::kExisting, 5000},
    {"decrypt in place", false, FileCase::kInPlace, 5000},
    {"decrypt a hard-linked file in place", false, FileCase::kInPlaceHardLinked, 5000},
    {"encrypt a file of several chunks", true, FileCase::kExisting, (std::size_t{1} << 20) + 3},
};

// A fresh scratch directory for one run of a file case; checks what the
// run left behind.
class FileRun {
public:
    explicit FileRun(const FileCase& c) : case_(c)
    {
        input_ = Pattern(c.size, 5);
        if (!c.encrypt) {
            input_[0] = 17;
        }
        WriteFile(source_, input_);
        destination_ = c.destination == FileCase::kInPlace ? source_ : dir_ / "destination";
        target_ = destination_;
        if (c.destination == FileCase::kExisting) {
            WriteFile(destination_, old_);
        } else if (c.destination == FileCase::kSymlink) {
            target_ = dir_ / "target";
            WriteFile(target_, old_);
            symlink("target", destination_.c_str());
        } else if (c.destination == FileCase::kHardLinked) {
            WriteFile(destination_, old_);
            link(destination_.c_str(), other_.c_str());
        } else if (c.destination == FileCase::kInPlaceHardLinked) {
            destination_ = target_ = source_;
            link(source_.c_str(), other_.c_str());
        }
        if (c.attributes) {
            EXPECT_TRUE(SetAttributes(target_));
        }
        attributes_ = Attributes(target_);
        entries_ = dir_.Entries();
    }

    bool Call() const
    {
        return FileOperationFor(case_.encrypt)(source_.c_str(), destination_.c_str());
    }

    // Everything exactly as before (after false) or exactly right (true).
    // sourceResized: the run changed the source on purpose, so only the
    // destination is compared.
    void Check(bool ok, const std::string& what, bool sourceResized = false) const
    {
        if (!ok && Direct() && HoldsOldBytes()) {
            // The old bytes could not be put back at once (the fault struck
            // that too): they stay kept, and the next call on the file puts
            // them back before anything else, even one that then fails.
            EXPECT_FALSE(NextCallFailingOnPurpose()) << what << ": the next call";
        }
        std::vector<std::string> expectedEntries = entries_;
        if (ok && case_.destination == FileCase::kNew) {
            expectedEntries.push_back("destination");
            std::sort(expectedEntries.begin(), expectedEntries.end());
        }
        EXPECT_EQ(dir_.Entries(), expectedEntries) << what << ": stray or missing file";
        const Bytes now = Exists(target_) ? ReadFile(target_) : Bytes{};
        if (ok) {
            EXPECT_TRUE(Right(now)) << what;
            EXPECT_EQ(Attributes(target_), attributes_) << what << ": attributes changed";
        } else if (case_.destination == FileCase::kInPlace) {
            if (!sourceResized) {
                EXPECT_EQ(now, input_) << what << ": the file changed";
            }
        } else if (Direct()) {
            // Written directly: the old content, at its old size.
            if (!sourceResized) {
                EXPECT_EQ(now, Before()) << what << ": the file changed";
            }
        } else {
            EXPECT_EQ(Exists(target_), case_.destination != FileCase::kNew) << what;
            if (case_.destination != FileCase::kNew) {
                EXPECT_EQ(now, old_) << what << ": the destination changed";
            }
        }
        if (Direct()) {
            EXPECT_EQ(ReadFile(other_), now) << what << ": the other name differs";
        }
        if (destination_ != source_ && !sourceResized) {
            EXPECT_EQ(ReadFile(source_), input_) << what << ": the source changed";
        }
    }

    // Whether now is the exact result of the call.
    bool Right(const Bytes& now) const
    {
        if (case_.encrypt) {
            return now.size() == input_.size() + 1 && now == ExpectedRecord(input_, now[0]);
        }
        // The input is a record with key index 17 (see the constructor).
        return ExpectedRecord(now, 17) == input_;
    }

    std::size_t NewSize() const { return case_.encrypt ? input_.size() + 1 : input_.size() - 1; }

    // What the destination held before the call.
    Bytes Before() const
    {
        return case_.destination == FileCase::kInPlace ||
                       case_.destination == FileCase::kInPlaceHardLinked
                   ? input_
                   : old_;
    }

    // Whether a copy of a file's old bytes is kept in the directory.
    bool HoldsOldBytes() const
    {
        for (const std::string& entry : dir_.Entries()) {
            if (entry.rfind(".kestrane-r", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // A next call on the destination that fails on purpose after it has
    // begun (a file size limit that its result passes, but not the old
    // content): whatever it leaves is what a next call finds first.
    bool NextCallFailingOnPurpose(bool unnamed = true) const
    {
        const TempDir elsewhere;
        const std::string big = elsewhere / "big";
        const std::size_t limit = Before().size();
        WriteFile(big, Pattern(limit + 70000, 3));
        return RunInChild([&] {
                   std::signal(SIGXFSZ, SIG_IGN);
                   if (!unnamed) {
                       Arm(FaultKind::kIo, 0);
                       RefuseUnnamedFiles();
                   }
                   const rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
                   setrlimit(RLIMIT_FSIZE, &rl);
                   return CKestraneEncrypt::FileEncrypt(big.c_str(), destination_.c_str());
               }) == 0;
    }

    bool Direct() const
    {
        return case_.destination == FileCase::kHardLinked ||
               case_.destination == FileCase::kInPlaceHardLinked;
    }

    const std::string& source() const { return source_; }
    const std::string& Target() const { return target_; }
    std::vector<std::string> Entries() const { return dir_.Entries(); }
    std::string PathOf(const std::string& name) const { return dir_ / name; }
    std::size_t size() const { return input_.size(); }

private:
    FileCase case_;
    TempDir dir_;
    std::string source_ = dir_ / "source";
    std::string destination_;
    std::string target_;
    std::string other_ = dir_ / "other-name";
    std::map<std::string, std::string> attributes_;
    Bytes input_;
    Bytes old_{'o', 'l', 'd'};
    std::vector<std::string> entries_;
};

TEST(FaultInjection, FileOperationsUnderEveryAllocationAndIoFailure)
{
    long total[2] = {0, 0};
    // Both ways of making the new file: unnamed, and (where the file system
    // has no unnamed files) named, which every failure must remove again.
    for (const bool unnamed : {true, false}) {
        for (const FaultKind kind : {FaultKind::kAllocation, FaultKind::kIo}) {
            const char* const kindName = kind == FaultKind::kAllocation ? "allocation" : "I/O call";
            for (const FileCase& c : kFileCases) {
                const std::string name =
                    std::string(c.name) + (unnamed ? "" : ", without unnamed files");
                long injected = 0;
                for (long failAt = 1;; ++failAt) {
                    const FileRun run(c);
                    const int descriptors = OpenDescriptors();
                    Arm(kind, failAt);
                    if (!unnamed) {
                        RefuseUnnamedFiles();
                    }
                    const bool ok = run.Call();
                    const FaultReport report = Disarm();

                    const std::string what =
                        name + ", failing " + kindName + " " + std::to_string(failAt);
                    EXPECT_EQ(report.liveAllocations, 0) << what << ": leaked";
                    EXPECT_EQ(OpenDescriptors(), descriptors) << what << ": leaked a descriptor";
                    run.Check(ok, what);
                    if (!report.injected) {
                        EXPECT_TRUE(ok) << name << ": failed with no fault";
                        break;
                    }
                    ++injected;
                }
                EXPECT_GT(injected, 0) << name << ": no " << kindName << " to fail";
                total[kind == FaultKind::kAllocation ? 0 : 1] += injected;
            }
        }
    }
    std::printf(
        "injected %ld allocation failures and %ld I/O failures into %zu file cases, "
        "with and without unnamed files\n",
        total[0], total[1], std::size(kFileCases));
}

// A source that shrinks or grows between being measured and being read is
// refused: bytes never read are never written out, and a record is never cut
// short.
TEST(FaultInjection, SourceChangingSizeWhileReadIsRefused)
{
    for (const FileCase& c : kFileCases) {
        for (const long delta : {-1000L, +1000L}) {
            const FileRun run(c);
            Arm(FaultKind::kIo, 0);
            ResizeOnMeasure(run.source().c_str(), static_cast<long>(run.size()) + delta);
            const bool ok = run.Call();
            Disarm();
            EXPECT_FALSE(ok) << c.name << ", size change " << delta;
            run.Check(ok, std::string(c.name) + ", size change " + std::to_string(delta), true);
        }
    }
}

// A source that cannot become a record (or a record whose plain bytes would
// not fit in an int) is refused from its measured size alone: no buffer is
// allocated and not a byte is read. (Sparse files: no disk space is used.)
TEST(FaultInjection, OversizedSourcesAreRefusedBeforeAllocatingOrReading)
{
    struct Case {
        const char* name;
        bool encrypt;
        std::uintmax_t size;
    };
    const Case cases[] = {
        {"encrypt 2^31 - 1 bytes", true, 2147483647U},
        {"decrypt 2^31 bytes", false, 2147483648U},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string source = dir / "source";
        const std::string destination = dir / "destination";
        WriteFile(source, Bytes{});
        std::filesystem::resize_file(source, c.size);

        const FileOperation operation = FileOperationFor(c.encrypt);

        Arm(FaultKind::kAllocation, 0);  // count only
        const bool ok = operation(source.c_str(), destination.c_str());
        const FaultReport allocations = Disarm();
        Arm(FaultKind::kIo, 0);
        static_cast<void>(operation(source.c_str(), destination.c_str()));
        const FaultReport io = Disarm();

        EXPECT_FALSE(ok) << c.name;
        EXPECT_LE(allocations.calls, 1) << c.name << ": more than the stream was allocated";
        EXPECT_EQ(allocations.liveAllocations, 0) << c.name;
        // open, fstat (or lseek to learn where it stands, to the end and
        // back), close -- and no read.
        EXPECT_LE(io.calls, 6) << c.name << ": the source was read";
        EXPECT_FALSE(Exists(destination)) << c.name;
    }
}

// While the new content is written, nobody else can open it: no new name
// is in the directory that another user could open. And a replacement is
// on disk before it takes the old file's place: its flush comes before the
// rename, the directory's after.
TEST(FaultInjection, NewContentIsHiddenUntilCompleteAndFlushedBeforeTheRename)
{
    // The unnamed file where the system has one; the named one (this
    // process's alone until complete) where it has not.
    for (const bool unnamed : {true, false}) {
        for (const FileCase& c : kFileCases) {
            const std::string name =
                std::string(c.name) + (unnamed ? "" : ", without unnamed files");
            const FileRun run(c);
            struct Watch {
                const FileRun* run;
                std::vector<std::string> before;
                std::vector<std::string> exposed;
            } watch{&run, run.Entries(), {}};
            Arm(FaultKind::kIo, 0);
            if (!unnamed) {
                RefuseUnnamedFiles();
            }
            ObserveWrites(
                [](void* context) {
                    auto* const w = static_cast<Watch*>(context);
                    for (const std::string& entry : w->run->Entries()) {
                        struct stat status {};
                        const std::string path = w->run->PathOf(entry);
                        if (std::find(w->before.begin(), w->before.end(), entry) ==
                                w->before.end() &&
                            (lstat(path.c_str(), &status) != 0 || (status.st_mode & 077) != 0)) {
                            w->exposed.push_back(entry);
                        }
                    }
                },
                &watch);
            const bool ok = run.Call();
            const std::string log = DurabilityLog();
            Disarm();
            EXPECT_TRUE(ok) << name;
            run.Check(ok, name);
            EXPECT_EQ(watch.exposed, std::vector<std::string>{})
                << name << ": readable while written";
            const std::string link = unnamed ? "linkat " : "";
            if (c.destination == FileCase::kExisting || c.destination == FileCase::kInPlace ||
                c.destination == FileCase::kSymlink) {
                EXPECT_EQ(log, "fsync(file) " + link + "renameat fsync(directory)") << name;
            } else if (c.destination == FileCase::kNew) {
                // Nothing old to lose: an unnamed file is linked under the
                // destination's name, a named one renamed to it.
                EXPECT_EQ(log, unnamed ? "linkat" : "renameat") << name;
            } else {
                // Written directly: the copy of the old bytes and then its
                // header on disk, the copy named only then, and its name on
                // disk, all before the file changes; the mark on the file
                // (it has another name) telling where the copy is; the
                // file; and the copy's removal, on disk before the call
                // answers.
                EXPECT_EQ(log,
                          "fsync(file) fsync(file) linkat fsync(directory) fsync(file) "
                          "fsync(file) fsync(directory)")
                    << name;
            }
        }
    }
}

// In place, a file saved over the name while the old one is being read and
// transformed (an editor's or a sync's rename) is kept: the call fails, and
// the result of the file it replaced is dropped, leaving nothing behind.
TEST(FaultInjection, AFileSavedOverTheNameDuringAnInPlaceCallIsKept)
{
    for (const bool encrypt : {true, false}) {
        TempDir dir;
        const std::string path = dir / "data";
        const std::string saved = dir / "saved";
        const Bytes before(300000, 0x05);  // a record too: key index 5
        const Bytes edit{'n', 'e', 'w'};
        WriteFile(path, before);
        WriteFile(saved, edit);
        struct Save {
            std::string from;
            std::string to;
            bool done;
        } save{saved, path, false};
        Arm(FaultKind::kIo, 0);
        ObserveWrites(
            [](void* context) {
                auto* const s = static_cast<Save*>(context);
                if (!s->done) {
                    s->done = true;
                    static_cast<void>(std::rename(s->from.c_str(), s->to.c_str()));
                }
            },
            &save);
        const bool ok = FileOperationFor(encrypt)(path.c_str(), path.c_str());
        Disarm();
        const char* const name = encrypt ? "encrypt" : "decrypt";
        EXPECT_TRUE(save.done) << name;
        EXPECT_FALSE(ok) << name << ": the saved file was replaced";
        EXPECT_EQ(ReadFile(path), edit) << name;
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"data"}) << name;
    }
}

// Without unnamed files, a new destination still gets what fopen(path, "wb")
// gives: 0666 less the umask (read, never set, by the library).
TEST(FaultInjection, NamedTemporaryFileEndsWithTheModeFopenGives)
{
    const FileRun run(kFileCases[0]);  // encrypt to a new file
    const mode_t mask = umask(027);
    Arm(FaultKind::kIo, 0);
    RefuseUnnamedFiles();
    const bool ok = run.Call();
    Disarm();
    umask(mask);
    ASSERT_TRUE(ok);
    struct stat status {};
    ASSERT_EQ(stat(run.PathOf("destination").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640U);
}

// A call killed while it writes leaves nothing behind: no new name in the
// directory, the destination as it was. Without unnamed files the killed
// call's named file stays, and the next call on the same destination
// removes it.
TEST(FaultInjection, KilledWhileWritingLeavesNothing)
{
    for (const bool unnamed : {true, false}) {
        for (const FileCase& c : kFileCases) {
            if (c.destination == FileCase::kHardLinked ||
                c.destination == FileCase::kInPlaceHardLinked) {
                continue;  // written directly: a kill leaves what a failed write leaves
            }
            const std::string name =
                std::string(c.name) + (unnamed ? "" : ", without unnamed files");
            const FileRun run(c);
            const int status = RunInChild([&] {
                Arm(FaultKind::kIo, 0);
                if (!unnamed) {
                    RefuseUnnamedFiles();
                }
                ObserveWrites([](void*) { raise(SIGKILL); }, nullptr);
                run.Call();
                return true;
            });
            EXPECT_EQ(status, -1) << name << ": not killed";
            if (unnamed) {
                run.Check(false, name + ", killed");
                continue;
            }
            const int again = RunInChild([&] {
                Arm(FaultKind::kIo, 0);
                RefuseUnnamedFiles();
                return run.Call();
            });
            EXPECT_EQ(again, 0) << name << ": the next call failed";
            run.Check(true, name + ", killed, then called again");
        }
    }
}

// A direct write killed at any step -- at each of its I/O calls in turn --
// leaves the file to the next call on it, which first puts the old content
// back at its old size, before anything else it does (here it then fails on
// purpose), and leaves no work file behind.
TEST(FaultInjection, DirectWriteKilledAtAnyStepIsPutBackByTheNextCall)
{
    for (const bool unnamed : {true, false}) {
        for (const FileCase& c : kFileCases) {
            if (c.destination != FileCase::kHardLinked &&
                c.destination != FileCase::kInPlaceHardLinked) {
                continue;
            }
            const std::string name =
                std::string(c.name) + (unnamed ? "" : ", without unnamed files");
            long kills = 0;
            for (long killAt = 1;; ++killAt) {
                const FileRun run(c);
                const int status = RunInChild([&] {
                    Arm(FaultKind::kIo, killAt);
                    KillInsteadOfFailing();
                    if (!unnamed) {
                        RefuseUnnamedFiles();
                    }
                    return run.Call();
                });
                const std::string what = name + ", killed at I/O call " + std::to_string(killAt);
                if (status != -1) {
                    EXPECT_EQ(status, 0) << what << ": failed without a fault";
                    run.Check(true, name);
                    break;
                }
                ++kills;
                EXPECT_FALSE(run.NextCallFailingOnPurpose(unnamed)) << what;
                // Killed once the old bytes were dropped for good, the call
                // had done its work: the new content stands.
                run.Check(run.Right(ReadFile(run.Target())), what);
            }
            EXPECT_GT(kills, 10) << name;
        }
    }
}

}  // namespace
