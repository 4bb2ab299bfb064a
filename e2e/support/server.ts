// Starts one host process per test on a fresh data directory and hands the
// test its first address (the one that carries the access token).
import { test as base } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface Host {
  firstUrl: string; // http://127.0.0.1:PORT/?token=...
  origin: string;
  dataDir: string;
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const addr = srv.address();
      srv.close(() => (addr && typeof addr === 'object' ? resolve(addr.port) : reject(new Error('no port'))));
    });
  });
}

function serverCommand(): string[] {
  const cmd = process.env.E2E_SERVER;
  if (!cmd) throw new Error('E2E_SERVER is not set (run e2e/run.sh)');
  return cmd.split(' ').filter(Boolean);
}

function waitForAddress(child: ChildProcess, timeoutMs: number): Promise<string> {
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    const timer = setTimeout(() => fail(new Error(`server printed no address in ${timeoutMs} ms`)), timeoutMs);
    function fail(e: Error) {
      clearTimeout(timer);
      reject(new Error(`${e.message}\nstdout: ${out}\nstderr: ${err}`));
    }
    child.stdout!.on('data', (chunk: Buffer) => {
      out += chunk.toString();
      const m = /Orlinde server: (http:\/\/\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.stderr!.on('data', (chunk: Buffer) => (err += chunk.toString()));
    child.once('exit', (code, signal) => fail(new Error(`server exited early (code ${code}, signal ${signal})`)));
    child.once('error', (e) => fail(e));
  });
}

export const test = base.extend<{ host: Host }>({
  host: async ({}, use) => {
    const dataDir = await mkdtemp(join(tmpdir(), 'orlinde-e2e-'));
    const port = await freePort();
    const [program, ...prefix] = serverCommand();
    const child = spawn(program, [...prefix, '--port', String(port), '--data-dir', dataDir], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    try {
      const firstUrl = await waitForAddress(child, 15_000);
      await use({ firstUrl, origin: new URL(firstUrl).origin, dataDir });
    } finally {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
        await exited;
        clearTimeout(timer);
      }
      await rm(dataDir, { recursive: true, force: true });
    }
  },
});

export { expect } from '@playwright/test';
