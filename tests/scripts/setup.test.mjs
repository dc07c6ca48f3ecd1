// scripts/setup.sh, the set-up of run.sh, demo.sh and test.sh, on a copy of
// the tree as a fresh clone has it: no node_modules anywhere. It must install
// the page modules so that the page build runs, leave them alone once they
// are current, and install again when a lock file changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// What a clone holds of the set-up's and the page build's inputs: the page
// modules (tests/ has its modules installed the same way), the top
// CMakeLists.txt, where the page build reads the version, and the native
// header it reads the values shared with the native side from.
function freshCopy() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vxr-setup-'));
  const skip = (src) => /(^|\/)(node_modules|dist)(\/|$)/.test(path.relative(root, src));
  for (const part of ['.ci/packages.txt', 'scripts/setup.sh', 'web', 'CMakeLists.txt', 'core/src/proto/shared_with_pages.h']) {
    fs.cpSync(path.join(root, part), path.join(dir, part), { recursive: true, filter: (src) => !skip(src) });
  }
  return dir;
}

const setup = (dir) => {
  const r = spawnSync('bash', ['-c', '. scripts/setup.sh && vxr_setup'], { cwd: dir, encoding: 'utf8', env: { ...process.env, VXR_NPM_ALWAYS: '' } });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  return r.stderr;
};

test('a fresh clone: the modules are installed and the pages build; current ones are kept; a changed lock file installs again', () => {
  const dir = freshCopy();
  try {
    assert.equal(fs.existsSync(path.join(dir, 'web/node_modules')), false);
    assert.match(setup(dir), /npm ci in web/);
    const out = path.join(dir, 'out');
    execFileSync(process.execPath, ['web/build.mjs', path.join(out, 'assets.cpp')], { cwd: dir, stdio: 'pipe' });
    assert.ok(fs.statSync(path.join(out, 'assets.cpp')).size > 0);

    assert.doesNotMatch(setup(dir), /npm ci/, 'current modules are not installed again');

    fs.appendFileSync(path.join(dir, 'web/package-lock.json'), '\n');
    assert.match(setup(dir), /npm ci in web/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a Node.js older than 20 is refused with what to do', () => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'vxr-node-'));
  try {
    fs.writeFileSync(path.join(bin, 'node'), '#!/bin/sh\necho v18.19.0\n', { mode: 0o755 });
    const r = spawnSync('bash', ['-c', '. scripts/setup.sh && vxr_setup_node'], {
      cwd: root, encoding: 'utf8', env: { ...process.env, PATH: `${bin}:${process.env.PATH}` },
    });
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /Node\.js v18\.19\.0 is too old: 20 or newer is needed/);
  } finally {
    fs.rmSync(bin, { recursive: true, force: true });
  }
});
