// Where the view's lines go. Until it is mounted, and in the foreground,
// standard error; in the background its caller's standard error is given
// back at once (a caller capturing it, with $(...) or a pipe, would wait
// otherwise until the view ended), so later lines go to the file of --log,
// or to syslog.
#ifndef KESTRANE_TOOLS_MOUNT_VIEW_LOG_H
#define KESTRANE_TOOLS_MOUNT_VIEW_LOG_H

#include "fuse_api.h"

#include <syslog.h>

#include <cstdarg>
#include <string>

namespace kestrane_tool::mount {

struct Messages {
    bool detached = false;  // the caller's standard error is given back
    int file = -1;          // --log's; -1 for syslog
};

// The process's one sink, set up by the command before the view starts.
Messages& Sink();

// One line (no newline) at a syslog priority, stamped where it goes to a
// file; lines from several threads never mix.
void Tell(const std::string& text, int priority);

// libfuse's own messages, in the tool's form (fuse_set_log_func).
void Log(enum fuse_log_level level, const char* format, va_list arguments);

}  // namespace kestrane_tool::mount

#endif
