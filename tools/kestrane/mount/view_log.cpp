// The view's lines: to standard error, the --log file or syslog.
#include "view_log.h"

#include "console.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace kestrane_tool::mount {

Messages& Sink()
{
    static Messages messages;
    return messages;
}

void Tell(const std::string& text, int priority)
{
    const Messages& sink = Sink();
    if (!sink.detached) {
        Say(text);
        return;
    }
    if (sink.file < 0) {
        syslog(priority, "%s", text.c_str());
        return;
    }
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z ", &local);
    }
    // One write per line, so that lines from several threads never mix.
    std::string line = stamp;
    line += "kestrane[" + std::to_string(getpid()) + "]: ";
    line += text;
    line += '\n';
    if (write(sink.file, line.data(), line.size()) < 0) {
        // Nowhere left to say it.
    }
}

void Log(enum fuse_log_level level, const char* format, va_list arguments)
{
    if (level > FUSE_LOG_ERR) {
        return;
    }
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string line = text;
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    if (line.compare(0, 6, "fuse: ") == 0) {
        line.erase(0, 6);
    }
    Tell("mount: " + line, LOG_ERR);
}

}  // namespace kestrane_tool::mount
