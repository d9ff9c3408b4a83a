"""The kestrane package used as a user would: buffers, files, zipfile,
tarfile and numpy over records, writers in ``with`` blocks."""

import errno
import io
import mmap
import os
import tarfile
import threading
import zipfile

import pytest

import kestrane


def plain_bytes(size, seed=0):
    return bytes((i * 131 + seed) & 0xFF for i in range(size))


def scrambled(tmp_path, name, data, key_index=7):
    """A record of data at tmp_path/name, made by the library's own file
    operation (not by the code under test)."""
    plain = tmp_path / (name + ".plain")
    plain.write_bytes(data)
    kestrane.encrypt_file(plain, tmp_path / name)
    plain.unlink()
    return tmp_path / name


@pytest.mark.parametrize("size", [1, 2, 4095, 128 * 1024 + 1, 256 * 1024 + 1])
def test_buffers_round_trip(size):
    data = plain_bytes(size)
    record = kestrane.encrypt(data, key_index=size % 30)
    assert len(record) == size + 1 and record[0] == size % 30
    assert kestrane.decrypt(record) == data
    # Any bytes-like object, read without a copy.
    assert kestrane.decrypt(memoryview(bytearray(record))) == data
    assert kestrane.encrypt(bytearray(data), key_index=3) == kestrane.encrypt(data, key_index=3)


@pytest.mark.parametrize(
    "call, exception, code",
    [
        (lambda: kestrane.encrypt(b""), kestrane.EmptySourceError, kestrane.EMPTY_SOURCE),
        (lambda: kestrane.decrypt(b""), kestrane.EmptySourceError, kestrane.EMPTY_SOURCE),
        (lambda: kestrane.decrypt(b"\x1e abc"), kestrane.NotARecordError, kestrane.NOT_A_RECORD),
    ],
)
def test_buffer_failures_carry_their_cause(call, exception, code):
    with pytest.raises(exception) as caught:
        call()
    assert isinstance(caught.value, kestrane.KestraneError)
    assert isinstance(caught.value, OSError)
    assert caught.value.errno == code
    assert caught.value.strerror == kestrane.strerror(code)
    with pytest.raises(ValueError):
        kestrane.encrypt(b"x", key_index=30)


def test_too_large_and_changed_sources(tmp_path):
    # 2 GiB of a sparse file, mapped: refused from its size alone, before
    # a byte of it is read or a result allocated.
    huge = tmp_path / "huge"
    with huge.open("wb") as f:
        f.truncate(kestrane_max_plain() + 1)
    with huge.open("rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as view:
        with pytest.raises(kestrane.TooLargeError) as caught:
            kestrane.encrypt(view)
        assert caught.value.errno == kestrane.TOO_LARGE

    # A record cut shorter while open.
    path = scrambled(tmp_path, "record", plain_bytes(100000))
    with kestrane.open(path, buffering=0) as f:
        os.truncate(path, 10)
        with pytest.raises(kestrane.SourceChangedError) as caught:
            f.read(1000)
        assert caught.value.errno == kestrane.SOURCE_CHANGED


def rewrite_in_place(path, data, truncate):
    """data over the file, which stays the same file: cut first as cp does,
    or laid over it as rsync --inplace does; its times put far back first,
    so that the write shows in them whatever the clock's grain."""
    os.utime(path, (1000000000, 1000000000))
    fd = os.open(path, os.O_WRONLY | (os.O_TRUNC if truncate else 0))
    try:
        os.pwrite(fd, data, 0)
    finally:
        os.close(fd)


@pytest.mark.parametrize("truncate", [True, False], ids=["cp", "rsync-inplace"])
def test_open_file_follows_a_record_rewritten_in_place(tmp_path, truncate):
    before, after = plain_bytes(70000, 1), plain_bytes(70000, 2)
    path = tmp_path / "record"
    path.write_bytes(kestrane.encrypt(before, key_index=3))
    with kestrane.open(path) as f:
        assert f.read(1000) == before[:1000]
        rewrite_in_place(path, kestrane.encrypt(after, key_index=12), truncate)
        # What the file holds now, with the key index it holds now.
        assert f.raw.pread(5000, 1000) == after[1000:6000]
        assert f.raw.key_index == 12
        # Another file copied in over it: no bytes, an OSError (EIO).
        rewrite_in_place(path, bytes([200]) + after, truncate)
        with pytest.raises(OSError) as caught:
            f.raw.pread(5000, 1000)
        assert caught.value.errno == errno.EIO


def kestrane_max_plain():
    return 2147483646


def test_every_cause_has_words():
    codes = [kestrane.EMPTY_SOURCE, kestrane.NOT_A_RECORD, kestrane.TOO_LARGE,
             kestrane.SOURCE_CHANGED, kestrane.CANCELLED, kestrane.NOT_A_FILE,
             errno.ENOENT, errno.EACCES, errno.ENOSPC]
    words = [kestrane.strerror(code) for code in codes]
    assert all(words) and len(set(words)) == len(words)


def test_file_operations_and_their_failures(tmp_path):
    data = plain_bytes(300000)
    record = scrambled(tmp_path, "record", data)
    kestrane.decrypt_file(record, tmp_path / "back")
    assert (tmp_path / "back").read_bytes() == data

    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "text").write_bytes(b"plain text")
    os.mkfifo(tmp_path / "fifo")
    cases = [
        (kestrane.encrypt_file, "missing", "out", FileNotFoundError, errno.ENOENT),
        (kestrane.encrypt_file, "empty", "out", kestrane.EmptySourceError, kestrane.EMPTY_SOURCE),
        (kestrane.decrypt_file, "text", "out", kestrane.NotARecordError, kestrane.NOT_A_RECORD),
        (kestrane.encrypt_file, "fifo", "out", kestrane.NotAFileError, kestrane.NOT_A_FILE),
        # The destination's end: both named, not only the source that is there.
        (kestrane.decrypt_file, "record", "no/out", FileNotFoundError, errno.ENOENT),
    ]
    for operation, name, destination, exception, code in cases:
        with pytest.raises(exception) as caught:
            operation(tmp_path / name, tmp_path / destination)
        assert caught.value.errno == code
        assert caught.value.filename == str(tmp_path / name)
        assert caught.value.filename2 == str(tmp_path / destination)
    assert not (tmp_path / "out").exists()


def test_open_reads_seeks_and_refuses_non_records(tmp_path):
    data = plain_bytes(1000000, 3)
    path = scrambled(tmp_path, "record", data)
    with kestrane.open(path) as f:
        assert isinstance(f, io.BufferedReader)
        assert f.read(10) == data[:10]
        assert f.seek(-5, io.SEEK_END) == len(data) - 5
        assert f.read() == data[-5:]
        assert f.read(10) == b""
        f.seek(500000)
        view = bytearray(4096)
        assert f.readinto(view) == 4096 and view == data[500000:504096]
        f.seek(0)
        assert f.read() == data
    raw = kestrane.open(str(path), buffering=0)
    assert raw.size == len(data) and raw.pread(3, 999998) == data[-2:]
    raw.close()
    with pytest.raises(ValueError):
        raw.read(1)
    # A descriptor: the whole record, the descriptor the caller's.
    fd = os.open(path, os.O_RDONLY)
    try:
        assert kestrane.open(fd).read() == data
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0
    finally:
        os.close(fd)

    # Positions and sizes as FileIO takes them.
    with kestrane.open(path, buffering=0) as raw:
        assert raw.read(None) == data and raw.read(None) == b""
        for far in (len(data), 2**63, 2**64, 2**70):  # past the end: nothing
            raw.seek(far)
            assert raw.read(10) == b"" and raw.readinto(bytearray(10)) == 0
            assert raw.pread(10, far) == b""
        with pytest.raises(TypeError):
            raw.seek(1.5)
        with pytest.raises(OSError) as refused:
            raw.pread(10, -1)  # as os.pread
        assert refused.value.errno == errno.EINVAL
        with pytest.raises(TypeError):
            raw.readinto(b"read-only")

    (tmp_path / "text").write_bytes(b"plain text")
    with pytest.raises(kestrane.NotARecordError):
        kestrane.open(tmp_path / "text")
    with pytest.raises(FileNotFoundError):
        kestrane.open(tmp_path / "missing")
    with pytest.raises(IsADirectoryError):
        kestrane.open(tmp_path)


def test_zipfile_and_tarfile_on_scrambled_archives(tmp_path):
    members = {"a.txt": b"alpha\n" * 1000, "dir/b.bin": plain_bytes(70000, 9)}
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for name, content in members.items():
            z.writestr(name, content)
    path = scrambled(tmp_path, "archive.zip.k", archive.getvalue())
    with zipfile.ZipFile(kestrane.open(path)) as z:
        assert z.testzip() is None
        assert {name: z.read(name) for name in z.namelist()} == members

    # Written through the writer, read back through the reader.
    with kestrane.create(tmp_path / "archive.tar.k") as out:
        with tarfile.open(fileobj=out, mode="w|gz") as t:
            for name, content in members.items():
                info = tarfile.TarInfo(name)
                info.size = len(content)
                t.addfile(info, io.BytesIO(content))
    with tarfile.open(fileobj=kestrane.open(tmp_path / "archive.tar.k"), mode="r:gz") as t:
        assert {m.name: t.extractfile(m).read() for m in t.getmembers()} == members


def test_numpy_arrays_in_records(tmp_path):
    numpy = pytest.importorskip("numpy")
    array = numpy.arange(250000, dtype=numpy.float64).reshape(500, 500)
    saved = io.BytesIO()
    numpy.save(saved, array)
    path = scrambled(tmp_path, "array.npy.k", saved.getvalue())
    # numpy before 1.25 takes every io.BufferedReader for a file of the
    # system's and reads its descriptor: it is given the raw record file.
    with kestrane.open(path, buffering=0) as f:
        assert numpy.array_equal(numpy.load(f), array)

    # Raw values read straight into an array's memory, at an offset.
    raw = scrambled(tmp_path, "raw.k", array.tobytes())
    row = numpy.empty(500, dtype=numpy.float64)
    with kestrane.open(raw, buffering=0) as f:
        f.seek(123 * 500 * 8)
        assert f.readinto(row) == row.nbytes
        assert numpy.array_equal(row, array[123])
        f.seek(0)
        assert numpy.array_equal(numpy.frombuffer(f.read(), dtype=numpy.float64), array.ravel())

    # And written from an array through a writer.
    with kestrane.create(tmp_path / "written.npy.k") as out:
        numpy.save(out, array)
    with kestrane.open(tmp_path / "written.npy.k", buffering=0) as f:
        assert numpy.array_equal(numpy.load(f), array)


def test_writer_commits_on_success_and_aborts_on_an_exception(tmp_path):
    path = tmp_path / "out.k"
    with kestrane.create(path, key_index=5) as out:
        assert out.key_index == 5
        for piece in range(100):
            out.write(plain_bytes(3000, piece))
        assert out.tell() == 300000
    assert kestrane.open(path).read() == b"".join(plain_bytes(3000, p) for p in range(100))
    assert path.read_bytes()[0] == 5
    before = path.read_bytes()
    os.chmod(path, 0o640)

    class Failure(Exception):
        pass

    with pytest.raises(Failure):
        with kestrane.create(path) as out:
            out.write(b"half of a new record")
            raise Failure()
    with pytest.raises(Failure):
        with kestrane.create(tmp_path / "never.k") as out:
            out.write(b"x" * 1000000)
            raise Failure()
    # Dropped unfinished: never committed by the collector.
    dropped = kestrane.create(path)
    dropped.write(b"dropped")
    del dropped
    assert path.read_bytes() == before
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["out.k"]

    # Committed over it: the mode stays.
    with kestrane.create(path) as out:
        out.write(b"new")
    assert kestrane.decrypt(path.read_bytes()) == b"new"
    assert os.stat(path).st_mode & 0o777 == 0o640
    with pytest.raises(ValueError):
        out.write(b"more")

    with pytest.raises(FileNotFoundError):
        kestrane.create(tmp_path / "missing" / "out.k")
    with pytest.raises(IsADirectoryError):
        kestrane.create(tmp_path)


def test_writer_seeks_back_within_what_it_wrote(tmp_path):
    path = tmp_path / "seek.k"
    with kestrane.create(path, key_index=3) as out:
        assert out.seekable()
        assert out.write(b"0123456789") == 10
        assert out.seek(2) == 2
        assert out.write(b"ab") == 2 and out.tell() == 4
        assert out.seek(-1, os.SEEK_END) == 9
        assert out.write(b"XYZ") == 3 and out.size == 12  # over the end: it grows
        assert out.seek(-12, os.SEEK_CUR) == 0
        out.write(b"<")
        with pytest.raises(OSError) as refused:
            out.seek(13)  # a record has no holes
        assert refused.value.errno == errno.EINVAL
        with pytest.raises(OSError) as refused:
            out.seek(-1)
        assert refused.value.errno == errno.EINVAL
        assert out.tell() == 1  # unmoved by the refusals
        out.seek(0, os.SEEK_END)
        out.write(b"!")
    assert kestrane.decrypt(path.read_bytes()) == b"<1ab45678XYZ!"

    # A pipe or device is a stream: zipfile, told so, writes data descriptors.
    with kestrane.create(os.devnull) as out:
        assert not out.seekable()
        out.write(b"x")
        with pytest.raises(io.UnsupportedOperation) as refused:
            out.seek(0)
        assert refused.value.errno == errno.ESPIPE
        with zipfile.ZipFile(out, "w") as z:
            z.writestr("a", b"a")


# Fewer bytes than a zip file's end record, with a line in them.
TINY = b"one line\nand a"

# Each way of opening: the built-in open() of a plain file of TINY, and the
# kestrane object for a record of TINY opened the same way.
OPENED_ALIKE = {
    "rb": (lambda path: open(path, "rb"), kestrane.open),
    "rb unbuffered": (lambda path: open(path, "rb", buffering=0),
                      lambda path: kestrane.open(path, buffering=0)),
    "wb": (lambda path: open(path, "wb"), lambda path: io.BufferedWriter(kestrane.create(path))),
    "wb unbuffered": (lambda path: open(path, "wb", buffering=0), kestrane.create),
}


def read_into_four(f):
    buffer = bytearray(4)
    return f.readinto(buffer), bytes(buffer)


# On a reader at the start, a writer just after writing TINY. Where a plain
# file can and a record cannot (a descriptor of scrambled bytes, a writer
# that only grows), a record raises io.UnsupportedOperation.
CALLS = {
    "seek before the start": lambda f: f.seek(-1),
    "seek before the start from here": lambda f: f.seek(-100, os.SEEK_CUR),
    "seek before the start from the end": lambda f: f.seek(-100, os.SEEK_END),
    "seek to the last byte from the end": lambda f: f.seek(-1, os.SEEK_END),
    "seek with an unknown whence": lambda f: f.seek(0, 7),
    "seek with a whence past an int": lambda f: f.seek(0, 2**40),
    "seek with a float whence": lambda f: f.seek(0, 1.0),
    "seek for data past the end": lambda f: f.seek(len(TINY), getattr(os, "SEEK_DATA", 3)),
    "seek for data before the start": lambda f: f.seek(-1, getattr(os, "SEEK_DATA", 3)),
    "seek for a hole": lambda f: f.seek(1, getattr(os, "SEEK_HOLE", 4)),
    "read": lambda f: f.read(4),
    "read to the end": lambda f: f.read(),
    "readinto": read_into_four,
    "readline": lambda f: f.readline(),
    "iterate": list,
    "write": lambda f: f.write(b"x"),
    "writelines": lambda f: f.writelines([b"x", b"y"]),
    "truncate": lambda f: f.truncate(0),
    "fileno": lambda f: f.fileno(),
    "tell": lambda f: f.tell(),
    "readable": lambda f: f.readable(),
    "writable": lambda f: f.writable(),
    "seekable": lambda f: f.seekable(),
    "isatty": lambda f: f.isatty(),
    "flush": lambda f: f.flush(),
    "zipfile.is_zipfile": zipfile.is_zipfile,
}
NOT_FOR_A_RECORD = {"truncate", "fileno"}


def outcome(call, f):
    try:
        return "returned", call(f)
    except Exception as error:  # pylint: disable=broad-except
        return type(error), getattr(error, "errno", None)


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
@pytest.mark.parametrize("mode", OPENED_ALIKE)
@pytest.mark.parametrize("name", CALLS)
def test_file_objects_fail_as_open_files_do(tmp_path, name, mode, closed):
    # As io's files: OSError with open()'s errno (zipfile.is_zipfile, like
    # much else, takes an OSError from a seek before the start for "no"),
    # ValueError once closed, io.UnsupportedOperation for what the mode
    # cannot do; the same results where both succeed.
    open_plain, open_record = OPENED_ALIKE[mode]
    plain = tmp_path / "plain"
    if mode.startswith("rb"):
        plain.write_bytes(TINY)
        record = scrambled(tmp_path, "record", TINY)
    else:
        record = tmp_path / "record"
    outcomes = []
    for f in (open_plain(plain), open_record(record)):
        try:
            if mode.startswith("wb"):
                f.write(TINY)
            if closed:
                f.close()
            outcomes.append(outcome(CALLS[name], f))
        finally:
            f.close()
    expected, got = outcomes
    if name in NOT_FOR_A_RECORD and expected[0] == "returned":
        expected = (io.UnsupportedOperation, None)
    assert got == expected


@pytest.mark.parametrize("compression", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
def test_zipfile_written_through_a_writer(tmp_path, compression):
    # Members larger than the writer's 256 KiB chunk: zipfile goes back to
    # each member's header once its data are written, over bytes already in
    # the new file as well as bytes still in the chunk.
    members = {
        "small.txt": b"small\n" * 10,
        "large.bin": plain_bytes(600000, 1),
        "dir/after.bin": plain_bytes(300000, 2),
    }
    path = tmp_path / "archive.zip.k"
    with kestrane.create(path) as out:
        with zipfile.ZipFile(out, "w", compression) as z:
            for name, content in members.items():
                with z.open(name, "w") as member:  # sizes unknown until written
                    for at in range(0, len(content), 100000):
                        member.write(content[at : at + 100000])
    with zipfile.ZipFile(kestrane.open(path)) as z:
        assert z.testzip() is None
        assert {name: z.read(name) for name in z.namelist()} == members
        # Headers finished in place, not data descriptors after the data.
        assert all(info.flag_bits & 0x08 == 0 for info in z.infolist())


def test_threads_share_a_record_and_one_closes_it(tmp_path):
    data = plain_bytes(1 << 20, 4)
    raw = kestrane.open(scrambled(tmp_path, "record", data), buffering=0)
    wrong = []

    def read():
        for i in range(300):
            offset = (i * 7919) % len(data)
            try:
                piece = raw.pread(65536, offset)
            except ValueError:
                return  # closed meanwhile: refused, never a crash
            if piece != data[offset:offset + 65536]:
                wrong.append(offset)

    threads = [threading.Thread(target=read) for _ in range(8)]
    for thread in threads:
        thread.start()
    raw.close()
    for thread in threads:
        thread.join()
    assert not wrong
    with pytest.raises(ValueError):
        raw.pread(1, 0)


def test_init_again_while_other_threads_use_it_is_refused(tmp_path):
    # __init__ called again on a reader or writer that another thread was
    # using freed it under that thread. It is refused while in use and
    # opens anew otherwise: whichever happens, nothing crashes and every
    # read gives the bytes of a record it was opened on.
    records = [tmp_path / "big.k", tmp_path / "small.k"]
    for path, size in zip(records, [32 << 20, 1000]):
        with path.open("wb") as f:
            f.write(b"\x03")  # all zeros after it: one plain byte repeated
            f.truncate(size)
    byte = kestrane.decrypt(b"\x03\x00")
    reader = kestrane._kestrane.Reader(records[0])
    wrong = []

    def read():
        for _ in range(16):
            try:
                piece = reader.read(0, 8 << 20)
            except ValueError:
                continue  # closed while opened anew
            except Exception as error:  # pylint: disable=broad-except
                wrong.append(error)  # its file closed under it
                continue
            if piece != byte * len(piece):
                wrong.append(len(piece))

    thread = threading.Thread(target=read)
    thread.start()
    opened = 0
    while thread.is_alive():
        try:
            reader.__init__(records[opened % 2])
            opened += 1
        except RuntimeError:
            pass
    thread.join()
    reader.close()
    assert not wrong

    out = tmp_path / "out.k"
    writer = kestrane._kestrane.Writer(out, 5)

    def write():
        for _ in range(16):
            try:
                writer.write(bytes(4 << 20))
            except (ValueError, RuntimeError):
                pass
            except Exception as error:  # pylint: disable=broad-except
                wrong.append(error)

    thread = threading.Thread(target=write)
    thread.start()
    while thread.is_alive():
        try:
            writer.__init__(out, 5)
        except RuntimeError:
            pass
    thread.join()
    size = writer.size
    writer.commit()
    assert not wrong
    assert kestrane.decrypt(out.read_bytes()) == bytes(size)
