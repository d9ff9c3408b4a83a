'use strict';
// Writing: createWriteStream commits the record whole on finish, keeps an
// existing destination's mode and owner, and leaves the destination as it
// was when destroyed, failed or killed before that.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { Readable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { test } = require('node:test');
const { kestrane, scratchDir, plainBytes, drain, matchesCode } = require('./helpers');
const { native } = require('../lib/native');

const root = scratchDir();
let made = 0;
// A directory of its own for each case, so that what is left beside the
// destination shows.
function caseDir() {
  const dir = path.join(root, `case-${++made}`);
  fs.mkdirSync(dir);
  return dir;
}

function finished(stream) {
  return new Promise((resolve, reject) => stream.on('error', reject).on('close', resolve));
}

test('pipeline works both ways: a plain file into a record and back out', async () => {
  const dir = caseDir();
  const plain = plainBytes(1000003, 4);
  fs.writeFileSync(path.join(dir, 'plain'), plain);
  const record = path.join(dir, 'record.k');
  const writer = kestrane.createWriteStream(record, { keyIndex: 21 });
  await pipeline(fs.createReadStream(path.join(dir, 'plain'), { highWaterMark: 7777 }), writer);
  assert.equal(writer.bytesWritten, plain.length);
  assert.equal(fs.readFileSync(record)[0], 21);
  assert.deepEqual(kestrane.decrypt(fs.readFileSync(record)), plain);
  await pipeline(kestrane.createReadStream(record), fs.createWriteStream(path.join(dir, 'back')));
  assert.deepEqual(fs.readFileSync(path.join(dir, 'back')), plain);
  // Strings and many small writes at once (gathered into one call).
  const text = kestrane.createWriteStream(path.join(dir, 'text.k'));
  await pipeline(Readable.from(['ab', 'cd', Buffer.from('ef'), 'é']), text);
  assert.equal(kestrane.decrypt(fs.readFileSync(path.join(dir, 'text.k'))).toString(), 'abcdefé');
  assert.deepEqual(fs.readdirSync(dir).sort(), ['back', 'plain', 'record.k', 'text.k']);
});

test('a stream destroyed or failed part-way leaves the destination as it was', async () => {
  const dir = caseDir();
  const existing = path.join(dir, 'existing.k');
  const before = kestrane.encrypt(Buffer.from('the old content'), 2);
  fs.writeFileSync(existing, before);
  for (const [target, reason] of [[existing, new Error('stop')], [existing, undefined],
    [path.join(dir, 'new.k'), new Error('stop')], [path.join(dir, 'new.k'), undefined]]) {
    const stream = kestrane.createWriteStream(target);
    for (let i = 0; i < 5; ++i) {
      await new Promise((resolve, reject) => stream.write(plainBytes(300000, i), (e) => (e ? reject(e) : resolve())));
    }
    stream.write(plainBytes(100000)); // still running when destroyed
    stream.destroy(reason);
    await finished(stream).catch((error) => assert.equal(error, reason));
    assert.deepEqual(fs.readFileSync(existing), before);
    assert.deepEqual(fs.readdirSync(dir), ['existing.k']);
  }
  // A source that fails: pipeline destroys the writer with its error.
  const failing = Readable.from((function* source() {
    yield plainBytes(100000);
    throw Object.assign(new Error('the source failed'), { code: 'ESOURCE' });
  })());
  await assert.rejects(pipeline(failing, kestrane.createWriteStream(existing)), matchesCode('ESOURCE'));
  assert.deepEqual(fs.readFileSync(existing), before);
  assert.deepEqual(fs.readdirSync(dir), ['existing.k']);
});

test('a stream that fails mid-way (the file size limit) leaves the destination and takes no more', async () => {
  const dir = caseDir();
  const target = path.join(dir, 'target.k');
  const before = kestrane.encrypt(plainBytes(3000, 8), 4);
  fs.writeFileSync(target, before);
  // Files of at most 1 MiB for the child (node ignores SIGXFSZ, so the
  // write fails with EFBIG); 4 MiB asked for.
  const script = `
    const kestrane = require(${JSON.stringify(path.join(__dirname, '..'))});
    const stream = kestrane.createWriteStream(${JSON.stringify(target)});
    const said = [];
    stream.on('error', (error) => {
      said.push([error.code, error.syscall, error.path]);
      stream.write(Buffer.alloc(10), (again) => {
        said.push(again.code);
        stream.end(() => {});
        setImmediate(() => console.log(JSON.stringify(said)));
      });
    });
    let left = 16;
    const next = () => { if (left-- > 0 && !stream.destroyed) stream.write(Buffer.alloc(1 << 18, left), next); };
    next();
  `;
  const out = execFileSync('/bin/sh', ['-c', 'ulimit -f 2048 && exec "$0" -e "$1"', process.execPath, script],
    { encoding: 'utf8', env: process.env });
  assert.deepEqual(JSON.parse(out), [['EFBIG', 'write', target], 'ERR_STREAM_DESTROYED']);
  assert.deepEqual(fs.readFileSync(target), before);
  assert.deepEqual(fs.readdirSync(dir), ['target.k']);
});

test('paths as fs takes them: odd bytes, Buffers and file: URLs', async () => {
  const dir = caseDir();
  const names = [
    Buffer.from([0x6b, 0xff, 0xfe, 0x0a, 0x80]), // no UTF-8, a newline
    'é 😀\t"\'$(x)', '-leading', ' spaced ', 'a\\b',
  ];
  const plain = plainBytes(100001, 9);
  for (const name of names) {
    const where = Buffer.isBuffer(name) ? Buffer.concat([Buffer.from(`${dir}/`), name]) : path.join(dir, name);
    const label = JSON.stringify(String(name));
    await pipeline(Readable.from([plain]), kestrane.createWriteStream(where, { keyIndex: 6 }));
    assert.deepEqual(kestrane.decrypt(fs.readFileSync(where)), plain, label);
    const handle = await kestrane.open(where);
    const { bytesRead, buffer } = await handle.read(Buffer.alloc(10), 0, 10, 500);
    await handle.close();
    assert.deepEqual(buffer.subarray(0, bytesRead), plain.subarray(500, 510), label);
    assert.deepEqual(await drain(kestrane.createReadStream(where, { start: 99990 })), plain.subarray(99990), label);
    const url = typeof where === 'string' ? pathToFileURL(where) : undefined;
    if (url) assert.deepEqual(await drain(kestrane.createReadStream(url, { end: 3 })), plain.subarray(0, 4), label);
    fs.rmSync(where);
  }
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('a stream destroyed while its commit runs closes once the destination is settled', async () => {
  const dir = caseDir();
  const target = path.join(dir, 'target.k');
  fs.writeFileSync(target, kestrane.encrypt(Buffer.from('old'), 3));
  const plain = plainBytes(300000, 10);
  const stream = kestrane.createWriteStream(target, { keyIndex: 8 });
  // Destroyed the moment the commit is asked of the addon: it goes on, and
  // 'close' comes after it, without 'finish'.
  const final = stream._final;
  stream._final = function finalThenDestroy(callback) {
    final.call(this, callback);
    this.destroy();
  };
  let finishedWhole = false;
  stream.on('finish', () => { finishedWhole = true; });
  stream.end(plain);
  await finished(stream);
  assert.deepEqual(kestrane.decrypt(fs.readFileSync(target)), plain);
  assert.equal(finishedWhole, false);
  assert.deepEqual(fs.readdirSync(dir), ['target.k']);
});

test('a commit over an existing destination keeps its mode, and its owner where root', async () => {
  const dir = caseDir();
  const target = path.join(dir, 'kept.k');
  fs.writeFileSync(target, 'anything');
  fs.chmodSync(target, 0o640);
  const asRoot = process.getuid?.() === 0;
  if (asRoot) fs.chownSync(target, 65534, 65534);
  const stream = kestrane.createWriteStream(target);
  await pipeline(Readable.from([plainBytes(70000, 5)]), stream);
  const stat = fs.statSync(target);
  assert.equal(stat.mode & 0o777, 0o640);
  if (asRoot) {
    assert.equal(stat.uid, 65534);
    assert.equal(stat.gid, 65534);
  }
  assert.deepEqual(await drain(kestrane.createReadStream(target)), plainBytes(70000, 5));
  assert.deepEqual(fs.readdirSync(dir), ['kept.k']);
});

test('a writer killed part-way leaves the destination old or new, and nothing beside it', async () => {
  const dir = caseDir();
  const target = path.join(dir, 'target.k');
  const before = kestrane.encrypt(plainBytes(5000, 6), 9);
  fs.writeFileSync(target, before);
  const child = spawn(process.execPath, ['-e', `
    const kestrane = require(${JSON.stringify(path.join(__dirname, '..'))});
    const stream = kestrane.createWriteStream(${JSON.stringify(target)});
    let left = 4;
    const piece = Buffer.alloc(1 << 20, 1);
    const next = () => (left-- > 0 ? stream.write(piece, next) : process.stdout.write('written\\n'));
    next();
    setInterval(() => {}, 1000);
  `], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal)));
  let said = '';
  for await (const data of child.stdout) {
    said += data;
    if (said.includes('written')) break;
  }
  assert.equal(said, 'written\n');
  child.kill('SIGKILL');
  assert.equal(await exited, 'SIGKILL');
  const after = fs.readFileSync(target);
  const whole = kestrane.encrypt(Buffer.alloc(4 << 20, 1), after[0]);
  assert.ok(after.equals(before) || after.equals(whole), 'the destination is a mixture');
  assert.deepEqual(fs.readdirSync(dir), ['target.k']);
});

test('bad destinations and arguments fail with codes', async () => {
  const dir = caseDir();
  const cases = [
    [dir, 'EISDIR'],
    [path.join(dir, 'missing', 'x.k'), 'ENOENT'],
  ];
  for (const [target, code] of cases) {
    const stream = kestrane.createWriteStream(target);
    const error = await new Promise((resolve) => stream.on('error', resolve));
    assert.equal(error.code, code);
    assert.equal(error.path, target);
  }
  assert.throws(() => kestrane.createWriteStream(5), matchesCode('ERR_INVALID_ARG_TYPE'));
  assert.throws(() => kestrane.createWriteStream(path.join(dir, 'x'), { keyIndex: 30 }),
    matchesCode('ERR_OUT_OF_RANGE'));
  const stream = kestrane.createWriteStream(path.join(dir, 'x.k'));
  assert.throws(() => stream.write(42), matchesCode('ERR_INVALID_ARG_TYPE'));
  stream.destroy();
  await finished(stream);
  assert.deepEqual(fs.readdirSync(dir), []);
  // The addon's handles are of one kind each: a writer's given to a
  // reader's call (or the reverse) is refused, not taken for the other.
  const record = path.join(dir, 'r.k');
  fs.writeFileSync(record, kestrane.encrypt(Buffer.from('bytes'), 1));
  const reader = await native.readerOpen(record);
  const writer = await native.writerCreate(path.join(dir, 'y.k'), 1);
  const confused = [
    () => native.readerSize(writer), () => native.readerRead(writer, Buffer.alloc(4), 0, 4, 0),
    () => native.readerClose(writer), () => native.writerWrite(reader, [Buffer.alloc(4)]),
    () => native.writerCommit(reader), () => native.writerAbort(reader), () => native.readerSize({}),
  ];
  for (const call of confused) assert.throws(call, matchesCode('ERR_INVALID_ARG_TYPE'));
  native.writerAbort(writer);
  native.readerClose(reader);
  assert.deepEqual(fs.readdirSync(dir), ['r.k']);
});
