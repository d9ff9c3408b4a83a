// kestrane: scramble data files, read them back, undo a run, or tell what a
// file is. The commands are a table: a name, a synopsis, options, examples
// and what runs; --help for each is made from the same table.
//
// Exit status: 0 success, 1 an operation failed, 2 usage error, 130
// interrupted.
//
//   usage        usage errors, the transform's options
//   commands     each command's run: transform, info, undo, mount, umount
//   the table    Commands(): names, synopses, options, examples
//   help         --help made from the table; main
#include "args.h"
#include "console.h"
#include "diagnosis.h"
#include "mount.h"
#include "run.h"
#include "transform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace kestrane_tool {
namespace {

// kFailed is what a command returns when its work ran and failed; kUsage is returned only through
// Usage, so every malformed command line ends with status 2.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// One row of the command table. Run looks a command up by name, and RunTransform picks encrypt or
// decrypt by the same name. run receives its own row so that it can pass it to Usage and name
// itself in errors.
struct Command {
    const char* name;
    const char* summary;  // one line for the list of commands
    const char* synopsis;
    const char* description;
    // The same vector is given to ParseArgs when parsing and to OptionHelp for --help, so the
    // options accepted and the options listed come from one place.
    std::vector<OptionSpec> options;
    const char* examples;
    // Returns the exit status. Run hands it to CheckStandardOutput before main returns it.
    int (*run)(const Command& command, const ParsedArgs& args);
};

// Builds one line, prefixed with the command's name when there is one. For example, Usage(&info,
// "no files given") says "info: no files given (see 'kestrane info --help')", while Usage(nullptr,
// ...) points at 'kestrane --help'. It always returns kUsage, so callers can return its result
// directly.
int Usage(const Command* command, const std::string& text)
{
    const std::string help = command != nullptr
                                 ? std::string("kestrane ") + command->name + " --help"
                                 : std::string("kestrane --help");
    Say((command != nullptr ? std::string(command->name) + ": " : std::string()) + text +
        " (see '" + help + "')");
    return kUsage;
}

// Option specs shared by several commands' tables. Each table puts kHelp last, so "show this help"
// ends every option list.
const OptionSpec kHelp{'h', "help", nullptr, "show this help"};
const OptionSpec kJobs{'j', "jobs", "N", "files at once (default: the number of processors)"};
const OptionSpec kQuiet{'q', "quiet", nullptr, "show failures only: no progress, no summary"};

// Builds the option list for both encrypt (false) and decrypt (true). The two lists differ only in
// --strict, which comes just before the final -h.
std::vector<OptionSpec> TransformOptions(bool decrypt)
{
    std::vector<OptionSpec> options = {
        {'r', "recursive", nullptr,
         "take directories and every regular file under them\n"
         "(symbolic links inside are not followed; -o makes\n"
         "them again as links)"},
        {'i', "in-place", nullptr,
         "replace each file by its result, keeping a journal\n"
         "that resumes or undoes the run"},
        {'o', "output", "DIR",
         "write results under DIR, each with its own name, tree,\n"
         "permissions, owner, ACLs, attributes and times"},
        {0, "journal", "FILE",
         "with -i: keep the journal in FILE (default: one per\n"
         "command under ~/.local/state/kestrane, named at the end)"},
        {'T', "files-from", "FILE",
         "take the paths listed in FILE as well, one a line\n"
         "('-': standard input)"},
        {'0', "null", nullptr, "the list of --files-from is NUL-separated (find -print0)"},
        {0, "shard", "K/N",
         "do share K (0 to N-1) of the files: N processes given\n"
         "the same files and K = 0 ... N-1 do each file once"},
        {0, "report", "FILE",
         "write one JSON object per file to FILE ('-': standard\n"
         "output), then one with the totals"},
        kJobs,
        kQuiet,
    };
    // Only decrypt's table lists --strict, since only decrypting checks a file's first byte for a
    // key index.
    if (decrypt) {
        options.push_back({0, "strict", nullptr,
                           "a file whose first byte is no key index is a failure\n"
                           "(default: skipped with a message)"});
    }
    options.push_back(kHelp);
    return options;
}

// Sets jobs to the processor count first, then overrides it from -j. Examples: "-j 4" gives 4;
// "4x" leaves end at 'x' and fails; "0" fails the lower bound. "-1" fails too, because strtoul
// negates it into a huge value above 1024. error is filled only when false is returned.
bool ParseJobs(const ParsedArgs& args, unsigned& jobs, std::string& error)
{
    // hardware_concurrency() may return 0 when the count is unknown; max keeps at least one job.
    jobs = std::max(1U, std::thread::hardware_concurrency());
    if (!args.Has("jobs")) {
        return true;
    }
    const std::string text = args.Value("jobs");
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // An empty text must be rejected separately, because strtoul on "" leaves end at the
    // terminator and returns 0.
    if (text.empty() || *end != '\0' || value < 1 || value > 1024) {
        error = "-j takes a number of files from 1 to 1024, not '" + Printable(text) + "'";
        return false;
    }
    jobs = static_cast<unsigned>(value);
    return true;
}

// Has two paths. With none of the many-file options it transforms exactly SRC into DST through
// TransformOne. Otherwise it checks how the options combine and hands the whole set to RunDataSet.
int RunTransform(const Command& command, const ParsedArgs& args)
{
    DataSetOptions o;
    o.operation =
        std::string(command.name) == "encrypt" ? Operation::kEncrypt : Operation::kDecrypt;
    o.recursive = args.Has("recursive");
    o.inPlace = args.Has("in-place");
    o.outputDirectory = args.Value("output");
    o.quiet = args.Has("quiet");
    o.strict = args.Has("strict");
    o.journal = args.Value("journal");
    o.filesFrom = args.Value("files-from");
    o.nulSeparated = args.Has("null");
    o.report = args.Value("report");
    std::string error;
    if (!ParseJobs(args, o.jobs, error)) {
        return Usage(&command, error);
    }
    if (args.Has("shard") && !ParseShard(args.Value("shard"), o.shard)) {
        return Usage(&command, "--shard takes K/N, a share K from 0 to N-1 of N, not '" +
                                   Printable(args.Value("shard")) + "'");
    }
    const std::vector<std::string>& operands = args.operands;
    const bool listed = args.Has("files-from");
    // Any of these options selects the many-file path. -j, -q, --strict, --journal and -0 do not
    // select it on their own. On the SRC DST path, --journal and -0 are refused, and -j, -q and
    // --strict are parsed but not passed to TransformOne.
    const bool dataSet = o.inPlace || args.Has("output") || o.recursive || listed ||
                         args.Has("shard") || args.Has("report");
    if (!dataSet) {
        // Exactly two operands are required. Either may be '-' for a stream, which the many-file
        // path refuses.
        if (operands.size() != 2) {
            return Usage(&command,
                         "takes SRC DST; for several files say where results go: "
                         "-i (in place) or -o DIR");
        }
        if (args.Has("journal")) {
            return Usage(&command, "--journal goes with -i");
        }
        if (args.Has("null")) {
            return Usage(&command, "-0 goes with --files-from");
        }
        // The single-file path passes only the lock wait. Everything else in o belongs to
        // RunDataSet.
        kestrane::TransformOptions options;
        options.lockWait = ToolLockWait();
        const kestrane::TransformResult result =
            TransformOne(o.operation, operands[0], operands[1], options);
        // A nonzero result.error becomes one message naming both paths, shown through Printable,
        // and exit status 1.
        if (result.error != 0) {
            Say(Describe(o.operation, result, Printable(operands[0]), Printable(operands[1])));
            return kFailed;
        }
        return 0;
    }
    // Catches both "both given" and "neither given" in one test. For example, "-i -o out" makes
    // both sides true. "encrypt -r data" makes both sides false and gets the -r message. "encrypt
    // --report r.json a" is also false on both sides and gets the last message.
    if (o.inPlace == args.Has("output")) {
        return Usage(&command, o.inPlace     ? "-i and -o exclude each other"
                               : o.recursive ? "-r needs -i (in place) or -o DIR to say where "
                                               "results go"
                                             : "say where results go: -i (in place) or -o DIR");
    }
    // Catches an explicitly empty argument, as in -o ''.
    if (args.Has("output") && o.outputDirectory.empty()) {
        return Usage(&command, "-o needs a directory");
    }
    if (args.Has("journal") && !o.inPlace) {
        return Usage(&command, "--journal goes with -i");
    }
    if (args.Has("null") && !listed) {
        return Usage(&command, "-0 goes with --files-from");
    }
    if (listed && o.filesFrom.empty()) {
        return Usage(&command, "--files-from needs a file ('-' for standard input)");
    }
    // Operands may be missing only when --files-from supplies the paths.
    if (operands.empty() && !listed) {
        return Usage(&command, "no files given");
    }
    // Refused only when both values are exactly "-". A file named for either one passes this
    // check.
    if (listed && o.filesFrom == "-" && o.report == "-") {
        return Usage(&command, "--files-from - and --report - cannot both be the terminal's");
    }
    // A '-' operand means a stream, which exists only on the SRC DST path.
    for (const std::string& operand : operands) {
        if (operand == "-") {
            return Usage(&command, "'-' (a stream) takes no -r, -i or -o");
        }
    }
    return RunDataSet(o, operands);
}

// For each file, its size and first byte, and whether that can begin a
// record: nothing more can be known of it.
int RunInfo(const Command& command, const ParsedArgs& args)
{
    // Every operand is reported even after a failure, and status stays 1 once any file was
    // unreadable or not a record. For example, with a.kst, b.txt and c.kst, all three get a line
    // and the result is 1 if b.txt is not a record.
    if (args.operands.empty()) {
        return Usage(&command, "no files given");
    }
    int status = 0;
    for (const std::string& path : args.operands) {
        const std::string shown = Printable(path);
        // Inspected as a decrypt would inspect it, since the question is whether the file can be
        // read back.
        const SourceFacts facts = InspectSource(Operation::kDecrypt, path);
        switch (facts.verdict) {
            // Unreadable files go through Say. The other two verdicts are printed with printf on
            // standard output.
            case SourceFacts::kUnreadable:
                Say(shown + ": " + facts.why);
                status = kFailed;
                break;
            case SourceFacts::kNotInput:
                std::printf("%s: %ju bytes, not a record: %s\n", shown.c_str(), facts.size,
                            facts.why.c_str());
                status = kFailed;
                break;
            case SourceFacts::kUsable:
                std::printf(
                    "%s: %ju bytes, key index %d (it may be a record: only the first "
                    "byte can be checked)\n",
                    shown.c_str(), facts.size, facts.first);
                break;
        }
    }
    return status;
}

int RunUndoCommand(const Command& command, const ParsedArgs& args)
{
    if (args.operands.size() != 1) {
        return Usage(&command, "takes one JOURNAL");
    }
    // ParseJobs sets jobs to the processor count before looking at -j, so the 1 here is never what
    // RunUndo receives.
    unsigned jobs = 1;
    std::string error;
    if (!ParseJobs(args, jobs, error)) {
        return Usage(&command, error);
    }
    return RunUndo(args.operands[0], jobs, args.Has("quiet"));
}

int RunMountCommand(const Command& command, const ParsedArgs& args)
{
    // Only the two paths are taken here. Mount-point checks and the FUSE setup happen in RunMount.
    if (args.operands.size() != 2) {
        return Usage(&command, "takes SRC MOUNTPOINT");
    }
    MountOptions options;
    options.source = args.operands[0];
    options.mountPoint = args.operands[1];
    options.foreground = args.Has("foreground");
    options.allowOther = args.Has("allow-other");
    options.log = args.Value("log");
    return RunMount(options);
}

int RunUnmountCommand(const Command& command, const ParsedArgs& args)
{
    if (args.operands.size() != 1) {
        return Usage(&command, "takes one MOUNTPOINT");
    }
    // -z maps to lazy, which detaches the view even while files in it are open.
    return RunUnmount(args.operands[0], args.Has("lazy"));
}

const std::vector<Command>& Commands()
{
    // A function-local static, built on the first call and kept for the life of the program. Run
    // can therefore keep an iterator into it. Its order is the order of the main help's command
    // list and of CommandList.
    static const std::vector<Command> commands = {
        {"encrypt", "scramble SRC into DST, or many files with -i or -o",
         "kestrane encrypt SRC DST\n"
         "  kestrane encrypt [-r] (-i [--journal FILE] | -o DIR) [-j N] [-q]\n"
         "                   [--files-from FILE [-0]] [--shard K/N] [--report FILE] [PATH]...",
         "Scramble SRC into DST ('-' for standard input or output; SRC and DST may be\n"
         "the same file), or with -i or -o many files and, with -r, directory trees.\n"
         "An empty file stays empty.",
         TransformOptions(false),
         "  kestrane encrypt data.bin data.kst         one file\n"
         "  kestrane encrypt - - <in >out              a stream\n"
         "  kestrane encrypt -i a b c                  -i: these files, in place\n"
         "  kestrane encrypt -r -o out data            -r -o: out/data/... from data/...\n"
         "  kestrane encrypt -r -i -j 4 data           -j: four files at once\n"
         "  kestrane encrypt -r -i --journal j data    --journal: the journal in j\n"
         "  kestrane encrypt -q -r -i data             -q: only failures are shown\n"
         "  find data -name '*.tile' -print0 | kestrane encrypt -i --files-from - -0\n"
         "                                             a list of files from find\n"
         "  kestrane encrypt -r -i --shard 2/4 data    share 2 of 4 (array task 2 of 0-3)\n"
         "  kestrane encrypt -r -o out --report r.json data   a JSON line per file\n",
         RunTransform},
        {"decrypt", "unscramble SRC into DST, or many files with -i or -o",
         "kestrane decrypt SRC DST\n"
         "  kestrane decrypt [-r] (-i [--journal FILE] | -o DIR) [-j N] [-q] [--strict]\n"
         "                   [--files-from FILE [-0]] [--shard K/N] [--report FILE] [PATH]...",
         "Unscramble SRC into DST ('-' for standard input or output; SRC and DST may be\n"
         "the same file), or with -i or -o many files and, with -r, directory trees.\n"
         "Only the first byte of a file can be checked: any file whose first byte is\n"
         "0-29 is taken for a record. An in-place run's journal keeps that byte, so\n"
         "'kestrane undo' brings such a file back. An empty file stays empty.",
         TransformOptions(true),
         "  kestrane decrypt data.kst data.bin         one file\n"
         "  kestrane decrypt - - <in >out              a stream\n"
         "  kestrane decrypt -i a b c                  -i: these files, in place\n"
         "  kestrane decrypt -r -o out data            -r -o: out/data/... from data/...\n"
         "  kestrane decrypt -r -i -j 4 data           -j: four files at once\n"
         "  kestrane decrypt -r -i --journal j data    --journal: the journal in j\n"
         "  kestrane decrypt -q -r -i data             -q: only failures are shown\n"
         "  kestrane decrypt --strict -r -i data       --strict: non-records fail\n"
         "  kestrane decrypt -i --files-from list.txt  the files listed, one a line\n"
         "  kestrane decrypt -r -i --shard 0/8 data    share 0 of 8\n",
         RunTransform},
        {"undo",
         "give every file an in-place run changed its previous bytes back",
         "kestrane undo [-j N] [-q] JOURNAL",
         "Give every file that the in-place run kept in JOURNAL changed its exact\n"
         "previous bytes back, whether the run finished or was interrupted. A file\n"
         "changed since by something else is left as it is and named. Interrupted,\n"
         "the same command finishes the undo.",
         {kJobs, kQuiet, kHelp},
         "  kestrane undo ~/.local/state/kestrane/encrypt-0123456789abcdef.journal\n"
         "  kestrane undo -q run.journal               only failures are shown\n",
         RunUndoCommand},
        {"info",
         "size and first byte of each FILE: can it be a record?",
         "kestrane info FILE...",
         "For each FILE, its size and first byte. A first byte of 0-29 is a key index,\n"
         "so the file may be a record; that is all that can be checked: any other file\n"
         "can begin with such a byte too. Fails when any file cannot be read or cannot\n"
         "be a record.",
         {kHelp},
         "  kestrane info data.kst\n"
         "  kestrane info tiles/*.kst\n",
         RunInfo},
        {"mount",
         "show the records under SRC read-only as their plain content",
         "kestrane mount [-f] [--allow-other] [--log FILE] SRC MOUNTPOINT",
         "Show the tree under SRC read-only at MOUNTPOINT (FUSE), each record as its\n"
         "plain content: the same names, times, owners, permissions, ACLs, extended\n"
         "attributes and blocks, one byte shorter. Directories and symbolic links are\n"
         "shown as they are, empty files as they are stored; a file whose first byte\n"
         "is not a key index cannot be read (EIO, said once in the log), never shown\n"
         "raw. Pipes, sockets and devices are left out. Any program can read the view;\n"
         "nothing plain is written anywhere, and every change through it fails\n"
         "(read-only file system). Only this user can enter it; with --allow-other,\n"
         "others as the sources' permissions and ACLs allow them. A file replaced or\n"
         "rewritten under SRC is seen new by the next open; one already open goes on\n"
         "reading what it opened. Names are cached for a second: one just removed or\n"
         "renamed under SRC may still be reached for that second.\n"
         "In the background the view holds none of the caller's output; its messages\n"
         "go to the --log file, or to syslog. A mount point in use or not empty is\n"
         "refused.\n"
         "Ends with 'kestrane umount MOUNTPOINT', or Ctrl-C with -f.",
         {{'f', "foreground", nullptr, "stay in the foreground; Ctrl-C unmounts"},
          {0, "allow-other", nullptr,
           "let other users in too, as their permissions allow\n"
           "(needs user_allow_other in /etc/fuse.conf, or root)"},
          {0, "log", "FILE",
           "in the background, write the view's messages to FILE\n"
           "(default: syslog)"},
          kHelp},
         "  kestrane mount tiles view && sha256sum view/*   read with any program\n"
         "  kestrane umount view                             and unmount\n"
         "  kestrane mount -f tiles view                     until Ctrl-C\n",
         RunMountCommand},
        {"umount",
         "unmount a view made by 'kestrane mount'",
         "kestrane umount [-z] MOUNTPOINT",
         "Unmount the view at MOUNTPOINT. Refused while files in it are open, unless\n"
         "-z: it is then detached at once, and the open files go on reading until\n"
         "closed.",
         {{'z', "lazy", nullptr, "detach now, even with files open"}, kHelp},
         "  kestrane umount view\n"
         "  kestrane umount -z view\n",
         RunUnmountCommand},
    };
    return commands;
}

std::string MainHelp()
{
    std::string text =
        "Usage: kestrane COMMAND [OPTION]... [PATH]...\n"
        "Scramble data files, read scrambled ones back or show them plain in a\n"
        "read-only view, or tell what a file is.\n"
        "A scrambled file is one key-index byte (0-29) followed by the data XOR-ed\n"
        "with one byte of a fixed table: it keeps data from being read directly,\n"
        "and is no protection against anyone who has this tool.\n\nCommands:\n";
    // Each name is left-aligned in nine columns: "info" becomes "  info      " before its summary.
    // snprintf cuts any line longer than 159 bytes instead of overrunning the buffer.
    for (const Command& command : Commands()) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-9s %s\n", command.name, command.summary);
        text += line;
    }
    return text +
           "\nOptions:\n"
           "  -h, --help    show this help\n"
           "      --version show the version\n\n"
           "Run 'kestrane COMMAND --help' for a command's options and examples.\n";
}

std::string CommandHelp(const Command& command)
{
    // Sections always come in this order: usage, description, options, examples. The options come
    // from the same vector ParseArgs used.
    return std::string("Usage: ") + command.synopsis + "\n" + command.description +
           "\n\nOptions:\n" + OptionHelp(command.options) + "\nExamples:\n" + command.examples;
}

int Print(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    // Passes 0 through the same CheckStandardOutput that Run applies to every command, so help and
    // version output take the same path to their exit status as a command's output.
    return CheckStandardOutput(0);
}

std::string CommandList()
{
    std::string names;
    for (const Command& command : Commands()) {
        // Joins names with ", " in table order, giving "encrypt, decrypt, undo, info, mount,
        // umount".
        names += (names.empty() ? "" : ", ") + std::string(command.name);
    }
    return names;
}

// The first word must be --help, -h, --version or a command name. Options are parsed only after
// the command. For example, "kestrane -q encrypt" fails as an unknown option. A lone "-" is one
// character long, so it is reported as an unknown command instead.
int Run(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty()) {
        return Usage(nullptr, "no command given (commands: " + CommandList() + ")");
    }
    const std::string& first = words[0];
    if (first == "--help" || first == "-h") {
        return Print(MainHelp());
    }
    if (first == "--version") {
        // KESTRANE_TOOL_VERSION must expand to a string literal, which is joined here with the two
        // around it at compile time.
        return Print("kestrane " KESTRANE_TOOL_VERSION "\n");
    }
    const auto& commands = Commands();
    const auto command = std::find_if(commands.begin(), commands.end(),
                                      [&first](const Command& c) { return first == c.name; });
    if (command == commands.end()) {
        if (first.size() > 1 && first[0] == '-') {
            return Usage(nullptr, "unknown option '" + Printable(first) + "'");
        }
        return Usage(nullptr, "unknown command '" + Printable(first) +
                                  "' (commands: " + CommandList() + ")");
    }
    ParsedArgs args;
    std::string error;
    // The command's own words, without its name, are parsed against its table.
    if (!ParseArgs(std::vector<std::string>(words.begin() + 1, words.end()), command->options, args,
                   error)) {
        return Usage(&*command, error);
    }
    // Help is looked for only after parsing succeeds, so "encrypt --bogus --help" is a usage
    // error, not help.
    if (args.Has("help")) {
        return Print(CommandHelp(*command));
    }
    // The command's status passes through CheckStandardOutput before it becomes the exit status.
    return CheckStandardOutput(command->run(*command, args));
}

}  // namespace
}  // namespace kestrane_tool

int main(int argc, char** argv)
{
    // Called before Run, so every command, including '-' streams, uses the streams as set here.
    kestrane_tool::UseBinaryStandardStreams();
    // Any std::exception escaping a command is said on one line and exits 1, the same status as
    // kFailed. Exceptions of other types are not caught here.
    try {
        return kestrane_tool::Run(argc, argv);
    } catch (const std::exception& e) {
        kestrane_tool::Say(e.what());
        return 1;
    }
}
