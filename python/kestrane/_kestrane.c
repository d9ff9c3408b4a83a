/*
 * The C half of the kestrane package: the library's C interface under
 * CPython's own. Bytes come and go through the buffer protocol, without
 * copies where it allows, and the interpreter's lock is released for every
 * call that reads, writes or scrambles.
 *
 *   causes         exceptions for the library's causes (OSError's kinds)
 *   buffers        encrypt, decrypt
 *   whole files    encrypt_file, decrypt_file
 *   Reader         open, read_into, read (large reads in huge pages), close
 *   Writer         write, write_at, commit, abort
 *   the module     strerror, the constants
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kestrane.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

/* The library's own causes, as exception classes under OSError. */
static PyObject* KestraneError;
static PyObject* EmptySourceError;
static PyObject* NotARecordError;
static PyObject* TooLargeError;
static PyObject* SourceChangedError;
static PyObject* CancelledError;
static PyObject* NotAFileError;

/* Chooses the exception class for a cause code. The library's own codes map to their subclasses of
   KestraneError. Any other positive code is taken as an errno value and gets plain OSError. Zero,
   or an unknown negative code, falls back to KestraneError. */
static PyObject* ClassOf(int code)
{
    switch (code) {
        case KESTRANE_EMPTY_SOURCE:
            return EmptySourceError;
        case KESTRANE_NOT_A_RECORD:
            return NotARecordError;
        case KESTRANE_TOO_LARGE:
            return TooLargeError;
        case KESTRANE_SOURCE_CHANGED:
            return SourceChangedError;
        case KESTRANE_CANCELLED:
            return CancelledError;
        case KESTRANE_NOT_A_FILE:
            return NotAFileError;
        default:
            /* An errno value: OSError picks its own subclass
             * (FileNotFoundError, PermissionError...). */
            return code > 0 ? PyExc_OSError : KestraneError;
    }
}

/* Raises the error for a cause code: errno is the code, strerror the
 * library's words, filename the path concerned (or None); NULL returned. */
static PyObject* RaiseCauseOfTwo(int code, PyObject* filename, PyObject* filename2)
{
    /* Builds the instance the way OSError's constructor expects: (errno, strerror, filename), or,
       when a second path is given, the five-argument form (errno, strerror, filename, winerror,
       filename2), with None in the winerror slot. */
    PyObject* error =
        filename2 == NULL
            ? PyObject_CallFunction(ClassOf(code), "isO", code, kestrane_strerror(code),
                                    filename != NULL ? filename : Py_None)
            : PyObject_CallFunction(ClassOf(code), "isOOO", code, kestrane_strerror(code),
                                    filename != NULL ? filename : Py_None, Py_None, filename2);
    if (error != NULL) {
        /* The instance's own type is raised, not ClassOf's answer. Constructing OSError with an
           errno such as ENOENT yields FileNotFoundError, and that subclass must be kept. If
           construction itself failed, its exception is left set instead; NULL is returned either
           way. */
        PyErr_SetObject((PyObject*)Py_TYPE(error), error);
        Py_DECREF(error);
    }
    return NULL;
}

static PyObject* RaiseCause(int code, PyObject* filename)
{
    return RaiseCauseOfTwo(code, filename, NULL);
}

/* An int argument, refused when out of range. */
static int IntArgument(PyObject* value, int* out)
{
    /* Where long is 32 bits wide, the range check below can never trip. PyLong_AsLong has already
       raised OverflowError for anything wider. */
    const long number = PyLong_AsLong(value);
    if (number == -1 && PyErr_Occurred()) {
        return 0;
    }
    if (number < INT_MIN || number > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of the range of an int");
        return 0;
    }
    *out = (int)number;
    return 1;
}

/* None or an absent argument means KESTRANE_KEY_NOW. Otherwise only 0..KESTRANE_KEY_COUNT-1 is
   taken, so with a count of 4, the value 4 or -1 raises ValueError. */
static int KeyIndexArgument(PyObject* value, int* key_index)
{
    if (value == NULL || value == Py_None) {
        *key_index = KESTRANE_KEY_NOW;
        return 1;
    }
    long key = PyLong_AsLong(value);
    if (key == -1 && PyErr_Occurred()) {
        return 0;
    }
    if (key < 0 || key >= KESTRANE_KEY_COUNT) {
        PyErr_Format(PyExc_ValueError, "key_index must be 0..%d or None", KESTRANE_KEY_COUNT - 1);
        return 0;
    }
    *key_index = (int)key;
    return 1;
}

/* ---- buffers ---------------------------------------------------------- */

static PyObject* Encrypt(PyObject* module, PyObject* args, PyObject* keywords)
{
    /* "y*" takes any bytes-like object. The buffer stays exported until PyBuffer_Release, so a
       bytearray cannot be resized while the library reads it without the lock. */
    static char* names[] = {"data", "key_index", NULL};
    Py_buffer data;
    PyObject* key_object = Py_None;
    int key_index = KESTRANE_KEY_NOW;
    (void)module;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "y*|O:encrypt", names, &data, &key_object)) {
        return NULL;
    }
    if (!KeyIndexArgument(key_object, &key_index)) {
        PyBuffer_Release(&data);
        return NULL;
    }
    size_t size = 0;
    /* The library computes the record's size for this plain length first. Its refusal (for
       example, too large) is raised before any memory is allocated. */
    int code = kestrane_record_size((size_t)data.len, &size);
    if (code != 0) {
        PyBuffer_Release(&data);
        return RaiseCause(code, NULL);
    }
    /* The bytes object is created uninitialised and is filled in place, without the lock. If the
       allocation fails, code stays 0 and record is NULL, so the function returns NULL with
       MemoryError set. */
    PyObject* record = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)size);
    if (record != NULL) {
        Py_BEGIN_ALLOW_THREADS;
        code = kestrane_encrypt(data.buf, (size_t)data.len, PyBytes_AS_STRING(record), key_index);
        Py_END_ALLOW_THREADS;
    }
    PyBuffer_Release(&data);
    if (code != 0) {
        Py_CLEAR(record);
        return RaiseCause(code, NULL);
    }
    return record;
}

/* PyBUF_SIMPLE asks for one contiguous read-only block, the form the library's pointer-and-length
   calls need. */
static PyObject* Decrypt(PyObject* module, PyObject* argument)
{
    Py_buffer data;
    (void)module;
    if (PyObject_GetBuffer(argument, &data, PyBUF_SIMPLE) != 0) {
        return NULL;
    }
    size_t size = 0;
    /* The plain size comes from the record's own bytes, so a buffer that is not a record fails
       here and nothing is allocated. Plain stays NULL on that path, and Py_XDECREF below accepts
       that. */
    int code = kestrane_plain_size(data.buf, (size_t)data.len, &size);
    PyObject* plain = code == 0 ? PyBytes_FromStringAndSize(NULL, (Py_ssize_t)size) : NULL;
    if (plain != NULL) {
        Py_BEGIN_ALLOW_THREADS;
        code = kestrane_decrypt(data.buf, (size_t)data.len, PyBytes_AS_STRING(plain));
        Py_END_ALLOW_THREADS;
    }
    PyBuffer_Release(&data);
    if (code != 0) {
        Py_XDECREF(plain);
        return RaiseCause(code, NULL);
    }
    return plain;
}

/* ---- whole files ------------------------------------------------------ */

static PyObject* TransformFile(PyObject* args, const char* format,
                               int (*transform)(const char*, const char*))
{
    /* Both paths are converted to bytes objects in the filesystem encoding, so the library gets C
       strings that stay alive, and are touched only through these locals, while the lock is
       released. */
    PyObject* source = NULL;
    PyObject* destination = NULL;
    if (!PyArg_ParseTuple(args, format, PyUnicode_FSConverter, &source, PyUnicode_FSConverter,
                          &destination)) {
        /* If the second conversion fails, the first has already produced a reference, and it is
           dropped here. The converter cleans up after its own failure. */
        Py_XDECREF(source);
        return NULL;
    }
    int code = 0;
    Py_BEGIN_ALLOW_THREADS;
    code = transform(PyBytes_AS_STRING(source), PyBytes_AS_STRING(destination));
    Py_END_ALLOW_THREADS;
    PyObject* result = NULL;
    if (code != 0) {
        /* Which end failed is not told: both are named, as os.rename names
         * them (a missing directory of the destination would otherwise
         * read as the source missing). */
        PyObject* name = PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(source));
        PyObject* name2 = PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(destination));
        /* If decoding a name fails, its exception stands in place of the library's cause. Result
           stays NULL either way. */
        if (name != NULL && name2 != NULL) {
            RaiseCauseOfTwo(code, name, name2);
        }
        Py_XDECREF(name);
        Py_XDECREF(name2);
    } else {
        result = Py_NewRef(Py_None);
    }
    Py_DECREF(source);
    Py_DECREF(destination);
    return result;
}

static PyObject* EncryptFile(PyObject* module, PyObject* args)
{
    (void)module;
    return TransformFile(args, "O&O&:encrypt_file", kestrane_encrypt_file);
}

static PyObject* DecryptFile(PyObject* module, PyObject* args)
{
    (void)module;
    return TransformFile(args, "O&O&:decrypt_file", kestrane_decrypt_file);
}

/* ---- Reader ----------------------------------------------------------- */

typedef struct {
    PyObject ob_base; /* PyObject_HEAD */
    /* NULL before __init__ has run (tp_new zeroes the object), after a close, and after a failed
       open. Open treats all three alike as closed. */
    kestrane_reader* reader;
    /* The path or descriptor exactly as given, kept for the filename of raised errors. */
    PyObject* name;
    /* Reads running without the interpreter's lock: a close meanwhile is
     * carried out by the last of them, never under their feet. */
    int busy;
    /* Set by close while reads are in flight. The last ReaderDone carries the close out and clears
       the flag. */
    int closing;
} Reader;

static void ReaderDone(Reader* self);

/* Reopening an existing Reader first closes whatever it held. A Reader whose open failed keeps its
   name and a NULL reader, so it reads as closed. */
static int ReaderInit(Reader* self, PyObject* args, PyObject* keywords)
{
    static char* names[] = {"file", NULL};
    PyObject* file = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "O:Reader", names, &file)) {
        return -1;
    }
    /* __init__ called again on an object in use: its reader must not be
     * freed under the reads of other threads, nor two opens race for it
     * (busy from here on: a path's conversion may run Python code). */
    if (self->busy > 0) {
        PyErr_SetString(PyExc_RuntimeError, "the record is being read by another thread");
        return -1;
    }
    /* The busy count rises before any Python code can run, so a concurrent read_into or a second
       __init__ is refused, and a close from another thread is only deferred. */
    ++self->busy;
    kestrane_reader_close(self->reader);
    self->reader = NULL;
    Py_CLEAR(self->name);
    int descriptor = -1;
    PyObject* path = NULL;
    /* An int is taken as an already-open descriptor, and anything else as a path through os.fspath
       rules. A failed conversion still balances busy through ReaderDone. */
    if (PyLong_Check(file) ? !IntArgument(file, &descriptor)
                           : !PyUnicode_FSConverter(file, &path)) {
        ReaderDone(self);
        return -1;
    }
    kestrane_reader* opened = NULL;
    int code = 0;
    Py_BEGIN_ALLOW_THREADS;
    code = path == NULL ? kestrane_reader_open_fd(descriptor, &opened)
                        : kestrane_reader_open(PyBytes_AS_STRING(path), &opened);
    Py_END_ALLOW_THREADS;
    Py_XDECREF(path);
    /* Stored before ReaderDone, so that a close requested during the open finds the new reader and
       frees it. For example, if thread B calls close while A opens, B sets closing, and A's
       ReaderDone drops busy to 0 and closes. */
    self->reader = opened;
    ReaderDone(self); /* a close asked for meanwhile closes it now */
    Py_XSETREF(self->name, Py_NewRef(file));
    if (code != 0) {
        RaiseCause(code, file);
        return -1;
    }
    return 0;
}

/* No busy check is needed: a read running without the lock is inside a method call that holds a
   reference to self, so deallocation cannot overlap it. */
static void ReaderDealloc(Reader* self)
{
    kestrane_reader_close(self->reader);
    Py_XDECREF(self->name);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

/* A pending close already counts as closed, so no new read begins on a reader that the last
   running read is about to free. */
static int Open(Reader* self)
{
    if (self->reader == NULL || self->closing) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on a closed record");
        return 0;
    }
    return 1;
}

/* Balances every ++busy. Only the call that takes busy to zero acts on a deferred close, which
   keeps the reader alive for every read still running. */
static void ReaderDone(Reader* self)
{
    if (--self->busy == 0 && self->closing) {
        kestrane_reader_close(self->reader);
        self->reader = NULL;
        self->closing = 0;
    }
}

/* An offset: any index from 0 on. One past 2^64 - 1 counts as 2^64 - 1,
 * past the end of any record: a position may lie past the end of a file,
 * where a read finds nothing. */
static int OffsetArgument(PyObject* value, uint64_t* offset)
{
    /* PyNumber_Index accepts any object with __index__ and rejects floats, which raise TypeError. */
    PyObject* number = PyNumber_Index(value);
    if (number == NULL) {
        return 0;
    }
    int overflow = 0;
    /* At or beyond 2^63 the call reports overflow > 0 and returns -1, so the unsigned conversion
       is tried next. For example, 2^63 + 5 becomes exactly that, and 2^64 + 5 fails and leaves far
       at (unsigned long long)-1, that is 2^64 - 1. */
    const long long at = PyLong_AsLongLongAndOverflow(number, &overflow);
    unsigned long long far = (unsigned long long)at;
    if (overflow > 0) {
        far = PyLong_AsUnsignedLongLong(number);
        if (far == (unsigned long long)-1 && PyErr_Occurred()) {
            PyErr_Clear(); /* past 2^64 - 1: past the end all the same */
        }
    }
    Py_DECREF(number);
    /* Only a failure with no overflow is a real error, such as __index__ raising. The overflow
       paths have either set no error or cleared it above. */
    if (at == -1 && overflow == 0 && PyErr_Occurred()) {
        return 0;
    }
    /* A negative value is refused in both forms: -3 arrives with overflow 0, and -2^70 arrives
       with overflow < 0. */
    if (overflow < 0 || (overflow == 0 && at < 0)) {
        PyErr_SetString(PyExc_ValueError, "negative offset");
        return 0;
    }
    *offset = (uint64_t)far;
    return 1;
}

/* read_into(offset, buffer) -> count: plain bytes from offset straight into
 * a writable buffer (a bytearray, a memoryview, a numpy array). */
static PyObject* ReaderReadInto(Reader* self, PyObject* args)
{
    /* "w*" demands a writable contiguous buffer. The returned count can be smaller than the
       buffer, for example near the end of the record, and is zero past it. */
    PyObject* offset_object = NULL;
    Py_buffer into;
    uint64_t offset = 0;
    if (!PyArg_ParseTuple(args, "Ow*:read_into", &offset_object, &into)) {
        return NULL;
    }
    /* Checked once the arguments, whose conversions may run Python code
     * that closes the record, are in hand. */
    if (!OffsetArgument(offset_object, &offset) || !Open(self)) {
        PyBuffer_Release(&into);
        return NULL;
    }
    size_t got = 0;
    int code = 0;
    /* The pointer is copied while the lock is held, since self's fields are not touched once it is
       released. It stays valid because busy > 0 turns any close into a deferred one. */
    kestrane_reader* const reader = self->reader;
    ++self->busy;
    Py_BEGIN_ALLOW_THREADS;
    code = kestrane_reader_read_at(reader, offset, into.buf, (size_t)into.len, &got);
    Py_END_ALLOW_THREADS;
    ReaderDone(self);
    PyBuffer_Release(&into);
    if (code != 0) {
        return RaiseCause(code, self->name);
    }
    return PyLong_FromSize_t(got);
}

/* read(offset, count) -> bytes: up to count plain bytes from offset. */
/* A read of tens of megabytes into new memory costs mostly its page faults,
 * one per 4 KiB page the first time the read writes it: asked for huge
 * pages (given on request where transparent_hugepage is "madvise"), the
 * kernel maps 2 MiB at a time -- a 512 MiB read whole took a quarter of
 * its time without (README). Only the whole 2 MiB pages inside the
 * buffer, which the read then fills entirely; glibc maps a buffer this
 * large for itself and unmaps it when freed, so nothing is left behind in
 * the heap. */
static void AdviseHugePages(char* start, size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    /* The span is rounded inward to 2 MiB boundaries. For example, start 0x10000010 and size 64
       MiB give from 0x10200000 and to 0x14000000: 62 MiB, or 31 huge pages, are advised. Buffers
       under 64 MiB are left alone, and madvise's result is ignored because the advice is optional. */
    const uintptr_t huge = (uintptr_t)2 << 20;
    const uintptr_t from = ((uintptr_t)start + huge - 1) & ~(huge - 1);
    const uintptr_t to = ((uintptr_t)start + size) & ~(huge - 1);
    if (size >= ((size_t)64 << 20) && to > from) {
        (void)madvise((void*)from, to - from, MADV_HUGEPAGE);
    }
#else
    (void)start;
    (void)size;
#endif
}

/* The offset and the closed state are checked after parsing, because __index__ may run Python code
   that closes the record. */
static PyObject* ReaderRead(Reader* self, PyObject* args)
{
    PyObject* offset_object = NULL;
    Py_ssize_t count = 0;
    uint64_t offset = 0;
    if (!PyArg_ParseTuple(args, "On:read", &offset_object, &count) ||
        !OffsetArgument(offset_object, &offset) || !Open(self)) {
        return NULL;
    }
    const uint64_t size = kestrane_reader_size(self->reader);
    /* A count beyond what is left, or a negative one, means "to the end". For example, with a size
       of 100 and an offset of 40, a count of 1000 or -1 becomes 60, and an offset of 150 gives 0
       and an empty result. */
    const uint64_t left = offset < size ? size - offset : 0;
    if (count < 0 || (uint64_t)count > left) {
        /* Only reached when clamping: a remainder wider than a bytes object can hold cannot be
           read whole, so it is reported as MemoryError. */
        if (left > (uint64_t)PY_SSIZE_T_MAX) {
            return PyErr_NoMemory();
        }
        count = (Py_ssize_t)left;
    }
    PyObject* bytes = PyBytes_FromStringAndSize(NULL, count);
    if (bytes == NULL) {
        return NULL;
    }
    size_t got = 0;
    int code = 0;
    kestrane_reader* const reader = self->reader;
    char* const into = PyBytes_AS_STRING(bytes);
    /* Called before the read fills the buffer, since the advice only helps pages that have not
       been touched yet. */
    AdviseHugePages(into, (size_t)count);
    ++self->busy;
    Py_BEGIN_ALLOW_THREADS;
    code = kestrane_reader_read_at(reader, offset, into, (size_t)count, &got);
    Py_END_ALLOW_THREADS;
    ReaderDone(self);
    if (code != 0) {
        Py_DECREF(bytes);
        return RaiseCause(code, self->name);
    }
    /* The read may return fewer bytes than were asked for. The object is shrunk in place to the
       count actually read, and it is freed if the resize fails. */
    if (got < (size_t)count && _PyBytes_Resize(&bytes, (Py_ssize_t)got) != 0) {
        return NULL;
    }
    return bytes;
}

/* Closing twice is allowed. With reads still running, only the flag is set, and Open and closed
   both report the record closed at once. */
static PyObject* ReaderClose(Reader* self, PyObject* unused)
{
    (void)unused;
    if (self->busy > 0) {
        self->closing = 1;
    } else {
        kestrane_reader_close(self->reader);
        self->reader = NULL;
    }
    Py_RETURN_NONE;
}

static PyObject* ReaderSize(Reader* self, void* unused)
{
    (void)unused;
    return Open(self) ? PyLong_FromUnsignedLongLong(kestrane_reader_size(self->reader)) : NULL;
}

static PyObject* ReaderKeyIndex(Reader* self, void* unused)
{
    (void)unused;
    return Open(self) ? PyLong_FromLong(kestrane_reader_key_index(self->reader)) : NULL;
}

static PyObject* ReaderClosed(Reader* self, void* unused)
{
    (void)unused;
    /* Reports True while a close is still waiting for running reads, matching what Open enforces. */
    return PyBool_FromLong(self->reader == NULL || self->closing);
}

static PyMethodDef ReaderMethods[] = {
    {"read_into", (PyCFunction)ReaderReadInto, METH_VARARGS,
     "read_into(offset, buffer) -> count of plain bytes read into buffer"},
    {"read", (PyCFunction)ReaderRead, METH_VARARGS,
     "read(offset, count) -> up to count plain bytes (count < 0: to the end)"},
    {"close", (PyCFunction)ReaderClose, METH_NOARGS, "close the record"},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef ReaderProperties[] = {
    {"size", (getter)ReaderSize, NULL, "plain bytes in the record", NULL},
    {"key_index", (getter)ReaderKeyIndex, NULL, "the record's key index", NULL},
    {"closed", (getter)ReaderClosed, NULL, "whether the record is closed", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* Without Py_TPFLAGS_BASETYPE, Python code cannot subclass Reader. */
static PyTypeObject ReaderType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "kestrane._kestrane.Reader",
    .tp_basicsize = sizeof(Reader),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Reader(path or descriptor): a record's plain bytes at any offset",
    .tp_new = PyType_GenericNew,
    .tp_init = (initproc)ReaderInit,
    .tp_dealloc = (destructor)ReaderDealloc,
    .tp_methods = ReaderMethods,
    .tp_getset = ReaderProperties,
};

/* ---- Writer ----------------------------------------------------------- */

typedef struct {
    PyObject ob_base; /* PyObject_HEAD */
    kestrane_writer* writer;
    PyObject* name;
    /* A flag, not a count: any call made while one is running is refused rather than allowed to
       overlap, so one bit is enough. */
    int busy; /* a call runs without the interpreter's lock */
} Writer;

static int WriterInit(Writer* self, PyObject* args, PyObject* keywords)
{
    static char* names[] = {"path", "key_index", NULL};
    PyObject* file = NULL;
    PyObject* key_object = Py_None;
    int key_index = KESTRANE_KEY_NOW;
    /* The key index is validated before busy is checked, so a bad argument raises ValueError even
       while another thread writes. */
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "O|O:Writer", names, &file, &key_object) ||
        !KeyIndexArgument(key_object, &key_index)) {
        return -1;
    }
    /* __init__ called again while another thread writes: its writer must
     * not be freed under it, nor two creates race for it (busy from here
     * on: a path's conversion may run Python code). */
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the record is being written by another thread");
        return -1;
    }
    self->busy = 1;
    /* Reinitialising discards the previous writer uncommitted, so its destination is left as it
       was before that writer. */
    kestrane_writer_abort(self->writer);
    self->writer = NULL;
    Py_CLEAR(self->name);
    PyObject* path = NULL;
    if (!PyUnicode_FSConverter(file, &path)) {
        self->busy = 0;
        return -1;
    }
    kestrane_writer* made = NULL;
    int code = 0;
    Py_BEGIN_ALLOW_THREADS;
    code = kestrane_writer_create(PyBytes_AS_STRING(path), key_index, &made);
    Py_END_ALLOW_THREADS;
    self->busy = 0;
    Py_DECREF(path);
    self->writer = made;
    /* The name is set even when creation failed, so the Writer then reports itself finished while
       still knowing its path. */
    Py_XSETREF(self->name, Py_NewRef(file));
    if (code != 0) {
        RaiseCause(code, file);
        return -1;
    }
    return 0;
}

static void WriterDealloc(Writer* self)
{
    /* Never committed: the destination stays as it was. */
    kestrane_writer_abort(self->writer);
    Py_XDECREF(self->name);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

/* Busy is tested first, so a call that races a running one gets RuntimeError and is not mistaken
   for a write after finishing. */
static int Writing(Writer* self)
{
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the record is being written by another thread");
        return 0;
    }
    if (self->writer == NULL) {
        PyErr_SetString(PyExc_ValueError, "write to a finished record");
        return 0;
    }
    return 1;
}

/* On success, the count returned is always the buffer's whole length; a library failure raises
   instead of returning a partial count. */
static PyObject* WriterWrite(Writer* self, PyObject* argument)
{
    Py_buffer data;
    if (PyObject_GetBuffer(argument, &data, PyBUF_SIMPLE) != 0) {
        return NULL;
    }
    if (!Writing(self)) {
        PyBuffer_Release(&data);
        return NULL;
    }
    int code = 0;
    kestrane_writer* const writer = self->writer;
    self->busy = 1;
    Py_BEGIN_ALLOW_THREADS;
    code = kestrane_writer_write(writer, data.buf, (size_t)data.len);
    Py_END_ALLOW_THREADS;
    self->busy = 0;
    const Py_ssize_t written = data.len;
    PyBuffer_Release(&data);
    return code != 0 ? RaiseCause(code, self->name) : PyLong_FromSsize_t(written);
}

static PyObject* WriterWriteAt(Writer* self, PyObject* args)
{
    PyObject* offset_object = NULL;
    Py_buffer data;
    uint64_t offset = 0;
    if (!PyArg_ParseTuple(args, "Oy*:write_at", &offset_object, &data)) {
        return NULL;
    }
    /* As in read, the offset is converted before the state is checked, because its __index__ may
       run Python code. */
    if (!OffsetArgument(offset_object, &offset) || !Writing(self)) {
        PyBuffer_Release(&data);
        return NULL;
    }
    int code = 0;
    kestrane_writer* const writer = self->writer;
    self->busy = 1;
    Py_BEGIN_ALLOW_THREADS;
    code = kestrane_writer_write_at(writer, offset, data.buf, (size_t)data.len);
    Py_END_ALLOW_THREADS;
    self->busy = 0;
    const Py_ssize_t written = data.len;
    PyBuffer_Release(&data);
    return code != 0 ? RaiseCause(code, self->name) : PyLong_FromSsize_t(written);
}

static PyObject* WriterCommit(Writer* self, PyObject* unused)
{
    (void)unused;
    if (!Writing(self)) {
        return NULL;
    }
    /* The writer is detached before the lock is released. Other threads then see a finished record
       rather than one mid-commit, and the Writer is finished whatever the commit returns, with no
       handle left to abort. */
    kestrane_writer* writer = self->writer;
    self->writer = NULL;
    int code = 0;
    Py_BEGIN_ALLOW_THREADS;
    code = kestrane_writer_commit(writer);
    Py_END_ALLOW_THREADS;
    if (code != 0) {
        return RaiseCause(code, self->name);
    }
    Py_RETURN_NONE;
}

static PyObject* WriterAbort(Writer* self, PyObject* unused)
{
    (void)unused;
    /* Abort is refused while a call runs, like the other operations, but it is accepted on an
       already finished Writer. */
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the record is being written by another thread");
        return NULL;
    }
    kestrane_writer* writer = self->writer;
    self->writer = NULL;
    Py_BEGIN_ALLOW_THREADS;
    kestrane_writer_abort(writer);
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

static PyObject* WriterSize(Writer* self, void* unused)
{
    (void)unused;
    /* Size, key index and seekable raise once the record is committed or aborted, and also while
       another thread's call is running. */
    return Writing(self) ? PyLong_FromUnsignedLongLong(kestrane_writer_size(self->writer)) : NULL;
}

static PyObject* WriterKeyIndex(Writer* self, void* unused)
{
    (void)unused;
    return Writing(self) ? PyLong_FromLong(kestrane_writer_key_index(self->writer)) : NULL;
}

static PyObject* WriterSeekable(Writer* self, void* unused)
{
    (void)unused;
    return Writing(self) ? PyBool_FromLong(kestrane_writer_seekable(self->writer)) : NULL;
}

static PyObject* WriterFinished(Writer* self, void* unused)
{
    (void)unused;
    /* Reads only the pointer, so it answers even while another thread holds busy. */
    return PyBool_FromLong(self->writer == NULL);
}

static PyMethodDef WriterMethods[] = {
    {"write", (PyCFunction)WriterWrite, METH_O, "write(data) -> count: the next plain bytes"},
    {"write_at", (PyCFunction)WriterWriteAt, METH_VARARGS,
     "write_at(offset, data) -> count: plain bytes at offset, at most the size"},
    {"commit", (PyCFunction)WriterCommit, METH_NOARGS, "put the whole record in place"},
    {"abort", (PyCFunction)WriterAbort, METH_NOARGS, "drop it: the destination stays as it was"},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef WriterProperties[] = {
    {"size", (getter)WriterSize, NULL, "plain bytes written so far", NULL},
    {"key_index", (getter)WriterKeyIndex, NULL, "the key index in use", NULL},
    {"seekable", (getter)WriterSeekable, NULL, "whether write_at may go back (no stream)", NULL},
    {"finished", (getter)WriterFinished, NULL, "committed or aborted", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyTypeObject WriterType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "kestrane._kestrane.Writer",
    .tp_basicsize = sizeof(Writer),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Writer(path, key_index=None): a record written as a stream, committed whole",
    .tp_new = PyType_GenericNew,
    .tp_init = (initproc)WriterInit,
    .tp_dealloc = (destructor)WriterDealloc,
    .tp_methods = WriterMethods,
    .tp_getset = WriterProperties,
};

/* ---- the module ------------------------------------------------------- */

static PyObject* Strerror(PyObject* module, PyObject* argument)
{
    (void)module;
    int code = 0;
    if (!IntArgument(argument, &code)) {
        return NULL;
    }
    return PyUnicode_FromString(kestrane_strerror(code));
}

/* The cast through void (*)(void) lets a three-argument keyword function sit in a PyCFunction slot
   without a function-cast warning; METH_KEYWORDS tells CPython to call it with keywords. */
static PyMethodDef ModuleMethods[] = {
    {"encrypt", (PyCFunction)(void (*)(void))Encrypt, METH_VARARGS | METH_KEYWORDS,
     "encrypt(data, key_index=None) -> record (bytes)"},
    {"decrypt", (PyCFunction)Decrypt, METH_O, "decrypt(record) -> plain bytes"},
    {"encrypt_file", (PyCFunction)EncryptFile, METH_VARARGS,
     "encrypt_file(source, destination): as FileEncrypt"},
    {"decrypt_file", (PyCFunction)DecryptFile, METH_VARARGS,
     "decrypt_file(source, destination): as FileDecrypt"},
    {"strerror", (PyCFunction)Strerror, METH_O, "strerror(code) -> the words for a cause"},
    {NULL, NULL, 0, NULL},
};

/* m_size of -1 means no per-module state: the exception classes live in the static variables
   above, shared by the whole process. */
static struct PyModuleDef Module = {
    PyModuleDef_HEAD_INIT,
    "_kestrane",
    "Records through the KestraneRecords library.",
    -1,
    ModuleMethods,
    NULL,
    NULL,
    NULL,
    NULL,
};

static int AddError(PyObject* module, PyObject** slot, const char* name, PyObject* base,
                    const char* doc)
{
    /* The exceptions are given the module name kestrane, not kestrane._kestrane. snprintf
       truncates any qualified name longer than 63 characters. */
    char qualified[64];
    snprintf(qualified, sizeof qualified, "kestrane.%s", name);
    *slot = PyErr_NewExceptionWithDoc(qualified, doc, base, NULL);
    /* PyModule_AddObjectRef takes its own reference, so the static slot keeps the one from
       PyErr_NewExceptionWithDoc. */
    return *slot != NULL && PyModule_AddObjectRef(module, name, *slot) == 0;
}

PyMODINIT_FUNC PyInit__kestrane(void)
{
    /* The types must be readied before they are added to the module or instantiated. */
    if (PyType_Ready(&ReaderType) != 0 || PyType_Ready(&WriterType) != 0) {
        return NULL;
    }
    PyObject* module = PyModule_Create(&Module);
    if (module == NULL) {
        return NULL;
    }
    /* The && chain stops at the first failure. KestraneError is created first because each later
       class uses it as its base. */
    const int ok =
        AddError(module, &KestraneError, "KestraneError", PyExc_OSError,
                 "A cause of the library's own; errno holds its (negative) code.") &&
        AddError(module, &EmptySourceError, "EmptySourceError", KestraneError,
                 "Nothing to scramble or unscramble.") &&
        AddError(module, &NotARecordError, "NotARecordError", KestraneError,
                 "The first byte is no key index.") &&
        AddError(module, &TooLargeError, "TooLargeError", KestraneError,
                 "Larger than a buffer or file operation takes.") &&
        AddError(module, &SourceChangedError, "SourceChangedError", KestraneError,
                 "The source changed while it was read.") &&
        AddError(module, &CancelledError, "CancelledError", KestraneError, "Asked to stop.") &&
        AddError(module, &NotAFileError, "NotAFileError", KestraneError,
                 "A pipe, a socket, a device or a system file.") &&
        PyModule_AddObjectRef(module, "Reader", (PyObject*)&ReaderType) == 0 &&
        PyModule_AddObjectRef(module, "Writer", (PyObject*)&WriterType) == 0 &&
        PyModule_AddIntConstant(module, "EMPTY_SOURCE", KESTRANE_EMPTY_SOURCE) == 0 &&
        PyModule_AddIntConstant(module, "NOT_A_RECORD", KESTRANE_NOT_A_RECORD) == 0 &&
        PyModule_AddIntConstant(module, "TOO_LARGE", KESTRANE_TOO_LARGE) == 0 &&
        PyModule_AddIntConstant(module, "SOURCE_CHANGED", KESTRANE_SOURCE_CHANGED) == 0 &&
        PyModule_AddIntConstant(module, "CANCELLED", KESTRANE_CANCELLED) == 0 &&
        PyModule_AddIntConstant(module, "NOT_A_FILE", KESTRANE_NOT_A_FILE) == 0 &&
        PyModule_AddIntConstant(module, "KEY_COUNT", KESTRANE_KEY_COUNT) == 0 &&
        PyModule_AddIntConstant(module, "VERSION", kestrane_version()) == 0;
    /* Any failed step leaves its exception set, and the half-built module is released. */
    if (!ok) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
