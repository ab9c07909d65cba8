// Runs every e2e/*.e2e.mjs, E2E_JOBS files at a time (default one: the flows' timed checks, such as
// the splash limit, need a machine that is not busy); each file starts its own stand-in, test host
// and browser on free ports and temporary folders. A file's output is printed in one piece when it
// ends; any failure fails the run after all have run.
import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = path.dirname(fileURLToPath(import.meta.url));
const only = process.argv[2];
const files = readdirSync(dir)
  .filter((f) => f.endsWith('.e2e.mjs') && (!only || f.includes(only)))
  .sort();
const jobs = Math.max(1, Number(process.env.E2E_JOBS) || 1);

function runFile(file) {
  return new Promise((resolve) => {
    const started = Date.now();
    const output = [];
    const child = spawn(process.execPath, [path.join(dir, file)], { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (chunk) => output.push(chunk));
    child.stderr.on('data', (chunk) => output.push(chunk));
    child.on('close', (status, signal) => {
      const seconds = ((Date.now() - started) / 1000).toFixed(1);
      process.stdout.write(`e2e: ${file} (${seconds} s)\n${Buffer.concat(output).toString()}`);
      if (status !== 0) console.error(`e2e: ${file} failed (${status ?? signal})`);
      resolve(status === 0);
    });
  });
}

let failures = 0;
const queue = [...files];
async function worker() {
  for (let file = queue.shift(); file; file = queue.shift()) {
    if (!(await runFile(file))) failures += 1;
  }
}
await Promise.all(Array.from({ length: Math.min(jobs, files.length) }, worker));
process.exit(failures > 0 ? 1 : 0);
