// The read path: a file opened through the view is its source opened with
// the library's record reader (records.h), and every read is a positioned
// read of the record, unscrambled while still in the cache, into a buffer
// of the thread's that the kernel bounds (at most one request's size), so
// memory stays flat in file size and in the number of open files. Nothing
// is cached but in the kernel's page cache of the view, which only the
// mounting user can reach. The bytes go back to the kernel by reference
// (ReplyPipe), not copied.
//
//   Open files          OpenFile, DescriptorOf, Open, Release
//   Zero-copy replies   ReplyPipe, ReadBuffer
//   Reads               ReadAsNow, Read
#include "operations.h"

#include "console.h"
#include "diagnosis.h"
#include "view_log.h"

#include "for_tools.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace kestrane_tool::mount {

// ---- Open files

namespace {

struct OpenFile {
    int fd;
    kestrane::RecordReader* reader;  // of fd; NULL for an empty file
};

// A file that is not a record is never shown as its raw bytes; the first
// time one is opened, the view's log says so.
void ReportNotARecord(View& view, fuse_ino_t ino, const struct stat& status, int first)
{
    if (!view.FirstReport(status)) {
        return;
    }
    std::string path;
    view.PathOf(ino, path);
    Tell("mount: " + Printable(path) + ": " +
             CauseWords(Operation::kDecrypt, kestrane::kNotARecord, first) +
             "; shown as unreadable",
         LOG_WARNING);
}

}  // namespace

int DescriptorOf(const struct fuse_file_info* fi)
{
    return HandleOf<OpenFile>(fi)->fd;
}

void Open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) {
        fuse_reply_err(req, EROFS);
        return;
    }
    View& view = ViewOf(req);
    view.RaiseReadAhead();  // also where no look-up came first (a listing did)
    struct stat status {};
    bool followed = false;
    const int fd = OpenSourceOf(view, ino, O_RDONLY | O_NONBLOCK, status, &followed);
    if (fd < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    kestrane::RecordReader* reader = nullptr;
    if (status.st_size > 0) {
        int first = -1;
        const int error = kestrane::AdoptRecordReader(fd, reader, &first);
        if (error != 0) {
            if (error == kestrane::kNotARecord) {
                ReportNotARecord(view, ino, status, first);
            }
            close(fd);
            fuse_reply_err(req, EIO);
            return;
        }
    }
    const View::Pages pages = view.KeepPages(ino, status);
    view.Opened(ino, fd);
    // What the kernel holds of the file's size and times may be the old
    // source's, and was given to keep for a second: dropped before the
    // reader sees any of it, so that its first read asks for them again
    // (see AttributeSecondsOf; the pages go too, by keep_cache, where the
    // source has changed).
    fuse_lowlevel_notify_inval_inode(view.session(), ino, -1, 0);
    fi->fh = reinterpret_cast<std::uint64_t>(new OpenFile{fd, reader});
    fi->keep_cache = pages == View::Pages::kKeep ? 1 : 0;
    fuse_reply_open(req, fi);
}

void Release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    auto* const file = HandleOf<OpenFile>(fi);
    ViewOf(req).Closed(ino, file->fd);
    kestrane::CloseRecordReader(file->reader);
    close(file->fd);
    delete file;
    fuse_reply_err(req, 0);
}

// ---- Zero-copy replies

namespace {

// A reply's bytes handed to the kernel by reference: spliced into a pipe
// (vmsplice takes the buffer's pages in batches) and from it into the
// request, where writev would pin the buffer page by page, which cost the
// view about a third of its time. One pipe per thread of the loop.
class ReplyPipe {
public:
    ReplyPipe()
    {
        if (pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) {
            ends_[0] = ends_[1] = -1;
        } else if (fcntl(ends_[1], F_SETPIPE_SZ, 1 << 20) < static_cast<int>(kRequestBytes)) {
            close(ends_[0]);
            close(ends_[1]);
            ends_[0] = ends_[1] = -1;
        }
    }
    ~ReplyPipe()
    {
        if (ends_[0] >= 0) {
            close(ends_[0]);
            close(ends_[1]);
        }
    }
    ReplyPipe(const ReplyPipe&) = delete;
    ReplyPipe& operator=(const ReplyPipe&) = delete;

    // Replies with size bytes of data (page-aligned): false, having sent
    // nothing, where the pipe cannot take them (the caller replies by
    // copy).
    bool Reply(fuse_req_t req, const unsigned char* data, std::size_t size)
    {
        // Under two pages libfuse would read the pipe back into memory
        // to write it: a plain copy is cheaper there.
        if (ends_[0] < 0 || size < std::size_t{2} * 4096 || size > kRequestBytes) {
            return false;
        }
        iovec pages{const_cast<unsigned char*>(data), size};  // only read
        while (pages.iov_len > 0) {
            const ssize_t n = vmsplice(ends_[1], &pages, 1, 0);
            if (n <= 0) {
                Drain();
                return false;
            }
            pages.iov_base = static_cast<unsigned char*>(pages.iov_base) + n;
            pages.iov_len -= static_cast<std::size_t>(n);
        }
        fuse_bufvec reply{};  // FUSE_BUFVEC_INIT is a C compound literal
        reply.count = 1;
        reply.buf[0].size = size;
        reply.buf[0].flags = FUSE_BUF_IS_FD;
        reply.buf[0].fd = ends_[0];
        fuse_reply_data(req, &reply, FUSE_BUF_SPLICE_MOVE);
        // The pipe must be empty again before the buffer is reused: what a
        // reply did not take (an interrupted request) is dropped.
        Drain();
        return true;
    }

private:
    void Drain()
    {
        char scrap[65536];
        while (read(ends_[0], scrap, sizeof scrap) > 0) {
        }
    }

    int ends_[2] = {-1, -1};
};

// One buffer per thread of the loop, page-aligned (each page goes into
// the pipe whole), as large as the largest request.
struct ReadBuffer {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    ReadBuffer() = default;
    ~ReadBuffer() { std::free(data); }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    bool Reserve(std::size_t wanted)
    {
        if (wanted <= size) {
            return true;
        }
        const std::size_t rounded = (wanted + 4095) / 4096 * 4096;
        void* const fresh = std::aligned_alloc(4096, rounded);
        if (fresh == nullptr) {
            return false;
        }
        std::free(data);
        data = static_cast<unsigned char*>(fresh);
        size = rounded;
        return true;
    }
};

// ---- Reads

// A read that met the end of the record as it was opened, where its size
// has changed since (a direct write rewrites a file in place, and may make
// it longer or shorter): read again from a reader of the file as it is
// now, as far as it goes now. 0 with got kept where the size is the same.
int ReadAsNow(const OpenFile& file, std::uint64_t offset, unsigned char* buffer, std::size_t size,
              std::size_t& got)
{
    struct stat status {};
    if (fstat(file.fd, &status) != 0) {
        return errno;
    }
    if (kestrane::PlainSizeOfRecord(static_cast<std::uint64_t>(status.st_size)) ==
        kestrane::PlainSizeOf(file.reader)) {
        return 0;
    }
    // A reader measures the file through the descriptor's position, which
    // two threads must not move at once; nothing else moves it.
    static std::mutex measuring;
    const std::lock_guard<std::mutex> lock(measuring);
    kestrane::RecordReader* now = nullptr;
    int error = kestrane::AdoptRecordReader(file.fd, now);
    if (error == 0) {
        error = kestrane::ReadPlainAt(now, offset, reinterpret_cast<char*>(buffer), size, got);
        kestrane::CloseRecordReader(now);
    }
    return error == kestrane::kEmptySource ? 0 : error;
}

}  // namespace

void Read(fuse_req_t req, fuse_ino_t /*ino*/, std::size_t size, off_t offset,
          struct fuse_file_info* fi)
{
    const OpenFile& file = *HandleOf<OpenFile>(fi);
    if (file.reader == nullptr) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    thread_local ReadBuffer buffer;
    thread_local ReplyPipe pipe;
    if (!buffer.Reserve(size)) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    const auto at = static_cast<std::uint64_t>(offset);
    std::size_t got = 0;
    int error =
        kestrane::ReadPlainAt(file.reader, at, reinterpret_cast<char*>(buffer.data), size, got);
    if (error == kestrane::kSourceChanged || (error == 0 && got < size)) {
        error = ReadAsNow(file, at, buffer.data, size, got);
    }
    if (error != 0) {
        fuse_reply_err(req, error > 0 ? error : EIO);
        return;
    }
    if (!pipe.Reply(req, buffer.data, got)) {
        fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data), got);
    }
}

}  // namespace kestrane_tool::mount
