// The Debian package: lintian's verdict, then installed into a root folder of its own with dpkg,
// its program started from there under Xvfb, removed and purged. The root's package database
// holds this system's records of the packages ours depends on, so dpkg checks the dependencies
// against the libraries the program really loads.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeSandbox, removeSandbox } from '../e2e/lib/harness.mjs';
import { DesktopApp, until } from './lib/desktop.mjs';
import { APP_ID, ICON_SIZES, enroll, packages } from './lib/packages.mjs';
import { tree } from './lib/tree.mjs';


function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.error) throw r.error;
  return { code: r.status, out: `${r.stdout}${r.stderr}` };
}

/** A root whose dpkg database knows the installed packages `deb` depends on. */
function makeRoot(deb) {
  const root = mkdtempSync(join(tmpdir(), 'tarvel-deb-root-'));
  const admin = join(root, 'var', 'lib', 'dpkg');
  mkdirSync(join(admin, 'info'), { recursive: true });
  mkdirSync(join(admin, 'updates'));
  writeFileSync(join(admin, 'available'), '');
  const depends = execFileSync('dpkg-deb', ['-f', deb, 'Depends'], { encoding: 'utf8' });
  const names = depends.split(',').map((d) => d.trim().split(/[\s(:]/)[0]).filter(Boolean);
  const records = names.map((n) => execFileSync('dpkg-query', ['-s', n], { encoding: 'utf8' }).trim());
  for (const n of names) writeFileSync(join(admin, 'info', `${n}.list`), '');
  writeFileSync(join(admin, 'status'), `${records.join('\n\n')}\n`);
  return { root, dpkgFiles: new Set(tree(root)) };
}

describe('the Debian package', { timeout: 240000 }, () => {
  const pkg = packages()['0.23.0'];
  let root;
  let dpkgFiles;
  const sandbox = makeSandbox('tarvel-deb-');
  const runnerRecord = join(sandbox.dir, 'runner.json');
  const dpkg = (...args) => run('dpkg', [`--root=${root}`, ...args]);
  const status = () => run('dpkg-query', [`--root=${root}`, '-W', '-f=${db:Status-Abbrev}', 'tarvel-desktop']);

  before(() => {
    ({ root, dpkgFiles } = makeRoot(pkg.deb));
  });

  after(() => {
    if (root) rmSync(root, { recursive: true, force: true });
    removeSandbox(sandbox);
  });

  it('lintian finds no errors and no warnings', () => {
    const { code, out } = run('lintian', ['--fail-on', 'error,warning', pkg.deb]);
    const findings = out.split('\n').filter((l) => /^[EW]: /.test(l));
    assert.deepEqual(findings, []);
    assert.equal(code, 0, out);
  });

  it('installs with its dependencies met by this system: the program, what ships beside it, launcher entry, icons and metadata', () => {
    const { code, out } = dpkg('--install', pkg.deb);
    assert.equal(code, 0, out);
    assert.equal(status().out.trim(), 'ii');
    const usr = join(root, 'usr');
    for (const file of [
      'bin/tarvel-desktop',
      'lib/tarvel-desktop/runner/client/cli.js',
      'lib/tarvel-desktop/resources-git/bin/git',
      'share/man/man1/tarvel-desktop.1.gz',
      'share/doc/tarvel-desktop/copyright',
      `share/icons/hicolor/scalable/apps/${APP_ID}.svg`,
      ...ICON_SIZES.map((s) => `share/icons/hicolor/${s}x${s}/apps/${APP_ID}.png`),
    ]) {
      assert.ok(existsSync(join(usr, file)), `${file} is installed`);
    }
    for (const s of ICON_SIZES) {
      const png = readFileSync(join(usr, `share/icons/hicolor/${s}x${s}/apps/${APP_ID}.png`));
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [s, s], `the ${s} px icon's size`);
    }
    assert.match(execFileSync('file', ['-b', join(usr, 'bin/tarvel-desktop')], { encoding: 'utf8' }), /, stripped/);
    const entry = join(usr, `share/applications/${APP_ID}.desktop`);
    assert.deepEqual(run('desktop-file-validate', [entry]), { code: 0, out: '' });
    const meta = run('appstreamcli', ['validate', '--no-net', '--pedantic', join(usr, `share/metainfo/${APP_ID}.metainfo.xml`)]);
    assert.equal(meta.code, 0, meta.out);
    const text = readFileSync(entry, 'utf8');
    assert.match(text, /^Exec=tarvel-desktop %u$/m);
    assert.match(text, /^MimeType=x-scheme-handler\/tarvel;$/m);
  });

  it('the installed program shows its window and runs the runner and git shipped with it', async () => {
    enroll(sandbox.HOME);
    const app = await DesktopApp.start(join(root, 'usr/bin/tarvel-desktop'), sandbox, { env: { PACKAGE_TEST_RUNNER_RECORD: runnerRecord } });
    try {
      const win = await app.window();
      assert.equal(app.windowName(win), 'Tarvel');
      const wmClass = /^StartupWMClass=(.*)$/m.exec(readFileSync(join(root, `usr/share/applications/${APP_ID}.desktop`), 'utf8'))[1];
      assert.equal(app.windowClass(win)[0], wmClass, 'the launcher entry matches the window');
      const started = await until(() => (existsSync(runnerRecord) ? JSON.parse(readFileSync(runnerRecord, 'utf8')) : null), 20000, 'the runner to start');
      assert.deepEqual(started, {
        script: join(root, 'usr/lib/tarvel-desktop/runner/client/cli.js'),
        args: ['start'],
        gitExecPath: join(root, 'usr/lib/tarvel-desktop/resources-git/libexec/git-core'),
      });
      assert.ok(!app.logs().some((l) => l.includes('tarvel-keeper is missing')), 'the runner runs under the keeper shipped with it');
    } catch (err) {
      err.message += `\n--- app stderr ---\n${app.logs().slice(-30).join('\n')}`;
      throw err;
    } finally {
      await app.stop();
    }
  });

  it('remove and purge leave nothing of it but the user\'s data', () => {
    let r = dpkg('--remove', 'tarvel-desktop');
    assert.equal(r.code, 0, r.out);
    assert.ok(!existsSync(join(root, 'usr/bin/tarvel-desktop')));
    r = dpkg('--purge', 'tarvel-desktop');
    assert.equal(r.code, 0, r.out);
    assert.notEqual(status().code, 0, 'dpkg no longer knows the package');
    const left = tree(root).filter((p) => !dpkgFiles.has(p) && !p.startsWith('var/lib/dpkg/'));
    assert.deepEqual(left, []);
    assert.ok(existsSync(join(sandbox.HOME, '.tarvel-runner.json')), 'the enrollment stays');
  });
});
