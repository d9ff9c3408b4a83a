/*
 * kestrane.h -- records from C and from any language with a foreign
 * function interface: buffers, whole files, readers at any offset and
 * writers, in the KestraneRecords library.
 *
 * A record is one key-index byte (0..29) followed by every plain byte
 * XOR-ed with one byte of a fixed table: the layout KestraneEncrypt.h
 * describes, read and written by both libraries alike. It keeps stored
 * data from being read directly; it is not encryption.
 *
 * Every call that can fail answers a cause code (int):
 *   0                      success (KESTRANE_OK);
 *   a positive value       an errno value of the C library the library was
 *                          built with (ENOENT, EACCES, ENOSPC, EINVAL...;
 *                          on Windows the system's codes mapped to them);
 *   a negative value       one of the library's own causes below.
 * kestrane_strerror(code) gives the words for any code. Nothing is
 * printed, logged or thrown, and no call keeps state between calls except
 * in the reader or writer it is given.
 *
 * Compiles as C99 and later and as C++; includes only <stddef.h> and
 * <stdint.h>.
 */
#ifndef KESTRANE_H
#define KESTRANE_H

#include <stddef.h>
#include <stdint.h>

#ifndef KESTRANE_C_API
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(KESTRANE_RECORDS_BUILDING)
#define KESTRANE_C_API __declspec(dllexport)
#else
#define KESTRANE_C_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define KESTRANE_C_API __attribute__((visibility("default")))
#else
#define KESTRANE_C_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's own causes, beside errno values. */
enum kestrane_cause {
    KESTRANE_OK = 0,
    KESTRANE_EMPTY_SOURCE = -1,   /* nothing to scramble or unscramble */
    KESTRANE_NOT_A_RECORD = -2,   /* the first byte is no key index (30..255) */
    KESTRANE_TOO_LARGE = -3,      /* more than a buffer or file operation takes */
    KESTRANE_SOURCE_CHANGED = -4, /* the source changed (grew, shrank) while read */
    KESTRANE_CANCELLED = -5,      /* asked to stop */
    KESTRANE_NOT_A_FILE = -6      /* a pipe, a socket, a device, a file of /proc */
};

/* Key indices are 0 .. KESTRANE_KEY_COUNT - 1. KESTRANE_KEY_NOW asks for
 * the key index of the current second, as MemEncrypt and FileEncrypt draw
 * it. */
#define KESTRANE_KEY_COUNT 30
#define KESTRANE_KEY_NOW (-1)
/* The longest plain data the buffer and file operations take (the record
 * length of every older reader is an int); readers and writers have no
 * such limit. */
#define KESTRANE_MAX_PLAIN_SIZE 2147483646u

/* The words for a cause code ("no such file", "not a record (first byte is
 * not a key index, 0-29)"...): never NULL, static, the same words the
 * kestrane tool prints. */
KESTRANE_C_API const char* kestrane_strerror(int code);

/* The library's version, as KESTRANE_VERSION_NUMBER (10000 for 1.0.0). */
KESTRANE_C_API int kestrane_version(void);

/* ---- Buffers ---------------------------------------------------------
 * kestrane_encrypt: size plain bytes into a record of size + 1 bytes at
 * record, with key_index (0..29, or KESTRANE_KEY_NOW).
 * kestrane_decrypt: a record of size bytes into its size - 1 plain bytes
 * at plain (a one-byte record holds none).
 * The caller provides the output; input and output must not overlap.
 * Failures: EINVAL (a NULL pointer where bytes are needed, a key index out
 * of range), KESTRANE_EMPTY_SOURCE (size 0), KESTRANE_TOO_LARGE (more
 * than KESTRANE_MAX_PLAIN_SIZE plain bytes), KESTRANE_NOT_A_RECORD (decrypt:
 * first byte 30..255). Nothing is written on a failure. */
KESTRANE_C_API int kestrane_encrypt(const void* plain, size_t size, void* record, int key_index);
KESTRANE_C_API int kestrane_decrypt(const void* record, size_t size, void* plain);
/* The output each needs, for a caller that makes room for it:
 * kestrane_record_size: the size of the record kestrane_encrypt makes of
 * size plain bytes, into *record_size; the causes it would refuse them
 * for (KESTRANE_EMPTY_SOURCE, KESTRANE_TOO_LARGE).
 * kestrane_plain_size: the number of plain bytes kestrane_decrypt makes of
 * the record of size bytes at record, into *plain_size; the causes it
 * would refuse it for (KESTRANE_EMPTY_SOURCE, KESTRANE_NOT_A_RECORD).
 * EINVAL for a NULL pointer; nothing is written on a failure. */
KESTRANE_C_API int kestrane_record_size(size_t size, size_t* record_size);
KESTRANE_C_API int kestrane_plain_size(const void* record, size_t size, size_t* plain_size);

/* ---- Whole files -----------------------------------------------------
 * FileEncrypt and FileDecrypt with the cause of a failure: the same
 * streaming, the same destination rules (KestraneEncrypt.h), the same
 * results. On a failure the destination holds its old content. */
KESTRANE_C_API int kestrane_encrypt_file(const char* source_path, const char* destination_path);
KESTRANE_C_API int kestrane_decrypt_file(const char* source_path, const char* destination_path);

/* ---- Readers: a record's plain bytes at any offset -------------------
 * Open by path, or from a descriptor (the whole file, whatever its
 * position, which the reader never moves; the descriptor stays the
 * caller's and must stay open until the reader is closed). A file that is
 * no record is refused here: KESTRANE_EMPTY_SOURCE, KESTRANE_NOT_A_RECORD,
 * KESTRANE_NOT_A_FILE, EIO (see below), or the system's cause. Records of
 * any size are read, past 4 GiB too.
 * A reader never gives bytes the file does not hold as its content. The
 * file may be written while the reader is open: each read looks at it
 * once its bytes are read (one fstat), and where it has changed since the
 * reader read its key index (size, modification or change time), the key
 * index is read again and the bytes too -- so a record rewritten in place
 * (cp, rsync --inplace, a direct write) reads as it is now, with the key
 * index it has now; a file that no longer begins with a key index answers
 * EIO. A reader never writes: where a direct write of the file
 * (KestraneEncrypt.h) was cut off by a kill or a power cut, the file holds
 * a mixture of old and new bytes until the next call whose destination is
 * that file (a writer, kestrane_encrypt_file, the tool's resume or undo)
 * puts the old ones back; while the copy of the old bytes stands (beside
 * the file, where its user.kestrane.copy attribute says, or in this user's
 * private directories) -- also while a direct write is under way -- open
 * and reads answer EIO. */
typedef struct kestrane_reader kestrane_reader;

KESTRANE_C_API int kestrane_reader_open(const char* path, kestrane_reader** reader);
KESTRANE_C_API int kestrane_reader_open_fd(int descriptor, kestrane_reader** reader);
/* The number of plain bytes (the record's size less one), as opened; the
 * key index, as last read (again after a rewrite in place). */
KESTRANE_C_API uint64_t kestrane_reader_size(const kestrane_reader* reader);
KESTRANE_C_API int kestrane_reader_key_index(const kestrane_reader* reader);
/* Up to size plain bytes from offset into buffer; *got tells how many:
 * fewer only at the end of the record, 0 from the end on. Up to 256 KiB is
 * one positioned read of the record and one XOR pass (more goes 256 KiB at
 * a time, each piece unscrambled while in the cache); never a read of the
 * whole file. Any number of threads may read one reader at once.
 * KESTRANE_SOURCE_CHANGED where the file has become shorter than it was
 * when opened (or goes on changing through several attempts); EIO as
 * above. */
KESTRANE_C_API int kestrane_reader_read_at(const kestrane_reader* reader, uint64_t offset,
                                           void* buffer, size_t size, size_t* got);
/* Closes the file and frees the reader; NULL does nothing. */
KESTRANE_C_API void kestrane_reader_close(kestrane_reader* reader);

/* ---- Writers: a record made as a stream, committed whole --------------
 * kestrane_writer_create opens the destination as FileEncrypt does
 * (refusing at once what fopen(path, "wb") could not open). Nothing
 * reaches an existing destination before the commit, which puts the whole
 * record in place by the same protocol as FileEncrypt: a new file appears
 * only complete; an existing one keeps its owner, group, mode, extended
 * attributes and links; the result is flushed to disk before the commit
 * answers. kestrane_writer_abort, a failed commit, or the process ending
 * before the commit leave the destination as it was. One thread at a time
 * per writer. Records over KESTRANE_MAX_PLAIN_SIZE plain bytes are written
 * (and read by readers) but refused by the buffer and file operations and
 * by older hosts. */
typedef struct kestrane_writer kestrane_writer;

KESTRANE_C_API int kestrane_writer_create(const char* path, int key_index,
                                          kestrane_writer** writer);
/* The next size plain bytes. After a failure, every later write answers
 * the same cause and the commit drops the work. */
KESTRANE_C_API int kestrane_writer_write(kestrane_writer* writer, const void* data, size_t size);
/* size plain bytes at offset, laid over what was written or from its end
 * on: offset at most kestrane_writer_size (equal to it: the same as
 * kestrane_writer_write). What was written around them is kept; the size
 * grows only when they reach past the end. Like every write before the
 * commit, they go only into the writer's new file, which no other process
 * sees, never into an existing destination.
 * Refused, nothing written, the writer as it was: EINVAL (NULL writer,
 * NULL data with size > 0, an offset past the end: no holes); ESPIPE (any
 * offset but the end where the destination is a pipe or a device, written
 * as a stream: see kestrane_writer_seekable); ENOMEM (no memory for the
 * writer's second buffer, made the first time it goes back over bytes it
 * has written out already). A failure of the write itself
 * (ENOSPC, EIO...) sticks as kestrane_writer_write's does: every later
 * call answers it, and the commit drops the work, leaving the destination
 * as it was. */
KESTRANE_C_API int kestrane_writer_write_at(kestrane_writer* writer, uint64_t offset,
                                            const void* data, size_t size);
/* 1 where kestrane_writer_write_at may go back (a regular file, new or
 * existing), 0 for a stream (and for NULL). */
KESTRANE_C_API int kestrane_writer_seekable(const kestrane_writer* writer);
/* Plain bytes written so far (the end: the record's plain size), and the
 * key index in use. */
KESTRANE_C_API uint64_t kestrane_writer_size(const kestrane_writer* writer);
KESTRANE_C_API int kestrane_writer_key_index(const kestrane_writer* writer);
/* Completes the destination; frees the writer whatever the answer. A
 * destination written directly (several hard links) waits its turn behind
 * other calls writing it; behind another program's lock on it (flock) at
 * most 60 seconds: EBUSY past that, the destination as it was. */
KESTRANE_C_API int kestrane_writer_commit(kestrane_writer* writer);
/* Drops the work and frees the writer; NULL does nothing. */
KESTRANE_C_API void kestrane_writer_abort(kestrane_writer* writer);

#ifdef __cplusplus
}
#endif

#endif /* KESTRANE_H */
