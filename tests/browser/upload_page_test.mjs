// Drives the shipped upload page in headless Chromium against the real uploadserver
// binary: the form as a browser sees it, an upload through the page's script with
// its progress bar, and the same upload posted natively with scripts switched off.
//
// Usage: node upload_page_test.mjs <path-to-uploadserver> <path-to-upload.gtpl>
// Needs Debian's `chromium` on PATH and port 8181 free. Prints one line per case
// and a closing "N passed, N failed"; exits non-zero when anything failed.

import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {createHash, randomBytes} from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {setTimeout as sleep} from 'node:timers/promises';
import {chromium} from 'playwright-core';

const PORT = 8181;
const BASE = `http://127.0.0.1:${PORT}`;
const PAGE_URL = `${BASE}/upload`;
// Bounds for every wait; the server is local, so anything slower is a fault.
const STEP_MS = 5000;
const LAUNCH_MS = 15000;
const PORT_FREE_MS = 10000;

// Written with escapes so that the bytes do not depend on how this file is saved
// (precomposed o-umlaut and sharp s, an en dash, two CJK ideographs).
const FILE_NAME = 'Gr\u00f6\u00dfe \u2013 \u6f22\u5b57.txt';

// ---------------------------------------------------------------------------
// Small helpers

// Returns the absolute path of `name` found on PATH, or null.
function findOnPath(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here; keep looking
    }
  }
  return null;
}

// Resolves true when something accepts a TCP connection on PORT, false otherwise.
function portAccepts() {
  return new Promise((resolve) => {
    const socket = net.connect({host: '127.0.0.1', port: PORT});
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.setTimeout(500, () => done(false));
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

// Polls `probe` until it returns a truthy value or `ms` pass; returns the last value.
async function pollUntil(probe, ms = STEP_MS, interval = 50) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value || Date.now() >= deadline) return value;
    await sleep(interval);
  }
}

// A payload of `size` bytes covering every byte value, with lines that look like
// multipart delimiters planted inside, so a reader that cuts the part early or
// rewrites line ends shows up as a content mismatch.
function makePayload(size) {
  const bytes = randomBytes(size);
  const traps = [
    '\r\n--',
    '\r\n------WebKitFormBoundary\r\n',
    '\n--\n',
    '\r\r\n\n',
    'Content-Disposition: form-data; name="uploadfile"\r\n\r\n',
  ];
  let at = 1000;
  for (let i = 0; at < size - 100; i++, at += 40000) {
    Buffer.from(traps[i % traps.length], 'latin1').copy(bytes, at);
  }
  return bytes;
}

// The two echoes the server may give for a part with the usual two fields; the
// order of the entries is not fixed.
function expectedEchoes(fileName, contentType) {
  const disposition = `Content-Disposition:[form-data; name="uploadfile"; filename="${fileName}"]`;
  const type = `Content-Type:[${contentType}]`;
  return [`map[${disposition} ${type}]`, `map[${type} ${disposition}]`];
}

// The log's timestamp header: local date and time, whole seconds, then one space.
const LOG_HEADER = /^\d{4,}\/\d\d\/\d\d \d\d:\d\d:\d\d /;

// ---------------------------------------------------------------------------
// The server under test, in a working directory of its own

class ServerUnderTest {
  constructor(binary, template) {
    this.workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'upload-page-'));
    this.stdoutPath = path.join(this.workDir, 'stdout.txt');
    this.stderrPath = path.join(this.workDir, 'stderr.txt');
    try {
      fs.copyFileSync(template, path.join(this.workDir, 'upload.gtpl'));
    } catch (error) {
      this.remove();
      throw error;
    }
    this.binary = path.resolve(binary);
    this.child = null;
    this.exit = null;
  }

  async start() {
    // Another server on the fixed port would answer in place of ours; give a
    // neighbour's run a moment to end before giving up.
    const free = await pollUntil(async () => !(await portAccepts()), PORT_FREE_MS, 200);
    if (!free) throw new Error(`port ${PORT} is already in use`);
    const out = fs.openSync(this.stdoutPath, 'w');
    const err = fs.openSync(this.stderrPath, 'w');
    try {
      this.child = spawn(this.binary, [], {
        cwd: this.workDir,
        stdio: ['ignore', out, err],
        env: {...process.env, TMPDIR: this.workDir},
      });
    } finally {
      fs.closeSync(out);
      fs.closeSync(err);
    }
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => {
        this.exit = {code, signal};
        resolve(this.exit);
      });
      this.child.once('error', (error) => {
        this.exit = {error};
        resolve(this.exit);
      });
    });
    const up = await pollUntil(async () => this.exit !== null || (await portAccepts()));
    if (this.exit !== null) {
      throw new Error(
          `server ended before listening: ${JSON.stringify(this.exit)}\n${this.stderr()}`);
    }
    if (!up) throw new Error(`server did not listen on ${PORT} within ${STEP_MS} ms`);
  }

  // Ends the server by its PID: politely first, then for certain.
  async stop() {
    if (!this.child || this.exit !== null) return;
    const pid = this.child.pid;
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      return;  // already gone
    }
    const ended = await Promise.race([this.exited, sleep(3000, null)]);
    if (ended === null) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        return;
      }
      await Promise.race([this.exited, sleep(2000)]);
    }
  }

  // Synchronous last resort for signals and crashes, where nothing can be awaited.
  stopNow() {
    if (this.child && this.exit === null) {
      try {
        process.kill(this.child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }

  remove() {
    fs.rmSync(this.workDir, {recursive: true, force: true});
  }

  stdout() {
    return fs.readFileSync(this.stdoutPath, 'utf8');
  }

  stderr() {
    return fs.readFileSync(this.stderrPath, 'utf8');
  }

  // Byte offsets into both streams, so a case can look only at what it caused.
  mark() {
    return {
      out: fs.statSync(this.stdoutPath).size,
      err: fs.statSync(this.stderrPath).size,
    };
  }

  // Console lines written since `mark`.
  consoleLinesSince(mark) {
    return linesOf(fs.readFileSync(this.stdoutPath).subarray(mark.out));
  }

  // Log messages (header stripped) written since `mark`; a line without the
  // header is kept whole so the comparison shows it.
  logMessagesSince(mark) {
    return linesOf(fs.readFileSync(this.stderrPath).subarray(mark.err))
        .map(
            (line) => LOG_HEADER.test(line) ? line.replace(LOG_HEADER, '') : `(no header) ${line}`,
        );
  }

  storedPath(...parts) {
    return path.join(this.workDir, 'test', ...parts);
  }
}

// Splits complete lines; the bytes must be valid UTF-8 (fatal decoding), since
// the server writes the names it received unchanged.
function linesOf(bytes) {
  const text = new TextDecoder('utf-8', {fatal: true}).decode(bytes);
  const lines = text.split('\n');
  lines.pop();  // the part after the last newline is not a line yet
  return lines;
}

// Waits until the server has written `want` as the console lines and log messages
// since `mark`, then compares exactly.
async function expectTrace(server, mark, want) {
  await pollUntil(
      () => server.consoleLinesSince(mark).length >= want.console.length &&
          server.logMessagesSince(mark).length >= want.log.length,
      2000,
  );
  assert.deepEqual(server.consoleLinesSince(mark), want.console, 'console lines');
  assert.deepEqual(server.logMessagesSince(mark), want.log, 'log messages');
}

// Checks that `dir` below the storage root holds exactly one file, named with
// exactly the UTF-8 bytes of `name`, and that its content is `payload`.
function expectStored(server, relativePath, name, payload) {
  const dir = server.storedPath(...relativePath.split('/'));
  const entries = fs.readdirSync(dir, {encoding: 'buffer'});
  assert.deepEqual(
      entries.map((e) => e.toString('hex')),
      [Buffer.from(name, 'utf8').toString('hex')],
      `entries of ${dir} as bytes`,
  );
  const stored = fs.readFileSync(path.join(dir, name));
  assert.equal(stored.length, payload.length, 'stored size');
  assert.ok(stored.equals(payload), 'stored bytes equal the uploaded bytes');
}

function isUploadPost(response) {
  return response.url() === PAGE_URL && response.request().method() === 'POST';
}

// The form's submit control, whichever element the page uses for it.
function submitButton(page) {
  return page.locator('form')
      .locator('button:not([type]), button[type="submit"], input[type="submit"]')
      .first();
}

// Awaits `promise`, naming what was awaited when it fails (a bare timeout says little).
async function step(what, promise) {
  try {
    return await promise;
  } catch (error) {
    error.message = `${what}: ${error.message}`;
    throw error;
  }
}

function md5Hex(text) {
  return createHash('md5').update(text, 'ascii').digest('hex');
}

// ---------------------------------------------------------------------------
// Cases

// What a browser makes of the served form.
async function formIsComplete({browser}) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const before = Math.floor(Date.now() / 1000);
    const response = await page.goto(PAGE_URL, {timeout: STEP_MS});
    const after = Math.floor(Date.now() / 1000);
    assert.equal(response.status(), 200, 'status');
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8', 'content type');
    const html = await response.text();
    assert.ok(!html.includes('{{'), 'no template action is left unrendered');

    const facts = await page.evaluate(() => {
      const file = document.querySelector('input[name="uploadfile"]');
      const form = file?.form;
      const field = (name) => {
        const el = form?.elements.namedItem(name);
        if (!el || !(el instanceof HTMLInputElement)) return null;
        return {
          type: el.type,
          value: el.value,
          labels: Array.from(el.labels ?? [], (l) => l.textContent.trim()),
        };
      };
      const submits = form ? Array.from(form.elements).filter((e) => e.type === 'submit') : [];
      return {
        charsetMeta: document.querySelector('meta[charset]')?.getAttribute('charset') ?? null,
        characterSet: document.characterSet,
        hasForm: !!form,
        method: form?.method,
        action: form?.action,
        enctype: form?.enctype,
        uploadfile: field('uploadfile'),
        relativePath: field('relativePath'),
        filename: field('filename'),
        token: field('token'),
        submits: submits.map((e) => ({tag: e.tagName, text: (e.textContent || e.value).trim()})),
      };
    });

    assert.equal(facts.charsetMeta?.toLowerCase(), 'utf-8', 'meta charset');
    assert.equal(facts.characterSet, 'UTF-8', 'document encoding');
    assert.ok(facts.hasForm, 'a form holds the file input uploadfile');
    assert.equal(facts.method, 'post', 'form method');
    assert.equal(facts.action, PAGE_URL, 'form action');
    assert.equal(facts.enctype, 'multipart/form-data', 'form enctype');
    for (const [name, type] of [
             ['uploadfile', 'file'],
             ['relativePath', 'text'],
             ['filename', 'text'],
    ]) {
      assert.equal(facts[name]?.type, type, `type of ${name}`);
      assert.ok(
          facts[name].labels.length > 0 && facts[name].labels.every((t) => t !== ''),
          `${name} has a label with text`,
      );
    }
    assert.equal(facts.token?.type, 'hidden', 'token is hidden');
    assert.match(facts.token.value, /^[0-9a-f]{32}$/, 'token is 32 lowercase hex digits');
    // The token is the digest of the Unix time in decimal, taken while we waited.
    const seconds = [];
    for (let t = before - 1; t <= after + 1; t++) seconds.push(t);
    assert.ok(
        seconds.some((t) => md5Hex(String(t)) === facts.token.value),
        `token ${facts.token.value} is the MD5 of a Unix time in [${before - 1}, ${after + 1}]`,
    );
    assert.equal(facts.submits.length, 1, 'one submit control');
    assert.notEqual(facts.submits[0].text, '', 'the submit control has a caption');
  } finally {
    await context.close();
  }
}

// Upload through the page's own script: name filled in, progress shown, reply shown.
async function scriptedUpload({browser, server}) {
  const payload = makePayload(393_219);
  const relativePath = 'browser/run';
  const context = await browser.newContext();
  try {
    // Note every upload progress event, and the bar's value right after the
    // page's own listener (registered before send, so it runs first) has seen it.
    await context.addInitScript(() => {
      const seen = [];
      Object.defineProperty(window, 'uploadProgressSeen', {value: seen});
      const send = XMLHttpRequest.prototype.send;
      XMLHttpRequest.prototype.send = function(body) {
        this.upload.addEventListener('progress', (e) => {
          const bar = document.querySelector('progress');
          seen.push({
            loaded: e.loaded,
            total: e.total,
            computable: e.lengthComputable,
            bar: bar ? bar.value : null,
            max: bar ? bar.max : null,
          });
        });
        return send.call(this, body);
      };
    });
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const mark = server.mark();
    await page.goto(PAGE_URL, {timeout: STEP_MS});

    await page.setInputFiles('input[name="uploadfile"]', {
      name: FILE_NAME,
      mimeType: 'text/plain',
      buffer: payload,
    });
    await step(
        'filename filled in from the chosen file',
        page.waitForFunction(
            (want) => document.querySelector('input[name="filename"]').value === want,
            FILE_NAME,
            {timeout: STEP_MS},
            ),
    );
    await page.fill('input[name="relativePath"]', relativePath);

    const [response] = await step(
        'the reply to the upload',
        Promise.all(
            [page.waitForResponse(isUploadPost, {timeout: STEP_MS}), submitButton(page).click()]),
    );
    assert.equal(response.request().resourceType(), 'xhr', 'the page script sent the upload');
    assert.equal(response.status(), 200, 'status');
    assert.equal(response.headers()['content-type'], 'text/plain; charset=utf-8', 'content type');
    const echo = await response.text();
    const echoes = expectedEchoes(FILE_NAME, 'text/plain');
    assert.ok(echoes.includes(echo), `reply is the header echo: ${JSON.stringify(echo)}`);

    // The reply shows up on the page itself, which stays where it was.
    const shown = await step(
        'the reply shown on the page',
        page.waitForFunction(
            () => Array.from(document.querySelectorAll('body *'))
                      .find(
                          (el) => el.children.length === 0 && el.textContent.startsWith('map[') &&
                              el.checkVisibility(),
                          )
                      ?.textContent,
            null,
            {timeout: STEP_MS},
            ),
    );
    assert.equal(await shown.jsonValue(), echo, 'the page shows the reply');
    assert.equal(page.url(), PAGE_URL, 'no navigation');

    const progress = await page.evaluate(() => {
      const bar = document.querySelector('progress');
      return {
        seen: window.uploadProgressSeen,
        bar: bar ? {value: bar.value, max: bar.max, position: bar.position} : null,
      };
    });
    assert.ok(progress.bar, 'the page has a progress bar');
    assert.equal(progress.bar.value, progress.bar.max, 'the bar stands at its maximum');
    assert.equal(progress.bar.position, 1, 'the bar is determinate and full');
    const last = progress.seen.at(-1);
    assert.ok(last, 'upload progress events fired');
    assert.ok(last.computable && last.loaded === last.total, 'the last progress event is complete');
    assert.ok(last.total > payload.length, 'the request body holds the whole file');
    assert.equal(last.bar, last.max, 'the bar was full as soon as the last progress event came');

    expectStored(server, relativePath, FILE_NAME, payload);
    assert.equal(server.exit, null, 'the server still runs after the upload');
    await expectTrace(server, mark, {
      console: ['method: GET', 'method: POST'],
      log: [
        `relative path is ${relativePath}`,
        `file name is ${FILE_NAME}`,
        `Target file path = ./test/${relativePath}/${FILE_NAME}`,
      ],
    });
  } finally {
    await context.close();
  }
}

// The same upload with scripts off: the browser posts the form itself.
async function nativeUpload({browser, server}) {
  const payload = makePayload(262_147);
  const relativePath = 'browser/plain';
  // A real file on disk, so the browser takes name and type from it as a user's pick.
  const pickDir = path.join(server.workDir, 'pick');
  fs.mkdirSync(pickDir);
  const picked = path.join(pickDir, FILE_NAME);
  fs.writeFileSync(picked, payload);

  const context = await browser.newContext({javaScriptEnabled: false});
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const mark = server.mark();
    await page.goto(PAGE_URL, {timeout: STEP_MS});

    await page.setInputFiles('input[name="uploadfile"]', picked);
    const filename = page.locator('input[name="filename"]');
    // Nothing fills the name in without scripts; the user types it.
    assert.equal(await filename.inputValue(), '', 'filename stays empty without scripts');
    await filename.fill(FILE_NAME);
    await page.fill('input[name="relativePath"]', relativePath);

    const [response] = await step(
        'the reply to the posted form',
        Promise.all(
            [page.waitForResponse(isUploadPost, {timeout: STEP_MS}), submitButton(page).click()]),
    );
    await step('the reply page loading', page.waitForLoadState('load', {timeout: STEP_MS}));
    assert.equal(response.request().resourceType(), 'document', 'the browser posted the form');
    assert.equal(response.status(), 200, 'status');
    assert.equal(response.headers()['content-type'], 'text/plain; charset=utf-8', 'content type');
    const echo = await response.text();
    const echoes = expectedEchoes(FILE_NAME, 'text/plain');
    assert.ok(echoes.includes(echo), `reply is the header echo: ${JSON.stringify(echo)}`);
    assert.equal(page.url(), PAGE_URL, 'the reply page is /upload');
    assert.equal(await page.locator('body').innerText(), echo, 'the reply page shows the echo');

    expectStored(server, relativePath, FILE_NAME, payload);
    assert.equal(server.exit, null, 'the server still runs after the upload');
    await expectTrace(server, mark, {
      console: ['method: GET', 'method: POST'],
      log: [
        `relative path is ${relativePath}`,
        `file name is ${FILE_NAME}`,
        `Target file path = ./test/${relativePath}/${FILE_NAME}`,
      ],
    });
  } finally {
    await context.close();
  }
}

const CASES = [
  ['the served form is complete', formIsComplete],
  ['an upload through the page script is stored and shown', scriptedUpload],
  ['an upload posted without scripts is stored and shown', nativeUpload],
];

// ---------------------------------------------------------------------------
// Runner

function launchOptions() {
  const executablePath = findOnPath('chromium');
  if (!executablePath) throw new Error('chromium not found on PATH');
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  // Chromium refuses to start its sandbox as root.
  if (root) args.push('--no-sandbox');
  return {executablePath, args, headless: true, chromiumSandbox: !root, timeout: LAUNCH_MS};
}

async function main() {
  const [binary, template] = process.argv.slice(2);
  if (!binary || !template) {
    console.error('usage: node upload_page_test.mjs <path-to-uploadserver> <path-to-upload.gtpl>');
    return 2;
  }

  let passed = 0;
  let failed = 0;
  let server = null;
  let browser = null;
  const onSignal = (signal) => {
    server?.stopNow();
    server?.remove();
    process.exit(signal === 'SIGINT' ? 130 : 143);
  };
  process.once('SIGINT', onSignal);
  process.once('SIGTERM', onSignal);

  try {
    let setupError = null;
    try {
      server = new ServerUnderTest(binary, template);
      await server.start();
      browser = await chromium.launch(launchOptions());
    } catch (error) {
      setupError = error;
      console.log(`setup failed: ${error.message}`);
    }

    for (const [name, run] of CASES) {
      if (setupError) {
        failed++;
        console.log(`not ok - ${name}: not run`);
        continue;
      }
      try {
        await run({browser, server});
        passed++;
        console.log(`ok - ${name}`);
      } catch (error) {
        failed++;
        console.log(`not ok - ${name}`);
        console.log(indent(error.stack ?? String(error)));
      }
    }

    if (failed > 0 && server) {
      // The server's own words are the quickest way to see why.
      for (const [label, read] of [
               ['server stdout', () => server.stdout()],
               ['server stderr', () => server.stderr()],
      ]) {
        try {
          console.log(`--- ${label}\n${indent(read().slice(-4000))}`);
        } catch {
          // never started
        }
      }
    }
  } finally {
    await browser?.close().catch(() => {});
    await server?.stop();
    server?.remove();
  }

  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

function indent(text) {
  return text.replace(/^/gm, '    ');
}

process.exitCode = await main().catch((error) => {
  console.error(error);
  return 1;
});
