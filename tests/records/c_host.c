/*
 * A C99 host of the KestraneRecords library: only kestrane.h and the
 * library, on Linux and on Windows alike. Every cause code a call can
 * answer, buffers, files, a reader and a writer going back over what it
 * wrote. Run in a scratch
 * directory given as the first argument (default: the current one).
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* mkfifo, truncate */
#endif

#include "kestrane.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <direct.h>
#define ChangeDirectory _chdir
#else
#include <sys/stat.h>
#include <unistd.h>
#define ChangeDirectory chdir
#endif

static int failures = 0;

#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

#define CHECK_CODE(call, expected)                                                           \
    do {                                                                                     \
        const int code_ = (call);                                                            \
        if (code_ != (expected)) {                                                           \
            fprintf(stderr, "%s:%d: %s answered %d (%s), not %d (%s)\n", __FILE__, __LINE__, \
                    #call, code_, kestrane_strerror(code_), (int)(expected),                 \
                    kestrane_strerror(expected));                                            \
            ++failures;                                                                      \
        }                                                                                    \
    } while (0)

static void WriteBytes(const char* path, const unsigned char* bytes, size_t size)
{
    FILE* file = fopen(path, "wb");
    CHECK(file != NULL);
    if (file != NULL) {
        CHECK(fwrite(bytes, 1, size, file) == size);
        fclose(file);
    }
}

/* The whole file, in a buffer of capacity bytes; its size. */
static size_t ReadBytes(const char* path, unsigned char* bytes, size_t capacity)
{
    FILE* file = fopen(path, "rb");
    size_t size = 0;
    if (file != NULL) {
        size = fread(bytes, 1, capacity, file);
        fclose(file);
    }
    return size;
}

static void Buffers(void)
{
    const unsigned char plain[5] = {'p', 'l', 'a', 'i', 'n'};
    unsigned char record[6];
    unsigned char back[5];
    int key;
    for (key = 0; key < KESTRANE_KEY_COUNT; ++key) {
        CHECK_CODE(kestrane_encrypt(plain, sizeof plain, record, key), KESTRANE_OK);
        CHECK(record[0] == key && record[1] != plain[0]);
        CHECK_CODE(kestrane_decrypt(record, sizeof record, back), KESTRANE_OK);
        CHECK(memcmp(back, plain, sizeof plain) == 0);
    }
    CHECK_CODE(kestrane_encrypt(plain, sizeof plain, record, KESTRANE_KEY_NOW), KESTRANE_OK);
    CHECK(record[0] < KESTRANE_KEY_COUNT);
    /* A one-byte record holds nothing; no output is needed. */
    CHECK_CODE(kestrane_decrypt(record, 1, NULL), KESTRANE_OK);

    CHECK_CODE(kestrane_encrypt(plain, 0, record, 0), KESTRANE_EMPTY_SOURCE);
    CHECK_CODE(kestrane_decrypt(record, 0, back), KESTRANE_EMPTY_SOURCE);
    /* Refused from the size alone: nothing beyond the first bytes is read. */
    CHECK_CODE(kestrane_encrypt(plain, (size_t)KESTRANE_MAX_PLAIN_SIZE + 1, record, 0),
               KESTRANE_TOO_LARGE);
    CHECK_CODE(kestrane_encrypt(plain, sizeof plain, record, KESTRANE_KEY_COUNT), EINVAL);
    CHECK_CODE(kestrane_encrypt(NULL, 1, record, 0), EINVAL);
    record[0] = 30;
    CHECK_CODE(kestrane_decrypt(record, sizeof record, back), KESTRANE_NOT_A_RECORD);
    record[0] = 255;
    CHECK_CODE(kestrane_decrypt(record, sizeof record, back), KESTRANE_NOT_A_RECORD);
}

/* The room each output needs, and the same refusals as the calls. */
static void Sizes(void)
{
    const unsigned char record[3] = {7, 1, 2};
    const unsigned char stranger[3] = {30, 1, 2};
    size_t size = 99;
    CHECK_CODE(kestrane_record_size(5, &size), KESTRANE_OK);
    CHECK(size == 6);
    CHECK_CODE(kestrane_plain_size(record, sizeof record, &size), KESTRANE_OK);
    CHECK(size == 2);
    CHECK_CODE(kestrane_plain_size(record, 1, &size), KESTRANE_OK);
    CHECK(size == 0);
    size = 99;
    CHECK_CODE(kestrane_record_size(0, &size), KESTRANE_EMPTY_SOURCE);
    CHECK_CODE(kestrane_record_size((size_t)KESTRANE_MAX_PLAIN_SIZE + 1, &size),
               KESTRANE_TOO_LARGE);
    CHECK_CODE(kestrane_plain_size(record, 0, &size), KESTRANE_EMPTY_SOURCE);
    CHECK_CODE(kestrane_plain_size(stranger, sizeof stranger, &size), KESTRANE_NOT_A_RECORD);
    CHECK_CODE(kestrane_record_size(5, NULL), EINVAL);
    CHECK_CODE(kestrane_plain_size(NULL, 3, &size), EINVAL);
    CHECK(size == 99); /* nothing written on a failure */
}

static void Files(void)
{
    const unsigned char plain[3] = {1, 2, 3};
    unsigned char bytes[16];
    WriteBytes("plain", plain, sizeof plain);
    CHECK_CODE(kestrane_encrypt_file("plain", "record"), KESTRANE_OK);
    CHECK(ReadBytes("record", bytes, sizeof bytes) == 4);
    CHECK_CODE(kestrane_decrypt_file("record", "back"), KESTRANE_OK);
    CHECK(ReadBytes("back", bytes, sizeof bytes) == 3 && memcmp(bytes, plain, 3) == 0);

    WriteBytes("empty", plain, 0);
    CHECK_CODE(kestrane_encrypt_file("empty", "out"), KESTRANE_EMPTY_SOURCE);
    CHECK_CODE(kestrane_decrypt_file("plain", "out"), KESTRANE_OK); /* first byte 1: a record */
    bytes[0] = 99;
    WriteBytes("notrecord", bytes, 3);
    CHECK_CODE(kestrane_decrypt_file("notrecord", "out2"), KESTRANE_NOT_A_RECORD);
    CHECK_CODE(kestrane_encrypt_file("missing", "out2"), ENOENT);
    CHECK_CODE(kestrane_encrypt_file(NULL, "out2"), EINVAL);
    CHECK(ReadBytes("out2", bytes, sizeof bytes) == 0); /* never made */
}

static void ReaderAndWriter(void)
{
    kestrane_writer* writer = NULL;
    kestrane_reader* reader = NULL;
    unsigned char data[1000];
    unsigned char got_bytes[2000];
    size_t got = 0;
    size_t i;
    for (i = 0; i < sizeof data; ++i) {
        data[i] = (unsigned char)(i * 7);
    }
    CHECK_CODE(kestrane_writer_create("written", 12, &writer), KESTRANE_OK);
    CHECK_CODE(kestrane_writer_write(writer, data, 600), KESTRANE_OK);
    CHECK_CODE(kestrane_writer_write(writer, data + 600, 400), KESTRANE_OK);
    CHECK(kestrane_writer_size(writer) == 1000 && kestrane_writer_key_index(writer) == 12);
    CHECK_CODE(kestrane_writer_commit(writer), KESTRANE_OK);

    CHECK_CODE(kestrane_reader_open("written", &reader), KESTRANE_OK);
    CHECK(kestrane_reader_size(reader) == 1000 && kestrane_reader_key_index(reader) == 12);
    CHECK_CODE(kestrane_reader_read_at(reader, 990, got_bytes, 100, &got), KESTRANE_OK);
    CHECK(got == 10 && memcmp(got_bytes, data + 990, 10) == 0);
    CHECK_CODE(kestrane_reader_read_at(reader, 0, got_bytes, sizeof got_bytes, &got), KESTRANE_OK);
    CHECK(got == 1000 && memcmp(got_bytes, data, 1000) == 0);
    CHECK_CODE(kestrane_reader_read_at(reader, 5000, got_bytes, 10, &got), KESTRANE_OK);
    CHECK(got == 0);
    kestrane_reader_close(reader);

    /* Aborted: the destination as it was. */
    CHECK_CODE(kestrane_writer_create("written", KESTRANE_KEY_NOW, &writer), KESTRANE_OK);
    CHECK_CODE(kestrane_writer_write(writer, data, 10), KESTRANE_OK);
    kestrane_writer_abort(writer);
    CHECK(ReadBytes("written", got_bytes, sizeof got_bytes) == 1001 && got_bytes[0] == 12);

    reader = NULL;
    CHECK_CODE(kestrane_reader_open("notrecord", &reader), KESTRANE_NOT_A_RECORD);
    CHECK(reader == NULL);
    CHECK_CODE(kestrane_reader_open("empty", &reader), KESTRANE_EMPTY_SOURCE);
    CHECK_CODE(kestrane_reader_open("missing", &reader), ENOENT);
    CHECK_CODE(kestrane_reader_open(NULL, &reader), EINVAL);
    CHECK_CODE(kestrane_writer_create("written", 30, &writer), EINVAL);
    CHECK_CODE(kestrane_writer_create("no/such/directory", 0, &writer), ENOENT);
#if !defined(_WIN32)
    CHECK(mkfifo("fifo", 0600) == 0);
    CHECK_CODE(kestrane_reader_open("fifo", &reader), KESTRANE_NOT_A_FILE);
    /* A record cut shorter while open. */
    CHECK_CODE(kestrane_reader_open("written", &reader), KESTRANE_OK);
    CHECK(truncate("written", 10) == 0);
    CHECK_CODE(kestrane_reader_read_at(reader, 0, got_bytes, 100, &got), KESTRANE_SOURCE_CHANGED);
    kestrane_reader_close(reader);
#endif
    kestrane_reader_close(NULL);
    kestrane_writer_abort(NULL);
}

/* Going back over what was written: into the part already in the new
 * file (more than one 256 KiB chunk), into the part still in the writer's
 * chunk, across the chunk boundary, over the end; then appending more, which
 * must land at the end (on Windows a positioned write moves the handle's
 * position). The committed record is compared with a model of the plain
 * bytes. */
static unsigned char model[700000];
static unsigned char read_back[700000];

static void Overwrite(kestrane_writer* writer, uint64_t offset, size_t size, unsigned seed)
{
    unsigned char piece[1000];
    size_t i;
    for (i = 0; i < size; ++i) {
        piece[i] = (unsigned char)(seed + i * 13);
    }
    memcpy(model + offset, piece, size);
    CHECK_CODE(kestrane_writer_write_at(writer, offset, piece, size), KESTRANE_OK);
}

static void PositionedWrites(void)
{
    const size_t chunk = (size_t)256 << 10;
    const size_t first = 600000;
    kestrane_writer* writer = NULL;
    kestrane_reader* reader = NULL;
    size_t got = 0;
    size_t i;
    for (i = 0; i < sizeof model; ++i) {
        model[i] = (unsigned char)(i % 251);
    }
    CHECK_CODE(kestrane_writer_create("positioned", 3, &writer), KESTRANE_OK);
    CHECK(kestrane_writer_seekable(writer) == 1);
    CHECK_CODE(kestrane_writer_write(writer, model, first), KESTRANE_OK);
    Overwrite(writer, 0, 10, 1);               /* in the file */
    Overwrite(writer, chunk - 3, 6, 2);        /* across the first chunk boundary */
    Overwrite(writer, 2 * chunk - 10, 700, 3); /* from the file into the chunk */
    Overwrite(writer, first - 20, 10, 4);      /* in the chunk alone */
    Overwrite(writer, first - 5, 105, 5);      /* over the end: the size grows */
    CHECK(kestrane_writer_size(writer) == first + 100);
    /* Past the end: refused, nothing written, the writer unharmed. */
    CHECK_CODE(kestrane_writer_write_at(writer, first + 101, model, 1), EINVAL);
    CHECK_CODE(kestrane_writer_write_at(writer, 0, NULL, 1), EINVAL);
    CHECK_CODE(kestrane_writer_write_at(NULL, 0, model, 1), EINVAL);
    Overwrite(writer, 100, 50, 6);
    /* Appended after going back: at the end, through another chunk. */
    CHECK_CODE(kestrane_writer_write(writer, model + first + 100, sizeof model - first - 100),
               KESTRANE_OK);
    Overwrite(writer, sizeof model - 1, 1, 7);
    CHECK_CODE(kestrane_writer_commit(writer), KESTRANE_OK);

    CHECK_CODE(kestrane_reader_open("positioned", &reader), KESTRANE_OK);
    CHECK(kestrane_reader_size(reader) == sizeof model);
    CHECK_CODE(kestrane_reader_read_at(reader, 0, read_back, sizeof read_back, &got), KESTRANE_OK);
    CHECK(got == sizeof model && memcmp(read_back, model, sizeof model) == 0);
    kestrane_reader_close(reader);
    CHECK(kestrane_writer_seekable(NULL) == 0);

#if !defined(_WIN32)
    /* A device is written as a stream: no going back. */
    CHECK_CODE(kestrane_writer_create("/dev/null", 0, &writer), KESTRANE_OK);
    CHECK(kestrane_writer_seekable(writer) == 0);
    CHECK_CODE(kestrane_writer_write(writer, model, 10), KESTRANE_OK);
    CHECK_CODE(kestrane_writer_write_at(writer, 0, model, 1), ESPIPE);
    CHECK_CODE(kestrane_writer_write_at(writer, 10, model, 1), KESTRANE_OK);
    CHECK_CODE(kestrane_writer_commit(writer), KESTRANE_OK);
#endif
}

static void Words(void)
{
    const int causes[] = {KESTRANE_EMPTY_SOURCE,
                          KESTRANE_NOT_A_RECORD,
                          KESTRANE_TOO_LARGE,
                          KESTRANE_SOURCE_CHANGED,
                          KESTRANE_CANCELLED,
                          KESTRANE_NOT_A_FILE,
                          ENOENT,
                          EACCES,
                          ENOSPC,
                          EINVAL,
                          EIO};
    const size_t count = sizeof causes / sizeof causes[0];
    size_t i;
    size_t j;
    for (i = 0; i < count; ++i) {
        const char* words = kestrane_strerror(causes[i]);
        CHECK(words != NULL && words[0] != '\0');
        for (j = 0; j < i && words != NULL; ++j) {
            CHECK(strcmp(words, kestrane_strerror(causes[j])) != 0);
        }
    }
    CHECK(strcmp(kestrane_strerror(KESTRANE_NOT_A_RECORD), kestrane_strerror(-2)) == 0);
    CHECK(kestrane_strerror(-1000) != NULL);
    CHECK(kestrane_version() >= 10000);
}

int main(int argc, char** argv)
{
    if (argc > 1 && ChangeDirectory(argv[1]) != 0) {
        fprintf(stderr, "cannot enter %s\n", argv[1]);
        return 2;
    }
    {
        /* What an earlier run left: every name this host makes. */
        const char* names[] = {"plain", "record",    "back",    "empty", "out",
                               "out2",  "notrecord", "written", "fifo",  "positioned"};
        size_t i;
        for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
            remove(names[i]);
        }
    }
    Buffers();
    Sizes();
    Files();
    ReaderAndWriter();
    PositionedWrites();
    Words();
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
