// The sealed desktop's defaults, set up in an app's temporary folders before it starts.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

/** Makes a desktop entry running `exec` (with `%u` for the link) the handler of web links. */
export function installWebLinkHandler(sandbox, { id, name, exec }) {
  const apps = join(sandbox.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, `${id}.desktop`),
    ['[Desktop Entry]', 'Type=Application', `Name=${name}`, `Exec=${exec}`, 'MimeType=x-scheme-handler/https;x-scheme-handler/http;', 'NoDisplay=true', ''].join('\n'),
  );
  writeFileSync(
    join(sandbox.XDG_CONFIG_HOME, 'mimeapps.list'),
    ['[Default Applications]', `x-scheme-handler/https=${id}.desktop`, `x-scheme-handler/http=${id}.desktop`, ''].join('\n'),
  );
}
