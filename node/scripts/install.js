'use strict';
// npm install: the addon built by node-gyp, against the headers of the
// Node.js that runs this (include/node beside its executable, as Debian's
// libnode-dev and Node's own builds install them) wherever they are there,
// so that no headers are downloaded; elsewhere node-gyp finds its own.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

function nodeDir() {
  if (process.env.npm_config_nodedir) return process.env.npm_config_nodedir;
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  for (const dir of [prefix, '/usr', '/usr/local']) {
    if (fs.existsSync(path.join(dir, 'include', 'node', 'node_api.h')) &&
        fs.existsSync(path.join(dir, 'include', 'node', 'common.gypi'))) {
      return dir;
    }
  }
  return undefined;
}

// npm names the node-gyp it carries; otherwise one on the PATH (Debian's
// node-gyp package).
function nodeGyp() {
  const carried = process.env.npm_config_node_gyp;
  if (carried && fs.existsSync(carried)) return [process.execPath, carried];
  return ['node-gyp'];
}

const [command, ...first] = nodeGyp();
const args = [...first, 'rebuild'];
const dir = nodeDir();
if (dir) args.push(`--nodedir=${dir}`);
const jobs = process.env.JOBS ?? process.env.npm_config_jobs;
if (jobs) args.push(`--jobs=${jobs}`);
const result = spawnSync(command, args, { cwd: path.join(__dirname, '..'), stdio: 'inherit' });
if (result.error) {
  console.error(`kestrane: could not run node-gyp: ${result.error.message}`);
  process.exit(1);
}
process.exit(result.status ?? 1);
