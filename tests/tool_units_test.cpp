// The tool's pure pieces, tested alone: the command line, the journal's
// records and the decision it drives, names made printable, the summary.
#include "args.h"
#include "console.h"
#include "journal.h"
#include "report.h"
#include "walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace kestrane_tool;

const std::vector<OptionSpec> kSpecs = {
    {'r', "recursive", nullptr, ""}, {'i', "in-place", nullptr, ""}, {'o', "output", "DIR", ""},
    {'j', "jobs", "N", ""},          {0, "journal", "FILE", ""},
};

TEST(ParseArgs, TakesOptionsInEveryForm)
{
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
        ASSERT_TRUE(ParseArgs(c.args, kSpecs, parsed, error)) << error;
        EXPECT_EQ(parsed.operands, c.operands);
        EXPECT_EQ(parsed.Value("jobs"), c.jobs);
        EXPECT_EQ(parsed.Value("output"), c.output);
        EXPECT_EQ(parsed.Has("recursive"), c.recursive);
    }
}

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

TEST(Counters, WhatHasNotEndedWasNotStarted)
{
    Counters counters;
    counters.done = 2;
    counters.failed = 1;
    const Tally tally = counters.Snapshot(10);
    EXPECT_EQ(tally.notStarted, 7U);
    EXPECT_EQ(tally.Files(), 10U);
}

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

TEST(Shard, SharesAreDisjointCompleteAndBalanced)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 100000; ++i) {
        paths.push_back("data/" + std::to_string(i % 97) + "/tile" + std::to_string(i) + ".bin");
    }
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
    EXPECT_TRUE(Shard({14, 16}).Takes("tiles/z/x.kst"));
}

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
    Shard shard;
    ASSERT_TRUE(ParseShard("2/5", shard));
    EXPECT_EQ(shard.index, 2U);
    EXPECT_EQ(shard.count, 5U);
}

TEST(SplitList, ReadsLinesOrNulSeparatedNames)
{
    using List = std::vector<std::string>;
    EXPECT_EQ(SplitList("a\nb c\n\nd\r\n", false), (List{"a", "b c", "d\r"}));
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

FileId Id(std::uint64_t inode, std::uint64_t size, std::int64_t modified)
{
    FileId id;
    id.device = 7;
    id.inode = inode;
    id.size = size;
    id.modified = modified;
    id.regular = true;
    return id;
}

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

TEST(Journal, RecordsComeBackAsWritten)
{
    Step first = EncryptStep();
    Step second;
    second.seq = 2;
    second.origin = 1;
    second.op = StepOp::kDecrypt;
    second.key = 0;
    second.copy = true;
    second.before = Id(101, 4001, 6);
    second.path = "/data/a tile\n%.bin";
    const std::string text = HeaderLine(Operation::kEncrypt) + StepLine(first) +
                             DoneLine(1, Id(101, 4001, 6)) + "end\nundo\n" + StepLine(second);
    JournalContents contents;
    std::string why;
    ASSERT_TRUE(ParseJournal(text, contents, why)) << why;
    EXPECT_EQ(contents.operation, Operation::kEncrypt);
    ASSERT_EQ(contents.steps.size(), 2U);
    EXPECT_EQ(contents.steps[0].path, first.path);
    EXPECT_EQ(contents.steps[0].key, 17);
    EXPECT_TRUE(contents.steps[0].done);
    EXPECT_TRUE(SameState(contents.steps[0].after, Id(101, 4001, 6)));
    EXPECT_EQ(contents.steps[1].op, StepOp::kDecrypt);
    EXPECT_EQ(contents.steps[1].origin, 1U);
    EXPECT_TRUE(contents.steps[1].copy);
    EXPECT_FALSE(contents.steps[1].done);
    EXPECT_TRUE(contents.undoing);
    EXPECT_FALSE(contents.ended);  // a step began after the end
    EXPECT_EQ(contents.intact, text.size());
}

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

TEST(Journal, RefusesWhatIsNoJournal)
{
    const std::string header = HeaderLine(Operation::kEncrypt);
    const std::string cases[] = {
        "",
        "hello\n",
        "kestrane-journal 1 shuffle\n",
        header + "step 2 0 e 1 0 1 2 3 4 /x\n",    // seq out of order
        header + "done 1 1 2 3 4\n",               // done of no step
        header + "step 1 0 x 1 0 1 2 3 4 /x\n",    // no such operation
        header + "step 1 0 e 1 0 1 2 3 4 /x%4\n",  // a cut escape
        header + "something else\n",
    };
    for (const std::string& text : cases) {
        JournalContents contents;
        std::string why;
        EXPECT_FALSE(ParseJournal(text, contents, why)) << text;
        EXPECT_FALSE(why.empty());
    }
}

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

TEST(Classify, TellsWhereAnInterruptedStepStopped)
{
    const Step step = EncryptStep();  // inode 100, 4000 bytes
    Step copied = step;
    copied.copy = true;
    Step done = step;
    done.done = true;
    done.after = Id(200, 4001, 9);
    struct Case {
        const char* what;
        const Step& step;
        bool exists;
        FileId now;
        bool copyKept;
        StepState expected;
    };
    const Case cases[] = {
        {"untouched", step, true, Id(100, 4000, 5), false, StepState::kBefore},
        {"replaced, its done lost", step, true, Id(200, 4001, 9), false, StepState::kAfter},
        {"replaced by something else", step, true, Id(200, 17, 9), false, StepState::kChanged},
        {"written over in place", step, true, Id(100, 4000, 8), false, StepState::kChanged},
        {"gone", step, false, FileId(), false, StepState::kChanged},
        {"copy kept: cut off, maybe", copied, true, Id(100, 4000, 8), true, StepState::kCopyKept},
        {"no copy yet: never begun", copied, true, Id(100, 4000, 5), false, StepState::kBefore},
        {"copied, replaced after all", copied, true, Id(200, 4001, 9), false, StepState::kChanged},
        {"done and as it was left", done, true, Id(200, 4001, 9), false, StepState::kAfter},
        {"done, changed since", done, true, Id(200, 4001, 10), false, StepState::kChanged},
        {"done, an inode used again", done, true, Id(100, 4001, 9), false, StepState::kChanged},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Classify(c.step, c.exists, c.now, c.copyKept), c.expected) << c.what;
    }
}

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
