// Runs every e2e/*.e2e.mjs in turn; the first failure fails the run after all have run.
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = path.dirname(fileURLToPath(import.meta.url));
const only = process.argv[2];
const files = readdirSync(dir)
  .filter((f) => f.endsWith('.e2e.mjs') && (!only || f.includes(only)))
  .sort();
let failures = 0;
for (const file of files) {
  console.log(`e2e: ${file}`);
  const run = spawnSync(process.execPath, [path.join(dir, file)], { stdio: 'inherit' });
  if (run.status !== 0) {
    failures += 1;
    console.error(`e2e: ${file} failed (${run.status ?? run.signal})`);
  }
}
process.exit(failures > 0 ? 1 : 0);
