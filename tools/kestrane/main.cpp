// kestrane: scramble data files, read them back, or tell what a file is.
//
//   kestrane encrypt SRC DST                 one file ('-' for standard input or output)
//   kestrane encrypt [-r] (-i | -o DIR) PATH...  many files and trees
//   kestrane decrypt ...                     the same, back
//   kestrane info FILE...
//
// Exit status: 0 success, 1 an operation failed, 2 usage error, 130
// interrupted.
#include "dataset.h"
#include "diagnosis.h"
#include "transform.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

using kestrane_tool::Operation;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int Fail(const std::string& text)
{
    std::fprintf(stderr, "kestrane: %s\n", text.c_str());
    return kFailed;
}

// What was written to standard output must have reached it: a full device
// or a closed pipe is a failure, as it is for gzip.
int CheckStandardOutput(int status)
{
    errno = 0;
    std::cout.flush();
    int error = errno;
    if (std::fflush(stdout) != 0 && error == 0) {
        error = errno;
    }
    if (!std::cout || std::ferror(stdout) != 0) {
        error = error != 0 ? error : EIO;
        Fail("standard output: " + kestrane_tool::Cause(error));
        return status == 0 ? kFailed : status;
    }
    return status;
}

// Help and version through stdio, so that a failed write is seen with its
// cause (iostreams lose errno on the way).
int PrintThenCheck(CLI::App& app, const CLI::Error& e)
{
    std::ostringstream text;
    const int status = app.exit(e, text, text);
    std::fputs(text.str().c_str(), stdout);
    return CheckStandardOutput(status);
}

// For each file, its size and key index, or why it cannot be a record.
// Fails (1) when any file cannot be read or cannot be a record.
int Info(const std::vector<std::string>& files)
{
    int status = 0;
    for (const std::string& path : files) {
        const kestrane_tool::SourceFacts facts =
            kestrane_tool::InspectSource(Operation::kDecrypt, path);
        switch (facts.verdict) {
            case kestrane_tool::SourceFacts::kUnreadable:
                status = Fail(path + ": " + facts.why);
                break;
            case kestrane_tool::SourceFacts::kNotInput:
                std::printf("%s: %ju bytes, not a record: %s\n", path.c_str(), facts.size,
                            facts.why.c_str());
                status = kFailed;
                break;
            case kestrane_tool::SourceFacts::kUsable:
                std::printf("%s: %ju bytes, key index %d\n", path.c_str(), facts.size, facts.first);
                break;
        }
    }
    return status;
}

struct TransformCommand {
    CLI::App* command = nullptr;
    std::vector<std::string> operands;
    kestrane_tool::DataSetOptions options;
};

void AddTransform(CLI::App& app, TransformCommand& t, Operation operation)
{
    const bool encrypt = operation == Operation::kEncrypt;
    const std::string verb = encrypt ? "encrypt" : "decrypt";
    const std::string ext = encrypt ? "kst" : "bin";
    t.options.operation = operation;
    t.options.jobs = std::max(1U, std::thread::hardware_concurrency());
    t.command =
        app.add_subcommand(verb, encrypt ? "scramble SRC into DST, or many files with -i or -o"
                                         : "unscramble SRC into DST, or many files with -i or -o");
    t.command
        ->add_option("PATH", t.operands,
                     "SRC DST (SRC or DST may be '-', and may be the same file),\n"
                     "or with -i or -o: files and (with -r) directories")
        ->required();
    t.command->add_flag("-r,--recursive", t.options.recursive,
                        "take directories and everything under them\n"
                        "(symbolic links inside are not followed)");
    t.command->add_flag("-i,--in-place", t.options.inPlace, "replace each file by its result");
    t.command
        ->add_option("-o,--output", t.options.outputDirectory,
                     "write results under DIR, each with its own name and tree")
        ->type_name("DIR");
    t.command->add_option("-j,--jobs", t.options.jobs, "files at once (default: the cores)")
        ->check(CLI::Range(1U, 1024U))
        ->type_name("N");
    t.command->add_flag("-q,--quiet", t.options.quiet, "no progress line and no summary");
    if (!encrypt) {
        t.command->add_flag("--strict", t.options.strict,
                            "a file that is not a record is a failure (default: skipped)");
    }
    t.command->footer(
        "Examples:\n"
        "  kestrane " +
        verb + " data.bin data." + ext +
        "        one file\n"
        "  kestrane " +
        verb +
        " - - <in >out             a stream\n"
        "  kestrane " +
        verb +
        " -i a b c                 -i: these files, in place\n"
        "  kestrane " +
        verb +
        " -r -o out data           -r -o: out/data/... from data/...\n"
        "  kestrane " +
        verb +
        " -r -i -j 4 data          -j: four files at once\n"
        "  kestrane " +
        verb + " -q -r -i data            -q: only failures are shown" +
        (encrypt ? ""
                 : "\n  kestrane decrypt --strict -r -i data     --strict: "
                   "non-records fail") +
        "\n");
}

int RunTransform(const TransformCommand& t)
{
    const kestrane_tool::DataSetOptions& o = t.options;
    const bool dataSet = o.inPlace || !o.outputDirectory.empty() || o.recursive;
    if (!dataSet) {
        if (t.operands.size() != 2) {
            std::fprintf(stderr,
                         "kestrane: %s takes SRC DST; for several files say where results go: "
                         "-i (in place) or -o DIR\n",
                         t.command->get_name().c_str());
            return kUsage;
        }
        const std::string& source = t.operands[0];
        const std::string& destination = t.operands[1];
        const kestrane::TransformResult result =
            kestrane_tool::TransformOne(o.operation, source, destination);
        if (result.error != 0) {
            return Fail(kestrane_tool::Describe(o.operation, result, source, destination));
        }
        return 0;
    }
    if (o.inPlace == !o.outputDirectory.empty()) {
        std::fprintf(stderr, "kestrane: %s\n",
                     o.inPlace ? "-i and -o exclude each other"
                               : "-r needs -i (in place) or -o DIR to say where results go");
        return kUsage;
    }
    for (const std::string& operand : t.operands) {
        if (operand == "-") {
            std::fputs("kestrane: '-' (a stream) takes no -r, -i or -o\n", stderr);
            return kUsage;
        }
    }
    return kestrane_tool::RunDataSet(o, t.operands);
}

int Run(int argc, char** argv)
{
    CLI::App app{
        "Scramble data files, read scrambled ones back, or tell what a file is.\n"
        "A scrambled file is one key-index byte (0-29) followed by the data XOR-ed\n"
        "with one byte of a fixed table: it keeps data from being read directly,\n"
        "and is no protection against anyone who has this tool.",
        "kestrane"};
    app.set_version_flag("--version", "kestrane " KESTRANE_TOOL_VERSION);
    app.require_subcommand(1);
    // Paths may begin with '/', even on Windows: never take them for options.
    app.allow_windows_style_options(false);
    app.footer("Run 'kestrane COMMAND --help' for a command's options and examples.");

    TransformCommand encrypt;
    TransformCommand decrypt;
    AddTransform(app, encrypt, Operation::kEncrypt);
    AddTransform(app, decrypt, Operation::kDecrypt);
    std::vector<std::string> files;
    CLI::App* const info = app.add_subcommand("info", "size and key index of each FILE");
    info->add_option("FILE", files, "scrambled files")->required();

    // A word that is no command is named as such (CLI11 would only say that
    // a command is missing).
    const auto known = [](const std::string& word) {
        return word == "encrypt" || word == "decrypt" || word == "info";
    };
    if (argc > 1 && argv[1][0] != '-' && !known(argv[1])) {
        std::fprintf(stderr, "kestrane: unknown command '%s' (commands: encrypt, decrypt, info)\n",
                     argv[1]);
        return kUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return PrintThenCheck(app, e);
    } catch (const CLI::CallForVersion& e) {
        return PrintThenCheck(app, e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kUsage;
    }

    if (encrypt.command->parsed()) {
        return CheckStandardOutput(RunTransform(encrypt));
    }
    if (decrypt.command->parsed()) {
        return CheckStandardOutput(RunTransform(decrypt));
    }
    return CheckStandardOutput(Info(files));
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrane: %s\n", e.what());
        return kFailed;
    }
}
