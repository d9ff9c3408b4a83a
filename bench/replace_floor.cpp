// The least an in-place rewrite of a tree can do, for dataset_bench.sh to
// measure a run against: each regular file opened, read, its new content
// written to a new file beside it, renamed over it, both closed -- no
// journal, no flush, no identity carried over, nothing checked. What it
// costs beyond `cp -r` is the file system's own work of replacing a file
// (ext4 writes a file renamed over another out early, and frees the old
// one's blocks).
//   replace_floor DIRECTORY
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int Rewrite(int directory, const std::string& name, std::vector<char>& buffer)
{
    const int in = openat(directory, name.c_str(), O_RDWR | O_CLOEXEC);
    struct stat status {};
    if (in < 0 || fstat(in, &status) != 0) {
        return 1;
    }
    buffer.resize(static_cast<std::size_t>(status.st_size) + 1);
    const ssize_t got = read(in, buffer.data() + 1, buffer.size() - 1);
    const std::string temporary = ".floor-" + name;
    const int out = openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                           status.st_mode & 07777);
    const bool ok = got >= 0 && out >= 0 &&
                    write(out, buffer.data(), static_cast<std::size_t>(got) + 1) == got + 1 &&
                    renameat(directory, temporary.c_str(), directory, name.c_str()) == 0;
    if (out >= 0) {
        close(out);
    }
    close(in);
    return ok ? 0 : 1;
}

int Walk(int directory, std::vector<char>& buffer)
{
    DIR* const entries = fdopendir(dup(directory));
    if (entries == nullptr) {
        return 1;
    }
    std::vector<std::string> files;
    std::vector<std::string> directories;
    for (const dirent* e = readdir(entries); e != nullptr; e = readdir(entries)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        (e->d_type == DT_DIR ? directories : files).emplace_back(e->d_name);
    }
    closedir(entries);
    int failed = 0;
    for (const std::string& name : files) {
        failed += Rewrite(directory, name, buffer);
    }
    for (const std::string& name : directories) {
        const int inner = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        failed += inner < 0 ? 1 : Walk(inner, buffer);
        if (inner >= 0) {
            close(inner);
        }
    }
    return failed;
}

}  // namespace

int main(int argc, char** argv)
{
    const int root = argc == 2 ? open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (root < 0) {
        std::fprintf(stderr, "usage: replace_floor DIRECTORY\n");
        return 2;
    }
    std::vector<char> buffer;
    const int failed = Walk(root, buffer);
    close(root);
    return failed == 0 ? 0 : 1;
}
