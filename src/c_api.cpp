// The C interface: thin calls over the library's own readers, writers,
// buffers and file operations, answering the cause of every failure.
//
//   handles      the C types over the library's readers and writers
//   buffers      encrypt, decrypt and the sizes they need
//   files        whole files by path
//   readers      open, sizes, reads at any offset, close
//   writers      create, write, commit, abort
#include "kestrane.h"

#include "KestraneEncrypt.h"
#include "causes.h"
#include "file_codec.h"
#include "key_table.h"
#include "record.h"
#include "records.h"
#include "xor_kernel.h"

#include <cerrno>
#include <cstdint>

namespace {

// The C header's cause numbers must equal the library's, so any number a C call returns passes
// through unchanged and kestrane_strerror words it through CauseText; if one differs, the build
// stops here.
static_assert(KESTRANE_EMPTY_SOURCE == kestrane::kEmptySource &&
                  KESTRANE_NOT_A_RECORD == kestrane::kNotARecord &&
                  KESTRANE_TOO_LARGE == kestrane::kTooLarge &&
                  KESTRANE_SOURCE_CHANGED == kestrane::kSourceChanged &&
                  KESTRANE_CANCELLED == kestrane::kCancelled &&
                  KESTRANE_NOT_A_FILE == kestrane::kNotAFile,
              "the C causes are the library's");
// The C limits must equal the library's: the key count kestrane_encrypt accepts and the largest
// plain size SizeCause allows.
static_assert(KESTRANE_KEY_COUNT == KESTRANE_KEY_INDEX_COUNT &&
                  KESTRANE_MAX_PLAIN_SIZE == KESTRANE_MAX_PLAIN_LENGTH,
              "the C limits are the library's");

// The C handles are the library's own objects under their C names: never
// defined, only converted back.
kestrane::RecordReader* Inner(const kestrane_reader* reader)
{
    // The const is dropped so that one Inner serves both the const getters and the calls that
    // change the reader.
    return reinterpret_cast<kestrane::RecordReader*>(const_cast<kestrane_reader*>(reader));
}

// A null reader gives a null handle, so a failed open hands the caller NULL.
kestrane_reader* Outer(kestrane::RecordReader* reader)
{
    return reinterpret_cast<kestrane_reader*>(reader);
}

kestrane::RecordWriter* Inner(const kestrane_writer* writer)
{
    return reinterpret_cast<kestrane::RecordWriter*>(const_cast<kestrane_writer*>(writer));
}

kestrane_writer* Outer(kestrane::RecordWriter* writer)
{
    return reinterpret_cast<kestrane_writer*>(writer);
}

// Null paths are refused before any endpoint is built. Only the error field of Transform's result
// reaches the C caller.
int TransformFile(const char* source, const char* destination, kestrane::Direction direction)
{
    if (source == nullptr || destination == nullptr) {
        return EINVAL;
    }
    kestrane::Endpoints endpoints;
    endpoints.sourcePath = source;
    endpoints.destinationPath = destination;
    return kestrane::Transform(endpoints, direction).error;
}

}  // namespace

extern "C" {

// CauseText is called with its default direction, kEncrypt. So kTooLarge is always worded with the
// encrypting limit, 2,147,483,646 bytes, even after a decrypt.
const char* kestrane_strerror(int code)
{
    return kestrane::CauseText(code);
}

int kestrane_version(void)
{
    return KESTRANE_VERSION_NUMBER;
}

// record must hold size + 1 bytes: the key index in byte 0, then the plain bytes XORed with that
// key. kestrane_record_size gives that size.
int kestrane_encrypt(const void* plain, size_t size, void* record, int key_index)
{
    if (plain == nullptr || record == nullptr ||
        (key_index != KESTRANE_KEY_NOW && !kestrane::IsKeyIndex(key_index))) {
        return EINVAL;
    }
    // The size is judged before any byte is written, so a refused call leaves record untouched.
    const int cause = kestrane::SizeCause(kestrane::Direction::kEncrypt, size);
    if (cause != 0) {
        return cause;
    }
    // KESTRANE_KEY_NOW is turned into the current index once, so the byte stored and the key used
    // always agree.
    const int key = key_index == KESTRANE_KEY_NOW ? kestrane::CurrentKeyIndex() : key_index;
    auto* const out = static_cast<unsigned char*>(record);
    out[0] = static_cast<unsigned char>(key);
    kestrane::XorBytes(static_cast<const unsigned char*>(plain), out + 1, size,
                       kestrane::kKeyTable[key]);
    return 0;
}

int kestrane_decrypt(const void* record, size_t size, void* plain)
{
    // plain may be NULL only where no plain byte comes out (a record of at most one byte).
    if (record == nullptr || (plain == nullptr && size > 1)) {
        return EINVAL;
    }
    const auto* const in = static_cast<const unsigned char*>(record);
    // The key index is read once: the one checked is the one used, even
    // where another thread writes the record meanwhile (a Python bytearray
    // while the interpreter's lock is released), which may garble the
    // result but never index past the key table.
    const int first = size > 0 ? in[0] : -1;
    const int cause = kestrane::InputCause(kestrane::Direction::kDecrypt, size, first);
    if (cause != 0) {
        return cause;
    }
    // For a 5-byte record, byte 0 picks the key and bytes 1 to 4 become 4 plain bytes.
    kestrane::XorBytes(in + 1, static_cast<unsigned char*>(plain), size - 1,
                       kestrane::kKeyTable[first]);
    return 0;
}

// *record_size is written only when the size is accepted; a refused size leaves it as the caller
// set it.
int kestrane_record_size(size_t size, size_t* record_size)
{
    if (record_size == nullptr) {
        return EINVAL;
    }
    const int cause = kestrane::SizeCause(kestrane::Direction::kEncrypt, size);
    if (cause == 0) {
        *record_size = static_cast<size_t>(kestrane::RecordSizeOf(size));
    }
    return cause;
}

// The record's first byte is checked as kestrane_decrypt checks it, so a size given here is one
// that kestrane_decrypt accepts.
int kestrane_plain_size(const void* record, size_t size, size_t* plain_size)
{
    if (record == nullptr || plain_size == nullptr) {
        return EINVAL;
    }
    const int first = size > 0 ? *static_cast<const unsigned char*>(record) : -1;
    const int cause = kestrane::InputCause(kestrane::Direction::kDecrypt, size, first);
    if (cause == 0) {
        *plain_size = static_cast<size_t>(kestrane::PlainSizeOfRecord(size));
    }
    return cause;
}

int kestrane_encrypt_file(const char* source_path, const char* destination_path)
{
    return TransformFile(source_path, destination_path, kestrane::Direction::kEncrypt);
}

int kestrane_decrypt_file(const char* source_path, const char* destination_path)
{
    return TransformFile(source_path, destination_path, kestrane::Direction::kDecrypt);
}

// *reader always receives what the open left in opened, which starts null, whether or not the open
// succeeded.
int kestrane_reader_open(const char* path, kestrane_reader** reader)
{
    if (reader == nullptr) {
        return EINVAL;
    }
    kestrane::RecordReader* opened = nullptr;
    const int error = kestrane::OpenRecordReader(path, opened);
    *reader = Outer(opened);
    return error;
}

int kestrane_reader_open_fd(int descriptor, kestrane_reader** reader)
{
    if (reader == nullptr) {
        return EINVAL;
    }
    kestrane::RecordReader* opened = nullptr;
    const int error = kestrane::AdoptRecordReader(descriptor, opened);
    *reader = Outer(opened);
    return error;
}

// A null handle gives 0 here and -1 from kestrane_reader_key_index, rather than an error number.
uint64_t kestrane_reader_size(const kestrane_reader* reader)
{
    return reader == nullptr ? 0 : kestrane::PlainSizeOf(Inner(reader));
}

int kestrane_reader_key_index(const kestrane_reader* reader)
{
    return reader == nullptr ? -1 : kestrane::KeyIndexOf(Inner(reader));
}

int kestrane_reader_read_at(const kestrane_reader* reader, uint64_t offset, void* buffer,
                            size_t size, size_t* got)
{
    // read starts at 0, so a refused call still reports 0 bytes through got.
    size_t read = 0;
    const int error =
        reader == nullptr || (buffer == nullptr && size > 0)
            ? EINVAL
            : kestrane::ReadPlainAt(Inner(reader), offset, static_cast<char*>(buffer), size, read);
    if (got != nullptr) {
        *got = read;
    }
    return error;
}

void kestrane_reader_close(kestrane_reader* reader)
{
    kestrane::RecordReader* inner = Inner(reader);
    kestrane::CloseRecordReader(inner);
}

int kestrane_writer_create(const char* path, int key_index, kestrane_writer** writer)
{
    if (writer == nullptr) {
        return EINVAL;
    }
    kestrane::RecordWriter* made = nullptr;
    // key_index goes to CreateRecordWriter unchecked here. As with the reader, *writer receives
    // the result whether or not the call succeeded.
    const int error = kestrane::CreateRecordWriter(path, key_index, made);
    *writer = Outer(made);
    return error;
}

int kestrane_writer_write(kestrane_writer* writer, const void* data, size_t size)
{
    return writer == nullptr
               ? EINVAL
               : kestrane::WritePlain(Inner(writer), static_cast<const char*>(data), size);
}

// Any offset is handed to WritePlainAt, which decides what a writer that cannot go back does with
// it.
int kestrane_writer_write_at(kestrane_writer* writer, uint64_t offset, const void* data,
                             size_t size)
{
    return writer == nullptr ? EINVAL
                             : kestrane::WritePlainAt(Inner(writer), offset,
                                                      static_cast<const char*>(data), size);
}

int kestrane_writer_seekable(const kestrane_writer* writer)
{
    // The answer is a plain C int, 1 or 0; a null handle counts as not seekable.
    return writer != nullptr && kestrane::GoesBack(Inner(writer)) ? 1 : 0;
}

uint64_t kestrane_writer_size(const kestrane_writer* writer)
{
    return writer == nullptr ? 0 : kestrane::PlainWritten(Inner(writer));
}

int kestrane_writer_key_index(const kestrane_writer* writer)
{
    return writer == nullptr ? -1 : kestrane::KeyIndexOf(Inner(writer));
}

int kestrane_writer_commit(kestrane_writer* writer)
{
    kestrane::RecordWriter* inner = Inner(writer);
    // A null handle is answered with EINVAL without reaching CommitRecordWriter.
    return writer == nullptr ? EINVAL : kestrane::CommitRecordWriter(inner);
}

void kestrane_writer_abort(kestrane_writer* writer)
{
    kestrane::RecordWriter* inner = Inner(writer);
    kestrane::AbortRecordWriter(inner);
}

}  // extern "C"
