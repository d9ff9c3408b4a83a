'use strict';
// What the tests share: the package, scratch directories, plain bytes that
// differ at every offset, and errors checked by their code.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after } = require('node:test');

const kestrane = require('..');

// One directory per test file under the system's temporary directory
// (never under a home directory, which may be closed to other users),
// removed when the file's tests end.
function scratchDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrane-node-'));
  after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Bytes that differ from their neighbours at every offset, so that a piece
// read from the wrong place shows.
function plainBytes(size, seed = 1) {
  const bytes = Buffer.allocUnsafe(size);
  let state = seed >>> 0 || 1;
  for (let i = 0; i < size; ++i) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    bytes[i] = (state >>> 16) & 0xff;
  }
  return bytes;
}

// A plain file and its record side by side.
function recordPair(dir, name, plain, keyIndex = 7) {
  const plainPath = path.join(dir, `${name}.plain`);
  const recordPath = path.join(dir, `${name}.k`);
  fs.writeFileSync(plainPath, plain);
  // A record of no plain bytes is its key index alone.
  fs.writeFileSync(recordPath, plain.length > 0 ? kestrane.encrypt(plain, keyIndex) : Buffer.from([keyIndex]));
  return { plainPath, recordPath };
}

// Everything a readable gives, or the error it fails with.
async function drain(stream) {
  const pieces = [];
  for await (const piece of stream) pieces.push(piece);
  return Buffer.concat(pieces);
}

function matchesCode(code, extra = {}) {
  return (error) => {
    assert.equal(error.code, code, `${error.code}: ${error.message}`);
    for (const [key, value] of Object.entries(extra)) assert.equal(error[key], value, key);
    return true;
  };
}

module.exports = { kestrane, scratchDir, plainBytes, recordPair, drain, matchesCode };
