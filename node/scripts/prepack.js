'use strict';
// Before npm pack: the library's sources and public headers copied into
// deps/kestrane, so that the tarball builds its addon wherever it is
// installed. After it (--clean): removed again.

const fs = require('node:fs');
const path = require('node:path');

const packageDir = path.join(__dirname, '..');
const treeDir = path.join(packageDir, '..');
const deps = path.join(packageDir, 'deps');

fs.rmSync(deps, { recursive: true, force: true });
if (process.argv[2] !== '--clean') {
  for (const [from, keep] of [['src', /\.(cpp|h)$/], ['include', /\.h$/]]) {
    const into = path.join(deps, 'kestrane', from);
    fs.mkdirSync(into, { recursive: true });
    for (const name of fs.readdirSync(path.join(treeDir, from))) {
      if (keep.test(name)) fs.copyFileSync(path.join(treeDir, from, name), path.join(into, name));
    }
  }
}
