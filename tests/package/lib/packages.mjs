// The packages under test, made by `make package` (scripts/package.sh) from the package-test
// preset: a release build whose update server is UPDATE_SERVER and whose update key is the test
// key beside this folder, shipping the stand-in runner and git of tests/fixtures/shipped.
// Two versions are made, the second signed as the update of the first.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const here = join(repoRoot, 'tests', 'package');

export const TEST_KEY = join(here, 'test-update-key.NOT-SECRET.key');
export const TEST_PUBKEY = join(here, 'test-update-key.NOT-SECRET.pub');
// Fixed at build time, so the tests run in a network namespace of their own (run.mjs).
export const UPDATE_PORT = 38411;
export const UPDATE_SERVER = `http://127.0.0.1:${UPDATE_PORT}`;
export const VERSIONS = ['0.23.0', '0.23.1'];
export const APP_ID = 'com.brindlex.tarvel';
export const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512];

const outDir = (version) => join(repoRoot, 'build', 'package-test-out', version);

function build(version) {
  execFileSync('make', ['--no-print-directory', 'package'], {
    cwd: repoRoot,
    stdio: ['ignore', 'pipe', 'pipe'],
    maxBuffer: 64 << 20,
    env: {
      ...process.env,
      TARVEL_PACKAGE_PRESET: 'package-test',
      TARVEL_PACKAGE_OUT: outDir(version),
      TARVEL_VERSION: version,
      TARVEL_DEFAULT_SERVER: UPDATE_SERVER,
      TARVEL_UPDATE_PUBKEY: readFileSync(TEST_PUBKEY).toString('base64'),
      TARVEL_SHIPPED_DIR: join(repoRoot, 'tests', 'fixtures', 'shipped'),
      TARVEL_SIGNING_KEY: TEST_KEY,
    },
  });
}

function find(version) {
  const files = readdirSync(outDir(version));
  const pick = (re) => {
    const name = files.find((f) => re.test(f));
    if (!name) throw new Error(`no file matching ${re} in ${outDir(version)}`);
    return join(outDir(version), name);
  };
  return {
    version,
    deb: pick(new RegExp(`^tarvel-desktop_${version.replaceAll('.', '\\.')}_\\w+\\.deb$`)),
    tarball: pick(new RegExp(`^tarvel-${version.replaceAll('.', '\\.')}-linux-\\w+\\.tar\\.gz$`)),
    signature: pick(/\.tar\.gz\.minisig$/),
  };
}

/**
 * The packages of each version ({version, deb, tarball, signature} by version), built unless
 * TARVEL_PACKAGES_BUILT says run.mjs has built them for this run.
 */
export function packages() {
  if (!process.env.TARVEL_PACKAGES_BUILT) {
    for (const v of VERSIONS) {
      try {
        build(v);
      } catch (err) {
        const out = `${err.stdout ?? ''}${err.stderr ?? ''}`.split('\n').slice(-40).join('\n');
        throw new Error(`make package for ${v} failed: ${err.message}\n${out}`);
      }
    }
    process.env.TARVEL_PACKAGES_BUILT = '1';
  }
  return Object.fromEntries(VERSIONS.map((v) => [v, find(v)]));
}

/** Enrolls the machine of `home`, so the page starts the runner as soon as it loads. */
export function enroll(home) {
  writeFileSync(join(home, '.tarvel-runner.json'), JSON.stringify({
    apiKey: 'key-1', name: 'laptop', runnerId: 'run_1', server: 'https://tarvel.example',
  }));
}
