// A small stand-in for the built page: used by the benchmark when no build of the page is
// given, and by the harness's own tests. It renders the first page's title and reports
// "painted" from the frame after the first render, as the real page does.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export function writeTinyPage(dir) {
  mkdirSync(join(dir, 'assets'), { recursive: true });
  writeFileSync(
    join(dir, 'index.html'),
    `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tarvel</title>
<link rel="stylesheet" href="/assets/style.css">
<script type="module" src="/assets/main.js"></script>
</head>
<body><div id="app"></div></body>
</html>
`,
  );
  writeFileSync(join(dir, 'assets', 'style.css'), 'body { font-family: sans-serif; margin: 0; background: #f6f4ef; }\nh1 { margin: 48px; color: #233; }\n');
  writeFileSync(
    join(dir, 'assets', 'main.js'),
    `const root = document.getElementById('app');
const h1 = document.createElement('h1');
h1.dataset.testid = 'first-page-title';
h1.textContent = 'Tarvel';
root.appendChild(h1);
requestAnimationFrame(() => requestAnimationFrame(() => window.__shell.invoke('shell:page.painted')));
`,
  );
  return dir;
}
