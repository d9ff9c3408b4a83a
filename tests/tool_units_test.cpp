// The tool's pure pieces, tested alone: the command line, the journal's
// records and the decision it drives, names made printable, the summary.
#include "args.h"
#include "console.h"
#include "diagnosis.h"
#include "fingerprint.h"
#include "journal.h"
#include "report.h"
#include "run/decision.h"
#include "walk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace kestrane_tool;

// Each spec gives a short letter, a long name, the name of its value and a description. A null
// value name makes the option a flag that takes no value. A short letter of 0 means the option has
// only its long form, as with journal. The value name is what the errors below show in
// parentheses.
const std::vector<OptionSpec> kSpecs = {
    {'r', "recursive", nullptr, ""}, {'i', "in-place", nullptr, ""}, {'o', "output", "DIR", ""},
    {'j', "jobs", "N", ""},          {0, "journal", "FILE", ""},
};

// The cases cover every form: bundled flags, attached and separate values, `--name=value` and
// `--name value`. In "-rjo x", r is a flag and j takes a value, so the rest of the bundle, "o",
// becomes its value. That leaves x an operand and output unset. After "--" every argument is an
// operand, and a lone "-" is always one. A repeated option keeps its last value.
TEST(ParseArgs, TakesOptionsInEveryForm)
{
    // These are the expected results of one command line. An empty string expects Value to give an
    // empty string for an option that was not given.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> operands;
        std::string jobs;
        std::string output;
        bool recursive;
    };
    const Case cases[] = {
        {{"-r", "a", "b"}, {"a", "b"}, "", "", true},
        {{"-ri", "-j4", "a"}, {"a"}, "4", "", true},
        {{"-j", "4", "-o", "out", "a"}, {"a"}, "4", "out", false},
        {{"--jobs=3", "--output", "o", "a"}, {"a"}, "3", "o", false},
        {{"-rjo", "x"}, {"x"}, "o", "", true},  // a value ends a bundle
        {{"a", "-", "--", "-r", "--jobs"}, {"a", "-", "-r", "--jobs"}, "", "", false},
        {{"-j", "1", "-j", "7"}, {}, "7", "", false},  // the last one counts
    };
    for (const Case& c : cases) {
        ParsedArgs parsed;
        std::string error;
        // ASSERT rather than EXPECT, so that a failed parse ends the test with its error message
        // instead of checking fields of a half-filled result.
        ASSERT_TRUE(ParseArgs(c.args, kSpecs, parsed, error)) << error;
        EXPECT_EQ(parsed.operands, c.operands);
        EXPECT_EQ(parsed.Value("jobs"), c.jobs);
        EXPECT_EQ(parsed.Value("output"), c.output);
        EXPECT_EQ(parsed.Has("recursive"), c.recursive);
    }
}

// Each error names the option as it was spelled. Inside a bundle, only the offending letter is
// named, so "-rx" blames '-x'. The parenthesised name is the spec's value name. "a --journal"
// shows that options are still read after an operand, since --journal there is an error and not
// taken as an operand.
TEST(ParseArgs, NamesWhatIsWrong)
{
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-rx"}, "unknown option '-x'"},
        {{"-j"}, "option '-j' needs a value (N)"},
        {{"a", "--journal"}, "option '--journal' needs a value (FILE)"},
        {{"--recursive=yes"}, "option '--recursive' takes no value"},
    };
    for (const auto& [args, expected] : cases) {
        ParsedArgs parsed;
        std::string error;
        EXPECT_FALSE(ParseArgs(args, kSpecs, parsed, error));
        EXPECT_EQ(error, expected);
    }
}

// These cases pin the escaping. Newline and tab take their C forms, and a backslash is doubled so
// that an escape can't be mistaken for a name's own backslash. Other control bytes, NUL and DEL
// become a backslash and three octal digits. Bytes of 0x80 and above pass through unchanged.
TEST(Printable, EscapesWhatCouldSplitALineOrReachTheTerminal)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.kst", "plain name.kst"},
        {"a\nb", "a\\nb"},
        {"tab\there", "tab\\there"},
        {"\033[31mred", "\\033[31mred"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0x", 5), "nul\\000x"},
        {"\x7f", "\\177"},
        {"k\xc3\xa4se", "k\xc3\xa4se"},  // UTF-8 stays as it is
    };
    for (const auto& [name, shown] : cases) {
        EXPECT_EQ(Printable(name), shown);
    }
}

// Files adds done, already, skipped, not started and failed: 3 + 2 + 1 + 4 + 1 = 11. Only done and
// failed are always shown. The other counts appear only when nonzero, as the first and third lines
// show. One file is written in the singular. otherNames is reported apart and not counted in
// Files, so 2 done gives "2 files". 2048 bytes is shown as 2.0 KiB.
TEST(Summary, AddsUpAndNamesOnlyWhatHappened)
{
    Tally tally;
    tally.done = 3;
    tally.bytes = 2048;
    EXPECT_EQ(SummaryText(tally, false, 0.5), "3 files: 3 done (2.0 KiB), 0 failed, in 0.50 s");
    tally.already = 2;
    tally.skipped = 1;
    tally.failed = 1;
    tally.notStarted = 4;
    EXPECT_EQ(tally.Files(), 11U);
    EXPECT_EQ(SummaryText(tally, true, 1.0),
              "interrupted: 11 files: 3 done (2.0 KiB), 2 already done, 1 skipped, "
              "4 not started, 1 failed, in 1.00 s");
    Tally one;
    one.failed = 1;
    EXPECT_EQ(SummaryText(one, false, 0), "1 file: 0 done (0 B), 1 failed, in 0.00 s");
    Tally named;
    named.done = 2;
    named.otherNames = 1;
    EXPECT_EQ(SummaryText(named, false, 0),
              "2 files (and 1 other name of them): 2 done (0 B), 0 failed, in 0.00 s");
}

// Snapshot takes the total of files. Whatever has neither finished nor failed is counted as not
// started: 10 - 2 done - 1 failed = 7.
TEST(Counters, WhatHasNotEndedWasNotStarted)
{
    Counters counters;
    counters.done = 2;
    counters.failed = 1;
    const Tally tally = counters.Snapshot(10);
    EXPECT_EQ(tally.notStarted, 7U);
    EXPECT_EQ(tally.Files(), 10U);
}

// With an output directory, each operand lands under it by its last component alone. A trailing
// slash is dropped first, so "data/" maps to out/data. In place, the operand comes back exactly as
// given, trailing slash included.
TEST(OutputFor, PutsEachOperandUnderTheDirectoryByItsLastName)
{
    namespace fs = std::filesystem;
    WalkOptions options;
    options.outputDirectory = "out";
    EXPECT_EQ(fs::path(OutputFor(options, "data")), fs::path("out") / "data");
    EXPECT_EQ(fs::path(OutputFor(options, "data/")), fs::path("out") / "data");
    EXPECT_EQ(fs::path(OutputFor(options, "/srv/tiles/x.bin")), fs::path("out") / "x.bin");
    options.inPlace = true;
    EXPECT_EQ(OutputFor(options, "data/"), "data/");
}

// 100000 names spread over 97 directories. For each share count, every name must be taken by
// exactly one share, and every share must hold within 5% of an even split. With 7 shares, even is
// about 14286 and the tolerance about 714.
TEST(Shard, SharesAreDisjointCompleteAndBalanced)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 100000; ++i) {
        paths.push_back("data/" + std::to_string(i % 97) + "/tile" + std::to_string(i) + ".bin");
    }
    // Counts that are not powers of two are included, so a split that only works for power-of-two
    // counts would fail here.
    for (const std::uint32_t count : {1U, 2U, 3U, 4U, 7U, 16U}) {
        std::vector<std::size_t> sizes(count, 0);
        for (const std::string& path : paths) {
            std::uint32_t takers = 0;
            for (std::uint32_t index = 0; index < count; ++index) {
                if (Shard{index, count}.Takes(path)) {
                    ++takers;
                    ++sizes[index];
                }
            }
            // Stops at the first name with no taker or two, and prints it, instead of flooding the
            // output for every one of 100000 names.
            ASSERT_EQ(takers, 1U) << path << " in " << takers << " of " << count;
        }
        const double even = static_cast<double>(paths.size()) / count;
        for (const std::size_t size : sizes) {
            EXPECT_NEAR(static_cast<double>(size), even, even * 0.05) << count << " shares";
        }
    }
    // The share is fixed by the name alone: processes built at different
    // times, on different machines, must agree on it, so it is pinned.
    EXPECT_TRUE(Shard({0, 4}).Takes("data/17/tile1234.bin"));
    // A second pinned value. Any change to how a name maps to a share fails one of these two
    // lines, even if the share sizes stay balanced.
    EXPECT_TRUE(Shard({14, 16}).Takes("tiles/z/x.kst"));
}

// A file's share follows its place in its operand's tree, not the spelling
// of the operand: every spelling of one tree gives each file one place.
TEST(Shard, APlaceIsTheSameHoweverTheTreeIsNamed)
{
    // The root is the directory operand exactly as written, and the path is that root with names
    // joined on. The place must not depend on the root's spelling.
    const struct {
        const char* root;  // the directory operand, as the walk joins names to it
        const char* path;
    } spellings[] = {
        {"tx/", "tx/d0/a/f1.bin"},
        {"./tx/", "./tx/d0/a/f1.bin"},
        {"/abs/path/tx/", "/abs/path/tx/d0/a/f1.bin"},
        {"../elsewhere/tx//", "../elsewhere/tx//d0/a/f1.bin"},
        {"/mnt/other/node/", "/mnt/other/node/d0/a/f1.bin"},
    };
    // Each spelling must give the same place: with "./", absolute, with "..", with a doubled
    // slash, or on another mount. PlaceUnder strips the root as it stands, so the result is the
    // part below it.
    for (const auto& spelling : spellings) {
        EXPECT_EQ(PlaceUnder(spelling.root, spelling.path), "d0/a/f1.bin") << spelling.root;
    }
    // An operand that is a file has no tree above it: its name as given,
    // lexically normal.
    EXPECT_EQ(OperandPlace("./data/x.bin"), "data/x.bin");
    // These cases show lexical normalising: a doubled slash collapses, a trailing slash goes, and
    // an absolute path stays absolute. No component is looked up on disk.
    EXPECT_EQ(OperandPlace("data//x.bin"), "data/x.bin");
    EXPECT_EQ(OperandPlace("data/"), "data");
    EXPECT_EQ(OperandPlace("/srv/x.bin"), "/srv/x.bin");
}

// A share is read only as digits, one slash, then digits, with the index below a nonzero count. A
// sign, a space, an empty side, a second slash or a number too large for its field each makes the
// text refused. So do 4/4 and 1/0.
TEST(Shard, ReadsKOfN)
{
    const std::pair<std::string, bool> cases[] = {
        {"0/1", true},  {"3/4", true},   {"0/4", true},    {"4/4", false},
        {"1/0", false}, {"-1/4", false}, {"1/4/2", false}, {"/4", false},
        {"1/", false},  {"a/b", false},  {"1 /4", false},  {"99999999999/99999999999", false},
    };
    for (const auto& [text, good] : cases) {
        Shard shard;
        EXPECT_EQ(ParseShard(text, shard), good) << text;
    }
    // A good parse fills index and count as written, with no other change: "2/5" gives index 2 of
    // 5.
    Shard shard;
    ASSERT_TRUE(ParseShard("2/5", shard));
    EXPECT_EQ(shard.index, 2U);
    EXPECT_EQ(shard.count, 5U);
}

// In line mode, empty lines are dropped, but a carriage return stays part of the name. In NUL
// mode, newlines are ordinary bytes of a name. A last name with no terminator is kept, and empty
// input gives no names.
TEST(SplitList, ReadsLinesOrNulSeparatedNames)
{
    using List = std::vector<std::string>;
    EXPECT_EQ(SplitList("a\nb c\n\nd\r\n", false), (List{"a", "b c", "d\r"}));
    // The length 7 keeps both trailing NULs, which make an empty entry that must be dropped.
    EXPECT_EQ(SplitList(std::string("a\nb\0c\0\0", 7), true), (List{"a\nb", "c"}));
    EXPECT_EQ(SplitList("last", false), (List{"last"}));
    EXPECT_TRUE(SplitList("", true).empty());
}

TEST(JsonString, EscapesWhatJsonMustAndKeepsUtf8)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain/path", "\"plain/path\""},
        {"quote\"back\\", "\"quote\\\"back\\\\\""},
        {"new\nline\t", "\"new\\u000aline\\u0009\""},
        {"k\xc3\xa4se \xe2\x82\xac", "\"k\xc3\xa4se \xe2\x82\xac\""},
        {"bad\xff\xc3", "\"bad\\udcff\\udcc3\""},
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},  // an encoded surrogate is no UTF-8
    };
    for (const auto& [text, json] : cases) {
        EXPECT_EQ(JsonString(text), json);
    }
}

// The default volume is 7. Cases pass 8 to stand for the same file whose volume number changed.
// The change time defaults to 0, as a first-version journal leaves it.
FileId Id(std::uint64_t inode, std::uint64_t size, std::int64_t modified, std::int64_t changed = 0,
          std::uint64_t volume = 7)
{
    FileId id;
    id.device = volume;
    id.inode = inode;
    id.size = size;
    id.modified = modified;
    id.changed = changed;
    id.regular = true;
    return id;
}

// The path holds a space, a newline and a percent sign, so that every journal line carrying it
// goes through path encoding.
Step EncryptStep()
{
    Step step;
    step.seq = 1;
    step.op = StepOp::kEncrypt;
    step.key = 17;
    step.before = Id(100, 4000, 5);
    step.path = "/data/a tile\n%.bin";
    return step;
}

// One step is completed with a fingerprint and a done line. Then "end", "undo" and a second step
// follow. The second step has no plain line, so it is not fingerprinted. Because a step follows
// end, the journal counts as not ended. intact equals the whole length because every line is
// complete.
TEST(Journal, RecordsComeBackAsWritten)
{
    Step first = EncryptStep();
    Step second;
    second.seq = 2;
    second.origin = 1;
    second.op = StepOp::kDecrypt;
    second.key = 0;
    second.before = Id(101, 4001, 6, 66);
    second.path = "/data/a tile\n%.bin";
    const std::string text = HeaderLine(Operation::kEncrypt) + StepLine(first) +
                             PlainLine(1, 0xFEDCBA9876543210ULL) +
                             DoneLine(1, Id(101, 4001, 6, 66)) + "end\nundo\n" + StepLine(second);
    JournalContents contents;
    std::string why;
    ASSERT_TRUE(ParseJournal(text, contents, why)) << why;
    EXPECT_EQ(contents.operation, Operation::kEncrypt);
    ASSERT_EQ(contents.steps.size(), 2U);
    EXPECT_EQ(contents.steps[0].path, first.path);
    EXPECT_EQ(contents.steps[0].key, 17);
    EXPECT_TRUE(contents.steps[0].done);
    EXPECT_TRUE(SameRecorded(contents.steps[0].after, Id(101, 4001, 6, 66)));
    EXPECT_EQ(contents.steps[0].after.changed, 66);
    EXPECT_TRUE(contents.steps[0].fingerprinted);
    EXPECT_EQ(contents.steps[0].plain, 0xFEDCBA9876543210ULL);
    EXPECT_EQ(contents.steps[1].op, StepOp::kDecrypt);
    EXPECT_EQ(contents.steps[1].origin, 1U);
    EXPECT_FALSE(contents.steps[1].fingerprinted);
    EXPECT_FALSE(contents.steps[1].done);
    EXPECT_TRUE(contents.undoing);
    EXPECT_FALSE(contents.ended);  // a step began after the end
    EXPECT_EQ(contents.intact, text.size());
}

// The last line is cut after 12 characters with no newline. Parsing still succeeds, intact stops
// at the last whole line, and the step stays not done. This is how a journal looks after a crash
// mid-append.
TEST(Journal, ATornLastLineIsLeftOut)
{
    const std::string whole = HeaderLine(Operation::kDecrypt) + StepLine(EncryptStep());
    const std::string torn = whole + DoneLine(1, Id(9, 9, 9)).substr(0, 12);
    JournalContents contents;
    std::string why;
    ASSERT_TRUE(ParseJournal(torn, contents, why)) << why;
    EXPECT_EQ(contents.intact, whole.size());
    ASSERT_EQ(contents.steps.size(), 1U);
    EXPECT_FALSE(contents.steps[0].done);
}

// Each text must be refused with a reason given. A step line with one field fewer than the current
// header expects is refused. The same count under the version 1 header is accepted by the test
// further down. done and plain must refer to a step already written.
TEST(Journal, RefusesWhatIsNoJournal)
{
    const std::string header = HeaderLine(Operation::kEncrypt);
    const std::string cases[] = {
        "",
        "hello\n",
        "kestrane-journal 1 shuffle\n",
        header + "step 2 0 e 1 0 1 2 3 4 5 /x\n",    // seq out of order
        header + "step 1 0 e 1 0 1 2 3 4 /x\n",      // no change time
        header + "done 1 1 2 3 4 5\n",               // done of no step
        header + "plain 1 0123\n",                   // fingerprint of no step
        header + "step 1 0 x 1 0 1 2 3 4 5 /x\n",    // no such operation
        header + "step 1 0 e 1 0 1 2 3 4 5 /x%4\n",  // a cut escape
        header + "something else\n",
    };
    for (const std::string& text : cases) {
        JournalContents contents;
        std::string why;
        EXPECT_FALSE(ParseJournal(text, contents, why)) << text;
        EXPECT_FALSE(why.empty());
    }
}

// An encoded path must hold no space or newline, since those split a record's fields and lines.
// "%41" checks that a percent sign is itself encoded, so decoding gives back exactly the bytes
// given. The explicit length 4 keeps the byte 0xff as part of the path.
TEST(Journal, PathsOfAnyBytesSurvive)
{
    const std::string paths[] = {"/a b", "/%41", "/new\nline", std::string("/\x01\x7f\xff", 4)};
    for (const std::string& path : paths) {
        const std::string encoded = EncodePath(path);
        EXPECT_EQ(encoded.find_first_of(" \n"), std::string::npos);
        std::string decoded;
        ASSERT_TRUE(DecodePath(encoded, decoded));
        EXPECT_EQ(decoded, path);
    }
}

// A first-version step has no change-time field, so it reads as 0. Its done is still honoured, and
// it is never fingerprinted, since that version wrote no plain lines.
TEST(Journal, StillReadsTheFirstVersion)
{
    const std::string text =
        "kestrane-journal 1 encrypt\nstep 1 0 e 3 0 9 100 4000 5 /d/f\ndone 1 9 200 4001 7\nend\n";
    JournalContents contents;
    std::string why;
    ASSERT_TRUE(ParseJournal(text, contents, why)) << why;
    ASSERT_EQ(contents.steps.size(), 1U);
    EXPECT_EQ(contents.steps[0].before.changed, 0);
    EXPECT_TRUE(contents.steps[0].done);
    EXPECT_FALSE(contents.steps[0].fingerprinted);
}

// The state of a step's file is decided by what it is, never by its name:
// identity where it settles it (same volume, inode, size and times), its
// content otherwise, and nothing but the step's own fingerprint lets a file
// that changed count as its input or result.
TEST(StepState, TellsTheFileByWhatItIs)
{
    using Content = Observation::Content;
    // before gets a change time of 50. That way the "times put back" case below differs only in
    // change time. printed adds a fingerprint, and done adds a result identity that differs from
    // the input's.
    Step step = EncryptStep();  // inode 100, 4000 bytes, mtime 5
    step.before = Id(100, 4000, 5, 50);
    Step printed = step;
    printed.fingerprinted = true;
    printed.plain = 0x1234;
    Step done = printed;
    done.done = true;
    done.after = Id(200, 4001, 9, 90);
    // Content defaults to kUnread. Every case that expects no content read uses the default, so a
    // decision that wrongly relied on content would see none.
    const auto seen = [](bool exists, const FileId& id, Content content = Content::kUnread) {
        Observation observation;
        observation.exists = exists;
        observation.id = id;
        observation.content = content;
        return observation;
    };
    // Same volume, inode, size and times as the input, yet not a regular file. It must count as
    // another file without its content being read.
    FileId link = Id(100, 4000, 5, 50);
    link.regular = false;
    link.symlink = true;
    // step is a reference. The Step objects it names live until the end of the test, past the
    // array that refers to them.
    struct Case {
        const char* what;
        const Step& step;
        Observation now;
        bool needsContent;
        FileState expected;
    };
    const Case cases[] = {
        {"untouched", printed, seen(true, Id(100, 4000, 5, 50)), false, FileState::kInput},
        {"gone", printed, seen(false, FileId()), false, FileState::kGone},
        {"a symbolic link put in its place", printed, seen(true, link), false, FileState::kOther},
        {"done and as it was left", done, seen(true, Id(200, 4001, 9, 90)), false,
         FileState::kResult},
        // A reboot renumbered the device and the volume could not be told:
        // the content decides.
        {"result on another volume id", done, seen(true, Id(200, 4001, 9, 90, 8), Content::kResult),
         true, FileState::kResult},
        {"input on another volume id", printed,
         seen(true, Id(100, 4000, 5, 50, 8), Content::kInput), true, FileState::kInput},
        // Rewritten with its times set back: the change time tells.
        {"same size, times put back", printed, seen(true, Id(100, 4000, 5, 51), Content::kNeither),
         true, FileState::kOther},
        // An editor's save: a new inode one byte longer, not the result.
        {"replaced by an editor", printed, seen(true, Id(300, 4001, 12, 120), Content::kNeither),
         true, FileState::kOther},
        {"replaced by the step, done lost", printed,
         seen(true, Id(300, 4001, 12, 120), Content::kResult), true, FileState::kResult},
        {"done, then appended to", done, seen(true, Id(200, 4002, 10, 100), Content::kNeither),
         true, FileState::kOther},
        {"done, then given its input back", done,
         seen(true, Id(400, 4000, 11, 110), Content::kInput), true, FileState::kInput},
        // No fingerprint on disk: the step never changed the file, so
        // whatever differs is another's doing, and nothing is read.
        {"never begun, then changed", step, seen(true, Id(100, 4000, 6, 60)), false,
         FileState::kOther},
        {"never begun, replaced", step, seen(true, Id(300, 4001, 12, 120)), false,
         FileState::kOther},
    };
    // Both are checked for each case. NeedsContent is true only where identity alone can't settle
    // the state. A step that was never fingerprinted never needs content: any difference counts as
    // another's doing.
    for (const Case& c : cases) {
        EXPECT_EQ(NeedsContent(c.step, c.now), c.needsContent) << c.what;
        EXPECT_EQ(StateOf(c.step, c.now), c.expected) << c.what;
    }
}

// Journals written on one machine are read on another: the values are the
// published ones of the function, and the same however the bytes are cut.
TEST(Fingerprint, KnownValuesWhateverThePieces)
{
    // 1000 bytes made from i*7+3, cut to char, so the text is not uniform and every piece size
    // splits it differently.
    std::string long_text;
    for (int i = 0; i < 1000; ++i) {
        long_text += static_cast<char>(i * 7 + 3);
    }
    const auto whole = [](const std::string& text) {
        kestrane::Fingerprint print;
        print.Add(text.data(), text.size());
        return print.Value();
    };
    EXPECT_EQ(whole(""), 0xEF46DB3751D8E999ULL);
    EXPECT_EQ(whole("abc"), 0x44BC2CF5AD770999ULL);
    // Sizes 31, 32 and 33 fall on both sides of 32, and 999 leaves a one-byte tail. Every split
    // must give the value of a single Add over the whole text.
    for (const std::size_t piece : {1U, 5U, 31U, 32U, 33U, 999U}) {
        kestrane::Fingerprint print;
        for (std::size_t at = 0; at < long_text.size(); at += piece) {
            print.Add(long_text.data() + at, std::min(piece, long_text.size() - at));
        }
        EXPECT_EQ(print.Value(), whole(long_text)) << piece;
    }
    // Dropping the first byte must change the value.
    EXPECT_NE(whole(long_text), whole(long_text.substr(1)));
}

// What the journal says of a step, what happened to its file since, and
// how the step was found for the file.
enum class Says { kWritten, kBegun, kDone };
// Bit flags, so one argument can combine them with `|`, as kRenamed | kTakenUpLater would.
enum Since : unsigned {
    kNothingElse = 0,
    kRenamed = 1,
    kWrittenSinceCut = 2,
    kRestore = 4,
    kTakenUpLater = 8
};

// Every case is step 7. An undo step number, 9, is set only when the step was found as the undo
// step. kWritten marks the step as never begun, kDone marks it done, and kBegun sets neither. The
// result size is fixed at 4000.
StepCase CaseOf(Found found, Says says, FileState state, unsigned since = kNothingElse)
{
    StepCase c;
    c.found = found;
    c.seq = 7;
    c.undoSeq = found == Found::kUndoStep ? 9 : 0;
    c.done = says == Says::kDone;
    c.neverBegun = says == Says::kWritten;
    c.state = state;
    c.renamed = (since & kRenamed) != 0;
    c.writtenSinceCut = (since & kWrittenSinceCut) != 0;
    c.restore = (since & kRestore) != 0;
    c.takenUpLater = (since & kTakenUpLater) != 0;
    c.resultBytes = 4000;
    return c;
}

// What a decision does besides its act and what it tells.
enum Does : unsigned {
    // Flags for what a decision does besides its act and tell. Expect turns them into the
    // Decision's fields.
    kOnly = 0,
    kSettles = 1,      // the step's copy is needed no more
    kSettlesBoth = 2,  // the undo step's and the run step's
    kWritesDone = 4,   // the lost `done` line
    kMovesStep = 8,    // the step again under the file's name now
    kNamesCopy = 16,   // where the step's copy is kept (of the undo step where it was begun)
};

// kSettlesBoth is applied after kSettles, so with both the list is {9, 7}. The byte count is 4000
// only when the tell is done. kNamesCopy always names step 7's copy.
Decision Expect(Act act, Tell tell, unsigned does = kOnly, const std::string& words = "")
{
    Decision d;
    d.act = act;
    d.tell = tell;
    if ((does & kSettles) != 0) {
        d.settle = {7};
    }
    if ((does & kSettlesBoth) != 0) {
        d.settle = {9, 7};
    }
    d.writeDone = (does & kWritesDone) != 0;
    d.moveStep = (does & kMovesStep) != 0;
    d.words = words;
    d.copyOf = (does & kNamesCopy) != 0 ? 7 : 0;
    d.bytes = tell == Tell::kDone ? 4000 : 0;
    return d;
}

// One table for a run, its resume and its undo: each row a step as the
// journal says it, what became of its file, and the whole decision.
TEST(RunDecision, OneTableForRunResumeAndUndo)
{
    using F = FileState;
    const Says written = Says::kWritten;
    const Says begun = Says::kBegun;
    const Says done = Says::kDone;
    // The suffix names step 7, the sequence number CaseOf gives each case.
    const std::string ran = " (journal step 7)";
    const std::string made = ": changed since the run made it; left as it is" + ran;
    const std::string began =
        ": changed since the interrupted run began on it; left as it is" + ran;
    const std::string looked =
        ": changed since the interrupted run looked at it; left as it is" + ran;
    const std::string gone = ": no longer there";
    const std::string older =
        ": left as it is; an earlier version of kestrane was putting back its copy";
    const std::string cutRun =
        ": written by something else since the run was cut off in the middle of it; left as it is";
    const std::string cutUndo =
        ": written by something else since the undo was cut off in the middle of it; left as it "
        "is";
    // Expect can name only step 7's copy, so this decision is adjusted by hand to name the undo
    // step's copy, number 9.
    Decision cutUndoDecision = Expect(Act::kNone, Tell::kFailed, kOnly, cutUndo);
    cutUndoDecision.copyOf = 9;  // the undo step's copy
    const Act none = Act::kNone;
    const Act further = Act::kLookFurther;
    const Act notThis = Act::kNotThisStep;
    const Tell failed = Tell::kFailed;
    const Tell quiet = Tell::kNothing;
    const Tell already = Tell::kAlready;
    // Each row pairs how a step was found, what the journal says of it and the state of its file
    // with one whole decision. The decision covers act, tell, words, copy, settled steps, done
    // line and move.
    const struct {
        const char* what;
        StepCase given;
        Decision expected;
    } rows[] = {
        // A run or its resume: the step under the file's name.
        {"cut off, still its input", CaseOf(Found::kByName, begun, F::kInput),
         Expect(Act::kTakeUp, quiet, kSettles)},
        {"done, given its input back", CaseOf(Found::kByName, done, F::kInput),
         Expect(Act::kNewStep, quiet, kSettles)},
        {"result in place, done lost", CaseOf(Found::kByName, begun, F::kResult),
         Expect(none, already, kSettles | kWritesDone)},
        {"done", CaseOf(Found::kByName, done, F::kResult), Expect(none, already, kSettles)},
        {"done, then edited", CaseOf(Found::kByName, done, F::kOther),
         Expect(further, failed, kNamesCopy, made)},
        {"begun, then edited", CaseOf(Found::kByName, begun, F::kOther),
         Expect(further, failed, kNamesCopy, began)},
        {"written down, edited before it began", CaseOf(Found::kByName, written, F::kOther),
         Expect(further, failed, kNamesCopy, looked)},
        {"cut off, written since", CaseOf(Found::kByName, begun, F::kInput, kWrittenSinceCut),
         Expect(further, failed, kNamesCopy, began)},
        {"begun, then removed", CaseOf(Found::kByName, begun, F::kGone),
         Expect(none, failed, kNamesCopy, began)},
        // The step whose file had this file's identity, under another name.
        {"renamed before the run began", CaseOf(Found::kByIdentity, written, F::kOther, kRenamed),
         Expect(notThis, quiet)},
        {"its directory renamed, still its input",
         CaseOf(Found::kByIdentity, begun, F::kInput, kRenamed), Expect(notThis, quiet, kSettles)},
        {"its directory renamed, done", CaseOf(Found::kByIdentity, done, F::kResult, kRenamed),
         Expect(none, already, kSettles | kMovesStep)},
        {"renamed with its done lost", CaseOf(Found::kByIdentity, begun, F::kResult, kRenamed),
         Expect(none, already, kSettles | kWritesDone | kMovesStep)},
        {"renamed once begun, then edited", CaseOf(Found::kByIdentity, begun, F::kOther, kRenamed),
         Expect(none, failed, kNamesCopy, began)},
        {"same name, cut off", CaseOf(Found::kByIdentity, begun, F::kInput),
         Expect(Act::kTakeUp, quiet, kSettles)},
        // A begun step this file may be the result of: its own name first.
        {"own name holds its input", CaseOf(Found::kAtItsName, begun, F::kInput, kRenamed),
         Expect(notThis, quiet)},
        {"own name holds its result", CaseOf(Found::kAtItsName, begun, F::kResult, kRenamed),
         Expect(notThis, quiet)},
        {"own name empty", CaseOf(Found::kAtItsName, begun, F::kGone, kRenamed),
         Expect(further, quiet)},
        {"own name is this name", CaseOf(Found::kAtItsName, begun, F::kGone),
         Expect(notThis, quiet)},
        {"moved result", CaseOf(Found::kByContent, begun, F::kResult, kRenamed),
         Expect(none, already, kSettles | kWritesDone | kMovesStep)},
        {"moved, not its result", CaseOf(Found::kByContent, begun, F::kOther, kRenamed),
         Expect(notThis, quiet)},
        // An undo: the run's step.
        {"undo: the run's result", CaseOf(Found::kRunStep, done, F::kResult),
         Expect(Act::kNewStep, quiet, kSettles)},
        {"undo: never changed", CaseOf(Found::kRunStep, begun, F::kInput),
         Expect(none, already, kSettles)},
        {"undo: changed since", CaseOf(Found::kRunStep, done, F::kOther),
         Expect(none, failed, kNamesCopy, ": changed since the run; left as it is")},
        {"undo: result gone, maybe renamed", CaseOf(Found::kRunStep, done, F::kGone),
         Expect(further, failed, kOnly, gone)},
        {"undo: renamed result", CaseOf(Found::kRenamed, done, F::kResult),
         Expect(Act::kNewStep, quiet, kSettles)},
        {"undo: not found renamed either", CaseOf(Found::kRenamed, done, F::kGone),
         Expect(none, failed, kOnly, gone)},
        {"undo: gone before the run began", CaseOf(Found::kRunStep, written, F::kGone),
         Expect(none, already)},
        {"undo: taken up later elsewhere", CaseOf(Found::kRunStep, begun, F::kGone, kTakenUpLater),
         Expect(none, already)},
        {"undo: begun, then removed", CaseOf(Found::kRunStep, begun, F::kGone),
         Expect(none, failed, kOnly, gone)},
        {"undo: run cut off, written since",
         CaseOf(Found::kRunStep, begun, F::kResult, kWrittenSinceCut),
         Expect(none, failed, kNamesCopy, cutRun)},
        {"undo: an earlier version's restore", CaseOf(Found::kRunStep, done, F::kResult, kRestore),
         Expect(none, failed, kNamesCopy, older)},
        // An undo: the undo step an interrupted undo began.
        {"undo resumed: still its input", CaseOf(Found::kUndoStep, done, F::kInput),
         Expect(Act::kTakeUp, quiet, kSettlesBoth)},
        {"undo resumed: done, line lost", CaseOf(Found::kUndoStep, done, F::kResult),
         Expect(none, Tell::kDone, kSettlesBoth | kWritesDone)},
        {"undo resumed: removed", CaseOf(Found::kUndoStep, done, F::kGone),
         Expect(none, failed, kOnly, gone)},
        {"undo resumed: edited", CaseOf(Found::kUndoStep, done, F::kOther),
         Expect(none, failed, kNamesCopy,
                ": changed since the interrupted undo began on it; left as it is")},
        {"undo resumed: written since cut",
         CaseOf(Found::kUndoStep, done, F::kInput, kWrittenSinceCut), cutUndoDecision},
        {"undo resumed: an earlier version's restore",
         CaseOf(Found::kUndoStep, done, F::kInput, kRestore),
         Expect(none, failed, kNamesCopy, older)},
    };
    // The whole Decision is compared at once with ==. On failure every field is printed, since ==
    // alone shows only that something differs.
    for (const auto& row : rows) {
        const Decision got = DecideStep(row.given);
        EXPECT_TRUE(got == row.expected)
            << row.what << ": act " << static_cast<int>(got.act) << ", tell "
            << static_cast<int>(got.tell) << ", '" << got.words << "', copy " << got.copyOf
            << ", settles " << got.settle.size() << ", done " << got.writeDone << ", moved "
            << got.moveStep;
    }
}

// A file no step of the journal is.
TEST(RunDecision, ANewFileIsStepped)
{
    // A size of 0 marks the file empty. refusal is the reason a check gave, an empty string for
    // none. first is passed through as given.
    const auto file = [](Operation operation, std::uint64_t size, int first, const char* refusal) {
        NewCase c;
        c.operation = operation;
        c.empty = size == 0;
        c.first = first;
        c.refusal = refusal;
        return c;
    };
    // Each variant changes one input of a plain empty or decrypt case, so its row tests that input
    // alone.
    NewCase changed = file(Operation::kEncrypt, 0, -1, "");
    changed.emptyChanged = true;
    NewCase again = file(Operation::kEncrypt, 0, -1, "");
    again.ranBefore = true;
    NewCase unread = file(Operation::kDecrypt, 10, -1, "");
    unread.readError = EACCES;
    NewCase strict = file(Operation::kDecrypt, 10, 200, "no record");
    strict.strict = true;
    const struct {
        const char* what;
        NewCase given;
        Act act;
        Tell tell;
        std::string words;
    } rows[] = {
        {"a file to encrypt", file(Operation::kEncrypt, 10, -1, ""), Act::kNewStep, Tell::kNothing,
         ""},
        {"empty, first run", file(Operation::kEncrypt, 0, -1, ""), Act::kNone, Tell::kDone, ""},
        {"empty, a run before", again, Act::kNone, Tell::kAlready, ""},
        {"empty, written since the walk", changed, Act::kNone, Tell::kFailed,
         ": changed since the run looked at it; left as it is"},
        {"first byte unreadable", unread, Act::kNone, Tell::kFailed, ": " + Cause(EACCES)},
        {"not a record", file(Operation::kDecrypt, 10, 200, "no record"), Act::kNone,
         Tell::kSkipped, ": skipped, not a record: no record"},
        {"not a record, strict", strict, Act::kNone, Tell::kFailed, ": no record"},
        {"a record that cannot be", file(Operation::kDecrypt, 1, 3, "too short"), Act::kNone,
         Tell::kFailed, ": too short"},
        {"too large to encrypt", file(Operation::kEncrypt, 10, -1, "too large"), Act::kNone,
         Tell::kFailed, ": too large"},
    };
    // A file no step is has nothing earlier to settle, no done to write, no step to move and no
    // copy to name. Every row must leave those empty.
    for (const auto& row : rows) {
        const Decision got = DecideNew(row.given);
        EXPECT_EQ(got.act, row.act) << row.what;
        EXPECT_EQ(got.tell, row.tell) << row.what;
        EXPECT_EQ(got.words, row.words) << row.what;
        EXPECT_TRUE(got.settle.empty() && !got.writeDone && !got.moveStep && got.copyOf == 0)
            << row.what;
    }
}

// The result size follows from the step's input size of 4000: one more after encrypting, one less
// after decrypting, and unchanged after a restore.
TEST(Classify, KnowsEachOperationsResultSize)
{
    Step step = EncryptStep();
    EXPECT_EQ(SizeAfter(step), 4001U);
    step.op = StepOp::kDecrypt;
    EXPECT_EQ(SizeAfter(step), 3999U);
    step.op = StepOp::kRestore;
    EXPECT_EQ(SizeAfter(step), 4000U);
}

}  // namespace
