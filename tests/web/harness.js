// What the web front end's tests and the browser benchmark share: a private
// prefix made by web_prefix, `mailclient --web` started on it (its address
// read from the first line it prints), and headless chromium through
// puppeteer-core with a profile of its own.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const bin = process.env.OV_BIN_DIR;
const nodeDir = process.env.OV_NODE_DIR;
const chromium = process.env.OV_CHROMIUM || '/usr/bin/chromium';
const underCi = process.env.CI === 'true' || process.env.CI === '1';

// A missing browser or package fails a CI run and skips elsewhere.
function requireTools({ browser }) {
  const missing = [];
  if (!bin || !fs.existsSync(path.join(bin, 'mailclient'))) missing.push('the built mailclient (OV_BIN_DIR)');
  if (browser) {
    if (!fs.existsSync(chromium)) missing.push('chromium');
    if (!nodeDir || !fs.existsSync(path.join(nodeDir, 'node_modules', 'puppeteer-core'))) missing.push('puppeteer-core');
  }
  if (missing.length === 0) return;
  const text = `${missing.join(', ')} missing (scripts/deps.sh installs it)`;
  if (underCi) {
    console.error(`${text}, and CI requires it`);
    process.exit(1);
  }
  console.error(`*** SKIPPED: ${text} ***`);
  process.exit(77);
}

function tempDir(lead) {
  return fs.mkdtempSync(path.join(os.tmpdir(), lead));
}

// A prefix ready for the client: see web_prefix.cpp.
function makePrefix(options = []) {
  const prefix = tempDir('orvane-web-');
  execFileSync(path.join(bin, 'web_prefix'), [bin, ...options], {
    env: { ...process.env, ORVANE_PREFIX: prefix },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  return prefix;
}

function env(prefix) {
  return { ...process.env, ORVANE_PREFIX: prefix, DISPLAY: '', WAYLAND_DISPLAY: '' };
}

// Starts the web front end; resolves with its address once it printed it.
function startClient(prefix, extra = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(bin, 'mailclient'), ['--web', '--no-open', ...extra], {
      env: env(prefix),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`no address within 20 s: ${err}`)), 20000);
    child.stderr.on('data', (d) => { err += d; });
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n')) {
        clearTimeout(timer);
        const url = new URL(line.trim());
        resolve({ child, url: line.trim(), port: Number(url.port), token: url.searchParams.get('token'), stderr: () => err });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`mailclient --web ended (${code}): ${err}`));
    });
  });
}

function stopClient(client) {
  return new Promise((resolve) => {
    if (!client || client.child.exitCode !== null) return resolve(client ? client.child.exitCode : 0);
    client.child.removeAllListeners('exit');
    client.child.on('exit', (code, signal) => resolve(code === null ? signal : code));
    client.child.kill('SIGTERM');
  });
}

async function launchBrowser() {
  const puppeteer = require(path.join(nodeDir, 'node_modules', 'puppeteer-core'));
  const profile = tempDir('orvane-chromium-');
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

// Runs the client's scripted front end on the prefix with the given requests.
function script(prefix, requests) {
  const input = requests.map((r) => JSON.stringify(r)).join('\n') + '\n{"op":"quit"}\n';
  const output = execFileSync(path.join(bin, 'mailclient'), ['--script'], {
    env: env(prefix),
    input,
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  return output.toString().trim().split('\n').map((line) => JSON.parse(line));
}

module.exports = { bin, nodeDir, requireTools, tempDir, makePrefix, startClient, stopClient, launchBrowser, script };
