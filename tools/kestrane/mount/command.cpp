// The commands: kestrane mount, which checks its operands, starts the view
// (libfuse's session, with the view's one table of operations) and serves it
// until it is unmounted; and kestrane umount.
//
//   Windows          both refused: FUSE is not there
//   Unmounting       RunTakingErrors, Fusermount, RunUnmount
//   Without FUSE     RunMount refused
//   Mounting         CheckOperands, OpenLog, NewSession, Serve, RunMount
#include "mount.h"

#include "console.h"
#include "diagnosis.h"

#include <string>

#if defined(_WIN32)

namespace kestrane_tool {

int RunMount(const MountOptions& /*options*/)
{
    Say("mount: the view needs FUSE, which Windows does not have");
    return 1;
}

int RunUnmount(const std::string& /*mountPoint*/, bool /*lazy*/)
{
    Say("umount: the view needs FUSE, which Windows does not have");
    return 1;
}

}  // namespace kestrane_tool

#else

#include "mount_table.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#if defined(KESTRANE_HAVE_FUSE)
#include "operations.h"
#include "view_index.h"
#include "view_log.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#endif

namespace kestrane_tool {

// ---- Unmounting

namespace {

// A program run from PATH to its end, what it wrote to standard error
// taken: error is why it could not be run (0 where it ran), status its
// wait status.
struct Ran {
    int error = 0;
    int status = 0;
    std::string said;
};

Ran RunTakingErrors(std::vector<char*> argv)
{
    Ran ran;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ran.error = errno;
        return ran;
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    pid_t child = -1;
    ran.error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(ends[0], chunk, sizeof chunk)) != 0) {
        if (got > 0) {
            ran.said.append(chunk, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(ends[0]);
    if (ran.error == 0) {
        pid_t waited = -1;
        while ((waited = waitpid(child, &ran.status, 0)) < 0 && errno == EINTR) {
        }
        ran.error = waited == child ? 0 : errno;
    }
    return ran;
}

// The last line a program wrote, without its line end ("" for none), shown
// as the tool shows names. The program writes name as it is, line ends and
// all: it stands as one piece of the line, never the start of another.
std::string LastLine(std::string text, const std::string& name)
{
    // A name holds no NUL, nor do a program's words: NUL marks where it was.
    for (std::size_t at = name.empty() ? std::string::npos : text.find(name);
         at != std::string::npos; at = text.find(name, at + 1)) {
        text.replace(at, name.size(), 1, '\0');
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    const std::size_t end = text.rfind('\n');
    const std::string line = end == std::string::npos ? text : text.substr(end + 1);
    std::string shown;
    std::size_t from = 0;
    for (std::size_t at = line.find('\0'); at != std::string::npos; at = line.find('\0', from)) {
        shown += Printable(line.substr(from, at - from)) + Printable(name);
        from = at + 1;
    }
    return shown + Printable(line.substr(from));
}

// What fusermount3 made of unmounting a view: done, busy (files in it are
// open), or another cause, in its own words where it gave them.
struct Unmounted {
    bool done = false;
    bool busy = false;
    std::string cause;
};

// The user's own mount is undone by fusermount3 (umount(2) is root's); the
// last line it says on standard error is the cause.
Unmounted Fusermount(const std::string& point, bool lazy)
{
    std::string program = "fusermount3";
    std::string unmount = "-u";
    std::string detach = "-z";
    std::string endOfOptions = "--";
    std::string where = point;
    std::vector<char*> argv = {program.data(), unmount.data()};
    if (lazy) {
        argv.push_back(detach.data());
    }
    argv.insert(argv.end(), {endOfOptions.data(), where.data()});
    const Ran ran = RunTakingErrors(argv);
    Unmounted result;
    if (ran.error != 0) {
        result.cause = "cannot run fusermount3: " + Cause(ran.error);
        return result;
    }
    const std::string line = LastLine(ran.said, point);
    result.done = WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0;
    result.busy = line.find("Device or resource busy") != std::string::npos;
    result.cause =
        !line.empty() ? line
        : WIFSIGNALED(ran.status)
            ? "fusermount3 ended by signal " + std::to_string(WTERMSIG(ran.status))
            : "fusermount3 failed (exit status " + std::to_string(WEXITSTATUS(ran.status)) + ")";
    return result;
}

std::string BusyWords()
{
    return "busy: files in it are open (-z detaches it now)";
}

}  // namespace

int RunUnmount(const std::string& mountPoint, bool lazy)
{
    const std::string shown = Printable(mountPoint);
    const std::string point = mount::AbsoluteName(mountPoint);
    if (point.empty() || mount::MountedAt(point).type != mount::kViewType) {
        Say("umount: " + shown + ": not a view mounted by 'kestrane mount'");
        return 1;
    }
    // A view whose process died (killed, or out of memory) is said so: its
    // files could not be read since, whatever they answered.
    const std::string ended =
        mount::Ended(point) ? ": the view's process had died (its files could not be read)" : "";
    bool done = umount2(point.c_str(), lazy ? MNT_DETACH : 0) == 0;
    std::string failure;
    if (!done && errno == EBUSY) {
        failure = BusyWords();
    } else if (!done) {
        const Unmounted unmounted = Fusermount(point, lazy);
        done = unmounted.done;
        failure = unmounted.busy ? BusyWords() : unmounted.cause;
    }
    if (!done) {
        Say("umount: " + shown + ended + ": " + failure);
        return 1;
    }
    if (!ended.empty()) {
        Say("umount: " + shown + ended + "; unmounted");
    }
    return 0;
}

#if !defined(KESTRANE_HAVE_FUSE)

// ---- Without FUSE

int RunMount(const MountOptions& /*options*/)
{
    Say("mount: this kestrane was built without FUSE");
    return 1;
}

#else

// ---- Mounting

namespace {

// The source's directory opened and the mount point made absolute, once
// both are found fit for a view: 0, or 1 having said why not.
int CheckOperands(const MountOptions& options, int& root, std::string& point)
{
    const std::string shownSource = Printable(options.source);
    const std::string shownPoint = Printable(options.mountPoint);
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        Say("mount: FUSE is not available here (/dev/fuse: " + Cause(errno) + ")");
        return 1;
    }
    close(fuse);
    root = open(options.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        Say("mount: " + shownSource + ": " + (errno == ENOTDIR ? "not a directory" : Cause(errno)));
        return 1;
    }
    point = mount::AbsoluteName(options.mountPoint);
    const std::string refusal = point.empty() ? Cause(errno) : mount::MountPointRefusal(point);
    if (!refusal.empty()) {
        Say("mount: " + shownPoint + ": " + refusal);
        close(root);
        return 1;
    }

    // A view inside its own source would show itself again, without end.
    char resolvedSource[PATH_MAX];
    const std::string inside = realpath(options.source.c_str(), resolvedSource) != nullptr
                                   ? std::string(resolvedSource) + "/"
                                   : std::string();
    if (!inside.empty() && (point + "/").compare(0, inside.size(), inside) == 0) {
        Say("mount: " + shownPoint + ": inside " + shownSource + ", which it would show again");
        close(root);
        return 1;
    }
    return 0;
}

// The file for the background view's lines, opened now so that a wrong
// name is said here, while its caller is listening: false having said so.
bool OpenLog(const MountOptions& options)
{
    mount::Messages& sink = mount::Sink();
    if (!options.foreground && !options.log.empty()) {
        sink.file = open(options.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (sink.file < 0) {
            Say("mount: " + Printable(options.log) + ": " + Cause(errno));
            return false;
        }
    }
    return true;
}

// libfuse's session for the view, with its one table of operations; NULL
// where libfuse refuses (it has said why).
fuse_session* NewSession(const MountOptions& options, mount::View& view)
{
    // Read-only in the kernel itself: every change fails with EROFS before
    // it reaches the view. Permissions are the sources' (mode, owner,
    // group and ACL), checked by the kernel; without allow_other nobody but
    // this user enters at all.
    std::string mountOptions = "ro,default_permissions,fsname=kestrane,subtype=kestrane";
    if (options.allowOther) {
        mountOptions += ",allow_other";
    }
    char program[] = "kestrane";
    char flag[] = "-o";
    std::vector<char> optionText(mountOptions.begin(), mountOptions.end());
    optionText.push_back('\0');
    char* argv[] = {program, flag, optionText.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    const fuse_lowlevel_ops& operations = mount::ViewOperations();
    fuse_session* const session = fuse_session_new(&args, &operations, sizeof operations, &view);
    fuse_opt_free_args(&args);  // what libfuse added to them while parsing
    return session;
}

// Mounts the view at point and answers its requests until it is unmounted
// or a signal ends it: the exit status.
int Serve(fuse_session* session, mount::View& view, const std::string& point,
          const MountOptions& options)
{
    mount::Messages& sink = mount::Sink();
    int status = 1;
    // Ctrl-C, SIGTERM and SIGHUP end the view and unmount it, even when
    // started in the background of a script (which ignores SIGINT there):
    // libfuse takes over only signals at their default.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, SIG_DFL);
    }
    if (fuse_set_signal_handlers(session) != 0) {
        return status;
    }
    if (fuse_session_mount(session, point.c_str()) == 0) {
        if (!options.foreground && sink.file < 0) {
            openlog("kestrane", LOG_PID, LOG_USER);
        }
        std::signal(SIGPIPE, SIG_IGN);
        // In the background, the caller gets its standard streams back
        // here (they become /dev/null), once the view is mounted.
        if (fuse_daemonize(options.foreground ? 1 : 0) == 0) {
            sink.detached = !options.foreground;
            view.SetDevice(mount::MountedAt(point).device);
            fuse_loop_config* const config = fuse_loop_cfg_create();
            fuse_loop_cfg_set_max_threads(config, 16);
            // Ended by a signal (Ctrl-C) or an unmount: both are the way a
            // view ends; only an error of the loop is a failure.
            status = fuse_session_loop_mt(session, config) >= 0 ? 0 : 1;
            fuse_loop_cfg_destroy(config);
        }
        fuse_session_unmount(session);
    }  // else libfuse has said why
    fuse_remove_signal_handlers(session);
    return status;
}

}  // namespace

int RunMount(const MountOptions& options)
{
    int root = -1;
    std::string point;
    if (CheckOperands(options, root, point) != 0) {
        return 1;
    }
    if (!OpenLog(options)) {
        close(root);
        return 1;
    }
    fuse_set_log_func(mount::Log);
    mount::View view(root);
    fuse_session* const session = NewSession(options, view);
    if (session == nullptr) {
        close(root);
        return 1;  // libfuse has said why
    }
    view.SetSession(session);
    const int status = Serve(session, view, point, options);
    fuse_session_destroy(session);
    close(root);
    return status;
}

#endif

}  // namespace kestrane_tool

#endif
