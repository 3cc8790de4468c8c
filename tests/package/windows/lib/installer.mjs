// The installer under test, made by `make package-windows` (scripts/package-windows.sh) with the
// stand-in runner and git of tests/fixtures/shipped, signed with a key pair made for this run;
// and once more Authenticode-signed with a certificate made for this run.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { basename, join, resolve } from 'node:path';
import { repoRoot } from '../../lib/packages.mjs';

export const DOWNLOAD_URL = 'https://downloads.tarvel.example/windows';
const outDir = join(repoRoot, 'build', 'package-windows-test-out');
const keyDir = join(repoRoot, 'build', 'package-windows-test-key');
export const publicKey = join(keyDir, 'test.pub');
// The self-signed code-signing certificate, the only authority its signatures verify against.
export const certificate = join(keyDir, 'authenticode.pem');
// What the installer packs, as package-windows.sh stages it.
export const stageDir = join(repoRoot, 'build', 'windows-release', 'installer');
// The Windows test build's fixtures (make windows).
export const fixture = (name) => join(repoRoot, 'build', 'windows', `${name}.exe`);

function makePackage(env) {
  execFileSync('make', ['--no-print-directory', 'package-windows'], {
    cwd: repoRoot,
    stdio: ['ignore', 'pipe', 'pipe'],
    maxBuffer: 64 << 20,
    env: {
      ...process.env,
      TARVEL_PACKAGE_OUT: outDir,
      TARVEL_SHIPPED_DIR: join(repoRoot, 'tests', 'fixtures', 'shipped'),
      TARVEL_SIGNING_KEY: join(keyDir, 'test.key'),
      TARVEL_DOWNLOAD_URL: DOWNLOAD_URL,
      TARVEL_JOBS: process.env.TARVEL_JOBS ?? '4',
      ...env,
    },
  });
}

function build() {
  rmSync(keyDir, { recursive: true, force: true });
  mkdirSync(keyDir, { recursive: true });
  execFileSync('minisign', ['-G', '-W', '-p', publicKey, '-s', join(keyDir, 'test.key')], { stdio: 'ignore' });
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Tarvel test signing',
    '-addext', 'extendedKeyUsage=codeSigning', '-keyout', join(keyDir, 'authenticode.key'), '-out', certificate], { stdio: 'ignore' });
  rmSync(outDir, { recursive: true, force: true });
  // The Authenticode-signed one first: the unsigned one's staged files are what the tests compare.
  makePackage({ TARVEL_PACKAGE_OUT: join(outDir, 'authenticode'), TARVEL_AUTHENTICODE_CERT: certificate,
    TARVEL_AUTHENTICODE_KEY: join(keyDir, 'authenticode.key') });
  makePackage({});
}

/**
 * {version, setup, signature, manifest} of the installer, built unless TARVEL_INSTALLER_BUILT
 * says run.mjs has built it for this run.
 */
export function installer() {
  if (!process.env.TARVEL_INSTALLER_BUILT) {
    try {
      build();
    } catch (err) {
      const out = `${err.stdout ?? ''}${err.stderr ?? ''}`.split('\n').slice(-40).join('\n');
      throw new Error(`make package-windows failed: ${err.message}\n${out}`);
    }
    process.env.TARVEL_INSTALLER_BUILT = '1';
  }
  const version = readFileSync(join(repoRoot, 'build', 'windows-release', 'version.txt'), 'utf8').trim();
  const setup = resolve(outDir, `Tarvel-${version}-x86_64-setup.exe`);
  return {
    version, setup, signature: `${setup}.minisig`, manifest: `${setup}.manifest.json`,
    authenticode: join(outDir, 'authenticode', basename(setup)),
  };
}
