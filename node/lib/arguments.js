'use strict';
// Arguments checked as Node's own modules check theirs: a TypeError with
// code ERR_INVALID_ARG_TYPE for a wrong type, a RangeError with code
// ERR_OUT_OF_RANGE for a number out of range, ERR_INVALID_ARG_VALUE for a
// path with a null byte.

const { fileURLToPath } = require('node:url');

function fail(Kind, code, message) {
  const error = new Kind(message);
  error.code = code;
  return error;
}

function describe(value) {
  if (value === null) return 'null';
  if (typeof value === 'function') return `function ${value.name}`;
  if (typeof value === 'object') return `an instance of ${value.constructor?.name ?? 'Object'}`;
  return `type ${typeof value} (${String(value).slice(0, 25)})`;
}

function invalidType(name, expected, value) {
  return fail(TypeError, 'ERR_INVALID_ARG_TYPE',
    `The "${name}" argument must be ${expected}. Received ${describe(value)}`);
}

function outOfRange(name, range, value) {
  return fail(RangeError, 'ERR_OUT_OF_RANGE',
    `The value of "${name}" is out of range. It must be ${range}. Received ${String(value)}`);
}

// A path as fs takes it: a string, a Buffer or a file: URL.
function checkPath(value, name = 'path') {
  if (value instanceof URL) {
    if (value.protocol !== 'file:') {
      throw fail(TypeError, 'ERR_INVALID_URL_SCHEME', 'The URL must be of scheme file');
    }
    value = fileURLToPath(value);
  }
  if (typeof value === 'string' || value instanceof Uint8Array) {
    const hasNull = typeof value === 'string' ? value.includes('\u0000') : value.includes(0);
    if (hasNull || value.length === 0) {
      throw fail(TypeError, 'ERR_INVALID_ARG_VALUE',
        `The argument '${name}' must be a non-empty string, Uint8Array or URL without null bytes.`);
    }
    return value;
  }
  throw invalidType(name, 'of type string or an instance of Buffer or URL', value);
}

function checkBytes(value, name) {
  if (!ArrayBuffer.isView(value)) {
    throw invalidType(name, 'an instance of Buffer, TypedArray, or DataView', value);
  }
  return value;
}

function checkInteger(value, name, min = 0, max = Number.MAX_SAFE_INTEGER) {
  if (typeof value !== 'number') throw invalidType(name, 'of type number', value);
  if (!Number.isInteger(value)) throw outOfRange(name, 'an integer', value);
  if (value < min || value > max) throw outOfRange(name, `>= ${min} && <= ${max}`, value);
  return value;
}

// A key index 0..29, or undefined for the current second's.
function checkKeyIndex(value) {
  if (value === undefined) return -1;
  return checkInteger(value, 'keyIndex', 0, 29);
}

module.exports = { checkPath, checkBytes, checkInteger, checkKeyIndex, invalidType, outOfRange };
