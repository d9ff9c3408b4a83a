'use strict';
// RecordHandle: a record open for reading, as a FileHandle is open for
// reading a file: size, read() at any position or at its own, close().
// Every read runs on libuv's thread pool, straight into the caller's
// memory; any number may run at once, and close() waits for them.

const { native, translate, causeError } = require('./native');
const { checkPath, checkBytes, checkInteger, invalidType, outOfRange } = require('./arguments');

const EBADF = 9;

class RecordHandle {
  #handle;
  #path;
  #size;
  #position = 0;
  // The last read at the handle's own position: the next such read starts
  // once it has ended, where it left the position, as reads on one file
  // descriptor take turns over its offset.
  #turn = Promise.resolve();

  // Made by open(): the constructor is not the way in.
  constructor(handle, path) {
    if (typeof handle !== 'object' || handle === null) {
      throw new TypeError('RecordHandle is made by kestrane.open()');
    }
    this.#handle = handle;
    this.#path = path;
    this.#size = native.readerSize(handle);
  }

  static async open(path) {
    path = checkPath(path);
    let handle;
    try {
      handle = await native.readerOpen(path);
    } catch (error) {
      throw translate(error, 'open', path);
    }
    return new RecordHandle(handle, path);
  }

  /** The number of plain bytes, as opened. */
  get size() {
    return this.#size;
  }

  get path() {
    return this.#path;
  }

  get closed() {
    return this.#handle === undefined;
  }

  // read(buffer, offset, length, position), read(buffer, options) or
  // read(options), as FileHandle.read: position null (or -1) reads at the
  // handle's own position and moves it on.
  async read(buffer, offset, length, position) {
    if (!ArrayBuffer.isView(buffer)) {
      if (buffer !== undefined && (typeof buffer !== 'object' || buffer === null)) {
        throw invalidType('buffer', 'an instance of Buffer, TypedArray, or DataView', buffer);
      }
      ({ buffer = Buffer.alloc(16384), offset, length, position } = buffer ?? {});
      checkBytes(buffer, 'buffer');
    } else if (typeof offset === 'object' && offset !== null) {
      ({ offset, length, position } = offset);
    }
    offset = offset === undefined || offset === null ? 0 : checkInteger(offset, 'offset', 0, buffer.byteLength);
    length = length === undefined || length === null
      ? buffer.byteLength - offset
      : checkInteger(length, 'length', 0, buffer.byteLength - offset);
    const own = position === undefined || position === null || position === -1 || position === -1n;
    if (!own) {
      if (typeof position === 'bigint') {
        if (position < 0n || position > 0xffffffffffffffffn) {
          throw outOfRange('position', '>= 0n && <= 2n ** 64n - 1n', position);
        }
      } else {
        checkInteger(position, 'position', 0);
      }
    }
    if (this.#handle === undefined) throw causeError(EBADF, 'read');
    if (length === 0) return { bytesRead: 0, buffer };
    const handle = this.#handle;
    if (!own) return { bytesRead: await this.#readAt(handle, buffer, offset, length, position), buffer };
    const read = this.#turn.then(async () => {
      const bytesRead = await this.#readAt(handle, buffer, offset, length, this.#position);
      this.#position += bytesRead;
      return bytesRead;
    });
    this.#turn = read.catch(() => {});
    return { bytesRead: await read, buffer };
  }

  async #readAt(handle, buffer, offset, length, position) {
    try {
      return await native.readerRead(handle, buffer, offset, length, position);
    } catch (error) {
      throw translate(error, 'read', this.#path);
    }
  }

  // Reads asked for before close() end with their bytes, those waiting for
  // their turn at the handle's position too; the reader is freed once the
  // reads running end.
  async close() {
    const handle = this.#handle;
    this.#handle = undefined;
    if (handle === undefined) return;
    await this.#turn;
    native.readerClose(handle);
  }

  // For the streams: the addon's read as it answers (the count, or the
  // addon's error for translate()), without the checks they have made.
  _readAt(buffer, length, position) {
    if (this.#handle === undefined) return Promise.reject(causeError(EBADF, 'read'));
    return native.readerRead(this.#handle, buffer, 0, length, position);
  }
}

// `await using` where the runtime has it.
if (typeof Symbol.asyncDispose === 'symbol') {
  RecordHandle.prototype[Symbol.asyncDispose] = RecordHandle.prototype.close;
}

module.exports = { RecordHandle };
