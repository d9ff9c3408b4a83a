'use strict';
// kestrane: records of the KestraneEncrypt library from Node.js.
//
//   encrypt, decrypt            buffers, on the calling thread
//   encryptFile, decryptFile    whole files, promises
//   open -> RecordHandle        plain bytes at any position, off the main
//                               thread, as FileHandle.read gives them
//   createReadStream            a Readable over a byte range (fs's start
//                               and inclusive end)
//   createWriteStream           a Writable committed whole on finish
//
// A record is one key-index byte (0..29) followed by every plain byte XOR-ed
// with one byte of a fixed table. It keeps stored data from being read
// directly; it is not encryption.

const { native, translate } = require('./native');
const { checkPath, checkBytes, checkKeyIndex } = require('./arguments');
const { RecordHandle } = require('./handle');
const { RecordReadStream, RecordWriteStream } = require('./streams');

function encrypt(buffer, keyIndex) {
  checkBytes(buffer, 'buffer');
  const key = checkKeyIndex(keyIndex);
  try {
    return native.encrypt(buffer, key);
  } catch (error) {
    throw translate(error, 'encrypt');
  }
}

function decrypt(buffer) {
  checkBytes(buffer, 'buffer');
  try {
    return native.decrypt(buffer);
  } catch (error) {
    throw translate(error, 'decrypt');
  }
}

// Which end failed is not told by the library: both are named, as
// fs.rename names them.
async function transformFile(name, call, source, destination) {
  source = checkPath(source, 'source');
  destination = checkPath(destination, 'destination');
  try {
    await call(source, destination);
  } catch (error) {
    throw translate(error, name, source, destination);
  }
}

function encryptFile(source, destination) {
  return transformFile('encryptFile', native.encryptFile, source, destination);
}

function decryptFile(source, destination) {
  return transformFile('decryptFile', native.decryptFile, source, destination);
}

function open(path) {
  return RecordHandle.open(path);
}

function createReadStream(path, options) {
  return new RecordReadStream(path, options);
}

function createWriteStream(path, options) {
  return new RecordWriteStream(path, options);
}

module.exports = {
  encrypt,
  decrypt,
  encryptFile,
  decryptFile,
  open,
  createReadStream,
  createWriteStream,
  RecordHandle,
  RecordReadStream,
  RecordWriteStream,
  strerror: (code) => native.strerror(code),
  KEY_COUNT: 30,
  version: native.version,
};
