'use strict';
// The streams: RecordReadStream reads a record's plain bytes over a range
// as fs.ReadStream reads a file's (start, inclusive end, highWaterMark,
// autoClose), so a server answers Range: requests over records as over
// plain files; RecordWriteStream writes a record through the library's
// writer and commits it whole when the stream finishes; destroyed or
// failed before that, it leaves the destination as it was.

const { Readable, Writable } = require('node:stream');
const { native, translate } = require('./native');
const { checkPath, checkInteger, checkKeyIndex, outOfRange } = require('./arguments');
const { RecordHandle } = require('./handle');

const kDefaultReadChunk = 64 * 1024;
// Written pieces gather up to this much while the writer is busy, and go to
// it in one call: the next pieces are read meanwhile (with fs's 16 KiB, a
// pipeline reads and writes in turn).
const kDefaultWriteBuffer = 1024 * 1024;

function optionsOf(options) {
  if (options === undefined || options === null) return {};
  if (typeof options === 'string') return { encoding: options };
  return options;
}

class RecordReadStream extends Readable {
  #handle;
  #ownsHandle;
  #end;

  constructor(path, options) {
    options = optionsOf(options);
    const given = path instanceof RecordHandle;
    if (!given) path = checkPath(path);
    let start = 0;
    if (options.start !== undefined) start = checkInteger(options.start, 'start');
    const end = options.end === undefined ? Infinity : options.end;
    if (end !== Infinity) {
      checkInteger(end, 'end');
      if (start > end) throw outOfRange('start', `<= "end" (here: ${end})`, start);
    }
    super({
      highWaterMark: options.highWaterMark ?? kDefaultReadChunk,
      encoding: options.encoding,
      emitClose: options.emitClose ?? true,
      autoDestroy: options.autoDestroy ?? true,
      signal: options.signal,
    });
    this.path = given ? path.path : path;
    this.start = options.start;
    this.end = end;
    this.pos = start;
    this.bytesRead = 0;
    this.#end = end;
    this.#ownsHandle = !given || (options.autoClose ?? true);
    this.#handle = given ? path : undefined;
  }

  get pending() {
    return this.#handle === undefined;
  }

  _construct(callback) {
    if (this.#handle !== undefined) {
      callback();
      return;
    }
    RecordHandle.open(this.path).then((handle) => {
      this.#handle = handle;
      this.emit('open', handle);
      this.emit('ready');
      callback();
    }, callback);
  }

  _read(n) {
    const length = Math.min(this.#end - this.pos + 1, n);
    if (length <= 0) {
      this.push(null);
      return;
    }
    const buffer = Buffer.allocUnsafeSlow(length);
    this.#handle._readAt(buffer, length, this.pos).then((bytesRead) => {
      if (this.destroyed) return;
      if (bytesRead === 0) {
        this.push(null);
        return;
      }
      this.pos += bytesRead;
      this.bytesRead += bytesRead;
      this.push(bytesRead < length ? buffer.subarray(0, bytesRead) : buffer);
    }, (error) => this.destroy(translate(error, 'read', this.path)));
  }

  _destroy(error, callback) {
    const handle = this.#handle;
    if (handle === undefined || !this.#ownsHandle) {
      callback(error);
      return;
    }
    handle.close().then(() => callback(error), (closeError) => callback(error ?? closeError));
  }

  close(callback) {
    if (typeof callback === 'function') this.once('close', callback);
    this.destroy();
  }
}

class RecordWriteStream extends Writable {
  #handle;
  #keyIndex;
  #committed = false;

  constructor(path, options) {
    options = optionsOf(options);
    path = checkPath(path);
    const keyIndex = checkKeyIndex(options.keyIndex);
    super({
      highWaterMark: options.highWaterMark ?? kDefaultWriteBuffer,
      decodeStrings: true,
      defaultEncoding: options.encoding ?? 'utf8',
      emitClose: options.emitClose ?? true,
      autoDestroy: true,
      signal: options.signal,
    });
    this.path = path;
    this.bytesWritten = 0;
    this.#keyIndex = keyIndex;
  }

  get pending() {
    return this.#handle === undefined;
  }

  _construct(callback) {
    native.writerCreate(this.path, this.#keyIndex).then((handle) => {
      this.#handle = handle;
      this.emit('open');
      this.emit('ready');
      callback();
    }, (error) => callback(translate(error, 'open', this.path)));
  }

  // The addon's call running, if any: 'close' waits for it, so that the
  // destination is settled (dropped work removed, or a commit done) by then.
  #running;

  #run(call, callback, syscall) {
    const running = call();
    this.#running = running;
    running.then(() => callback(), (error) => callback(translate(error, syscall, this.path)))
      .finally(() => {
        if (this.#running === running) this.#running = undefined;
      });
  }

  _write(chunk, encoding, callback) {
    this.#run(() => native.writerWrite(this.#handle, [chunk]).then(() => {
      this.bytesWritten += chunk.length;
    }), callback, 'write');
  }

  _writev(chunks, callback) {
    const pieces = chunks.map(({ chunk }) => chunk);
    this.#run(() => native.writerWrite(this.#handle, pieces).then(() => {
      for (const piece of pieces) this.bytesWritten += piece.length;
    }), callback, 'write');
  }

  _final(callback) {
    this.#run(() => native.writerCommit(this.#handle).then(() => {
      this.#committed = true;
    }), callback, 'commit');
  }

  // Destroyed before the commit, or after a failure: the work is dropped,
  // the destination as it was. A write running ends first (the addon
  // aborts at its end); a commit running goes on. Either way the stream
  // closes once it has ended.
  _destroy(error, callback) {
    if (this.#handle !== undefined && !this.#committed) native.writerAbort(this.#handle);
    const running = this.#running;
    if (running === undefined) {
      callback(error);
      return;
    }
    const done = () => callback(error);
    running.then(done, done);
  }

  close(callback) {
    if (typeof callback === 'function') this.once('close', callback);
    if (!this.writableEnded) this.end();
    else if (this.writableFinished) this.destroy();
  }
}

module.exports = { RecordReadStream, RecordWriteStream };
