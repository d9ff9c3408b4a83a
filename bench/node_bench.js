'use strict';
// One measured operation per process, for node_bench.sh:
//   node node_bench.js fs-stream|stream RECORD        everything to a null sink
//   node node_bench.js fs-random|random RECORD COUNT  4 KiB reads, one at a time
//   node node_bench.js encrypt-file|write-stream PLAIN OUT
//   node node_bench.js feed PLAIN                     the write stream's source alone
//   node node_bench.js write-memory MIB OUT           the write stream fed from memory
// "fs-" are Node's own ways over the same file; the others the package's.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { Readable, Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const kestrane = require(path.join(__dirname, '..', 'node'));

const nullSink = () => new Writable({
  write(chunk, encoding, callback) { callback(); },
  writev(chunks, callback) { callback(); },
});

// The same positions for both ways: a fixed generator over whole pages.
async function randomReads(open, file, count) {
  const handle = await open(file);
  const pages = Math.floor((handle.size ?? (await handle.stat()).size) / 4096);
  const buffer = Buffer.alloc(4096);
  let state = 1;
  let total = 0;
  for (let i = 0; i < count; ++i) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    const { bytesRead } = await handle.read(buffer, 0, 4096, (state % pages) * 4096);
    total += bytesRead;
  }
  await handle.close();
  return total;
}

// MIB pieces of 1 MiB from 16 buffers made first, written in turn: more
// than a core's cache, few enough that making them (fresh memory, faulted
// in page by page) costs little beside the writes.
function fromMemory(mib) {
  const random = crypto.randomBytes(1 << 20);
  const buffers = Array.from({ length: 16 }, (_, i) => {
    const buffer = Buffer.allocUnsafeSlow(1 << 20);
    random.copy(buffer, 0, i);
    random.copy(buffer, (1 << 20) - i, 0, i);
    return buffer;
  });
  return Readable.from((function* pieces() {
    for (let i = 0; i < mib; ++i) yield buffers[i % buffers.length];
  })(), { objectMode: false });
}

const [mode, file, other] = process.argv.slice(2);
const operations = {
  'fs-stream': () => pipeline(fs.createReadStream(file), nullSink()),
  stream: () => pipeline(kestrane.createReadStream(file), nullSink()),
  'fs-random': () => randomReads((f) => fs.promises.open(f), file, Number(other)),
  random: () => randomReads(kestrane.open, file, Number(other)),
  'encrypt-file': () => kestrane.encryptFile(file, other),
  // The plain file read in 1 MiB pieces: the write, not fs's reads of 64 KiB,
  // is what is measured.
  'write-stream': () => pipeline(fs.createReadStream(file, { highWaterMark: 1 << 20 }),
    kestrane.createWriteStream(other)),
  // What feeding the write stream costs by itself: a floor under its figure
  // (fs reads into new memory for every piece; encryptFile reads into one
  // buffer that stays in the cache).
  feed: () => pipeline(fs.createReadStream(file, { highWaterMark: 1 << 20 }), nullSink()),
  'write-memory': () => pipeline(fromMemory(Number(file)), kestrane.createWriteStream(other)),
};
operations[mode]().catch((error) => {
  console.error(error);
  process.exit(1);
});
