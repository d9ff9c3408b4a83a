'use strict';
// The addon and the errors made from its causes.
//
// The addon is looked for where a build puts it: KESTRANE_NODE_ADDON (the
// tree's CMake build sets it for the tests), then node-gyp's build/Release
// inside the package.

const path = require('node:path');
const util = require('node:util');

function load() {
  const candidates = [];
  if (process.env.KESTRANE_NODE_ADDON) candidates.push(path.resolve(process.env.KESTRANE_NODE_ADDON));
  candidates.push(path.join(__dirname, '..', 'build', 'Release', 'kestrane.node'));
  let first;
  for (const candidate of candidates) {
    try {
      return require(candidate);
    } catch (error) {
      if (error.code !== 'MODULE_NOT_FOUND') throw error;
      first ??= error;
    }
  }
  first.message = `kestrane: no addon built (looked at ${candidates.join(', ')})`;
  throw first;
}

const native = load();

// The library's own causes, by their code in the C interface (kestrane.h).
const LIBRARY_CAUSES = new Map([
  [-1, 'KESTRANE_EMPTY_SOURCE'],
  [-2, 'KESTRANE_NOT_A_RECORD'],
  [-3, 'KESTRANE_TOO_LARGE'],
  [-4, 'KESTRANE_SOURCE_CHANGED'],
  [-5, 'KESTRANE_CANCELLED'],
  [-6, 'KESTRANE_NOT_A_FILE'],
]);

function causeName(code) {
  if (code > 0) {
    try {
      return util.getSystemErrorName(-code);
    } catch {
      return `E${code}`;
    }
  }
  return LIBRARY_CAUSES.get(code) ?? 'KESTRANE_UNKNOWN';
}

// An error as fs makes them: "ENOENT: no such file, open '/a'", with code,
// errno (negative, as libuv's, for the system's causes), syscall, path and
// dest. The library's own causes carry their name as code and no errno.
function causeError(code, syscall, file, dest) {
  const name = causeName(code);
  let message = `${name}: ${native.strerror(code)}`;
  if (syscall) message += `, ${syscall}`;
  if (file !== undefined) message += ` '${file}'`;
  if (dest !== undefined) message += ` -> '${dest}'`;
  const error = new Error(message);
  if (code > 0) error.errno = -code;
  error.code = name;
  if (syscall) error.syscall = syscall;
  if (file !== undefined) error.path = String(file);
  if (dest !== undefined) error.dest = String(dest);
  Error.captureStackTrace?.(error, causeError);
  return error;
}

// The addon's rejection as such an error; anything else (an argument the
// addon refused) as it is.
function translate(error, syscall, file, dest) {
  if (error instanceof Error && typeof error.errno === 'number' && error.code === undefined) {
    return causeError(error.errno, syscall, file, dest);
  }
  return error;
}

module.exports = { native, causeError, translate, causeName };
