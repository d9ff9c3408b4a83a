// The library's internal transform, which the exported file operations and
// the tool share: how each destination is written, cancellation, progress,
// every cause of failure and which end it concerns, paths and descriptors.
// In process and deterministic.
#include "support/temp_dir.h"

#include "file_codec.h"
#include "file_primitives.h"
#include "file_rules.h"
#include "probe.h"
#include "work_files.h"
#include "write_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <cstdlib>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#endif

namespace {

using namespace kestrane_test;
using kestrane::DestinationFacts;
using kestrane::Direction;
using kestrane::WriteMethod;
using Kind = DestinationFacts::Kind;

// Every situation a destination can be in, with how it must be written and
// where its work files go. The same table is checked against the pure
// choice and, for the situations a test can make on a plain file system,
// against real calls.
using kestrane::WorkPlace;
constexpr WorkPlace kBeside = WorkPlace::kBeside;
constexpr WorkPlace kPrivate = WorkPlace::kPrivate;

struct PlanCase {
    const char* situation;
    DestinationFacts facts;
    WriteMethod method;
    WorkPlace newFile;
    bool unnamed;
    WorkPlace rollback;
};

DestinationFacts Facts(Kind kind, unsigned long links = 1)
{
    DestinationFacts facts;
    facts.kind = kind;
    facts.links = links;
    return facts;
}

template <typename Change>
DestinationFacts With(DestinationFacts facts, Change change)
{
    change(facts);
    return facts;
}

const PlanCase kPlanCases[] = {
    {"new file", Facts(Kind::kAbsent), WriteMethod::kReplaceUnnamed, kBeside, true, kBeside},
    {"existing file", Facts(Kind::kRegular), WriteMethod::kReplaceUnnamed, kBeside, true, kBeside},
    {"pipe or device", Facts(Kind::kStream), WriteMethod::kStream, kBeside, true, kBeside},
    {"hard-linked file", Facts(Kind::kRegular, 2), WriteMethod::kDirect, kBeside, true, kBeside},
    {"new file without unnamed files",
     With(Facts(Kind::kAbsent), [](DestinationFacts& f) { f.unnamedFiles = false; }),
     WriteMethod::kReplaceNamed, kBeside, false, kBeside},
    {"existing file without unnamed files",
     With(Facts(Kind::kRegular), [](DestinationFacts& f) { f.unnamedFiles = false; }),
     WriteMethod::kReplaceNamed, kBeside, false, kBeside},
    {"directory takes no new file",
     With(Facts(Kind::kRegular), [](DestinationFacts& f) { f.newFileRefused = true; }),
     WriteMethod::kDirect, kPrivate, false, kPrivate},
    {"directory removes no name",
     With(Facts(Kind::kRegular), [](DestinationFacts& f) { f.keepsNames = true; }),
     WriteMethod::kDirect, kPrivate, false, kPrivate},
    {"new file where the directory takes none",
     With(Facts(Kind::kAbsent), [](DestinationFacts& f) { f.newFileRefused = true; }),
     WriteMethod::kReplaceUnnamed, kBeside, true, kBeside},  // fails with the system's cause
    {"owner cannot be given",
     With(Facts(Kind::kRegular), [](DestinationFacts& f) { f.identityRefused = true; }),
     WriteMethod::kDirect, kBeside, true, kBeside},
    {"rename refused",
     With(Facts(Kind::kRegular), [](DestinationFacts& f) { f.renameRefused = true; }),
     WriteMethod::kDirect, kBeside, true, kBeside},
    {"rename refused, no copy of the old bytes beside",
     With(Facts(Kind::kRegular),
          [](DestinationFacts& f) {
              f.renameRefused = true;
              f.rollbackRefused = true;
          }),
     WriteMethod::kDirect, kBeside, true, kPrivate},
    {"pipe whatever else",
     With(Facts(Kind::kStream, 2), [](DestinationFacts& f) { f.newFileRefused = true; }),
     WriteMethod::kStream, kBeside, true, kBeside},
    // A folder's own directory hides a named file as well as the system
    // hides an unnamed one: an existing file's replacement is made there.
    {"existing file in a folder",
     With(Facts(Kind::kRegular), [](DestinationFacts& f) { f.workDirectory = true; }),
     WriteMethod::kReplaceNamed, kBeside, false, kBeside},
    {"new file in a folder",
     With(Facts(Kind::kAbsent), [](DestinationFacts& f) { f.workDirectory = true; }),
     WriteMethod::kReplaceUnnamed, kBeside, true, kBeside},
};

TEST(WritePlan, ChoosesTheMethodOfEachSituation)
{
    for (const PlanCase& c : kPlanCases) {
        const kestrane::WritePlan plan = kestrane::ChooseWritePlan(c.facts);
        EXPECT_EQ(static_cast<int>(plan.method), static_cast<int>(c.method)) << c.situation;
        if (plan.method != WriteMethod::kStream) {
            EXPECT_EQ(plan.newFile, c.newFile) << c.situation;
            EXPECT_EQ(plan.unnamed, c.unnamed) << c.situation;
        }
        if (plan.method == WriteMethod::kDirect) {
            EXPECT_EQ(plan.rollback, c.rollback) << c.situation;
        }
    }
}

// Each refusal teaches one fact, or is a failure of the call.
// A new file created with the existing file's bits is all the existing
// file is only where nothing else would have to be given or checked.
TEST(WritePlan, GivesTheIdentityAtCreationOnlyWhereNothingIsLeftToGive)
{
    kestrane::CreationFacts exact;
    exact.exact = true;
    exact.umask = 022;
    exact.owner = 1000;
    exact.group = 100;
    kestrane::ExistingIdentity plain;
    plain.owner = 1000;
    plain.group = 100;
    plain.mode = 0644;
    plain.attributes = false;
    const auto with = [](auto facts, auto change) {
        change(facts);
        return facts;
    };
    using Existing = kestrane::ExistingIdentity;
    using Creation = kestrane::CreationFacts;
    const struct {
        const char* what;
        Existing existing;
        Creation creation;
        bool fromCreation;
    } cases[] = {
        {"the same owner, group and bits", plain, exact, true},
        {"no permission at all", with(plain, [](Existing& e) { e.mode = 0; }), exact, true},
        {"a bit the umask takes", with(plain, [](Existing& e) { e.mode = 0664; }), exact, false},
        {"set-group-ID", with(plain, [](Existing& e) { e.mode = 02755; }), exact, false},
        {"sticky", with(plain, [](Existing& e) { e.mode = 01644; }), exact, false},
        {"extended attributes (an ACL)", with(plain, [](Existing& e) { e.attributes = true; }),
         exact, false},
        {"another owner", with(plain, [](Existing& e) { e.owner = 0; }), exact, false},
        {"another group", with(plain, [](Existing& e) { e.group = 0; }), exact, false},
        {"a file system that may not give the bits", plain,
         with(exact, [](Creation& c) { c.exact = false; }), false},
        {"no umask", with(plain, [](Existing& e) { e.mode = 0666; }),
         with(exact, [](Creation& c) { c.umask = 0; }), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kestrane::IdentityFromCreation(c.existing, c.creation), c.fromCreation) << c.what;
    }
}

TEST(WritePlan, TurnsEachRefusalIntoAFact)
{
    using kestrane::Fact;
    using kestrane::Step;
    struct RefusalCase {
        Step step;
        int error;
        Kind kind;
        Fact fact;
    };
    const RefusalCase cases[] = {
        {Step::kCreateUnnamed, EOPNOTSUPP, Kind::kAbsent, &DestinationFacts::unnamedFiles},
        {Step::kCreateUnnamed, EISDIR, Kind::kRegular, &DestinationFacts::unnamedFiles},
        {Step::kCreateUnnamed, EACCES, Kind::kRegular, &DestinationFacts::newFileRefused},
        {Step::kCreateUnnamed, EACCES, Kind::kAbsent, nullptr},
        {Step::kCreateNamed, EPERM, Kind::kRegular, &DestinationFacts::newFileRefused},
        {Step::kCreateNamed, ENOSPC, Kind::kRegular, nullptr},
        {Step::kIdentity, EPERM, Kind::kRegular, &DestinationFacts::identityRefused},
        {Step::kIdentity, ENOSYS, Kind::kRegular, &DestinationFacts::identityRefused},
        {Step::kIdentity, EIO, Kind::kRegular, nullptr},
        {Step::kName, ENOENT, Kind::kRegular, &DestinationFacts::newFileRefused},
        {Step::kReplace, EBUSY, Kind::kRegular, &DestinationFacts::renameRefused},
        {Step::kReplace, EXDEV, Kind::kRegular, &DestinationFacts::renameRefused},
        {Step::kReplace, EPERM, Kind::kAbsent, nullptr},
        {Step::kRollback, EACCES, Kind::kRegular, &DestinationFacts::rollbackRefused},
        {Step::kRollback, ENOSPC, Kind::kRegular, nullptr},
    };
    for (const RefusalCase& c : cases) {
        EXPECT_EQ(kestrane::FactOf(c.step, c.error, c.kind), c.fact)
            << "step " << static_cast<int>(c.step) << ", error " << c.error;
    }
}

// A second name for a file.
bool HardLink(const std::string& existing, const std::string& name)
{
#if defined(_WIN32)
    return CreateHardLinkA(name.c_str(), existing.c_str(), nullptr) != 0;
#else
    return link(existing.c_str(), name.c_str()) == 0;
#endif
}

class Transform : public ::testing::Test {
protected:
    TempDir dir;
    const std::string source = dir / "source";
    const std::string destination = dir / "destination";

    static kestrane::TransformResult Run(const std::string& from, const std::string& to,
                                         Direction direction,
                                         const kestrane::TransformOptions& options = {})
    {
        kestrane::Endpoints endpoints;
        endpoints.sourcePath = from.c_str();
        endpoints.destinationPath = to.c_str();
        return kestrane::Transform(endpoints, direction, options);
    }
};

#if !defined(_WIN32)
const PlanCase& CaseOf(const std::string& situation)
{
    for (const PlanCase& c : kPlanCases) {
        if (situation == c.situation) {
            return c;
        }
    }
    ADD_FAILURE() << "no plan case " << situation;
    return kPlanCases[0];
}

bool MakesUnnamedFiles(const std::string& directory)
{
#if defined(O_TMPFILE)
    const int fd = open(directory.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd >= 0) {
        close(fd);
        return true;
    }
#endif
    static_cast<void>(directory);
    return false;
}

// The situations of the table that a plain directory can show, made real:
// the call must write each the way the table says.
TEST_F(Transform, WritesEachDestinationTheWayThePlanSays)
{
    const bool unnamed = MakesUnnamedFiles(dir.path().string());
    const std::string suffix = unnamed ? "" : " without unnamed files";
    const Bytes plain = Pattern(300000, 4);
    struct Real {
        std::string situation;
        std::function<std::string()> make;  // returns the destination; the source is `source`
    };
    const std::string other = dir / "other";
    const std::string fifo = dir / "fifo";
    const std::vector<Real> reals = {
        {"new file" + suffix, [&] { return destination; }},
        {"existing file" + suffix,
         [&] {
             WriteFile(destination, Bytes{1, 2});
             return destination;
         }},
        {"existing file" + suffix, [&] { return source; }},  // in place
        {"hard-linked file",
         [&] {
             WriteFile(destination, Bytes{1, 2});
             HardLink(destination, other);
             return destination;
         }},
        {"hard-linked file",  // in place
         [&] {
             HardLink(source, other);
             return source;
         }},
    };
    for (const Real& real : reals) {
        WriteFile(source, plain);
        const std::string to = real.make();
        const kestrane::TransformResult result = Run(source, to, Direction::kEncrypt);
        ASSERT_EQ(result.error, 0) << real.situation;
        EXPECT_EQ(static_cast<int>(result.method), static_cast<int>(CaseOf(real.situation).method))
            << real.situation;
        EXPECT_EQ(ReadFile(to), ExpectedRecord(plain, ReadFile(to)[0])) << real.situation;
        std::remove(destination.c_str());
        std::remove(other.c_str());
    }

    // A pipe with a reader.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    WriteFile(source, Bytes{7});
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const kestrane::TransformResult result = Run(source, fifo, Direction::kEncrypt);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(static_cast<int>(result.method), static_cast<int>(CaseOf("pipe or device").method));
    close(reader);
}

// Every cause, and whether it concerns the source or the destination.
TEST_F(Transform, NamesEachCauseAndTheEndItConcerns)
{
    const std::string empty = dir / "empty";
    const std::string notRecord = dir / "not-a-record";
    const std::string huge = dir / "huge";
    const std::string fifo = dir / "fifo";
    const std::string subdirectory = dir / "subdirectory";
    WriteFile(empty, Bytes{});
    WriteFile(notRecord, Bytes{200, 1, 2});
    WriteFile(source, Bytes{1, 2, 3});
    WriteFile(huge, Bytes{});
    ASSERT_EQ(truncate(huge.c_str(), off_t{1} << 31), 0);  // sparse: nothing is written
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);              // no writer: must not wait
    ASSERT_EQ(mkdir(subdirectory.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::string from;
        std::string to;
        Direction direction;
        int error;
        bool atDestination;
        int firstByte;
    };
    const Case cases[] = {
        {"empty source", empty, destination, Direction::kEncrypt, kestrane::kEmptySource, false,
         -1},
        {"empty record", empty, destination, Direction::kDecrypt, kestrane::kEmptySource, false,
         -1},
        {"not a record", notRecord, destination, Direction::kDecrypt, kestrane::kNotARecord, false,
         200},
        {"too large to encrypt", huge, destination, Direction::kEncrypt, kestrane::kTooLarge, false,
         -1},
        {"too large to decrypt", huge, destination, Direction::kDecrypt, kestrane::kTooLarge, false,
         -1},
        {"a pipe as source", fifo, destination, Direction::kEncrypt, kestrane::kNotAFile, false,
         -1},
        {"a file of /proc", "/proc/self/status", destination, Direction::kEncrypt,
         kestrane::kNotAFile, false, -1},
        {"missing source", dir / "missing", destination, Direction::kEncrypt, ENOENT, false, -1},
        {"a directory as source", subdirectory, destination, Direction::kEncrypt, EISDIR, false,
         -1},
        {"missing directory", source, dir / "missing/file", Direction::kEncrypt, ENOENT, true, -1},
        {"a directory as destination", source, subdirectory, Direction::kEncrypt, EISDIR, true, -1},
    };
    for (const Case& c : cases) {
        const kestrane::TransformResult result = Run(c.from, c.to, c.direction);
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_EQ(result.atDestination, c.atDestination) << c.what;
        EXPECT_EQ(result.firstByte, c.firstByte) << c.what;
        EXPECT_FALSE(Exists(destination)) << c.what;
    }
}

// Standard input and output: a pipe is read to its end and written as a
// stream; neither descriptor is closed.
TEST_F(Transform, ReadsAndWritesDescriptors)
{
    const Bytes plain = Pattern(5000, 9);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ASSERT_EQ(write(pipeEnds[1], plain.data(), plain.size()),
              static_cast<ssize_t>(plain.size()));  // fits in the pipe
    close(pipeEnds[1]);
    const int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    kestrane::Endpoints endpoints;
    endpoints.sourceDescriptor = pipeEnds[0];
    endpoints.destinationDescriptor = out;
    const kestrane::TransformResult result = kestrane::Transform(endpoints, Direction::kEncrypt);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.bytesIn, plain.size());
    EXPECT_EQ(static_cast<int>(result.method), static_cast<int>(WriteMethod::kStream));
    EXPECT_EQ(fcntl(pipeEnds[0], F_GETFD), 0) << "the source descriptor was closed";
    EXPECT_EQ(fcntl(out, F_GETFD), 0) << "the destination descriptor was closed";
    close(pipeEnds[0]);
    close(out);
    const Bytes record = ReadFile(destination);
    ASSERT_EQ(record.size(), plain.size() + 1);
    EXPECT_EQ(record, ExpectedRecord(plain, record[0]));

    // A record read from a descriptor, written to a path.
    const int in = open(destination.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    kestrane::Endpoints back;
    back.sourceDescriptor = in;
    back.destinationPath = source.c_str();
    EXPECT_EQ(kestrane::Transform(back, Direction::kDecrypt).error, 0);
    close(in);
    EXPECT_EQ(ReadFile(source), plain);
}
#endif

// Asked to stop, a call leaves its destination as it was, however it would
// have been written: nothing reaches it before the commit.
TEST_F(Transform, CancelledCallLeavesTheDestinationAsItWas)
{
    const Bytes plain = Pattern(700000, 2);  // several chunks: the flag is seen between them
    WriteFile(source, plain);
    WriteFile(destination, Bytes{'o', 'l', 'd'});
    std::atomic<bool> cancel{true};
    kestrane::TransformOptions options;
    options.cancel = &cancel;
    const kestrane::TransformResult stopped =
        Run(source, destination, Direction::kEncrypt, options);
    EXPECT_EQ(stopped.error, kestrane::kCancelled);
    EXPECT_EQ(ReadFile(destination), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"destination", "source"}));

    const std::string other = dir / "other";
    ASSERT_TRUE(HardLink(destination, other));
    const kestrane::TransformResult direct = Run(source, destination, Direction::kEncrypt, options);
    EXPECT_EQ(direct.error, kestrane::kCancelled);
    EXPECT_EQ(ReadFile(other), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"destination", "other", "source"}));
}

#if !defined(_WIN32)
// A direct write waits its turn for the file's lock. Another program may
// keep it (flock): the call goes on once it is let go, and fails once its
// bound has passed (EBUSY) or as soon as it is asked to stop -- the file as
// it was in both cases. A call of this library holding it is waited for
// past the bound: its turn ends. The waiting notice, given once the call
// finds the lock held, lets go of it (for this library's holder, only
// after more than the bound) or asks the stop, so that each case is met at
// the same point whatever the timing.
TEST_F(Transform, ADirectWriteWaitsBoundedlyForAFileLockedByAnother)
{
    const Bytes plain = Pattern(100000, 4);
    const Bytes old{'o', 'l', 'd'};
    const std::string other = dir / "other";
    WriteFile(source, plain);
    WriteFile(destination, old);
    ASSERT_TRUE(HardLink(destination, other));  // written directly
    struct Case {
        const char* what;
        bool ours;          // the holder is a call of this library
        std::int64_t wait;  // milliseconds
        bool letGo;         // the holder lets go once the call waits
        bool cancel;        // the call is asked to stop once it waits
        int error;
    };
    const Case cases[] = {
        {"let go", false, 3600000, true, false, 0},
        {"past the bound", false, 20, false, false, EBUSY},
        {"asked to stop", false, 3600000, false, true, kestrane::kCancelled},
        {"this library's call, past the bound", true, 20, true, false, 0},
    };
    for (const Case& c : cases) {
        kestrane::platform::File holder = open(destination.c_str(), O_RDONLY);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(c.ours ? kestrane::platform::LockFile(holder)
                         : flock(static_cast<int>(holder), LOCK_EX),
                  0);
        struct Waiting {
            const Case* c;
            kestrane::platform::File holder;
            std::atomic<bool> cancel{false};
            int told = 0;
            std::thread later;
        } waiting{&c, holder, {false}, 0, {}};
        kestrane::TransformOptions options;
        options.lockWait = c.wait;
        options.cancel = &waiting.cancel;
        options.notice.context = &waiting;
        options.notice.waiting = [](void* context) {
            auto* const w = static_cast<Waiting*>(context);
            ++w->told;
            if (w->c->letGo && w->c->ours) {
                w->later = std::thread([w] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(w->c->wait * 10));
                    kestrane::platform::CloseFile(w->holder);
                });
            } else if (w->c->letGo) {
                flock(static_cast<int>(w->holder), LOCK_UN);
            }
            w->cancel.store(w->c->cancel);
        };
        const kestrane::TransformResult result =
            Run(source, destination, Direction::kEncrypt, options);
        if (waiting.later.joinable()) {
            waiting.later.join();
        } else {
            kestrane::platform::CloseFile(holder);
        }
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_EQ(waiting.told, 1) << c.what;
        if (c.error == 0) {
            const Bytes written = ReadFile(other);
            ASSERT_FALSE(written.empty()) << c.what;
            EXPECT_EQ(written, ExpectedRecord(plain, written[0])) << c.what;
            WriteFile(destination, old);  // the same file, both names
        } else {
            EXPECT_TRUE(result.atDestination) << c.what;
            EXPECT_EQ(ReadFile(other), old) << c.what;
        }
        EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"destination", "other", "source"}))
            << c.what;
    }
}
#endif

// Progress counts every input byte once, whichever way the file is written,
// and a chosen key index is the one written.
TEST_F(Transform, CountsProgressAndUsesTheChosenKeyIndex)
{
    const Bytes plain = Pattern(600001, 3);
    struct Case {
        const char* what;
        bool inPlace;
        bool linked;
    };
    const Case cases[] = {
        {"to another file", false, false},
        {"in place", true, false},
        {"in place with another name", true, true},
    };
    for (const Case& c : cases) {
        WriteFile(source, plain);
        std::remove(destination.c_str());
        const std::string other = dir / "other";
        std::remove(other.c_str());
        if (c.linked) {
            ASSERT_TRUE(HardLink(source, other));
        }
        const std::string to = c.inPlace ? source : destination;
        std::atomic<std::uint64_t> progress{0};
        kestrane::TransformOptions options;
        options.progress = &progress;
        options.keyIndex = 11;
        kestrane::TransformResult result = Run(source, to, Direction::kEncrypt, options);
        ASSERT_EQ(result.error, 0) << c.what;
        EXPECT_EQ(result.keyIndex, 11) << c.what;
        EXPECT_EQ(progress.load(), plain.size()) << c.what;
        EXPECT_EQ(ReadFile(to), ExpectedRecord(plain, 11)) << c.what;

        progress = 0;
        result = Run(to, to, Direction::kDecrypt, options);
        ASSERT_EQ(result.error, 0) << c.what;
        EXPECT_EQ(progress.load(), plain.size() + 1) << c.what;
        EXPECT_EQ(ReadFile(to), plain) << c.what;
    }
}

#if defined(_WIN32)
// The exit code of a call killed while it writes a file directly.
constexpr UINT kKilled = 86;
constexpr char kKilledWriteDirectory[] = "KESTRANE_TEST_KILLED_WRITE";

// A file that another program holds open without letting it be deleted
// cannot be replaced (ReplaceFile refuses): it is written directly, and the
// other program sees the new content through its handle; nothing is left
// beside it.
TEST(TransformOnWindows, ARefusedReplacementIsWrittenDirectly)
{
    const TempDir dir;
    const std::string source = dir / "source";
    const std::string destination = dir / "destination";
    const Bytes plain = Pattern(300000, 8);
    WriteFile(source, plain);
    WriteFile(destination, Pattern(100000, 9));
    const HANDLE holder =
        CreateFileA(destination.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    kestrane::Endpoints endpoints;
    endpoints.sourcePath = source.c_str();
    endpoints.destinationPath = destination.c_str();
    const kestrane::TransformResult result = kestrane::Transform(endpoints, Direction::kEncrypt);
    Bytes seen(plain.size() + 2);
    DWORD got = 0;
    const BOOL read =
        ::ReadFile(holder, seen.data(), static_cast<DWORD>(seen.size()), &got, nullptr);
    CloseHandle(holder);
    ASSERT_EQ(result.error, 0);
    ASSERT_NE(read, 0);  // the same file as before, not another under its name
    seen.resize(got);
    EXPECT_EQ(seen, ExpectedRecord(plain, seen.empty() ? 0 : seen[0]));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"destination", "source"}));
}

// What a call killed while it copies the result into the file leaves, made
// with the library's own pieces when it is told that the file is about to
// be written directly (unless it kept the old bytes itself by then): the old
// bytes kept beside the file, complete, under this process; the first new
// bytes in and the file at its new size; then the process gone.
int LeaveACutShortWriteAndDie(void* context)
{
    namespace platform = kestrane::platform;
    const auto* const path = static_cast<const std::string*>(context);
    platform::Probe probe;
    if (platform::ProbeDestination(path->c_str(), nullptr, probe) != 0) {
        return EIO;
    }
    kestrane::RollbackHeader header;
    if (platform::KeyOf(probe.file, header.key) != 0) {
        return EIO;
    }
    kestrane::WorkName name;
    kestrane::RollbackName(name, probe.status.inode);  // beside the file: its inode is enough
    platform::File rollback = platform::kNoFile;
    if (platform::CreateNamed(probe.place, name, false, rollback) == 0) {
        header.owner = platform::ThisProcess();
        header.oldSize = probe.status.size;
        header.complete = true;
        unsigned char bytes[kestrane::kRollbackHeaderSize];
        kestrane::EncodeRollbackHeader(header, bytes);
        std::string old(static_cast<std::size_t>(header.oldSize), '\0');
        if (platform::ReadAt(probe.file, 0, &old[0], old.size()) != 0 ||
            platform::WriteAt(rollback, 0, reinterpret_cast<const char*>(bytes), sizeof bytes) !=
                0 ||
            platform::WriteAt(rollback, sizeof bytes, old.data(), old.size()) != 0 ||
            platform::Flush(rollback) != 0) {
            return EIO;
        }
    }
    const std::string part(4096, 'X');
    if (platform::WriteAt(probe.file, 0, part.data(), part.size()) != 0 ||
        platform::SetSize(probe.file, 300001) != 0 || platform::Flush(probe.file) != 0) {
        return EIO;
    }
    TerminateProcess(GetCurrentProcess(), kKilled);
    return EIO;
}

bool HasEntryBeginning(const TempDir& dir, const std::string& prefix)
{
    const std::vector<std::string> names = dir.Entries();
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
}

// A file that another program holds open without letting it be deleted
// cannot be replaced (ReplaceFile refuses): it is written directly. A call
// killed part-way through leaves the file's old bytes beside it, and the
// next call on the file puts them back. The killed call is this test again,
// in a child process, which dies once the file has begun to change.
TEST(TransformOnWindows, DirectWriteAfterARefusedReplaceIsPutBackAfterAKill)
{
    char childDirectory[MAX_PATH] = {};
    if (GetEnvironmentVariableA(kKilledWriteDirectory, childDirectory, MAX_PATH) != 0) {
        const std::string from = std::string(childDirectory) + "\\source";
        const std::string to = std::string(childDirectory) + "\\destination";
        kestrane::Endpoints endpoints;
        endpoints.sourcePath = from.c_str();
        endpoints.destinationPath = to.c_str();
        kestrane::TransformOptions options;
        options.notice.before = &LeaveACutShortWriteAndDie;
        options.notice.context = const_cast<std::string*>(&to);
        kestrane::Transform(endpoints, Direction::kEncrypt, options);
        return;  // not killed: the file was not written directly
    }

    const TempDir dir;
    const std::string source = dir / "source";
    const std::string destination = dir / "destination";
    const Bytes plain = Pattern(300000, 6);
    const Bytes old = Pattern(100000, 5);
    WriteFile(source, plain);
    WriteFile(destination, old);
    const HANDLE holder =
        CreateFileA(destination.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    char program[MAX_PATH] = {};
    ASSERT_NE(GetModuleFileNameA(nullptr, program, MAX_PATH), 0U);
    const ::testing::TestInfo* const self = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string commandLine = std::string("\"") + program +
                              "\" --gtest_filter=" + self->test_suite_name() + "." + self->name();
    ASSERT_NE(SetEnvironmentVariableA(kKilledWriteDirectory, dir.path().string().c_str()), 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const BOOL started = CreateProcessA(program, &commandLine[0], nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &startup, &child);
    SetEnvironmentVariableA(kKilledWriteDirectory, nullptr);
    ASSERT_NE(started, 0);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(child.hProcess, &exitCode);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    CloseHandle(holder);
    ASSERT_EQ(exitCode, kKilled) << "the call did not write the file directly";
    EXPECT_NE(ReadFile(destination), old);
    EXPECT_TRUE(HasEntryBeginning(dir, ".kestrane-r")) << "no old bytes kept";

    EXPECT_EQ(kestrane::RecoverDestination(destination.c_str()), 0);
    EXPECT_EQ(ReadFile(destination), old);
    EXPECT_FALSE(HasEntryBeginning(dir, ".kestrane-r"));

    // The file is an ordinary one again, and the killed call's finished new
    // file goes as abandoned.
    kestrane::Endpoints endpoints;
    endpoints.sourcePath = source.c_str();
    endpoints.destinationPath = destination.c_str();
    const kestrane::TransformResult result = kestrane::Transform(endpoints, Direction::kEncrypt);
    ASSERT_EQ(result.error, 0);
    EXPECT_EQ(static_cast<int>(result.method), static_cast<int>(WriteMethod::kReplaceNamed));
    EXPECT_EQ(ReadFile(destination), ExpectedRecord(plain, ReadFile(destination)[0]));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"destination", "source"}));
}
#endif

#if !defined(_WIN32)
// In place, a file saved over the name (an editor's or a sync's rename)
// after the old one was read -- while its result waits for a batch's flush
// -- is kept: the commit refuses, the result is dropped, nothing is left.
TEST_F(Transform, AFileSavedOverTheNameBeforeAnInPlaceCommitIsKept)
{
    const std::string saved = dir / "saved";
    for (const bool deferred : {true, false}) {
        WriteFile(source, Pattern(300000, 4));
        WriteFile(saved, Bytes{'n', 'e', 'w'});
        kestrane::Pending* pending = nullptr;
        kestrane::TransformOptions options;
        options.defer = &pending;
        const kestrane::TransformResult read = Run(source, source, Direction::kEncrypt, options);
        ASSERT_EQ(read.error, 0);
        ASSERT_NE(pending, nullptr);
        ASSERT_EQ(std::rename(saved.c_str(), source.c_str()), 0);
        const int committed =
            deferred ? (kestrane::FlushPending(pending), kestrane::CommitPending(pending, true))
                     : kestrane::CommitPending(pending, false);
        EXPECT_EQ(committed, kestrane::kSourceChanged) << "deferred " << deferred;
        EXPECT_EQ(pending, nullptr);
        EXPECT_EQ(ReadFile(source), (Bytes{'n', 'e', 'w'})) << "deferred " << deferred;
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"source"}) << "deferred " << deferred;
    }
}
#endif

#if defined(__linux__)
// What a folder saw of a file, as a run records it before the folder opens.
kestrane::platform::SourceIdentity LookAt(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    kestrane::platform::SourceIdentity seen;
    seen.inode = static_cast<std::uint64_t>(status.st_ino);
    seen.size = static_cast<std::uint64_t>(status.st_size);
    seen.modified =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    seen.changed =
        static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    return seen;
}

// Dated long ago, so that any write now changes its modification time,
// however coarse the clock.
void DateLongAgo(const std::string& path)
{
    const struct timespec times[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct HeldFolder {
    kestrane::Folder* folder = nullptr;
    explicit HeldFolder(const std::string& path)
    {
        EXPECT_EQ(kestrane::OpenFolder(path.c_str(), folder), 0);
    }
    ~HeldFolder() { Release(); }
    // Its own directory of new files goes with it.
    void Release() { kestrane::ReleaseFolder(folder); }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
};

// In a folder, a file rewritten in place keeps its permission bits --
// those its creation can give and those it cannot -- and its extended
// attributes, and nothing is left beside it.
TEST_F(Transform, AFolderKeepsEachFilesPermissionsAndAttributes)
{
    const mode_t umaskBefore = umask(022);
    struct Case {
        const char* name;
        mode_t mode;
        bool attribute;
        bool rootOnly;  // a file of mode 0 is readable by root alone
    };
    const Case table[] = {
        {"plain", 0644, false, false},
        {"private", 0600, false, false},
        {"nothing", 0, false, true},
        {"group-writable", 0664, false, false},  // more than the umask lets a creation give
        {"set-group-ID", 02755, false, false},
        {"tagged", 0644, true, false},
    };
    std::vector<Case> files;
    for (const Case& f : table) {
        if (!f.rootOnly || geteuid() == 0) {
            files.push_back(f);
        }
    }
    std::vector<std::string> names;
    std::vector<kestrane::platform::SourceIdentity> seen;
    bool attributes = true;
    for (const auto& f : files) {
        const std::string path = dir / f.name;
        WriteFile(path, Pattern(70000, static_cast<unsigned>(names.size())));
        ASSERT_EQ(chmod(path.c_str(), f.mode), 0);
        if (f.attribute && setxattr(path.c_str(), "user.note", "kept", 4, 0) != 0) {
            attributes = false;  // a file system without user attributes (tmpfs)
        }
        names.push_back(f.name);
        seen.push_back(LookAt(path));
    }
    HeldFolder held(dir.path().string());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string path = dir / names[i];
        kestrane::TransformOptions options;
        options.expected = &seen[i];
        options.folder = held.folder;
        ASSERT_EQ(Run(path, path, Direction::kEncrypt, options).error, 0) << names[i];
        const Bytes record = ReadFile(path);
        ASSERT_FALSE(record.empty());
        EXPECT_EQ(record, ExpectedRecord(Pattern(70000, static_cast<unsigned>(i)), record[0]))
            << names[i];
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, files[i].mode) << names[i];
        EXPECT_NE(status.st_ino, seen[i].inode) << names[i] << ": replaced, not written over";
        char value[8] = {};
        if (files[i].attribute && attributes) {
            EXPECT_EQ(getxattr(path.c_str(), "user.note", value, sizeof value), 4) << names[i];
        }
    }
    held.Release();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(dir.Entries(), names);
    umask(umaskBefore);
}

// In a folder the file is not looked at again once read: a write to it
// between the read and the commit -- growing it, or the same size -- is
// still kept, the result of what was read dropped.
TEST_F(Transform, AFolderKeepsAWriteMadeBetweenTheReadAndTheCommit)
{
    for (const bool grows : {true, false}) {
        WriteFile(source, Pattern(300000, 5));
        DateLongAgo(source);
        const kestrane::platform::SourceIdentity seen = LookAt(source);
        HeldFolder held(dir.path().string());
        kestrane::Pending* pending = nullptr;
        kestrane::TransformOptions options;
        options.expected = &seen;
        options.folder = held.folder;
        options.defer = &pending;
        ASSERT_EQ(Run(source, source, Direction::kEncrypt, options).error, 0);
        ASSERT_NE(pending, nullptr);
        const int fd = open(source.c_str(), O_WRONLY | (grows ? O_APPEND : 0));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "edit", 4), 4);
        close(fd);
        ASSERT_EQ(kestrane::FlushPending(pending), 0);
        EXPECT_EQ(kestrane::CommitPending(pending, true), kestrane::kSourceChanged)
            << "grows " << grows;
        Bytes expected = Pattern(300000, 5);
        if (grows) {
            expected.insert(expected.end(), {'e', 'd', 'i', 't'});
        } else {
            std::copy_n("edit", 4, expected.begin());
        }
        EXPECT_EQ(ReadFile(source), expected) << "grows " << grows;
        held.Release();
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"source"}) << "grows " << grows;
    }
}

// What a killed direct write leaves: the file's old bytes kept beside it
// under an ended process, and the file part-written.
void LeaveACutOffWrite(const std::string& path, const Bytes& old)
{
    namespace platform = kestrane::platform;
    platform::Probe probe;
    ASSERT_EQ(platform::ProbeDestination(path.c_str(), nullptr, probe), 0);
    kestrane::RollbackHeader header;
    ASSERT_EQ(platform::KeyOf(probe.file, header.key), 0);
    header.owner = platform::ThisProcess();
    header.owner.boot ^= 1;  // a boot before this one
    header.oldSize = old.size();
    header.complete = true;
    unsigned char bytes[kestrane::kRollbackHeaderSize];
    kestrane::EncodeRollbackHeader(header, bytes);
    kestrane::WorkName name;
    kestrane::RollbackName(name, probe.status.inode);
    platform::File copy = platform::kNoFile;
    ASSERT_EQ(platform::CreateNamed(probe.place, name, false, copy), 0);
    ASSERT_EQ(platform::WriteAt(copy, 0, reinterpret_cast<const char*>(bytes), sizeof bytes), 0);
    ASSERT_EQ(platform::WriteAt(copy, sizeof bytes, reinterpret_cast<const char*>(old.data()),
                                old.size()),
              0);
    ASSERT_EQ(platform::CloseFile(copy), 0);
    const std::string part(4096, 'X');
    ASSERT_EQ(platform::WriteAt(probe.file, 0, part.data(), part.size()), 0);
    ASSERT_EQ(platform::CloseFile(probe.file), 0);
    platform::ClosePlace(probe.place);
}

// A folder that finds a killed direct write's copy when it opens still has
// each file looked at for it: the old bytes go back, and the part-written
// file is never taken for an input.
TEST_F(Transform, AFolderStillPutsBackWhatAKilledDirectWriteLeft)
{
    const Bytes old = Pattern(50000, 6);
    WriteFile(source, old);
    LeaveACutOffWrite(source, old);
    const kestrane::platform::SourceIdentity seen = LookAt(source);  // part-written
    HeldFolder held(dir.path().string());
    kestrane::TransformOptions options;
    options.expected = &seen;
    options.folder = held.folder;
    EXPECT_EQ(Run(source, source, Direction::kEncrypt, options).error, kestrane::kSourceChanged);
    EXPECT_EQ(ReadFile(source), old);
    held.Release();
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"source"});
}

// Opening a folder removes the directories of new files that folders of
// ended processes left, and only those: never one of a process still
// running, or of another machine, nor one whose maker still holds its lock
// (a process in another PID namespace looks ended from here), nor one that
// is not this user's alone or holds anything but new files (a directory
// renamed to such a name). The new files of ended single calls go too
// (the run's own calls no longer look for them), a new destination's
// hiding place with its file among them, but not another user's file
// under such a name, nor one of a call still running. Its own directory
// goes when it is released.
TEST_F(Transform, AFolderRemovesOnlyTheWorkOfEndedFolders)
{
    namespace platform = kestrane::platform;
    const kestrane::OwnerTag self = platform::ThisProcess();
    kestrane::OwnerTag ended = self;
    ended.boot ^= 1;
    kestrane::OwnerTag elsewhere = self;
    elsewhere.host ^= 1;
    // A directory under a work directory's name, holding a new file's name
    // or another.
    const auto work = [&](const kestrane::OwnerTag& owner, std::uint64_t nonce,
                          const std::string& inside = "") {
        kestrane::WorkName name;
        kestrane::NewFileName(name, ".", owner, nonce);
        EXPECT_EQ(mkdir((dir / name).c_str(), 0700), 0);
        kestrane::WorkName fresh;
        kestrane::NewFileName(fresh, "source", owner, nonce);
        WriteFile(dir / name + "/" + (inside.empty() ? std::string(fresh) : inside), Bytes{'x'});
        return std::string(name);
    };
    const std::string gone = work(ended, 1);
    const std::string held = work(ended, 2);
    const std::string running = work(self, 3);
    const std::string remote = work(elsewhere, 4);
    // Someone's directory renamed to such a name, to have its files removed:
    // one of this user's own among them, holding a copy of old bytes.
    const std::string renamed = work(ended, 6, "report");
    kestrane::WorkName copy;
    kestrane::RollbackName(copy, 12345);
    const std::string privateOne = work(ended, 8, copy);
    const std::string others = work(ended, 7);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir / others).c_str(), 65534, 65534), 0);
    }
    const auto single = [&](const kestrane::OwnerTag& owner, std::uint64_t nonce,
                            bool hiding = false) {
        kestrane::WorkName name;
        kestrane::NewFileName(name, "source", owner, nonce);
        if (hiding) {
            EXPECT_EQ(mkdir((dir / name).c_str(), 0700), 0);
        }
        WriteFile(hiding ? dir / name + "/" + kestrane::platform::kHiddenName : dir / name,
                  Bytes{'x'});
        return std::string(name);
    };
    const std::string singleGone = single(ended, 9);
    const std::string hidingGone = single(ended, 10, true);
    const std::string singleRunning = single(self, 11);
    const std::string singleOthers = single(ended, 12);
    if (root) {
        ASSERT_EQ(chown((dir / singleOthers).c_str(), 65534, 65534), 0);
    }
    const int holder = open((dir / held).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    std::vector<std::string> kept{held, running, remote, singleRunning, renamed, privateOne};
    if (root) {
        kept.push_back(others);
        kept.push_back(singleOthers);
    }
    std::sort(kept.begin(), kept.end());
    {
        HeldFolder folder(dir.path().string());
        EXPECT_FALSE(Exists(dir / gone));
        EXPECT_FALSE(Exists(dir / singleGone));
        EXPECT_FALSE(Exists(dir / hidingGone));
        EXPECT_EQ(dir.Entries().size(), kept.size() + 1);  // and its own
    }
    close(holder);
    EXPECT_EQ(dir.Entries(), kept);
    EXPECT_TRUE(Exists(dir / renamed + "/report"));
    EXPECT_TRUE(Exists(dir / privateOne + "/" + copy));
}
#endif

}  // namespace
