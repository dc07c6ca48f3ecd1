// The application's version for the page builds. The top CMakeLists.txt's
// project() line is the one place it is written: the CMake build passes it
// to build.mjs, and what bundles pages without CMake (the page suites, a
// build.mjs run by hand) reads it from there.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const topCMakeLists = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../CMakeLists.txt');

/** The version in the project() line of the top CMakeLists.txt. */
export function sourceVersion(file = topCMakeLists) {
  const m = fs.readFileSync(file, 'utf8').match(/^\s*project\(\s*vexlin_remote\s+VERSION\s+([0-9]+(?:\.[0-9]+){0,3})[\s)]/m);
  if (!m) throw new Error(`no project(vexlin_remote VERSION ...) line in ${file}`);
  return m[1];
}

/** esbuild's define that puts `version` into web/assets/version.js. */
export function versionDefine(version) {
  return { VXR_PAGE_VERSION: JSON.stringify(version) };
}
