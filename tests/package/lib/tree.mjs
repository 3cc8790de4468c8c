// What a folder holds, as the package tests compare it.
import { readdirSync } from 'node:fs';
import { join, relative } from 'node:path';

/** Every file, link and folder below `dir`, relative to it, sorted. */
export function tree(dir) {
  const found = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      found.push(relative(dir, join(d, e.name)));
      if (e.isDirectory()) walk(join(d, e.name));
    }
  };
  walk(dir);
  return found.sort();
}
