# Sourced by the other scripts: installs the Debian packages the build needs,
# only those missing, so a machine that has them all touches nothing.
kestrane_packages="cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev pkg-config libfuse3-dev fuse3"
# For the sanitizer, fuzzing and static-analysis stages of the tests.
kestrane_check_packages="clang libclang-rt-14-dev llvm clang-tidy clang-format cppcheck"
# For the Debian packages (scripts/package, and the tests that build, check,
# install and remove them, here and in a minimal chroot that debootstrap
# makes: scripts/debian-chroot).
kestrane_package_packages="build-essential debhelper dh-python dpkg-dev lintian man-db python3-dev debootstrap"
# For the Python package and its tests (pytest, with numpy as a user's
# program would use it).
kestrane_python_packages="python3-dev python3-pytest python3-numpy"
# For the Node.js package (node/) and its tests: Node.js, npm (which runs
# node-gyp, with make, a C++ compiler and Python 3) and Node's headers. A
# Node.js installed with its own npm and headers (NodeSource's nodejs, which
# conflicts with Debian's npm) stands in for Debian's.
if command -v npm >/dev/null 2>&1 && [ -f /usr/include/node/node_api.h ]; then
    kestrane_node_packages="make g++ python3"
else
    kestrane_node_packages="nodejs npm libnode-dev make g++ python3"
fi
# For the test that runs a sharded data set as the array job of a
# single-node Slurm (started and stopped by the test itself).
kestrane_cluster_packages="munge slurmctld slurmd slurm-client"
# For the tests that make real file systems to fault: loop images of ext4,
# btrfs and xfs, FUSE file systems that reserve no space (bindfs) and that
# have no owners, modes or links (fusefat over a FAT image from mkfs.vfat);
# and for those of what results carry besides their bytes: ACLs (setfacl),
# extended attributes (setfattr) and rsync -a from the view.
kestrane_filesystem_packages="e2fsprogs btrfs-progs xfsprogs bindfs fuse3 fusefat dosfstools acl attr rsync"
# For the test and the benchmark that count an in-place run's system calls.
kestrane_trace_packages="strace"
# For the Windows stage: the MinGW-w64 cross compilers (x64 and x86), Wine to
# run the x64 tests, clang, lld and the LLVM tools for the MSVC import
# libraries and the MSVC-mode test host, and wget for the debootstrap that
# scripts/x86-wine unpacks. (32-bit Wine is not installed here: its loader
# replaces the 64-bit one as "wine", and on kernels that run no 32-bit
# programs -- this project's CI machines among them -- that breaks Wine for
# x64 too. Where it is installed and runs, the x86 tests run under it;
# elsewhere they run under 32-bit Wine in a chroot of its own.)
kestrane_windows_packages="g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 clang lld llvm wget"

# Each package named once, however many lists name it.
ensure_packages() {
    missing=""
    for package in "$@"; do
        case " $missing " in *" $package "*) continue ;; esac
        status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
        case "$status" in
            *"install ok installed"*) ;;
            *) missing="$missing $package" ;;
        esac
    done
    [ -z "$missing" ] && return 0
    echo "Installing:$missing"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
}
