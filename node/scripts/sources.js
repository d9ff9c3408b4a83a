'use strict';
// The library's sources for binding.gyp, relative to the package: those a
// packed tarball carries (deps/kestrane, made by prepack.js) or, in the
// source tree, the tree's own. `node scripts/sources.js` lists the C++
// files; `--root` prints where they are.

const fs = require('node:fs');
const path = require('node:path');

const packageDir = path.join(__dirname, '..');

function root() {
  const packed = path.join(packageDir, 'deps', 'kestrane');
  return fs.existsSync(path.join(packed, 'include', 'kestrane.h')) ? 'deps/kestrane' : '..';
}

function sources(from = root()) {
  return fs.readdirSync(path.join(packageDir, from, 'src'))
    .filter((name) => name.endsWith('.cpp') && name !== 'platform_win32.cpp')
    .sort()
    .map((name) => `${from}/src/${name}`);
}

module.exports = { root, sources };

if (require.main === module) {
  console.log(process.argv[2] === '--root' ? root() : sources().join('\n'));
}
