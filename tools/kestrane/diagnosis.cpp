#include "diagnosis.h"

#include "KestraneEncrypt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace kestrane_tool {

namespace fs = std::filesystem;

std::size_t LargestInput(Operation operation)
{
    return operation == Operation::kEncrypt ? std::size_t{KESTRANE_MAX_PLAIN_LENGTH}
                                            : std::size_t{KESTRANE_MAX_RECORD_LENGTH};
}

std::string Cause(int error)
{
    switch (error) {
        case ENOENT:
            return "no such file";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EISDIR:
            return "is a directory";
        case ENOSPC:
            return "no space left on the device";
        case ENOMEM:
            return "out of memory";
        default: {
            // strerror's words, in the lower case of the rest of the line.
            std::string text = std::strerror(error);
            if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
                text[0] = static_cast<char>(text[0] - 'A' + 'a');
            }
            return text;
        }
    }
}

std::string TooLarge(Operation operation)
{
    return operation == Operation::kEncrypt ? "too large (more than 2,147,483,646 bytes)"
                                            : "too large (more than 2,147,483,647 bytes)";
}

std::string NotAKeyIndex(int first)
{
    return "first byte " + std::to_string(first) + " is not a key index (0-" +
           std::to_string(KESTRANE_KEY_INDEX_COUNT - 1) + ")";
}

std::string InputProblem(Operation operation, std::size_t size, unsigned char first)
{
    if (size == 0) {
        return "empty source";
    }
    if (size > LargestInput(operation)) {
        return TooLarge(operation);
    }
    if (operation == Operation::kDecrypt && first >= KESTRANE_KEY_INDEX_COUNT) {
        return NotAKeyIndex(first);
    }
    return "";
}

SourceFacts InspectSource(Operation operation, const std::string& path)
{
    SourceFacts facts;
    const auto unreadable = [&facts](std::string why) {
        facts.verdict = SourceFacts::kUnreadable;
        facts.why = std::move(why);
        return facts;
    };
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error) {
        return unreadable(Cause(error.value()));
    }
    if (fs::is_directory(status)) {
        return unreadable("is a directory");
    }
    std::FILE* const file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return unreadable(Cause(errno));
    }
    facts.first = std::fgetc(file);
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError) {
        return unreadable("cannot be read");
    }
    if (facts.first != EOF) {
        facts.size = fs::is_regular_file(status) ? fs::file_size(path, error) : 1;
        if (error) {
            return unreadable(Cause(error.value()));
        }
    } else {
        facts.first = -1;
    }
    facts.why = InputProblem(operation, static_cast<std::size_t>(facts.size),
                             static_cast<unsigned char>(facts.first < 0 ? 0 : facts.first));
    if (!facts.why.empty()) {
        facts.verdict = SourceFacts::kNotInput;
    }
    return facts;
}

}  // namespace kestrane_tool
