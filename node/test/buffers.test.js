'use strict';
// Buffers and whole files: round trips at the sizes around the library's
// boundaries, and the causes of what they refuse.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { kestrane, scratchDir, plainBytes, matchesCode } = require('./helpers');

const dir = scratchDir();
const sizes = [1, 64 * 1024 - 1, 64 * 1024, 64 * 1024 + 1, 3 * 64 * 1024 + 5];

test('buffers round trip with the key index asked for', () => {
  for (const size of sizes) {
    const plain = plainBytes(size, size);
    const record = kestrane.encrypt(plain, size % 30);
    assert.equal(record.length, size + 1);
    assert.equal(record[0], size % 30);
    assert.notDeepEqual(record.subarray(1), plain);
    assert.deepEqual(kestrane.decrypt(record), plain, `size ${size}`);
  }
  // Any view of bytes, at its own offset in its buffer.
  const plain = plainBytes(1000);
  const view = new DataView(plain.buffer, plain.byteOffset + 10, 100);
  assert.deepEqual(kestrane.decrypt(kestrane.encrypt(view, 3)), plain.subarray(10, 110));
  // A record of one byte holds no plain bytes.
  assert.equal(kestrane.decrypt(Buffer.from([29])).length, 0);
  assert.ok(kestrane.encrypt(Buffer.from('x'))[0] < 30);
});

test('files round trip through encryptFile and decryptFile', async () => {
  for (const size of sizes) {
    const plain = plainBytes(size, size);
    const from = path.join(dir, `plain-${size}`);
    const record = path.join(dir, `record-${size}`);
    const back = path.join(dir, `back-${size}`);
    fs.writeFileSync(from, plain);
    await kestrane.encryptFile(from, record);
    assert.deepEqual(kestrane.decrypt(fs.readFileSync(record)), plain);
    await kestrane.decryptFile(new URL(`file://${record}`), Buffer.from(back));
    assert.deepEqual(fs.readFileSync(back), plain);
  }
});

test('an empty file, a record of no plain bytes, and buffers round trip through the streams', async () => {
  for (const size of [0, ...sizes]) {
    const plain = plainBytes(size, size + 1);
    const record = path.join(dir, `stream-${size}.k`);
    const writer = kestrane.createWriteStream(record, { keyIndex: 11 });
    await new Promise((resolve, reject) => writer.on('error', reject).end(plain, resolve));
    assert.equal(fs.statSync(record).size, size + 1);
    assert.equal(fs.readFileSync(record)[0], 11);
    const handle = await kestrane.open(record);
    assert.equal(handle.size, size);
    const into = Buffer.alloc(size + 10);
    const { bytesRead } = await handle.read(into, 0, into.length, 0);
    assert.equal(bytesRead, size);
    assert.deepEqual(into.subarray(0, size), plain);
    await handle.close();
  }
  // An empty plain file is no source of a record for the file operation.
  const empty = path.join(dir, 'empty');
  fs.writeFileSync(empty, '');
  await assert.rejects(kestrane.encryptFile(empty, path.join(dir, 'never')),
    matchesCode('KESTRANE_EMPTY_SOURCE', { path: empty }));
});

test('a sparse record past 4 GiB reads at every position', async () => {
  // The record's zero bytes hold the table itself, so its plain bytes there
  // are known from a record of zeros; past 4 GiB a piece of real data.
  const keyIndex = 5;
  const cycle = kestrane.encrypt(Buffer.alloc(30), keyIndex).subarray(1);
  const far = 2 ** 32 + 30 * 1000; // a whole number of table cycles
  const piece = plainBytes(100000, 9);
  const size = far + piece.length + 4096;
  const record = path.join(dir, 'sparse.k');
  const fd = fs.openSync(record, 'w');
  try {
    fs.writeSync(fd, Buffer.from([keyIndex]), 0, 1, 0);
    fs.writeSync(fd, kestrane.encrypt(piece, keyIndex).subarray(1), 0, piece.length, far + 1);
    fs.ftruncateSync(fd, size + 1);
  } finally {
    fs.closeSync(fd);
  }
  const expectedAt = (position, length) => {
    const bytes = Buffer.alloc(length);
    for (let i = 0; i < length; ++i) {
      const at = position + i;
      bytes[i] = at >= far && at < far + piece.length ? piece[at - far] : cycle[at % 30];
    }
    return bytes;
  };

  const handle = await kestrane.open(record);
  assert.equal(handle.size, size);
  for (const position of [0, 2 ** 32 - 7, 2 ** 32, far - 3, far + 50000, size - 10]) {
    const into = Buffer.alloc(100);
    const { bytesRead } = await handle.read(into, 0, 100, position);
    assert.equal(bytesRead, Math.min(100, size - position));
    assert.deepEqual(into.subarray(0, bytesRead), expectedAt(position, bytesRead), `at ${position}`);
  }
  const big = Buffer.alloc(8);
  assert.equal((await handle.read(big, 0, 8, BigInt(size - 4))).bytesRead, 4);
  assert.equal((await handle.read(big, 0, 8, 2n ** 63n)).bytesRead, 0);
  await handle.close();

  const start = far - 1000;
  const end = far + piece.length + 999;
  const streamed = await new Promise((resolve, reject) => {
    const pieces = [];
    kestrane.createReadStream(record, { start, end, highWaterMark: 7000 })
      .on('data', (data) => pieces.push(data)).on('error', reject)
      .on('end', () => resolve(Buffer.concat(pieces)));
  });
  assert.deepEqual(streamed, expectedAt(start, end - start + 1));
  // Past what the buffer and file operations take.
  await assert.rejects(kestrane.decryptFile(record, path.join(dir, 'sparse.plain')),
    matchesCode('KESTRANE_TOO_LARGE'));
  assert.ok(!fs.existsSync(path.join(dir, 'sparse.plain')));
});

test('bad inputs to buffers and files fail with codes', async () => {
  const file = path.join(dir, 'plain');
  fs.writeFileSync(file, 'plain bytes');
  const notRecord = path.join(dir, 'not-a-record');
  fs.writeFileSync(notRecord, Buffer.from([200, 1, 2, 3]));
  const throwing = [
    [() => kestrane.encrypt('text'), 'ERR_INVALID_ARG_TYPE'],
    [() => kestrane.encrypt(null), 'ERR_INVALID_ARG_TYPE'],
    [() => kestrane.encrypt(new ArrayBuffer(4)), 'ERR_INVALID_ARG_TYPE'],
    [() => kestrane.encrypt(Buffer.alloc(0)), 'KESTRANE_EMPTY_SOURCE'],
    [() => kestrane.encrypt(Buffer.alloc(1), 30), 'ERR_OUT_OF_RANGE'],
    [() => kestrane.encrypt(Buffer.alloc(1), -1), 'ERR_OUT_OF_RANGE'],
    [() => kestrane.encrypt(Buffer.alloc(1), 1.5), 'ERR_OUT_OF_RANGE'],
    [() => kestrane.encrypt(Buffer.alloc(1), '3'), 'ERR_INVALID_ARG_TYPE'],
    [() => kestrane.decrypt(), 'ERR_INVALID_ARG_TYPE'],
    [() => kestrane.decrypt(Buffer.alloc(0)), 'KESTRANE_EMPTY_SOURCE'],
    [() => kestrane.decrypt(Buffer.from([30, 1])), 'KESTRANE_NOT_A_RECORD'],
  ];
  for (const [call, code] of throwing) assert.throws(call, matchesCode(code));

  const missing = path.join(dir, 'missing');
  const rejecting = [
    [() => kestrane.encryptFile(42, file), 'ERR_INVALID_ARG_TYPE'],
    [() => kestrane.encryptFile(file), 'ERR_INVALID_ARG_TYPE'],
    [() => kestrane.encryptFile('', file), 'ERR_INVALID_ARG_VALUE'],
    [() => kestrane.encryptFile(`${file}\u0000x`, file), 'ERR_INVALID_ARG_VALUE'],
    [() => kestrane.encryptFile(missing, path.join(dir, 'out')), 'ENOENT', missing],
    [() => kestrane.encryptFile(dir, path.join(dir, 'out')), 'EISDIR', dir],
    [() => kestrane.encryptFile(file, path.join(missing, 'out')), 'ENOENT', file],
    [() => kestrane.decryptFile(notRecord, path.join(dir, 'out')), 'KESTRANE_NOT_A_RECORD', notRecord],
    [() => kestrane.decryptFile('/dev/null', path.join(dir, 'out')), 'KESTRANE_NOT_A_FILE'],
  ];
  for (const [call, code, where] of rejecting) {
    await assert.rejects(call, matchesCode(code, where ? { path: where } : {}));
  }
  assert.ok(!fs.existsSync(path.join(dir, 'out')));
});
