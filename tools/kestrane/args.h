// The command line of one command: options (short, bundled, long, with
// "=VALUE" or the next word as value, "--" to end them) and operands. A
// pure function, so that every message it gives can be tested.
#ifndef KESTRANE_TOOLS_ARGS_H
#define KESTRANE_TOOLS_ARGS_H

#include <map>
#include <string>
#include <vector>

namespace kestrane_tool {

struct OptionSpec {
    char shortName;         // 0 when it has none
    const char* longName;   // without "--"; the key of its values
    const char* valueName;  // nullptr for a flag
    const char* help;
};

struct ParsedArgs {
    std::map<std::string, std::vector<std::string>> options;  // by long name; "" for a flag
    std::vector<std::string> operands;

    bool Has(const std::string& name) const { return options.count(name) != 0; }
    // The last value given.
    std::string Value(const std::string& name) const
    {
        const auto it = options.find(name);
        return it == options.end() || it->second.empty() ? std::string() : it->second.back();
    }
};

// false with error ("unknown option '--bogus'") for a line that is not
// right. "-" alone is an operand (standard input or output).
bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
               ParsedArgs& parsed, std::string& error);

// The options as --help lists them, one a line.
std::string OptionHelp(const std::vector<OptionSpec>& specs);

}  // namespace kestrane_tool

#endif
