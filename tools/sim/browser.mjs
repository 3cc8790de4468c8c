#!/usr/bin/env node
// A stand-in web browser for the sign-in hand-off, for tests and headless runs. Point the
// `BROWSER` environment variable (or the desktop's http handler) at this script; when asked to
// open the simulator's sign-in page it fetches it, follows the Approve link (or Deny, with
// TARVEL_SIM_BROWSER_ACTION=deny) and launches the app a second time with the resulting
// tarvel:// link, as a desktop would: `$TARVEL_SIM_APP <link>`.
//
//   browser.mjs URL
import { spawn } from 'node:child_process';

const url = process.argv[2];
const fail = (message) => {
  process.stderr.write(`sim browser: ${message}\n`);
  process.exit(1);
};
if (!url) fail('usage: browser.mjs URL');

const action = process.env.TARVEL_SIM_BROWSER_ACTION ?? 'approve';
if (!['approve', 'deny'].includes(action)) fail(`TARVEL_SIM_BROWSER_ACTION must be approve or deny (got ${action})`);

let res;
try {
  res = await fetch(url);
} catch (err) {
  fail(`cannot open ${url}: ${err.cause?.code ?? err.message}`);
}
const html = await res.text();
if (res.status !== 200) fail(`${url} answered ${res.status}: ${/id="error">([^<]*)/.exec(html)?.[1] ?? html.slice(0, 200)}`);
const href = new RegExp(`id="${action}" href="([^"]+)"`).exec(html)?.[1];
if (!href) fail(`no ${action} link on ${url}`);
const link = href.replace(/&amp;/g, '&').replace(/&#(\d+);/g, (_, n) => String.fromCharCode(Number(n)));
if (!link.startsWith('tarvel://')) fail(`the ${action} link does not lead back to the app: ${link}`);

const app = process.env.TARVEL_SIM_APP;
if (!app) {
  process.stdout.write(`${link}\n`);
  fail('TARVEL_SIM_APP is not set, so the link above was not handed to the app');
}
const child = spawn(app, [link], { stdio: 'inherit' });
child.on('error', (err) => fail(`cannot start ${app}: ${err.message}`));
child.on('exit', (code, signal) => process.exit(signal ? 1 : (code ?? 1)));
