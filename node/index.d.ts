// Type declarations of the kestrane package.
/// <reference types="node" />

import { Readable, Writable } from 'node:stream';

/** A path as fs takes it. */
export type PathLike = string | Buffer | URL;

/**
 * An error of the library or of the system, as fs errors are: `code` is
 * the cause's name (`'ENOENT'`, `'EACCES'`, ... or one of the library's own
 * below), `errno` its negative errno value for the system's causes,
 * `syscall` the call (`'open'`, `'read'`, `'encryptFile'`, ...), `path`
 * (and `dest`) the file(s) concerned.
 */
export interface KestraneError extends Error {
  code:
    | 'KESTRANE_EMPTY_SOURCE'
    | 'KESTRANE_NOT_A_RECORD'
    | 'KESTRANE_TOO_LARGE'
    | 'KESTRANE_SOURCE_CHANGED'
    | 'KESTRANE_CANCELLED'
    | 'KESTRANE_NOT_A_FILE'
    | string;
  errno?: number;
  syscall?: string;
  path?: string;
  dest?: string;
}

/** The record of `buffer`'s bytes, with a key index 0..29 (the current second's when omitted). */
export function encrypt(buffer: NodeJS.ArrayBufferView, keyIndex?: number): Buffer;
/** The plain bytes of a record. */
export function decrypt(record: NodeJS.ArrayBufferView): Buffer;
/** Scrambles a whole file into `destination`, committed whole. */
export function encryptFile(source: PathLike, destination: PathLike): Promise<void>;
/** Turns a record file back into the plain file at `destination`. */
export function decryptFile(source: PathLike, destination: PathLike): Promise<void>;

export interface ReadResult<T extends NodeJS.ArrayBufferView> {
  bytesRead: number;
  buffer: T;
}

export interface ReadOptions<T extends NodeJS.ArrayBufferView> {
  buffer?: T;
  offset?: number | null;
  length?: number | null;
  /** null or -1: the handle's own position, which moves on (such reads take turns, in the order asked). */
  position?: number | bigint | null;
}

/** A record open for reading its plain bytes, as a FileHandle. */
export class RecordHandle {
  private constructor();
  /** The number of plain bytes, as opened. */
  readonly size: number;
  readonly path: PathLike;
  readonly closed: boolean;
  /** Plain bytes into `buffer` at `offset`, read on the thread pool; fewer only at the end. */
  read<T extends NodeJS.ArrayBufferView>(
    buffer: T,
    offset?: number | null,
    length?: number | null,
    position?: number | bigint | null,
  ): Promise<ReadResult<T>>;
  read<T extends NodeJS.ArrayBufferView>(buffer: T, options?: ReadOptions<T>): Promise<ReadResult<T>>;
  read<T extends NodeJS.ArrayBufferView = Buffer>(options?: ReadOptions<T>): Promise<ReadResult<T>>;
  /** Closes the record once the reads asked for before it end; later reads fail with EBADF. */
  close(): Promise<void>;
}

/** Opens a record; a file that is no record is refused with its cause. */
export function open(path: PathLike): Promise<RecordHandle>;

export interface ReadStreamOptions {
  /** The first plain byte to read (default 0). */
  start?: number;
  /** The last plain byte to read, inclusive (default: to the end). */
  end?: number;
  highWaterMark?: number;
  encoding?: BufferEncoding;
  /** With a RecordHandle given: close it when the stream ends (default true). */
  autoClose?: boolean;
  emitClose?: boolean;
  signal?: AbortSignal;
}

export class RecordReadStream extends Readable {
  readonly path: PathLike;
  readonly start: number | undefined;
  readonly end: number;
  readonly pos: number;
  readonly bytesRead: number;
  readonly pending: boolean;
  close(callback?: (error?: Error | null) => void): void;
}

/** A record's plain bytes from `start` to `end` inclusive, as fs.createReadStream reads a file. */
export function createReadStream(
  path: PathLike | RecordHandle,
  options?: ReadStreamOptions | BufferEncoding,
): RecordReadStream;

export interface WriteStreamOptions {
  /** 0..29; the current second's when omitted. */
  keyIndex?: number;
  /** Bytes gathered while a write runs (default 1 MiB). */
  highWaterMark?: number;
  encoding?: BufferEncoding;
  emitClose?: boolean;
  signal?: AbortSignal;
}

export class RecordWriteStream extends Writable {
  readonly path: PathLike;
  readonly bytesWritten: number;
  readonly pending: boolean;
  close(callback?: (error?: Error | null) => void): void;
}

/**
 * A record written as a stream: committed whole on 'finish' (an existing
 * destination keeps its owner, group and mode); destroyed or failed before
 * that, the destination is left as it was.
 */
export function createWriteStream(
  path: PathLike,
  options?: WriteStreamOptions | BufferEncoding,
): RecordWriteStream;

/** The library's words for a cause code of its C interface. */
export function strerror(code: number): string;

export const KEY_COUNT: 30;
/** The library's version number (10000 for 1.0.0). */
export const version: number;
