// Starts and stops the server host for the page benchmarks.
import { spawn } from 'node:child_process';

// Resolves with the child and its first address once the host prints it.
export function startServer(server, dataDir) {
  return new Promise((resolve, reject) => {
    const child = spawn(server, ['--port', '0', '--data-dir', dataDir], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (c) => {
      out += c;
      const m = /Orlinde server: (http:\/\/\S+)/.exec(out);
      if (m) resolve({ child, firstUrl: m[1], origin: new URL(m[1]).origin });
    });
    child.once('exit', (code) => reject(new Error(`server exited (${code})`)));
  });
}

export async function stopServer(child) {
  if (child.exitCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await exited;
}
