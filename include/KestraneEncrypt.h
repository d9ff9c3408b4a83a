/*
 * KestraneEncrypt.h -- scramble and unscramble byte buffers and whole files.
 *
 * The same interface is provided by two shared libraries built from the same
 * sources, KestraneEncrypt and TolvarisEncrypt; link against either. There
 * are two names because hosts already built against each name exist: both
 * behave identically and read each other's records.
 *
 * The set of exported members -- the five static operations and the copy
 * assignment below, with these names and signatures -- is fixed: hosts are
 * compiled against it, and records already on disk depend on the layout
 * described here. Nothing is ever added to, or taken from, the class.
 *
 * This header is all a host needs besides the library: it includes nothing
 * and needs nothing generated.
 *
 * What it is: a light scrambling that keeps stored data from being read
 * directly. What it is not: encryption. Each record is XOR-ed with one byte
 * of a fixed 30-byte table, so anyone who has this library, or a few
 * records, can read the data back.
 *
 * Scrambled record (the byte layout of every scrambled buffer and file):
 *
 *   offset 0     1 byte   key index k, 0..29
 *   offset 1     n bytes  body[i] = plain[i] XOR key[k]
 *
 * A record is always exactly one byte longer than the plain data it holds.
 * There is no magic number, length or check value: any data whose first byte
 * is 0..29 is accepted as a record. The key index comes from the calendar
 * time in seconds, so records written within the same second share it.
 *
 * Conventions shared by every operation:
 *  - Lengths are byte counts in a signed int; data are raw bytes, never text
 *    (zero bytes are ordinary data).
 *  - The only report of failure is a false result. Nothing is thrown,
 *    printed or logged, and no state is kept between calls.
 *  - Every operation may be called from any number of threads at once.
 *  - Result buffers: set the result pointer to NULL before the call to have
 *    the library allocate the result. Such a buffer belongs to the caller
 *    from the moment the call returns and must be given back through
 *    FreeResult -- never free()/delete, since the library's heap need not be
 *    the host's. This applies after a false result too: a failed MemDecrypt
 *    can leave an allocated buffer behind. FreeResult(NULL) does nothing.
 *    A non-NULL result pointer is taken as a caller-supplied buffer that is
 *    large enough; the library writes into it, allocates nothing, checks no
 *    size, and the buffer stays the caller's.
 *
 * This header compiles as C++98 and later.
 */
#ifndef KESTRANE_ENCRYPT_H
#define KESTRANE_ENCRYPT_H

/* Version of this interface: compare KESTRANE_VERSION_NUMBER. */
#define KESTRANE_VERSION_MAJOR 1
#define KESTRANE_VERSION_MINOR 0
#define KESTRANE_VERSION_PATCH 0
#define KESTRANE_VERSION_NUMBER \
    (KESTRANE_VERSION_MAJOR * 10000 + KESTRANE_VERSION_MINOR * 100 + KESTRANE_VERSION_PATCH)

/* Limits of the record format, in bytes (plain macros: no symbol, any C++). */
/* What a record adds to the plain bytes: the key-index byte. */
#define KESTRANE_RECORD_OVERHEAD 1
/* The longest record: its length is an int. */
#define KESTRANE_MAX_RECORD_LENGTH 2147483647
/* The longest plain data that MemEncrypt and FileEncrypt take. */
#define KESTRANE_MAX_PLAIN_LENGTH (KESTRANE_MAX_RECORD_LENGTH - KESTRANE_RECORD_OVERHEAD)
/* Key indices are 0 .. KESTRANE_KEY_INDEX_COUNT - 1; a record whose first
 * byte is KESTRANE_KEY_INDEX_COUNT or more is refused. */
#define KESTRANE_KEY_INDEX_COUNT 30

/* How the class is exported. The library's own build defines
 * KESTRANE_BUILDING; hosts define nothing. On Windows the same import
 * declaration serves hosts built with Microsoft's compiler and with MinGW. */
#ifndef KESTRANE_EXPORT
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(KESTRANE_BUILDING)
#define KESTRANE_EXPORT __declspec(dllexport)
#else
#define KESTRANE_EXPORT __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define KESTRANE_EXPORT __attribute__((visibility("default")))
#else
#define KESTRANE_EXPORT
#endif
#endif

class KESTRANE_EXPORT CKestraneEncrypt {
public:
    /*
     * MemEncrypt: scramble sourceLength bytes at source into a record of
     * sourceLength + 1 bytes.
     *
     *   source        the plain bytes; read only, owned by the caller.
     *   sourceLength  1 .. 2147483646 (the record length must fit in int).
     *   result        in:  NULL to have the library allocate the record, or
     *                      a caller buffer of at least sourceLength + 1 bytes.
     *                 out: the record.
     *   resultLength  out: sourceLength + 1.
     *
     * The caller buffer may be the source itself shifted one byte back
     * (result == source - 1): each output byte is then written over the input
     * byte it came from, which scrambles a buffer in place.
     *
     * Returns true when the record was written. Returns false when:
     *   - source is NULL, or sourceLength < 1, or sourceLength > 2147483646:
     *     result and resultLength are left untouched;
     *   - the record cannot be allocated: result is NULL and resultLength is
     *     sourceLength + 1.
     */
    static bool MemEncrypt(const char* source, int sourceLength, char*& result, int& resultLength);

    /*
     * MemDecrypt: unscramble a record of sourceLength bytes at source into
     * the sourceLength - 1 plain bytes it holds.
     *
     *   source        the record; read only, owned by the caller.
     *   sourceLength  1 .. 2147483647. A one-byte record holds zero bytes.
     *   result        in:  NULL to have the library allocate the output (a
     *                      valid, non-NULL buffer even when it holds zero
     *                      bytes), or a caller buffer of at least
     *                      sourceLength - 1 bytes.
     *                 out: the plain bytes.
     *   resultLength  out: sourceLength - 1.
     *
     * The caller buffer may be the record itself shifted one byte on
     * (result == source + 1), which unscrambles a buffer in place.
     *
     * Returns true when the plain bytes were written. Returns false when:
     *   - source is NULL or sourceLength < 1: result and resultLength are
     *     left untouched;
     *   - the output cannot be allocated: result is NULL and resultLength is
     *     sourceLength - 1;
     *   - the first byte of source is not a key index (30..255):
     *     resultLength is sourceLength - 1, and result holds the buffer
     *     allocated by this call (release it with FreeResult) or the caller's
     *     buffer, unwritten. The buffer is allocated before the key index
     *     is read, and existing hosts release it after every call, success
     *     or not; freeing it here would make their release a double free.
     */
    static bool MemDecrypt(const char* source, int sourceLength, char*& result, int& resultLength);

    /*
     * FreeResult: release a buffer that MemEncrypt or MemDecrypt allocated
     * and set the caller's pointer to NULL. Does nothing when result is NULL,
     * so calling it twice on the same pointer is harmless. Never pass a
     * caller-supplied buffer.
     */
    static void FreeResult(char*& result);

    /*
     * FileEncrypt: scramble the whole file at sourcePath into a file at
     * destinationPath holding one record (one byte longer than the source).
     * FileDecrypt: turn such a file back into the plain file.
     *
     *   sourcePath, destinationPath  narrow, zero-terminated paths, passed to
     *       the platform unchanged. They may name the same file: it is then
     *       scrambled or unscrambled in place.
     *
     * The file is streamed through a fixed buffer: memory does not grow
     * with its size. The destination is opened only once the source is
     * known to make a result (its size fits, its first byte is a key
     * index). Until the whole result is written and flushed, nothing of it
     * reaches an existing destination: it goes to a new file first. How it
     * then takes the destination's place depends on what the destination
     * is:
     *
     *   - A new file, or an existing regular file with one name, is
     *     replaced: the new file (unnamed where the system allows it,
     *     otherwise a ".kestrane-" name beside the destination that only
     *     this process can open) is given the existing file's owner, group,
     *     permissions, extended attributes (ACLs among them) and chattr
     *     flags, and checked to have taken them; it is flushed to disk and
     *     renamed over the destination, and the directory flushed. A new
     *     destination gets what fopen(path, "wb") would give it, from its
     *     creation (never from a later chmod the file system might ignore
     *     or refuse), and appears only once complete. Readers see the old
     *     content or the new, never a mixture, even after a power cut. On
     *     Windows the new file takes the destination's place through
     *     ReplaceFile, which keeps its security descriptor, attributes and
     *     alternate data streams; paths longer than MAX_PATH are handled.
     *   - A regular file that no new file can stand in for exactly is
     *     written directly, so that every other name of it sees the new
     *     content: a file with several hard links, one whose owner, group,
     *     attributes or permissions this process cannot give (or the file
     *     system does not keep), one in a directory that takes no new file,
     *     renames nothing (sticky directories, mount points) or removes
     *     nothing (append-only). Calls of this library writing one file
     *     this way take turns (a lock held for the write). A lock that
     *     another program keeps on the file (flock) is waited on at most
     *     60 seconds, so that it cannot hold the host for good: past that
     *     the call returns false, the file unchanged. (On Windows every
     *     holder of the lock, LockFileEx, is waited on at most that long.) Before its first
     *     byte changes, the whole result is in the new file (so a source
     *     that is the same file under another name is never read after it
     *     changed) and the file's old bytes are kept, flushed, in a
     *     ".kestrane-r" file beside it (or, where its directory cannot hold
     *     one, in $XDG_STATE_HOME/kestrane/work, ~/.local/state/kestrane/work
     *     or /var/tmp/kestrane-UID). Then its final size is reserved (so that
     *     a full disk, a quota or a size limit fails before any byte
     *     changes), the result is copied in, the file cut to length and
     *     flushed, and the copy removed. If anything stops the call
     *     part-way -- a failure, a kill, a power cut -- the old content
     *     comes back at its old size, with any reserved space: at once on
     *     a failure, otherwise at the start of the next call of this
     *     library whose destination is that file, before anything else it
     *     does -- but only over the file exactly as the cut could have left
     *     it (the copy holds the result too): a file written since by
     *     anyone (appended to, cut, overwritten) is left as it was made and
     *     the copy removed. Such a write costs about three times a
     *     replacement (it writes and flushes the result twice).
     *   - A pipe or a device is written directly, as it comes. A FIFO
     *     is opened as fopen(path, "wb") opens it: the call waits until
     *     it has a reader, which gets the whole result.
     *   - A symbolic link stays a link; what it points to is written by
     *     these rules (a dangling link's target is created, directly).
     *   - A destination that fopen(path, "wb") could not open for writing
     *     is refused: a write-protected, immutable or append-only file, a
     *     read-only file system, a directory.
     *
     * A file with several names in different directories also carries, in
     * an extended attribute ("user.kestrane.copy", where the file system
     * keeps them), where its copy is while it is written, so that a call
     * through any of its names puts the old bytes back first. Anyone who
     * may write the file may set that attribute: it is followed only to a
     * whole copy of this very file, and never makes a call touch anything
     * else; one whose copy is gone is taken off.
     *
     * The library's work files (".kestrane-" names) are removed by another
     * call only once the process that made them has provably ended: never
     * one of a call that may still be running, through another mount or on
     * another machine sharing the file system. A copy of old bytes is put
     * back only if this user, the administrator or the file's owner made
     * it, and only if it names this very file: one planted by another
     * user (or a link under its name) is never read into the file, never
     * removed, and never keeps the call from writing (the copy is then
     * kept in this user's own directory instead).
     *
     * Returns true once every byte of the result has reached the
     * destination and is on disk (a new file: written). Returns false,
     * with the destination holding its old content, when:
     *   - either path is NULL;
     *   - the source cannot be opened, measured or read whole (including a
     *     source that changes while it is read, and what has no size: a
     *     pipe, a socket, a device, a file of /proc -- refused at once,
     *     without waiting for a writer);
     *   - the source is empty;
     *   - FileEncrypt: the source is larger than 2147483646 bytes;
     *   - FileDecrypt: the first byte of the source is not a key index
     *     (30..255);
     *   - memory cannot be allocated;
     *   - the destination is refused (see above), or cannot be created,
     *     written in full or flushed (no space, no permission, a missing
     *     directory), or its old bytes cannot be kept;
     *   - it is being written directly by another call that is still
     *     running (or may be: its copy of the old bytes is there, made on
     *     another machine), or another program held its lock for more than
     *     60 seconds;
     *   - the result would pass the process's file size limit (refused
     *     before a byte is written, rather than the process being ended);
     *   - in place, the file was changed by another call while this one
     *     waited for its turn (two calls on one file in place: each true
     *     answer is a layer in the file).
     * A direct write whose old content could not even be put back (the
     * disk failing as well) leaves its copy for the next call to put back.
     */
    static bool FileEncrypt(const char* sourcePath, const char* destinationPath);
    static bool FileDecrypt(const char* sourcePath, const char* destinationPath);

    /* Copies nothing (the class has no data) and returns *this. */
    CKestraneEncrypt& operator=(const CKestraneEncrypt& other);
};

#endif /* KESTRANE_ENCRYPT_H */
