// Starts one host process per test on a fresh data directory and hands the
// test its first address (the one that carries the access token).
import { test as base } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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

async function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
  await exited;
  clearTimeout(timer);
}

// One host process on a data directory that outlives it: `restart` ends the
// process and starts a new one on the same directory and port (the new run
// prints a new access token, so a page must open `firstUrl` again).
// `setItems` writes LocalStore values while the host is down, as a previous
// run would have left them.
class HostProcess implements Host {
  firstUrl = '';
  origin = '';
  extraArgs: string[] = [];
  extraEnv: Record<string, string> = {};
  private child: ChildProcess | null = null;

  constructor(
    readonly dataDir: string,
    readonly home: string,
    private port: number,
  ) {}

  async start(): Promise<void> {
    const [program, ...prefix] = serverCommand();
    const child = spawn(program, [...prefix, '--port', String(this.port), '--data-dir', this.dataDir, ...this.extraArgs], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, HOME: this.home, ...this.extraEnv },
    });
    this.child = child;
    this.firstUrl = await waitForAddress(child, 15_000);
    this.origin = new URL(this.firstUrl).origin;
  }

  get pid(): number {
    return this.child?.pid ?? 0;
  }

  async stop(): Promise<void> {
    if (this.child) await stopChild(this.child);
    this.child = null;
  }

  async restart(items?: Record<string, string>, options: RestartOptions = {}): Promise<void> {
    await this.stop();
    if (items || options.storeLeft !== undefined) await this.setItems(items ?? {}, options.storeLeft);
    await this.start();
  }

  async setItems(items: Record<string, string>, storeLeft?: number): Promise<void> {
    if (this.child) throw new Error('setItems needs the host stopped');
    const hex = (text: string) => Buffer.from(text, 'utf8').toString('hex');
    const quote = (text: string) => `'${text.replace(/'/g, "''")}'`;
    const rows = Object.entries(items).map(
      ([k, v]) => `INSERT OR REPLACE INTO items (key, size, value) VALUES (${quote(k)}, ${Buffer.byteLength(k) + Buffer.byteLength(v)}, X'${hex(v)}');`,
    );
    if (storeLeft !== undefined) {
      // The store counts each row's size (key and value bytes) from its
      // column: one row that claims all but `storeLeft` bytes of the quota
      // fills it without writing them.
      rows.push(
        `DELETE FROM items WHERE key = 'e2e-filler';`,
        `INSERT INTO items (key, size, value) SELECT 'e2e-filler', ${STORE_QUOTA} - ${storeLeft} - coalesce(sum(size), 0), X'' FROM items;`,
      );
    }
    const sql = rows.join('\n');
    await new Promise<void>((resolve, reject) => {
      const p = spawn('sqlite3', [join(this.dataDir, 'localstore.sqlite3')], { stdio: ['pipe', 'ignore', 'pipe'] });
      let err = '';
      p.stderr!.on('data', (c: Buffer) => (err += c.toString()));
      p.once('error', reject);
      p.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`sqlite3 failed: ${err}`))));
      p.stdin!.end(sql);
    });
  }
}

// LocalStore's quota in the program.
const STORE_QUOTA = 256 * 1024 * 1024;

export interface RestartOptions {
  // Leaves only this many bytes of the store's quota free.
  storeLeft?: number;
}

export interface Host {
  firstUrl: string; // http://127.0.0.1:PORT/?token=...
  origin: string;
  dataDir: string;
  // The host's home folder (empty at the start): the default project folder
  // is "Company/project" below it.
  home: string;
  // Ends the host and starts it again on the same data directory; `items`
  // are written into the store in between.
  restart(items?: Record<string, string>, options?: RestartOptions): Promise<void>;
  // The running host's process id (0 while stopped).
  readonly pid: number;
  // Arguments and environment for the next (re)start.
  extraArgs: string[];
  extraEnv: Record<string, string>;
}

export const test = base.extend<{ host: Host }>({
  host: async ({}, use) => {
    const dataDir = await mkdtemp(join(tmpdir(), 'orlinde-e2e-'));
    const home = await mkdtemp(join(tmpdir(), 'orlinde-e2e-home-'));
    const host = new HostProcess(dataDir, home, await freePort());
    try {
      await host.start();
      await use(host);
    } finally {
      await host.stop();
      await rm(dataDir, { recursive: true, force: true });
      await rm(home, { recursive: true, force: true });
    }
  },
});

export { expect } from '@playwright/test';
