"""Records of the KestraneEncrypt library, from Python.

A record is one key-index byte (0..29) followed by every plain byte XOR-ed
with one byte of a fixed table. It keeps stored data from being read
directly; it is not encryption.

    encrypt(data) -> bytes            decrypt(record) -> bytes
    encrypt_file(src, dst)            decrypt_file(src, dst)
    open(path) -> a buffered binary file of the plain bytes (seek, read,
                  readinto), for zipfile, tarfile, numpy and the like
    create(path) -> a writable binary file that seeks back within what was
                  written (zipfile, tarfile, numpy.save): in a ``with``
                  block it is committed when the block ends normally and
                  aborted when it raises

Failures raise OSError: FileNotFoundError, PermissionError... for the
system's causes, and subclasses of KestraneError (NotARecordError,
EmptySourceError, TooLargeError, SourceChangedError, NotAFileError) for the
library's own; ``errno`` holds the cause code and ``strerror`` its words.
The file objects fail as open()'s own do: OSError with its errno (a seek
before the start: EINVAL), ValueError once closed, io.UnsupportedOperation
for what they cannot do (read on a writer, write on a reader, truncate,
fileno: a record's descriptor holds its scrambled bytes).
"""

import errno as _errno
import io as _io
import operator as _operator
import os as _os

from ._kestrane import (
    CANCELLED,
    EMPTY_SOURCE,
    KEY_COUNT,
    NOT_A_FILE,
    NOT_A_RECORD,
    SOURCE_CHANGED,
    TOO_LARGE,
    VERSION,
    CancelledError,
    EmptySourceError,
    KestraneError,
    NotAFileError,
    NotARecordError,
    SourceChangedError,
    TooLargeError,
    decrypt,
    decrypt_file,
    encrypt,
    encrypt_file,
    strerror,
)
from . import _kestrane

__all__ = [
    "encrypt", "decrypt", "encrypt_file", "decrypt_file", "open", "create", "strerror",
    "RecordFile", "RecordWriter", "KestraneError", "EmptySourceError", "NotARecordError",
    "TooLargeError", "SourceChangedError", "CancelledError", "NotAFileError",
    "EMPTY_SOURCE", "NOT_A_RECORD", "TOO_LARGE", "SOURCE_CHANGED", "CANCELLED",
    "NOT_A_FILE", "KEY_COUNT", "VERSION",
]

# Enough for one system call to pay for itself on sequential reads; random
# reads of a few KiB go past the buffer straight to the record.
DEFAULT_BUFFER_SIZE = 128 * 1024


# A whence as FileIO.seek takes it: converted, and refused, before anything
# else (a closed file included).
_C_INT_RANGE = range(-(2**31), 2**31)
# The whences that look for data or holes, where the system has them.
_SEEK_DATA = getattr(_os, "SEEK_DATA", None)
_SEEK_HOLE = getattr(_os, "SEEK_HOLE", None)


def _whence(whence):
    whence = _operator.index(whence)  # a float is refused, as by FileIO
    if whence not in _C_INT_RANGE:
        raise OverflowError("Python int too large to convert to C int")
    return whence


def _refused(code):
    return OSError(code, _os.strerror(code))


def _landing(position, size, offset, whence):
    """Where lseek() would land, from position, in a file of size bytes
    without holes; refused as lseek() refuses (and so as open()'s files do):
    EINVAL for an unknown whence or a place before the start, ENXIO for data
    or a hole looked for outside the file. zipfile.is_zipfile and the like
    catch OSError, not ValueError, from a seek before the start."""
    if whence == _os.SEEK_SET:
        landing = offset
    elif whence == _os.SEEK_CUR:
        landing = position + offset
    elif whence == _os.SEEK_END:
        landing = size + offset
    elif whence in (_SEEK_DATA, _SEEK_HOLE):
        if not 0 <= offset < size:
            raise _refused(_errno.ENXIO)
        # No holes: data wherever there are bytes, the one hole at the end.
        landing = offset if whence == _SEEK_DATA else size
    else:
        raise _refused(_errno.EINVAL)
    if landing < 0:
        raise _refused(_errno.EINVAL)
    return landing


class _RecordIO(_io.RawIOBase):
    """What a record's reader and writer refuse alike, with the errors of
    io's own files: ValueError once closed, io.UnsupportedOperation for what
    the object cannot do."""

    def fileno(self):
        # The descriptor is the record's: whatever read or mapped it would
        # take its scrambled bytes for plain ones.
        self._checkClosed()
        raise _io.UnsupportedOperation("fileno: a record's descriptor holds its scrambled bytes")


class RecordFile(_RecordIO):
    """The plain bytes of a record as a raw, seekable, read-only file.

    Every read is one positioned read of the record and one XOR pass; the
    position is this object's own, so several of them may share a record.
    Errors are those of open(path, "rb", buffering=0) for the same call.
    """

    _reader = None  # until opened: a refused file leaves nothing to close

    def __init__(self, file):
        super().__init__()
        self._reader = _kestrane.Reader(file)
        self._position = 0
        self.name = file

    @property
    def size(self):
        """The number of plain bytes."""
        return self._reader.size

    @property
    def key_index(self):
        return self._reader.key_index

    def readable(self):
        self._checkClosed()
        return True

    def writable(self):
        self._checkClosed()
        return False

    def seekable(self):
        self._checkClosed()
        return True

    def readinto(self, buffer):
        self._checkClosed()
        count = self._reader.read_into(self._position, buffer)
        self._position += count
        return count

    def read(self, size=-1):
        # One read into new bytes (RawIOBase's reads into a bytearray and
        # copies it); None or a negative size: to the end, as FileIO's.
        self._checkClosed()
        if size is None or _operator.index(size) < 0:
            return self.readall()
        data = self._reader.read(self._position, size)
        self._position += len(data)
        return data

    def readall(self):
        # One read of everything left, not a loop of small ones.
        self._checkClosed()
        data = self._reader.read(self._position, -1)
        self._position += len(data)
        return data

    def pread(self, count, offset):
        """Up to count plain bytes at offset (as os.pread: a negative
        offset is OSError EINVAL); the position stays."""
        self._checkClosed()
        if _operator.index(offset) < 0:
            raise _refused(_errno.EINVAL)
        return self._reader.read(offset, count)

    def write(self, data):
        self._checkClosed()
        raise _io.UnsupportedOperation("File not open for writing")

    def truncate(self, size=None):
        self._checkClosed()
        raise _io.UnsupportedOperation("File not open for writing")

    def seek(self, offset, whence=_os.SEEK_SET):
        whence = _whence(whence)
        self._checkClosed()
        offset = _operator.index(offset)  # a float is refused, as by FileIO
        self._position = _landing(self._position, self._reader.size, offset, whence)
        return self._position

    def tell(self):
        self._checkClosed()
        return self._position

    def close(self):
        if not self.closed and self._reader is not None:
            self._reader.close()
        super().close()


def open(file, buffering=-1):
    """The plain bytes of the record at file (a path or a descriptor, which
    stays the caller's) as a binary file open for reading: an
    io.BufferedReader over a RecordFile (buffering=0: the RecordFile itself).
    A file that is no record is refused now, with its cause."""
    raw = RecordFile(file)
    if buffering == 0:
        return raw
    return _io.BufferedReader(raw, buffering if buffering > 1 else DEFAULT_BUFFER_SIZE)


class RecordWriter(_RecordIO):
    """A record written as a binary file: nothing reaches the destination
    before commit(), which puts the whole record in place (a new file
    appears complete; an existing one keeps its owner, mode, attributes and
    links; flushed to disk). abort(), an exception out of a ``with`` block,
    or the object dropped unfinished leave the destination as it was.
    close() commits.

    seek() goes anywhere within what was written, and to its end; a write
    there lays its bytes over what was written (zipfile goes back to finish
    each member's header). Past the end is refused (OSError, EINVAL): a
    record has no holes. A pipe or device is written as a stream and is not
    seekable (io.UnsupportedOperation, errno ESPIPE). Other errors are those
    of open(path, "wb", buffering=0) for the same call; truncate() is not
    supported."""

    _writer = None  # until created: a refused destination leaves nothing to do

    def __init__(self, path, key_index=None):
        super().__init__()
        self._writer = _kestrane.Writer(path, key_index)
        self._position = 0
        self._size = 0
        self.name = path

    @property
    def key_index(self):
        return self._writer.key_index

    @property
    def size(self):
        """Plain bytes written so far: the end."""
        return self._size

    def readable(self):
        self._checkClosed()
        return False

    def writable(self):
        self._checkClosed()
        return True

    def seekable(self):
        self._checkClosed()
        return self._writer.seekable

    def readinto(self, buffer):
        self._checkClosed()
        raise _io.UnsupportedOperation("File not open for reading")

    def read(self, size=-1):
        self._checkClosed()
        raise _io.UnsupportedOperation("File not open for reading")

    def truncate(self, size=None):
        # The writer only lays bytes over what it wrote or adds to them.
        self._checkClosed()
        raise _io.UnsupportedOperation("truncate: a record being written only grows")

    def write(self, data):
        self._checkClosed()
        if self._position == self._size:
            count = self._writer.write(data)
        else:
            count = self._writer.write_at(self._position, data)
        self._position += count
        self._size = max(self._size, self._position)
        return count

    def seek(self, offset, whence=_os.SEEK_SET):
        whence = _whence(whence)
        self._checkClosed()
        offset = _operator.index(offset)  # a float is refused, as by FileIO
        if not self._writer.seekable:
            # io's word for a stream, with the errno lseek() gives a pipe.
            raise _io.UnsupportedOperation(_errno.ESPIPE,
                                           "a pipe or device is written as a stream")
        position = _landing(self._position, self._size, offset, whence)
        if position > self._size:
            raise OSError(_errno.EINVAL, "past the end of what was written (%d bytes): "
                          "a record has no holes" % self._size, self.name)
        self._position = position
        return position

    def tell(self):
        self._checkClosed()
        return self._position

    def commit(self):
        """Put the whole record in place; the writer is finished either way."""
        if not self.closed and self._writer is not None:
            try:
                self._writer.commit()
            finally:
                super().close()

    def abort(self):
        """Drop everything written: the destination stays as it was."""
        if not self.closed and self._writer is not None:
            self._writer.abort()
            super().close()

    def close(self):
        self.commit()

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.commit()
        else:
            self.abort()
        return False

    def __del__(self):
        # Unfinished work is never committed by the garbage collector.
        try:
            self.abort()
        except Exception:  # pylint: disable=broad-except
            pass


def create(path, key_index=None):
    """A RecordWriter for the destination path; key_index 0..29 or None for
    the current second's. What fopen(path, "wb") could not open is refused
    now."""
    return RecordWriter(path, key_index)
