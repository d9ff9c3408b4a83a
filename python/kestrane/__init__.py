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


class RecordFile(_io.RawIOBase):
    """The plain bytes of a record as a raw, seekable, read-only file.

    Every read is one positioned read of the record and one XOR pass; the
    position is this object's own, so several of them may share a record.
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
        """Up to count plain bytes at offset; the position stays."""
        self._checkClosed()
        return self._reader.read(offset, count)

    def seek(self, offset, whence=_os.SEEK_SET):
        self._checkClosed()
        offset = _operator.index(offset)  # a float is refused, as by FileIO
        if whence == _os.SEEK_SET:
            position = offset
        elif whence == _os.SEEK_CUR:
            position = self._position + offset
        elif whence == _os.SEEK_END:
            position = self._reader.size + offset
        else:
            raise ValueError("invalid whence (%r)" % (whence,))
        if position < 0:
            raise ValueError("negative seek position %d" % position)
        self._position = position
        return position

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


class RecordWriter(_io.RawIOBase):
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
    seekable."""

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

    def writable(self):
        self._checkClosed()
        return True

    def seekable(self):
        self._checkClosed()
        return self._writer.seekable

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
        self._checkClosed()
        offset = _operator.index(offset)  # a float is refused, as by FileIO
        if not self._writer.seekable:
            raise _io.UnsupportedOperation("a pipe or device is written as a stream")
        if whence == _os.SEEK_SET:
            position = offset
        elif whence == _os.SEEK_CUR:
            position = self._position + offset
        elif whence == _os.SEEK_END:
            position = self._size + offset
        else:
            raise ValueError("invalid whence (%r)" % (whence,))
        if position < 0:
            raise ValueError("negative seek position %d" % position)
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
