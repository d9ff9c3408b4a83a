'use strict';
// Reading: RecordHandle.read as FileHandle.read, createReadStream with
// every start/end form as fs.createReadStream of the plain file, an HTTP
// server answering ranges, and reads that fail rather than give wrong bytes.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { pipeline } = require('node:stream');
const { test } = require('node:test');
const { inspect } = require('node:util');
const { kestrane, scratchDir, plainBytes, recordPair, drain, matchesCode } = require('./helpers');

const dir = scratchDir();
const plain = plainBytes(200003, 3);
const { plainPath, recordPath } = recordPair(dir, 'data', plain);

test('RecordHandle.read reads as FileHandle.read at any position and at its own', async () => {
  const handle = await kestrane.open(recordPath);
  const file = await fs.promises.open(plainPath);
  try {
    assert.equal(handle.size, plain.length);
    const cases = [
      [0, 100, 0], [5, 1000, 199000], [0, 4096, plain.length - 10], [0, 10, plain.length],
      [0, 10, plain.length + 5], [0, 0, 7], [0, 65536, 65535],
    ];
    for (const [offset, length, position] of cases) {
      const ours = Buffer.alloc(length + offset);
      const theirs = Buffer.alloc(length + offset);
      const got = await handle.read(ours, offset, length, position);
      const want = await file.read(theirs, offset, length, position);
      assert.equal(got.bytesRead, want.bytesRead, `${offset} ${length} ${position}`);
      assert.equal(got.buffer, ours);
      assert.deepEqual(ours, theirs);
    }
    // Its own position: null, -1 or none, moving on by what was read.
    const first = await handle.read(Buffer.alloc(10), 0, 10, null);
    const second = await handle.read({ buffer: Buffer.alloc(20), position: -1 });
    const third = await handle.read(Buffer.alloc(5), { length: 3 });
    assert.deepEqual(Buffer.concat([first.buffer, second.buffer, third.buffer.subarray(0, 3)]),
      plain.subarray(0, 33));
    // Views that start inside their memory, and BigInt positions: the bytes
    // land at the view's offset and nowhere else.
    const views = [
      ['Uint32Array', (memory) => new Uint32Array(memory, 8, 4), 0, 16, 100],
      ['Float64Array', (memory) => new Float64Array(memory, 16, 3), 8, 16, 5000],
      ['DataView', (memory) => new DataView(memory, 3, 20), 2, 17, 123457n],
      ['Buffer slice', (memory) => Buffer.from(memory).subarray(31, 40), 1, 8, BigInt(plain.length - 4)],
    ];
    for (const [name, make, offset, length, position] of views) {
      const memory = new ArrayBuffer(64);
      const view = make(memory);
      const { bytesRead } = await handle.read(view, offset, length, position);
      const at = Number(position);
      const want = Math.min(length, plain.length - at);
      assert.equal(bytesRead, want, name);
      const bytes = Buffer.from(memory);
      const start = view.byteOffset + offset;
      assert.deepEqual(bytes.subarray(start, start + want), plain.subarray(at, at + want), name);
      assert.ok(bytes.subarray(0, start).every((b) => b === 0), `${name}: written before the view`);
      assert.ok(bytes.subarray(start + want).every((b) => b === 0), `${name}: written after the range`);
    }
    // Past the end, as far as a BigInt goes: nothing read.
    assert.equal((await handle.read(Buffer.alloc(4), 0, 4, 2n ** 64n - 1n)).bytesRead, 0);
    // Many at once, all answered with their own bytes.
    const many = await Promise.all(Array.from({ length: 300 }, (_, i) =>
      handle.read(Buffer.alloc(777), 0, 777, (i * 7919) % plain.length)));
    many.forEach(({ bytesRead, buffer }, i) => {
      const at = (i * 7919) % plain.length;
      assert.deepEqual(buffer.subarray(0, bytesRead), plain.subarray(at, at + 777));
    });
  } finally {
    await handle.close();
    await file.close();
  }
});

test('RecordHandle refuses bad arguments, and every read once closed', async () => {
  const handle = await kestrane.open(recordPath);
  const buffer = Buffer.alloc(10);
  const cases = [
    [() => handle.read('text'), 'ERR_INVALID_ARG_TYPE'],
    [() => handle.read(buffer, 11), 'ERR_OUT_OF_RANGE'],
    [() => handle.read(buffer, 5, 6), 'ERR_OUT_OF_RANGE'],
    [() => handle.read(buffer, 0, 10, -2), 'ERR_OUT_OF_RANGE'],
    [() => handle.read(buffer, 0, 10, 1.5), 'ERR_OUT_OF_RANGE'],
    [() => handle.read(buffer, 0, 10, '1'), 'ERR_INVALID_ARG_TYPE'],
    [() => handle.read(buffer, 0, 10, NaN), 'ERR_OUT_OF_RANGE'],
    [() => handle.read(buffer, 0, 10, Infinity), 'ERR_OUT_OF_RANGE'],
    [() => handle.read(buffer, 0, 10, 2 ** 53), 'ERR_OUT_OF_RANGE'],
    [() => handle.read(buffer, 0, 10, -5n), 'ERR_OUT_OF_RANGE'],
    [() => handle.read(buffer, 0, 10, 2n ** 64n), 'ERR_OUT_OF_RANGE'],
    [() => handle.read(buffer, 0n, 10, 0), 'ERR_INVALID_ARG_TYPE'],
    [() => handle.read(buffer, 0.5, 1, 0), 'ERR_OUT_OF_RANGE'],
    [() => handle.read(buffer, 0, -1, 0), 'ERR_OUT_OF_RANGE'],
    [() => handle.read(null), 'ERR_INVALID_ARG_TYPE'],
    [() => handle.read({ buffer: [1, 2] }), 'ERR_INVALID_ARG_TYPE'],
  ];
  for (const [call, code] of cases) await assert.rejects(call, matchesCode(code));
  // A read running when close is asked for still ends with its bytes.
  const running = handle.read(Buffer.alloc(50000), 0, 50000, 1000);
  await handle.close();
  assert.equal((await running).bytesRead, 50000);
  assert.ok(handle.closed);
  await assert.rejects(handle.read(buffer, 0, 10, 0), matchesCode('EBADF'));
  await handle.close(); // twice: nothing
});

test('reads at the handle\'s own position take turns, and those asked for before close end', async () => {
  const handle = await kestrane.open(recordPath);
  // Of different lengths, all at once: each has the bytes after the one
  // asked for before it, whatever order the thread pool runs them in.
  const lengths = [1, 70000, 3, 4096, 65537, 9, 60000, 1000];
  const reads = lengths.map((length) => handle.read(Buffer.alloc(length)));
  const closed = handle.close();
  await assert.rejects(handle.read(Buffer.alloc(1)), matchesCode('EBADF'));
  const results = await Promise.all(reads);
  await closed;
  let at = 0;
  results.forEach(({ bytesRead, buffer }, i) => {
    const want = Math.min(lengths[i], plain.length - at);
    assert.equal(bytesRead, want, `read ${i}`);
    assert.deepEqual(buffer.subarray(0, bytesRead), plain.subarray(at, at + want), `read ${i}`);
    at += bytesRead;
  });
  assert.equal(at, plain.length);
  assert.ok(handle.closed);
});

test('open refuses what is no record with its cause and path', async () => {
  const empty = path.join(dir, 'empty');
  fs.writeFileSync(empty, '');
  const notRecord = path.join(dir, 'not-a-record');
  fs.writeFileSync(notRecord, Buffer.from([30, 1, 2]));
  const missing = path.join(dir, 'missing');
  // A FIFO with no writer: refused at once, not waited on.
  const fifo = path.join(dir, 'fifo');
  execFileSync('mkfifo', [fifo]);
  const cases = [
    [missing, 'ENOENT'], [dir, 'EISDIR'], [empty, 'KESTRANE_EMPTY_SOURCE'],
    [notRecord, 'KESTRANE_NOT_A_RECORD'], ['/dev/null', 'KESTRANE_NOT_A_FILE'],
    [fifo, 'KESTRANE_NOT_A_FILE'], [path.join(plainPath, 'below'), 'ENOTDIR'],
  ];
  for (const [where, code] of cases) {
    await assert.rejects(kestrane.open(where), matchesCode(code, { path: where, syscall: 'open' }));
    const error = await new Promise((resolve) => kestrane.createReadStream(where).on('error', resolve));
    assert.equal(error.code, code);
    assert.equal(error.path, where);
  }
  await assert.rejects(kestrane.open(7), matchesCode('ERR_INVALID_ARG_TYPE'));
  assert.throws(() => kestrane.createReadStream({}), matchesCode('ERR_INVALID_ARG_TYPE'));
});

// What a stream gives, or the error (its class and code) it is refused with.
async function outcome(make) {
  try {
    return { bytes: await drain(make()) };
  } catch (error) {
    return { error: `${error.name} ${error.code}` };
  }
}

test('createReadStream takes every start and end as fs.createReadStream', async () => {
  const size = plain.length;
  const forms = [
    undefined, {}, { start: 0 }, { start: 1 }, { start: size - 1 }, { start: size },
    { start: size + 10 }, { end: 0 }, { end: 1 }, { end: size - 1 }, { end: size },
    { end: size + 1000 }, { start: 10, end: 10 }, { start: 65535, end: 65536 },
    { start: 1000, end: 150000, highWaterMark: 999 }, { start: size - 300, highWaterMark: 1 },
    { end: 70000, highWaterMark: 65536 }, { start: 0, end: Infinity }, { end: null },
    { start: undefined, end: undefined }, { start: 2 ** 40 },
    // Refused alike.
    { start: 11, end: 10 }, { start: -1 }, { end: -1 }, { start: 1.5 }, { end: 2.5 },
    { start: '1' }, { end: '9' }, { start: null }, { start: NaN }, { highWaterMark: -1 },
  ];
  for (const options of forms) {
    const ours = await outcome(() => kestrane.createReadStream(recordPath, options));
    const theirs = await outcome(() => fs.createReadStream(plainPath, options));
    assert.deepEqual(ours, theirs, inspect(options));
  }
  // A record of no plain bytes, as an empty file.
  const none = recordPair(dir, 'none', Buffer.alloc(0));
  for (const options of [{}, { start: 0, end: 0 }, { start: 5 }]) {
    assert.deepEqual(await outcome(() => kestrane.createReadStream(none.recordPath, options)),
      await outcome(() => fs.createReadStream(none.plainPath, options)));
  }
  // An open handle, closed with the stream unless asked not to.
  const handle = await kestrane.open(recordPath);
  const kept = await drain(kestrane.createReadStream(handle, { start: 3, end: 99, autoClose: false }));
  assert.deepEqual(kept, plain.subarray(3, 100));
  assert.ok(!handle.closed);
  assert.deepEqual(await drain(kestrane.createReadStream(handle, { start: 100 })), plain.subarray(100));
  assert.ok(handle.closed);
});

// A range server as the README shows one, over a record.
function rangeServer(record) {
  return http.createServer(async (request, response) => {
    const handle = await kestrane.open(record);
    const size = handle.size;
    const match = /^bytes=(\d*)-(\d*)$/.exec(request.headers.range ?? '');
    let start = 0;
    let end = size - 1;
    if (match && match[1] !== '') {
      start = Number(match[1]);
      if (match[2] !== '') end = Math.min(Number(match[2]), end);
    } else if (match && match[2] !== '') {
      start = Math.max(0, size - Number(match[2]));
    }
    if (match && start > end) {
      await handle.close();
      response.writeHead(416, { 'content-range': `bytes */${size}` }).end();
      return;
    }
    response.writeHead(match ? 206 : 200, {
      'content-length': end - start + 1,
      ...(match && { 'content-range': `bytes ${start}-${end}/${size}` }),
    });
    pipeline(kestrane.createReadStream(handle, { start, end }), response, () => {});
  });
}

function get(port, agent, range) {
  return new Promise((resolve, reject) => {
    http.get({ port, agent, headers: range ? { range } : {} }, (response) => {
      drain(response).then((body) => resolve({ status: response.statusCode, headers: response.headers, body }), reject);
    }).on('error', reject);
  });
}

test('a read stream destroyed while a read runs closes what it opened, and only that', async () => {
  const cases = [
    ['its own reader', undefined, false],
    ['its own reader, with an error', new Error('gone'), false],
    ['a handle given, autoClose false', undefined, true],
  ];
  for (const [name, reason, given] of cases) {
    const handle = given ? await kestrane.open(recordPath) : undefined;
    const stream = kestrane.createReadStream(handle ?? recordPath, { highWaterMark: 150000, autoClose: !given });
    let opened = handle;
    stream.on('open', (made) => { opened = made; });
    const errors = [];
    stream.on('error', (error) => errors.push(error));
    // Once constructed ('ready' comes just before), a read asked of the
    // reader, not yet answered.
    if (!given) await new Promise((resolve) => stream.once('ready', resolve));
    await new Promise(setImmediate);
    stream.read(0);
    stream.destroy(reason);
    await new Promise((resolve) => stream.on('close', resolve));
    assert.deepEqual(errors, reason ? [reason] : [], name);
    assert.equal(opened.closed, !given, name);
    if (given) {
      const { bytesRead, buffer } = await handle.read(Buffer.alloc(100), 0, 100, 1000);
      assert.deepEqual(buffer.subarray(0, bytesRead), plain.subarray(1000, 1100), name);
      await handle.close();
    }
  }
});

test('an HTTP server answers 200 concurrent range requests with the plain bytes', async () => {
  const server = rangeServer(recordPath);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
  try {
    const size = plain.length;
    const requests = [];
    let state = 12345;
    const next = (limit) => {
      state = (Math.imul(state, 1103515245) + 12345) >>> 0;
      return state % limit;
    };
    for (let i = 0; i < 200; ++i) {
      const start = next(size);
      const form = i % 4;
      const range = form === 0 ? `bytes=${start}-${start + next(70000)}`
        : form === 1 ? `bytes=${start}-`
          : form === 2 ? `bytes=-${1 + next(5000)}`
            : i % 8 === 3 ? undefined : `bytes=${start}-${size + 100}`;
      requests.push(get(server.address().port, agent, range).then((answer) => ({ range, answer })));
    }
    for (const { range, answer } of await Promise.all(requests)) {
      const { start, end } = expectedRange(range, size);
      assert.equal(answer.status, range ? 206 : 200, range);
      assert.equal(Number(answer.headers['content-length']), end - start + 1);
      assert.ok(answer.body.equals(plain.subarray(start, end + 1)), range);
    }
    const refused = await get(server.address().port, agent, `bytes=${size}-`);
    assert.equal(refused.status, 416);
  } finally {
    agent.destroy();
    await new Promise((resolve) => server.close(resolve));
  }
});

function expectedRange(range, size) {
  if (!range) return { start: 0, end: size - 1 };
  const [from, to] = range.slice(6).split('-');
  if (from === '') return { start: Math.max(0, size - Number(to)), end: size - 1 };
  return { start: Number(from), end: to === '' ? size - 1 : Math.min(Number(to), size - 1) };
}

test('a record cut short or rewritten under a reader fails, never ends short', async () => {
  const { recordPath: cut } = recordPair(dir, 'cut', plain);
  const stream = kestrane.createReadStream(cut, { highWaterMark: 10000 });
  const received = [];
  const failed = new Promise((resolve) => stream.on('error', resolve));
  const ended = new Promise((resolve) => stream.on('end', resolve));
  await new Promise((resolve) => stream.once('data', (data) => {
    received.push(data);
    stream.pause();
    fs.truncateSync(cut, 50001);
    stream.on('data', (more) => received.push(more)).resume();
    resolve();
  }));
  const error = await Promise.race([failed, ended.then(() => undefined)]);
  assert.ok(error, 'the stream ended as if the record were whole');
  assert.equal(error.code, 'KESTRANE_SOURCE_CHANGED');
  assert.equal(error.path, cut);
  const got = Buffer.concat(received);
  assert.deepEqual(got, plain.subarray(0, got.length));

  // Its first byte no longer a key index: EIO, as the library answers.
  const { recordPath: rewritten } = recordPair(dir, 'rewritten', plain);
  const handle = await kestrane.open(rewritten);
  const fd = fs.openSync(rewritten, 'r+');
  fs.writeSync(fd, Buffer.from([200]), 0, 1, 0);
  fs.closeSync(fd);
  await assert.rejects(handle.read(Buffer.alloc(10), 0, 10, 0), matchesCode('EIO', { path: rewritten }));
  await handle.close();

  // Replaced whole under an open handle: by a rename, the handle keeps the
  // file it opened (as a FileHandle does); rewritten in place under another
  // key index, it reads the new bytes with their own key.
  const other = plainBytes(plain.length, 11);
  const replacements = [
    ['renamed over', (where) => {
      fs.writeFileSync(`${where}.new`, kestrane.encrypt(other, 12));
      fs.renameSync(`${where}.new`, where);
    }, plain],
    ['rewritten in place', (where) => {
      const fd = fs.openSync(where, 'r+');
      fs.writeSync(fd, kestrane.encrypt(other, 25), 0, plain.length + 1, 0);
      fs.closeSync(fd);
    }, other],
  ];
  for (const [name, replace, want] of replacements) {
    const { recordPath: where } = recordPair(dir, 'replaced', plain);
    // Times in the past, so that the rewrite shows in them even where the
    // file system's clock is coarse.
    fs.utimesSync(where, 1, 1);
    const open = await kestrane.open(where);
    replace(where);
    const { bytesRead, buffer } = await open.read(Buffer.alloc(5000), 0, 5000, 100000);
    assert.deepEqual(buffer.subarray(0, bytesRead), want.subarray(100000, 105000), name);
    await open.close();
  }
});
