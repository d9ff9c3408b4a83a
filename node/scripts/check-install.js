'use strict';
// The package as a user gets it: packed from this folder (npm pack),
// installed into a new project (npm install <tarball>, which builds the
// addon), and the README's quick start run there, answered with the plain
// bytes for every kind of range.
//
//   node scripts/check-install.js WORK_DIR [NPM]
//
// WORK_DIR is emptied and used for everything, npm's cache included, so
// nothing is read from or written to a home directory.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const packageDir = path.join(__dirname, '..');
const work = path.resolve(process.argv[2] ?? 'kestrane-install-check');
const npm = process.argv[3] ?? 'npm';

fs.rmSync(work, { recursive: true, force: true });
const project = path.join(work, 'project');
fs.mkdirSync(project, { recursive: true });
const env = {
  ...process.env,
  npm_config_cache: path.join(work, 'npm-cache'),
  npm_config_devdir: path.join(work, 'node-gyp'),
  npm_config_update_notifier: 'false',
  npm_config_audit: 'false',
  npm_config_fund: 'false',
  JOBS: process.env.JOBS ?? '2',
};
delete env.KESTRANE_NODE_ADDON; // the installed package's own addon, only

function run(args, cwd) {
  return execFileSync(npm, args, { cwd, env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
}

const [packed] = JSON.parse(run(['pack', '--json', '--pack-destination', work, packageDir], packageDir));
const tarball = path.join(work, packed.filename);
fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'scratch', private: true }));
run(['install', '--offline', '--foreground-scripts', tarball], project);

// The quick start, as the README shows it.
const readme = fs.readFileSync(path.join(packageDir, 'README.md'), 'utf8');
const quickStart = /## Quick start[^\n]*\n+```js\n([\s\S]*?)```/.exec(readme);
assert.ok(quickStart, 'no quick start in README.md');
fs.writeFileSync(path.join(project, 'server.js'), quickStart[1]);

// A record made by the installed package.
const kestrane = require(path.join(project, 'node_modules', 'kestrane'));
const plain = Buffer.alloc(300001);
for (let i = 0; i < plain.length; ++i) plain[i] = (i * 131 + (i >> 9)) & 0xff;
const record = path.join(project, 'tiles.k');
fs.writeFileSync(record, kestrane.encrypt(plain));

function get(port, range) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, headers: range ? { range } : {} }, (response) => {
      const pieces = [];
      response.on('data', (piece) => pieces.push(piece)).on('error', reject).on('end', () =>
        resolve({ status: response.statusCode, body: Buffer.concat(pieces), headers: response.headers }));
    }).on('error', reject);
  });
}

async function main() {
  const server = spawn(process.execPath, ['server.js', record], {
    cwd: project, env: { ...env, PORT: '0' }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  try {
    let said = '';
    for await (const data of server.stdout) {
      said += data;
      if (said.includes('\n')) break;
    }
    const port = Number(/port (\d+)/.exec(said)?.[1]);
    assert.ok(port > 0, `the server said: ${said}`);
    const size = plain.length;
    const cases = [
      [undefined, 200, 0, size - 1], ['bytes=0-0', 206, 0, 0], ['bytes=1000-1999', 206, 1000, 1999],
      ['bytes=299990-', 206, 299990, size - 1], ['bytes=-10', 206, size - 10, size - 1],
      ['bytes=5-999999', 206, 5, size - 1],
    ];
    for (const [range, status, start, end] of cases) {
      const answer = await get(port, range);
      assert.equal(answer.status, status, range);
      assert.ok(answer.body.equals(plain.subarray(start, end + 1)), range);
    }
    assert.equal((await get(port, `bytes=${size}-`)).status, 416);
    console.log(`installed ${packed.filename}; the quick start served every range`);
  } finally {
    server.kill();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
