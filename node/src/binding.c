/*
 * The native half of the kestrane package: the library's C interface under
 * Node-API (one build for every Node.js from 18 on). The JavaScript half
 * (lib/) checks arguments, names causes and builds the streams; this file
 * checks again whatever could crash the process, and never more.
 *
 *   Arguments      bytes of any ArrayBufferView, paths, positions
 *   Causes         an Error whose errno is the library's cause code
 *   Jobs           calls that touch files, run on libuv's thread pool,
 *                  each answered by a promise
 *   Buffers        encrypt, decrypt (on the calling thread: no file)
 *   Files          encryptFile, decryptFile
 *   Readers        open, read (any number at once), close (waits for them)
 *   Writers        create, write (several pieces at once), commit, abort
 *   The module
 *
 * A handle is an external value that owns its reader or writer; every job
 * holds a reference to the handle and to the bytes it reads or writes, so
 * neither is collected under a running job.
 */
#define NAPI_VERSION 8
#include <node_api.h>

#include "kestrane.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Returns NULL from a callback when a Node-API call failed: the exception
 * it left (or one thrown here) goes to the caller. */
#define CHECK(env, call)                                             \
    do {                                                             \
        if ((call) != napi_ok) {                                     \
            ThrowPending(env, "a Node-API call failed in kestrane"); \
            return NULL;                                             \
        }                                                            \
    } while (0)

static void ThrowPending(napi_env env, const char* message)
{
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && !pending) {
        napi_throw_error(env, NULL, message);
    }
}

static napi_value Undefined(napi_env env)
{
    napi_value value = NULL;
    napi_get_undefined(env, &value);
    return value;
}

/* ---- Arguments -------------------------------------------------------- */

/* The bytes of a Buffer, a typed array or a DataView. */
static int BytesOf(napi_env env, napi_value value, void** data, size_t* size)
{
    bool is = false;
    if (napi_is_typedarray(env, value, &is) == napi_ok && is) {
        napi_typedarray_type type;
        size_t length = 0;
        napi_value array_buffer = NULL;
        size_t offset = 0;
        if (napi_get_typedarray_info(env, value, &type, &length, data, &array_buffer, &offset) !=
            napi_ok) {
            return 0;
        }
        size_t element = 1;
        switch (type) {
            case napi_int16_array:
            case napi_uint16_array:
                element = 2;
                break;
            case napi_int32_array:
            case napi_uint32_array:
            case napi_float32_array:
                element = 4;
                break;
            case napi_float64_array:
            case napi_bigint64_array:
            case napi_biguint64_array:
                element = 8;
                break;
            default:
                break;
        }
        *size = length * element;
        return 1;
    }
    if (napi_is_dataview(env, value, &is) == napi_ok && is) {
        napi_value array_buffer = NULL;
        size_t offset = 0;
        return napi_get_dataview_info(env, value, size, data, &array_buffer, &offset) == napi_ok;
    }
    napi_throw_type_error(env, "ERR_INVALID_ARG_TYPE",
                          "expected a Buffer, a TypedArray or a DataView");
    return 0;
}

/* A path: a string (UTF-8) or the bytes of a Buffer, as fs takes them;
 * NUL-terminated, freed by the caller. NUL inside is refused. */
static char* PathOf(napi_env env, napi_value value)
{
    napi_valuetype type;
    if (napi_typeof(env, value, &type) != napi_ok) {
        return NULL;
    }
    char* path = NULL;
    size_t length = 0;
    if (type == napi_string) {
        if (napi_get_value_string_utf8(env, value, NULL, 0, &length) != napi_ok) {
            return NULL;
        }
        path = malloc(length + 1);
        if (path == NULL ||
            napi_get_value_string_utf8(env, value, path, length + 1, &length) != napi_ok) {
            free(path);
            napi_throw_error(env, "ENOMEM", "out of memory");
            return NULL;
        }
    } else {
        void* data = NULL;
        if (!BytesOf(env, value, &data, &length)) {
            return NULL;
        }
        path = malloc(length + 1);
        if (path == NULL) {
            napi_throw_error(env, "ENOMEM", "out of memory");
            return NULL;
        }
        if (length > 0) {
            memcpy(path, data, length);
        }
        path[length] = '\0';
    }
    if (strlen(path) != length || length == 0) {
        free(path);
        napi_throw_type_error(env, "ERR_INVALID_ARG_VALUE",
                              "a path must be a non-empty string without null bytes");
        return NULL;
    }
    return path;
}

/* A position in a file: a Number (an integer from 0 to 2^53) or a BigInt. */
static int PositionOf(napi_env env, napi_value value, uint64_t* position)
{
    napi_valuetype type;
    if (napi_typeof(env, value, &type) != napi_ok) {
        return 0;
    }
    if (type == napi_bigint) {
        bool lossless = false;
        if (napi_get_value_bigint_uint64(env, value, position, &lossless) == napi_ok && lossless) {
            return 1;
        }
    } else if (type == napi_number) {
        double number = 0;
        if (napi_get_value_double(env, value, &number) == napi_ok && number >= 0 &&
            number <= 9007199254740992.0 && number == (double)(uint64_t)number) {
            *position = (uint64_t)number;
            return 1;
        }
    }
    napi_throw_range_error(env, "ERR_OUT_OF_RANGE", "a position must be an integer >= 0");
    return 0;
}

static int IntOf(napi_env env, napi_value value, int low, int high, int* out)
{
    int32_t number = 0;
    if (napi_get_value_int32(env, value, &number) != napi_ok || number < low || number > high) {
        napi_throw_range_error(env, "ERR_OUT_OF_RANGE", "an integer out of range");
        return 0;
    }
    *out = number;
    return 1;
}

/* ---- Causes ----------------------------------------------------------- */

/* An Error with the library's words and errno, the cause code as the C
 * interface gives it; lib/ names it and adds the path. */
static napi_value CauseError(napi_env env, int code)
{
    napi_value message = NULL;
    napi_value error = NULL;
    napi_value number = NULL;
    if (napi_create_string_utf8(env, kestrane_strerror(code), NAPI_AUTO_LENGTH, &message) !=
            napi_ok ||
        napi_create_error(env, NULL, message, &error) != napi_ok ||
        napi_create_int32(env, code, &number) != napi_ok ||
        napi_set_named_property(env, error, "errno", number) != napi_ok) {
        return NULL;
    }
    return error;
}

static napi_value ThrowCause(napi_env env, int code)
{
    napi_value error = CauseError(env, code);
    if (error != NULL) {
        napi_throw(env, error);
    }
    return NULL;
}

/* ---- Jobs ------------------------------------------------------------- */

/* What an external of this addon holds, first in each: a reader's handle
 * given where a writer's is expected (or the reverse) is refused, not read
 * as the other. */
typedef enum HandleKind { kReaderHandle = 0x52454144, kWriterHandle = 0x57524954 } HandleKind;

typedef struct Reader {
    HandleKind kind;
    kestrane_reader* reader;
    uint32_t busy; /* reads running on the pool */
    int closing;   /* closed by the last of them */
} Reader;

typedef struct Writer {
    HandleKind kind;
    kestrane_writer* writer;
    int busy;     /* a write running on the pool */
    int aborting; /* aborted once it ends */
} Writer;

typedef struct Piece {
    const void* data;
    size_t size;
} Piece;

typedef enum Kind { kEncryptFile, kDecryptFile, kOpen, kRead, kCreate, kWrite, kCommit } Kind;

typedef struct Job {
    Kind kind;
    int code;
    napi_async_work work;
    napi_deferred deferred;
    napi_ref handle; /* the Reader's or Writer's external */
    napi_ref bytes;  /* what is read into or written from */
    char* path;
    char* path2;
    int key_index;
    Reader* reader;
    Writer* writer;
    kestrane_reader* opened;
    kestrane_writer* made;
    kestrane_writer* committed;
    uint64_t position;
    void* data;
    size_t size;
    size_t got;
    Piece* pieces;
    uint32_t count;
} Job;

static void ReaderFinalize(napi_env env, void* data, void* hint)
{
    (void)env;
    (void)hint;
    Reader* reader = data;
    kestrane_reader_close(reader->reader);
    free(reader);
}

static void WriterFinalize(napi_env env, void* data, void* hint)
{
    (void)env;
    (void)hint;
    Writer* writer = data;
    /* Never committed: the destination stays as it was. */
    kestrane_writer_abort(writer->writer);
    free(writer);
}

static void Execute(napi_env env, void* data)
{
    (void)env;
    Job* job = data;
    switch (job->kind) {
        case kEncryptFile:
            job->code = kestrane_encrypt_file(job->path, job->path2);
            break;
        case kDecryptFile:
            job->code = kestrane_decrypt_file(job->path, job->path2);
            break;
        case kOpen:
            job->code = kestrane_reader_open(job->path, &job->opened);
            break;
        case kRead:
            job->code = kestrane_reader_read_at(job->reader->reader, job->position, job->data,
                                                job->size, &job->got);
            break;
        case kCreate:
            job->code = kestrane_writer_create(job->path, job->key_index, &job->made);
            break;
        case kWrite:
            for (uint32_t i = 0; i < job->count && job->code == 0; ++i) {
                job->code = kestrane_writer_write(job->writer->writer, job->pieces[i].data,
                                                  job->pieces[i].size);
            }
            break;
        case kCommit:
            job->code = kestrane_writer_commit(job->committed);
            break;
    }
}

static void FreeJob(napi_env env, Job* job)
{
    if (job->handle != NULL) {
        napi_delete_reference(env, job->handle);
    }
    if (job->bytes != NULL) {
        napi_delete_reference(env, job->bytes);
    }
    if (job->work != NULL) {
        napi_delete_async_work(env, job->work);
    }
    free(job->path);
    free(job->path2);
    free(job->pieces);
    free(job);
}

/* The value a job resolves with, or NULL (its promise is then rejected with
 * whatever is pending). */
static napi_value Result(napi_env env, Job* job)
{
    napi_value value = NULL;
    switch (job->kind) {
        case kOpen: {
            Reader* reader = calloc(1, sizeof *reader);
            if (reader == NULL) {
                kestrane_reader_close(job->opened);
                return NULL;
            }
            reader->kind = kReaderHandle;
            reader->reader = job->opened;
            if (napi_create_external(env, reader, ReaderFinalize, NULL, &value) != napi_ok) {
                ReaderFinalize(env, reader, NULL);
                return NULL;
            }
            return value;
        }
        case kCreate: {
            Writer* writer = calloc(1, sizeof *writer);
            if (writer == NULL) {
                kestrane_writer_abort(job->made);
                return NULL;
            }
            writer->kind = kWriterHandle;
            writer->writer = job->made;
            if (napi_create_external(env, writer, WriterFinalize, NULL, &value) != napi_ok) {
                WriterFinalize(env, writer, NULL);
                return NULL;
            }
            return value;
        }
        case kRead:
            napi_create_double(env, (double)job->got, &value);
            return value;
        default:
            return Undefined(env);
    }
}

static void Complete(napi_env env, napi_status status, void* data)
{
    Job* job = data;
    if (job->kind == kRead) {
        Reader* reader = job->reader;
        if (--reader->busy == 0 && reader->closing) {
            kestrane_reader_close(reader->reader);
            reader->reader = NULL;
        }
    } else if (job->kind == kWrite) {
        Writer* writer = job->writer;
        writer->busy = 0;
        if (writer->aborting) {
            kestrane_writer_abort(writer->writer);
            writer->writer = NULL;
        }
    }
    if (status == napi_cancelled && job->code == 0) {
        job->code = KESTRANE_CANCELLED;
    }
    if (job->code != 0) {
        napi_value error = CauseError(env, job->code);
        napi_reject_deferred(env, job->deferred, error != NULL ? error : Undefined(env));
        if (job->kind == kOpen) {
            kestrane_reader_close(job->opened);
        } else if (job->kind == kCreate) {
            kestrane_writer_abort(job->made);
        }
    } else {
        napi_value value = Result(env, job);
        if (value != NULL) {
            napi_resolve_deferred(env, job->deferred, value);
        } else {
            napi_value error = CauseError(env, ENOMEM);
            napi_reject_deferred(env, job->deferred, error != NULL ? error : Undefined(env));
        }
    }
    FreeJob(env, job);
}

/* Queues a job and answers its promise; frees it on a failure. */
static napi_value Queue(napi_env env, Job* job, const char* name)
{
    napi_value promise = NULL;
    napi_value resource = NULL;
    if (napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resource) != napi_ok ||
        napi_create_async_work(env, NULL, resource, Execute, Complete, job, &job->work) !=
            napi_ok ||
        napi_create_promise(env, &job->deferred, &promise) != napi_ok ||
        napi_queue_async_work(env, job->work) != napi_ok) {
        /* Nothing queued: the counts taken for the job go back. */
        if (job->kind == kRead) {
            --job->reader->busy;
        } else if (job->kind == kWrite) {
            job->writer->busy = 0;
        }
        FreeJob(env, job);
        ThrowPending(env, "could not queue work in kestrane");
        return NULL;
    }
    return promise;
}

static Job* NewJob(napi_env env, Kind kind)
{
    Job* job = calloc(1, sizeof *job);
    if (job == NULL) {
        napi_throw_error(env, "ENOMEM", "out of memory");
        return NULL;
    }
    job->kind = kind;
    return job;
}

static int Arguments(napi_env env, napi_callback_info info, size_t want, napi_value* args)
{
    size_t count = want;
    if (napi_get_cb_info(env, info, &count, args, NULL, NULL) != napi_ok) {
        return 0;
    }
    if (count < want) {
        napi_throw_type_error(env, "ERR_MISSING_ARGS", "missing arguments");
        return 0;
    }
    return 1;
}

/* The Reader or Writer (as kind asks) of an external made here. */
static void* HandleOf(napi_env env, napi_value value, HandleKind kind)
{
    napi_valuetype type;
    void* data = NULL;
    if (napi_typeof(env, value, &type) != napi_ok || type != napi_external ||
        napi_get_value_external(env, value, &data) != napi_ok || data == NULL ||
        *(const HandleKind*)data != kind) {
        napi_throw_type_error(env, "ERR_INVALID_ARG_TYPE",
                              kind == kReaderHandle ? "not a kestrane reader handle"
                                                    : "not a kestrane writer handle");
        return NULL;
    }
    return data;
}

/* ---- Buffers ---------------------------------------------------------- */

/* encrypt(bytes, keyIndex) -> Buffer: the record. */
static napi_value Encrypt(napi_env env, napi_callback_info info)
{
    napi_value args[2];
    void* plain = NULL;
    size_t size = 0;
    int key_index = KESTRANE_KEY_NOW;
    if (!Arguments(env, info, 2, args) || !BytesOf(env, args[0], &plain, &size) ||
        !IntOf(env, args[1], KESTRANE_KEY_NOW, KESTRANE_KEY_COUNT - 1, &key_index)) {
        return NULL;
    }
    size_t record_size = 0;
    const int refused = kestrane_record_size(size, &record_size);
    if (refused != 0) {
        return ThrowCause(env, refused);
    }
    void* record = NULL;
    napi_value result = NULL;
    CHECK(env, napi_create_buffer(env, record_size, &record, &result));
    const int code = kestrane_encrypt(plain, size, record, key_index);
    return code != 0 ? ThrowCause(env, code) : result;
}

/* decrypt(bytes) -> Buffer: the plain bytes of a record. */
static napi_value Decrypt(napi_env env, napi_callback_info info)
{
    napi_value args[1];
    void* record = NULL;
    size_t size = 0;
    if (!Arguments(env, info, 1, args) || !BytesOf(env, args[0], &record, &size)) {
        return NULL;
    }
    /* An empty buffer may have no memory at all: the library is still
       asked, so that it names the cause. */
    static const char none = 0;
    const void* bytes = record != NULL ? record : &none;
    size_t plain_size = 0;
    const int refused = kestrane_plain_size(bytes, size, &plain_size);
    if (refused != 0) {
        return ThrowCause(env, refused);
    }
    void* plain = NULL;
    napi_value result = NULL;
    CHECK(env, napi_create_buffer(env, plain_size, &plain, &result));
    const int code = plain_size == 0 ? 0 : kestrane_decrypt(bytes, size, plain);
    return code != 0 ? ThrowCause(env, code) : result;
}

/* ---- Files ------------------------------------------------------------ */

static napi_value TransformFile(napi_env env, napi_callback_info info, Kind kind)
{
    napi_value args[2];
    if (!Arguments(env, info, 2, args)) {
        return NULL;
    }
    Job* job = NewJob(env, kind);
    if (job == NULL) {
        return NULL;
    }
    job->path = PathOf(env, args[0]);
    job->path2 = job->path != NULL ? PathOf(env, args[1]) : NULL;
    if (job->path2 == NULL) {
        FreeJob(env, job);
        return NULL;
    }
    return Queue(env, job, kind == kEncryptFile ? "kestrane.encryptFile" : "kestrane.decryptFile");
}

static napi_value EncryptFile(napi_env env, napi_callback_info info)
{
    return TransformFile(env, info, kEncryptFile);
}

static napi_value DecryptFile(napi_env env, napi_callback_info info)
{
    return TransformFile(env, info, kDecryptFile);
}

/* ---- Readers ---------------------------------------------------------- */

/* readerOpen(path) -> Promise<handle> */
static napi_value ReaderOpen(napi_env env, napi_callback_info info)
{
    napi_value args[1];
    if (!Arguments(env, info, 1, args)) {
        return NULL;
    }
    Job* job = NewJob(env, kOpen);
    if (job == NULL) {
        return NULL;
    }
    job->path = PathOf(env, args[0]);
    if (job->path == NULL) {
        FreeJob(env, job);
        return NULL;
    }
    return Queue(env, job, "kestrane.open");
}

/* readerSize(handle) -> number of plain bytes, as opened. */
static napi_value ReaderSize(napi_env env, napi_callback_info info)
{
    napi_value args[1];
    Reader* reader = NULL;
    if (!Arguments(env, info, 1, args) ||
        (reader = HandleOf(env, args[0], kReaderHandle)) == NULL) {
        return NULL;
    }
    if (reader->reader == NULL || reader->closing) {
        return ThrowCause(env, EBADF);
    }
    napi_value size = NULL;
    CHECK(env, napi_create_double(env, (double)kestrane_reader_size(reader->reader), &size));
    return size;
}

/* readerRead(handle, view, offset, length, position) -> Promise<bytesRead>:
 * plain bytes straight into the view's memory, on the pool. */
static napi_value ReaderRead(napi_env env, napi_callback_info info)
{
    napi_value args[5];
    Reader* reader = NULL;
    void* data = NULL;
    size_t size = 0;
    int64_t offset = 0;
    int64_t length = 0;
    uint64_t position = 0;
    if (!Arguments(env, info, 5, args) ||
        (reader = HandleOf(env, args[0], kReaderHandle)) == NULL ||
        !BytesOf(env, args[1], &data, &size) ||
        napi_get_value_int64(env, args[2], &offset) != napi_ok ||
        napi_get_value_int64(env, args[3], &length) != napi_ok ||
        !PositionOf(env, args[4], &position)) {
        ThrowPending(env, "bad arguments");
        return NULL;
    }
    if (offset < 0 || length < 0 || (uint64_t)offset > size ||
        (uint64_t)length > size - (uint64_t)offset) {
        napi_throw_range_error(env, "ERR_OUT_OF_RANGE", "offset and length must lie in the buffer");
        return NULL;
    }
    if (reader->reader == NULL || reader->closing) {
        return ThrowCause(env, EBADF);
    }
    Job* job = NewJob(env, kRead);
    if (job == NULL) {
        return NULL;
    }
    job->reader = reader;
    job->data = (char*)data + offset;
    job->size = (size_t)length;
    job->position = position;
    if (napi_create_reference(env, args[0], 1, &job->handle) != napi_ok ||
        napi_create_reference(env, args[1], 1, &job->bytes) != napi_ok) {
        FreeJob(env, job);
        ThrowPending(env, "a Node-API call failed in kestrane");
        return NULL;
    }
    ++reader->busy;
    return Queue(env, job, "kestrane.read");
}

/* readerClose(handle): at once, or by the last read running. */
static napi_value ReaderClose(napi_env env, napi_callback_info info)
{
    napi_value args[1];
    Reader* reader = NULL;
    if (!Arguments(env, info, 1, args) ||
        (reader = HandleOf(env, args[0], kReaderHandle)) == NULL) {
        return NULL;
    }
    if (reader->busy > 0) {
        reader->closing = 1;
    } else {
        kestrane_reader_close(reader->reader);
        reader->reader = NULL;
    }
    return Undefined(env);
}

/* ---- Writers ---------------------------------------------------------- */

/* writerCreate(path, keyIndex) -> Promise<handle> */
static napi_value WriterCreate(napi_env env, napi_callback_info info)
{
    napi_value args[2];
    int key_index = KESTRANE_KEY_NOW;
    if (!Arguments(env, info, 2, args) ||
        !IntOf(env, args[1], KESTRANE_KEY_NOW, KESTRANE_KEY_COUNT - 1, &key_index)) {
        return NULL;
    }
    Job* job = NewJob(env, kCreate);
    if (job == NULL) {
        return NULL;
    }
    job->key_index = key_index;
    job->path = PathOf(env, args[0]);
    if (job->path == NULL) {
        FreeJob(env, job);
        return NULL;
    }
    return Queue(env, job, "kestrane.createWriteStream");
}

/* The writer of a handle, free for a call; NULL with an error thrown. */
static Writer* WriterOf(napi_env env, napi_value value)
{
    Writer* writer = HandleOf(env, value, kWriterHandle);
    if (writer == NULL) {
        return NULL;
    }
    if (writer->busy) {
        napi_throw_error(env, "ERR_INVALID_STATE", "the record is being written already");
        return NULL;
    }
    if (writer->writer == NULL) {
        ThrowCause(env, EBADF);
        return NULL;
    }
    return writer;
}

/* writerWrite(handle, [views]) -> Promise: the next plain bytes, in order. */
static napi_value WriterWrite(napi_env env, napi_callback_info info)
{
    napi_value args[2];
    Writer* writer = NULL;
    bool is_array = false;
    uint32_t count = 0;
    if (!Arguments(env, info, 2, args) || (writer = WriterOf(env, args[0])) == NULL) {
        return NULL;
    }
    if (napi_is_array(env, args[1], &is_array) != napi_ok || !is_array ||
        napi_get_array_length(env, args[1], &count) != napi_ok) {
        napi_throw_type_error(env, "ERR_INVALID_ARG_TYPE", "expected an array of buffers");
        return NULL;
    }
    Job* job = NewJob(env, kWrite);
    if (job == NULL) {
        return NULL;
    }
    job->writer = writer;
    job->count = count;
    job->pieces = calloc(count > 0 ? count : 1, sizeof *job->pieces);
    if (job->pieces == NULL) {
        FreeJob(env, job);
        napi_throw_error(env, "ENOMEM", "out of memory");
        return NULL;
    }
    for (uint32_t i = 0; i < count; ++i) {
        napi_value piece = NULL;
        void* data = NULL;
        if (napi_get_element(env, args[1], i, &piece) != napi_ok ||
            !BytesOf(env, piece, &data, &job->pieces[i].size)) {
            FreeJob(env, job);
            ThrowPending(env, "bad arguments");
            return NULL;
        }
        job->pieces[i].data = data;
    }
    /* The array holds the pieces: a reference to it keeps them all. */
    if (napi_create_reference(env, args[0], 1, &job->handle) != napi_ok ||
        napi_create_reference(env, args[1], 1, &job->bytes) != napi_ok) {
        FreeJob(env, job);
        ThrowPending(env, "a Node-API call failed in kestrane");
        return NULL;
    }
    writer->busy = 1;
    return Queue(env, job, "kestrane.write");
}

/* writerCommit(handle) -> Promise: the whole record in place; the writer is
 * spent whatever the answer. */
static napi_value WriterCommit(napi_env env, napi_callback_info info)
{
    napi_value args[1];
    Writer* writer = NULL;
    if (!Arguments(env, info, 1, args) || (writer = WriterOf(env, args[0])) == NULL) {
        return NULL;
    }
    Job* job = NewJob(env, kCommit);
    if (job == NULL) {
        return NULL;
    }
    job->committed = writer->writer;
    writer->writer = NULL;
    return Queue(env, job, "kestrane.commit");
}

/* writerAbort(handle): the destination stays as it was; a write running
 * ends first, and its end aborts. */
static napi_value WriterAbort(napi_env env, napi_callback_info info)
{
    napi_value args[1];
    Writer* writer = NULL;
    if (!Arguments(env, info, 1, args) ||
        (writer = HandleOf(env, args[0], kWriterHandle)) == NULL) {
        return NULL;
    }
    if (writer->busy) {
        writer->aborting = 1;
    } else {
        kestrane_writer_abort(writer->writer);
        writer->writer = NULL;
    }
    return Undefined(env);
}

/* ---- The module ------------------------------------------------------- */

static napi_value Strerror(napi_env env, napi_callback_info info)
{
    napi_value args[1];
    int32_t code = 0;
    napi_value words = NULL;
    if (!Arguments(env, info, 1, args)) {
        return NULL;
    }
    CHECK(env, napi_get_value_int32(env, args[0], &code));
    CHECK(env, napi_create_string_utf8(env, kestrane_strerror(code), NAPI_AUTO_LENGTH, &words));
    return words;
}

static napi_value Init(napi_env env, napi_value exports)
{
    const napi_property_descriptor functions[] = {
        {"encrypt", NULL, Encrypt, NULL, NULL, NULL, napi_enumerable, NULL},
        {"decrypt", NULL, Decrypt, NULL, NULL, NULL, napi_enumerable, NULL},
        {"encryptFile", NULL, EncryptFile, NULL, NULL, NULL, napi_enumerable, NULL},
        {"decryptFile", NULL, DecryptFile, NULL, NULL, NULL, napi_enumerable, NULL},
        {"readerOpen", NULL, ReaderOpen, NULL, NULL, NULL, napi_enumerable, NULL},
        {"readerSize", NULL, ReaderSize, NULL, NULL, NULL, napi_enumerable, NULL},
        {"readerRead", NULL, ReaderRead, NULL, NULL, NULL, napi_enumerable, NULL},
        {"readerClose", NULL, ReaderClose, NULL, NULL, NULL, napi_enumerable, NULL},
        {"writerCreate", NULL, WriterCreate, NULL, NULL, NULL, napi_enumerable, NULL},
        {"writerWrite", NULL, WriterWrite, NULL, NULL, NULL, napi_enumerable, NULL},
        {"writerCommit", NULL, WriterCommit, NULL, NULL, NULL, napi_enumerable, NULL},
        {"writerAbort", NULL, WriterAbort, NULL, NULL, NULL, napi_enumerable, NULL},
        {"strerror", NULL, Strerror, NULL, NULL, NULL, napi_enumerable, NULL},
    };
    napi_value version = NULL;
    CHECK(env,
          napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions));
    CHECK(env, napi_create_int32(env, kestrane_version(), &version));
    CHECK(env, napi_set_named_property(env, exports, "version", version));
    return exports;
}

NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
