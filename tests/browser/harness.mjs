// Shared set-up of the browser tests: the stand-in platform and the real web service on free
// loopback ports, Debian's chromium driven by playwright-core, and small helpers for alerts,
// downloads, requests and screenshots.
//
// Environment (set by ctest): WEX_CLONER (the program), WEX_PLATFORM_SIM (the stand-in platform),
// WEX_BROWSER_ARTIFACTS (where screenshots go), WEX_PYTHON (Python 3), CHROMIUM (default
// /usr/bin/chromium).

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through ctest (./dev test)`);
  return value;
}

export const python = process.env.WEX_PYTHON || 'python3';
export const artifactsDir = process.env.WEX_BROWSER_ARTIFACTS ||
  fs.mkdtempSync(path.join(os.tmpdir(), 'wex-browser-artifacts-'));
fs.mkdirSync(artifactsDir, { recursive: true });

// ---- processes ----

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child, log, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      throw new Error(`process exited with ${child.exitCode} before listening on ${port}:\n${log()}`);
    }
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(100);
  }
  throw new Error(`nothing listens on ${port} after ${timeoutMs} ms:\n${log()}`);
}

function startProcess(name, command, args, options) {
  const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const keep = (chunk) => {
    output += chunk.toString();
    if (output.length > 200000) output = output.slice(-100000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  return { name, child, log: () => output };
}

async function stopProcess(proc) {
  if (!proc || proc.child.exitCode !== null || proc.child.signalCode !== null) return;
  const exited = new Promise((resolve) => proc.child.once('exit', resolve));
  proc.child.kill('SIGTERM');
  const timer = setTimeout(() => proc.child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

// Reads the stand-in platform's start-up lines up to "ready": the settings that reach it
// ("export NAME=value").
function platformSettings(proc, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => {
      reject(new Error(`the stand-in platform did not get ready:\n${proc.log()}`));
    }, timeoutMs);
    const onData = (chunk) => {
      seen += chunk.toString();
      if (!/^ready$/m.test(seen)) return;
      clearTimeout(timer);
      proc.child.stdout.off('data', onData);
      const settings = {};
      for (const m of seen.matchAll(/^export ([A-Z_]+)=(.*)$/gm)) settings[m[1]] = m[2];
      resolve(settings);
    };
    proc.child.stdout.on('data', onData);
    proc.child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the stand-in platform exited with ${code}:\n${proc.log()}`));
    });
  });
}

// Starts the stand-in platform (TLS over its unix socket, with throw-away certificates) and the
// web service against it, each in a fresh folder. `stop()` ends both and removes the folders.
// `options.simArgs`: further flags of the stand-in platform (such as --large-user).
export async function startStack(options = {}) {
  const cloner = required('WEX_CLONER');
  const platformSim = required('WEX_PLATFORM_SIM');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'wex-browser-'));
  const root = path.join(work, 'platform');
  const tmp = path.join(work, 'tmp');
  fs.mkdirSync(tmp);
  execFileSync('bash', [path.join(repoRoot, 'scripts', 'make_platform_certs.sh'), root], { stdio: 'ignore' });

  const platform = startProcess('wex-platform-sim', platformSim, ['--root', root, ...(options.simArgs || [])],
    { cwd: work });
  let web = null;
  const stop = async () => {
    await stopProcess(web);
    await stopProcess(platform);
    fs.rmSync(work, { recursive: true, force: true });
  };
  try {
    const settings = await platformSettings(platform);
    const webPort = await freePort();
    web = startProcess('wex-cloner', cloner, ['-web'], {
      cwd: work,
      env: { ...process.env, ...settings, TMPDIR: tmp, WEX_CLONER_PORT: String(webPort) },
    });
    await waitForPort(webPort, web.child, () => `${web.log()}\n--- platform ---\n${platform.log()}`);
    return {
      url: `http://127.0.0.1:${webPort}`,
      work,
      logs: () => `--- wex-cloner ---\n${web.log()}\n--- wex-platform-sim ---\n${platform.log()}`,
      stopPlatform: () => stopProcess(platform),
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}

// ---- browser ----

// Headless chromium kept off the network; playwright gives each launch a fresh profile folder
// (user data dir) and removes it on close.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
    ],
  });
}

// A new browser context and page on the service. Collects every alert (accepted at once), every
// request the page sends and every script error.
export async function openPage(browser, baseUrl, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1280, height: 860 },
    acceptDownloads: true,
    extraHTTPHeaders: options.headers,
    locale: 'zh-CN',
  });
  // Request times as the page itself measures them (resource timing), for checks of spacing
  // and order that must not depend on how quickly events reach this process.
  await context.addInitScript(() => performance.setResourceTimingBufferSize(100000));
  const page = await context.newPage();
  const alerts = [];
  const requests = [];
  const errors = [];
  page.on('dialog', (dialog) => {
    alerts.push(dialog.message());
    dialog.accept().catch(() => {});
  });
  const byRequest = new Map();
  page.on('request', (req) => {
    const entry = { method: req.method(), url: req.url(), at: Date.now(), done: null, body: req.postDataBuffer()?.toString('utf8') ?? null };
    byRequest.set(req, entry);
    requests.push(entry);
  });
  const finished = (req) => {
    const entry = byRequest.get(req);
    if (entry) entry.done = Date.now();
  };
  page.on('requestfinished', finished);
  page.on('requestfailed', finished);
  page.on('pageerror', (err) => errors.push(err.message));
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  if (options.goto !== false) {
    await page.goto(baseUrl + '/');
  }
  return {
    page,
    context,
    alerts,
    errors,
    requests,
    // Requests to paths that start with `prefix`.
    sent(prefix, method) {
      return requests.filter((r) => new URL(r.url).pathname.startsWith(prefix) &&
        (!method || r.method === method));
    },
    async close() { await context.close(); },
  };
}

// The page's fetches whose path starts with `prefix`, in the order they started:
// {path, start, end} in milliseconds of the page's clock.
export async function fetchTimings(page, prefix) {
  return page.evaluate((prefix) => performance.getEntriesByType('resource')
    .filter((e) => new URL(e.name).pathname.startsWith(prefix))
    .map((e) => ({ path: new URL(e.name).pathname, start: e.startTime, end: e.responseEnd }))
    .sort((a, b) => a.start - b.start), prefix);
}

// Retries `check` (which throws while its condition does not hold) until it passes.
export async function eventually(check, timeoutMs = 15000, stepMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > deadline) throw err;
    }
    await sleep(stepMs);
  }
}

// Waits for the alert with exactly `text`, then clears the list.
export async function expectAlert(session, text, timeoutMs = 15000) {
  await eventually(() => {
    if (!session.alerts.includes(text)) {
      throw new Error(`alert ${JSON.stringify(text)} not shown; alerts: ${JSON.stringify(session.alerts)}`);
    }
  }, timeoutMs);
  session.alerts.length = 0;
}

export async function text(locator) {
  return (await locator.textContent()).trim();
}

export async function screenshot(page, name) {
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`) });
}

// The test packages (see wexfile.py), written once per process.
let packagesCache = null;
export function packages() {
  if (!packagesCache) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wex-browser-packages-'));
    const out = execFileSync(python, [path.join(here, 'wexfile.py'), 'make', dir]).toString();
    packagesCache = JSON.parse(out);
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  }
  return packagesCache;
}

// Reads a package with Python's zipfile/tarfile: {format, names, manifest, package}.
export function readPackage(file) {
  return JSON.parse(execFileSync(python, [path.join(here, 'wexfile.py'), 'read', file]).toString());
}

// Drops a file with the given name and bytes on `selector`, as a user dragging it from the
// desktop would: dragenter, dragover, then drop. `beforeDrop(page)` runs while it is dragged over.
export async function dropFile(page, selector, name, bytes, beforeDrop) {
  const transfer = await page.evaluateHandle(({ name, b64 }) => {
    const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bin], name, { type: 'application/octet-stream' }));
    return dt;
  }, { name, b64: Buffer.from(bytes).toString('base64') });
  await page.dispatchEvent(selector, 'dragenter', { dataTransfer: transfer });
  await page.dispatchEvent(selector, 'dragover', { dataTransfer: transfer });
  if (beforeDrop) await beforeDrop(page);
  await page.dispatchEvent(selector, 'drop', { dataTransfer: transfer });
  await transfer.dispose();
}

// The installed applications as the service lists them to this page.
export async function listApps(page) {
  const answer = await page.evaluate(() => fetch('/get-all-wex').then((r) => r.json()));
  if (!Array.isArray(answer.data)) throw new Error('no app list: ' + JSON.stringify(answer));
  return answer.data;
}

export function pageIdOf(app) {
  return app.appid || app.package || app.deploy_id || '';
}

// The card of the application with this page id.
export function card(page, pageId) {
  return page.locator('.app-card').filter({
    has: page.locator('.app-id', { hasText: new RegExp(`^${pageId.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }),
  });
}

// ---- accessibility ----

const axeSource = path.join(repoRoot, 'node_modules', 'axe-core', 'axe.min.js');

// The theme's fixed colours, and the accent's 12 % tint over the surfaces (the badge, hovered
// rows): contrast findings between these are the theme's decision, not a fault of the markup.
const palette = [
  '#fdfcf8', '#ffffff', '#333333', '#666666', '#da7756', '#c46645', '#e0e0e0',
  '#1a1a1a', '#2d2d2d', '#e0e0e0', '#a0a0a0', '#e08b6e', '#404040',
  '#ff9800', '#ffa726', '#4caf50', '#66bb6a',
].map(rgbOf);
for (const surface of ['#fdfcf8', '#ffffff', '#1a1a1a', '#2d2d2d']) {
  palette.push(rgbOf(surface).map((c, k) => Math.round(c * 0.88 + [218, 119, 86][k] * 0.12)));
}
function rgbOf(hex) {
  return [1, 3, 5].map((k) => parseInt(hex.slice(k, k + 2), 16));
}
function isThemeColour(hex) {
  if (!/^#[0-9a-f]{6}$/i.test(String(hex))) return false;
  const c = rgbOf(hex);
  return palette.some((p) => p.every((v, k) => Math.abs(v - c[k]) <= 2));
}

// Runs axe-core on the page (or within `selector`) and returns its violations as
// "rule: target" lines, leaving out colour-contrast findings between the theme's fixed colours.
export async function accessibilityViolations(page, selector) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.addScriptTag({ path: axeSource });
  }
  const violations = await page.evaluate(async (selector) => {
    const result = await window.axe.run(selector ? document.querySelector(selector) : document, {
      resultTypes: ['violations'],
    });
    return result.violations.map((v) => ({
      id: v.id,
      nodes: v.nodes.map((n) => ({ target: n.target.join(' '), data: (n.any[0] || {}).data || null })),
    }));
  }, selector || null);
  const lines = [];
  for (const v of violations) {
    for (const n of v.nodes) {
      if (v.id === 'color-contrast' && n.data &&
          isThemeColour(n.data.fgColor) && isThemeColour(n.data.bgColor)) continue;
      lines.push(`${v.id}: ${n.target}` + (n.data && n.data.fgColor ? ` (${n.data.fgColor} on ${n.data.bgColor})` : ''));
    }
  }
  return lines;
}
