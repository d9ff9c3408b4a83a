/*
 * Turns a command's argument words into ParsedArgs against a table of OptionSpec, and renders the
 * same table as --help text. ParseArgs reads the words once, from left to right, and sorts each
 * one into options, keyed by long name, or operands. The unnamed helpers find specs and name an
 * option in messages. A bad word ends the parse at once, with a message in error and parsed left
 * partly filled.
 */
#include "args.h"

#include <cstring>

namespace kestrane_tool {
namespace {

// Linear search by exact long name, returning a pointer into specs, so the table must outlive the
// result; an empty name matches only a spec whose longName is empty.
const OptionSpec* FindLong(const std::vector<OptionSpec>& specs, const std::string& name)
{
    for (const OptionSpec& spec : specs) {
        if (name == spec.longName) {
            return &spec;
        }
    }
    return nullptr;
}

// A shortName of 0 means the spec has none, so the character 0 never matches.
const OptionSpec* FindShort(const std::vector<OptionSpec>& specs, char name)
{
    for (const OptionSpec& spec : specs) {
        if (spec.shortName != 0 && spec.shortName == name) {
            return &spec;
        }
    }
    return nullptr;
}

// Prefers the short form when there is one: 'j' gives "-j"; a spec without one gives "--jobs".
std::string Named(const OptionSpec& spec)
{
    return spec.shortName != 0 ? std::string("-") + spec.shortName
                               : std::string("--") + spec.longName;
}

}  // namespace

// Parsing starts from an empty result, so nothing from a previous call survives.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
               ParsedArgs& parsed, std::string& error)
{
    parsed = ParsedArgs();
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // After "--" every word is an operand, and so is "-" alone or an empty word, since neither
        // is long enough to be an option.
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            parsed.operands.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        if (word[1] == '-') {
            // The name ends at the first '='. For "--out=dir", equals is 5, so the name is
            // substr(2, 3), "out", and the value is "dir". Without '=', the name is the rest of
            // the word.
            const std::size_t equals = word.find('=');
            const std::string name =
                word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const OptionSpec* const spec = FindLong(specs, name);
            if (spec == nullptr) {
                error = "unknown option '--" + name + "'";
                return false;
            }
            // A flag given "=VALUE" is an error. A repeated flag adds one more "" each time, so
            // callers can count repeats.
            if (spec->valueName == nullptr) {
                if (equals != std::string::npos) {
                    error = "option '--" + name + "' takes no value";
                    return false;
                }
                parsed.options[spec->longName].push_back("");
            } else if (equals != std::string::npos) {
                parsed.options[spec->longName].push_back(word.substr(equals + 1));
            } else if (i + 1 < args.size()) {
                // The next word is taken as the value even when it starts with '-', so "--out -x"
                // sets out to "-x".
                parsed.options[spec->longName].push_back(args[++i]);
            } else {
                error = "option '--" + name + "' needs a value (" + spec->valueName + ")";
                return false;
            }
            continue;
        }
        // Short options, bundled: -ri, -j4, -j 4, -o DIR.
        for (std::size_t k = 1; k < word.size(); ++k) {
            // Each character after the dash is looked up in turn. "-ri" sets two flags, and the
            // first unknown letter fails the whole word.
            const OptionSpec* const spec = FindShort(specs, word[k]);
            if (spec == nullptr) {
                error = std::string("unknown option '-") + word[k] + "'";
                return false;
            }
            if (spec->valueName == nullptr) {
                parsed.options[spec->longName].push_back("");
                continue;
            }
            // A value-taking letter ends the bundle. In "-j4" the rest of the word, "4", is its
            // value. In "-j" at the word's end, the next word is its value.
            if (k + 1 < word.size()) {
                parsed.options[spec->longName].push_back(word.substr(k + 1));
            } else if (i + 1 < args.size()) {
                parsed.options[spec->longName].push_back(args[++i]);
            } else {
                error = "option '" + Named(*spec) + "' needs a value (" + spec->valueName + ")";
                return false;
            }
            break;
        }
    }
    return true;
}

// Each option gets one line. The left column is padded to 24 characters. For short 'j', long
// "jobs" and value "N", "  -j, --jobs N" is 14 characters, so 10 spaces are added.
std::string OptionHelp(const std::vector<OptionSpec>& specs)
{
    std::string text;
    for (const OptionSpec& spec : specs) {
        std::string left = "  ";
        left += spec.shortName != 0 ? std::string("-") + spec.shortName + ", " : "    ";
        left += std::string("--") + spec.longName;
        if (spec.valueName != nullptr) {
            left += std::string(" ") + spec.valueName;
        }
        // A left part of 24 or more characters gets the help on a new line, indented 24.
        if (left.size() < 24) {
            left.append(24 - left.size(), ' ');
        } else {
            left += "\n" + std::string(24, ' ');
        }
        // Continuation lines of the help line up under its first.
        std::string help = spec.help;
        // The search resumes after the inserted spaces, and each newline in help is found once.
        for (std::size_t at = help.find('\n'); at != std::string::npos;
             at = help.find('\n', at + 1)) {
            help.insert(at + 1, std::string(24, ' '));
        }
        text += left + help + "\n";
    }
    return text;
}

}  // namespace kestrane_tool
