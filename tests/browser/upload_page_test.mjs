// Drives the shipped upload page in headless Chromium against the real uploadserver
// binary: the form as a browser sees it; uploads through the page's script, one file
// and several at once, each in a row of its own with its progress and its outcome in
// words; the checks before sending; a drop; a cancelled upload; the same upload
// posted natively with scripts switched off; and screenshots for a person to look at.
//
// Usage: node upload_page_test.mjs <path-to-uploadserver> <path-to-upload.gtpl> [<screenshot-dir>]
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
// Bounds for every wait: far beyond what a step takes, even with the browser and
// the server sharing a busy machine.
const STEP_MS = 30000;
const LAUNCH_MS = 60000;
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
// The page's rows

// Every upload row as a person reads it.
function readRows(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#rows > li'), (li) => {
    const bar = li.querySelector('progress');
    const outcome = li.querySelector('.outcome');
    const details = li.querySelector('details');
    return {
      name: li.querySelector('.name').textContent,
      size: li.querySelector('.size').textContent,
      state: li.querySelector('.state').textContent,
      bar: bar.value,
      max: bar.max,
      barName: (bar.getAttribute('aria-labelledby') ?? '')
                   .split(' ')
                   .map((id) => document.getElementById(id)?.textContent ?? '?')
                   .join(' '),
      outcome: outcome.textContent,
      live: outcome.getAttribute('aria-live'),
      role: outcome.getAttribute('role'),
      cancelShown: !li.querySelector('button.cancel').hidden,
      replySummary: details.hidden ? null : details.querySelector('summary').textContent,
      reply: details.hidden ? null : details.querySelector('pre').textContent,
      replyOpen: details.open,
    };
  }));
}

const FINAL_STATES = ['Stored', 'Failed', 'Cancelled'];

// Waits until the page shows `count` rows, all finished, and returns them.
async function finishedRows(page, count) {
  await step(
      `${count} rows finished`,
      page.waitForFunction(
          ({count, states}) => {
            const labels = Array.from(document.querySelectorAll('#rows .state'), (s) => s.textContent);
            return labels.length === count && labels.every((l) => states.includes(l));
          },
          {count, states: FINAL_STATES},
          {timeout: STEP_MS},
          ),
  );
  return readRows(page);
}

// A page in a fresh context; `init` runs in the page before its own script.
async function openPage(browser, {viewport, init} = {}) {
  const context = await browser.newContext(viewport ? {viewport} : {});
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(PAGE_URL, {timeout: STEP_MS});
  return {context, page, errors};
}

function upload(page) {
  return submitButton(page).click();
}

// Sends what is chosen into `folder` and returns the `count` finished rows.
async function sendInto(page, folder, count) {
  await page.fill('#relativePath', folder);
  await upload(page);
  return finishedRows(page, count);
}

// A file picked in the chooser, as playwright hands it over.
function pick(name, buffer, mimeType = 'text/plain') {
  return {name, mimeType, buffer};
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
        const described = (el.getAttribute('aria-describedby') ?? '').split(/\s+/).filter(Boolean);
        return {
          type: el.type,
          value: el.value,
          multiple: el.multiple,
          labels: Array.from(el.labels ?? [], (l) => l.textContent.trim()),
          described: described.map((id) => {
            const target = document.getElementById(id);
            return {id, exists: !!target, text: target?.textContent.trim() ?? ''};
          }),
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
        folderButton: Array.from(document.querySelectorAll('button'))
                          .some((b) => b.textContent.trim() === 'Choose a folder'),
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
      const f = facts[name];
      assert.equal(f?.type, type, `type of ${name}`);
      assert.ok(
          f.labels.length > 0 && f.labels.every((t) => t !== ''), `${name} has a label with text`);
      // The hint reaches assistive technology once, through aria-describedby;
      // a hint inside the label as well would be read twice.
      const hints = f.described.filter((d) => d.text !== '');
      assert.ok(hints.length > 0, `${name} is described by a hint: ${JSON.stringify(f.described)}`);
      assert.ok(f.described.every((d) => d.exists), `${name}'s aria-describedby names elements that exist`);
      for (const hint of hints) {
        assert.ok(
            f.labels.every((l) => !l.includes(hint.text)), `${name}'s label repeats its hint`);
      }
    }
    assert.ok(facts.uploadfile.multiple, 'the chooser takes several files');
    assert.ok(facts.folderButton, 'Chromium offers a folder to be chosen');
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

    // The chooser, the folder button and the submit button are reached with the
    // keyboard alone, in that order, each with a visible focus ring.
    const order = [];
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => {
        const el = document.activeElement;
        const style = getComputedStyle(el);
        return {
          what: el.id || el.textContent.trim(),
          ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
        };
      }));
    }
    const at = (what) => order.findIndex((o) => o.what === what);
    assert.ok(at('uploadfile') >= 0, `the chooser takes focus from the keyboard: ${JSON.stringify(order)}`);
    assert.ok(at('Choose a folder') > at('uploadfile'), 'then the folder button');
    assert.ok(at('relativePath') > at('Choose a folder') && at('filename') > at('relativePath'), 'then the fields');
    assert.ok(at('send') > at('filename'), 'then the upload button');
    for (const o of order.filter((o) => ['uploadfile', 'relativePath', 'send'].includes(o.what))) {
      assert.ok(o.ring, `${o.what} shows a focus ring`);
    }
  } finally {
    await context.close();
  }
}

// One file through the page's own script: name filled in, progress shown, the
// outcome in words, the echo kept in a details element.
async function scriptedUpload({browser, server}) {
  const payload = makePayload(393_219);
  const relativePath = 'browser/run';
  // Note every upload progress event, and the bar's value right after the page's
  // own listener (registered before send, so it runs first) has seen it.
  const {context, page, errors} = await openPage(browser, {
    init: () => {
      const seen = [];
      Object.defineProperty(window, 'uploadProgressSeen', {value: seen});
      const send = XMLHttpRequest.prototype.send;
      XMLHttpRequest.prototype.send = function(body) {
        this.upload.addEventListener('progress', (e) => {
          const bar = document.querySelector('#rows progress');
          seen.push({
            loaded: e.loaded,
            total: e.total,
            computable: e.lengthComputable,
            bar: bar ? bar.value : null,
            max: bar ? bar.max : null,
            state: document.querySelector('#rows .state')?.textContent,
          });
        });
        return send.call(this, body);
      };
    },
  });
  try {
    const mark = server.mark();
    await page.setInputFiles('input[name="uploadfile"]', pick(FILE_NAME, payload));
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
        Promise.all([page.waitForResponse(isUploadPost, {timeout: STEP_MS}), upload(page)]),
    );
    assert.equal(response.request().resourceType(), 'xhr', 'the page script sent the upload');
    assert.equal(response.status(), 200, 'status');
    assert.equal(response.headers()['content-type'], 'text/plain; charset=utf-8', 'content type');
    const echo = await response.text();
    const echoes = expectedEchoes(FILE_NAME, 'text/plain');
    assert.ok(echoes.includes(echo), `reply is the header echo: ${JSON.stringify(echo)}`);

    const [row] = await finishedRows(page, 1);
    assert.equal(row.name, `${relativePath}/${FILE_NAME}`, 'the row names the target');
    assert.equal(row.size, '393.2 kB', 'the row gives the size');
    assert.equal(row.state, 'Stored', 'the progress label ends as Stored');
    assert.equal(row.outcome, `Stored ${relativePath}/${FILE_NAME} (393.2 kB)`, 'the outcome');
    assert.equal(row.barName, `${relativePath}/${FILE_NAME} Stored`, 'the bar is named by the row');
    assert.ok(!row.cancelShown, 'nothing left to cancel');
    assert.equal(row.reply, echo, 'the echo is kept in the row');
    assert.equal(row.replyOpen, false, 'the echo stays folded away');
    await page.locator('#rows summary').click();
    assert.ok(await page.locator('#rows details pre').isVisible(), 'the echo opens');
    assert.equal(page.url(), PAGE_URL, 'no navigation');

    const progress = await page.evaluate(() => ({seen: window.uploadProgressSeen}));
    assert.equal(row.bar, row.max, 'the bar stands at its maximum');
    const last = progress.seen.at(-1);
    assert.ok(last, 'upload progress events fired');
    assert.ok(last.computable && last.loaded === last.total, 'the last progress event is complete');
    assert.ok(last.total > payload.length, 'the request body holds the whole file');
    assert.equal(last.bar, last.max, 'the bar was full as soon as the last progress event came');
    assert.equal(last.state, 'Sending 100%', 'the label followed the bar');

    expectStored(server, relativePath, FILE_NAME, payload);
    assert.equal(server.exit, null, 'the server still runs after the upload');
    await expectTrace(server, mark, {
      console: ['method: POST'],
      log: [
        `relative path is ${relativePath}`,
        `file name is ${FILE_NAME}`,
        `Target file path = ./test/${relativePath}/${FILE_NAME}`,
      ],
    });
    assert.deepEqual(errors, [], 'no script errors');
  } finally {
    await context.close();
  }
}

// Every outcome the page tells apart, from replies given in place of the
// server's: several files at once, two requests in flight at most, the folder
// shared, each file under its own name, and a proxy's HTML page read as words.
async function outcomesInWords({browser, outDir}) {
  const nginx502 = '<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n' +
      '<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n';
  const nginx413 = nginx502.replaceAll('502 Bad Gateway', '413 Request Entity Too Large');
  const replies = {
    'stored.txt': {status: 200, contentType: 'text/plain; charset=utf-8', body: 'map[Content-Type:[text/plain]]'},
    'outside.txt': {status: 403, contentType: 'text/plain; charset=utf-8', body: 'map[]'},
    'in-the-way.txt': {status: 409, contentType: 'text/plain; charset=utf-8', body: 'map[]'},
    'disk-full.txt': {status: 507, contentType: 'text/plain; charset=utf-8', body: 'map[]'},
    'broken.txt': {status: 500, contentType: 'text/plain; charset=utf-8', body: 'map[]'},
    'proxy.txt': {status: 502, contentType: 'text/html', body: nginx502},
    'too-big.txt': {status: 413, contentType: 'text/html', body: nginx413},
    'no-part.txt': {status: 200, contentType: 'text/plain; charset=utf-8', body: ''},
    // Last in line, and cancelled while it waits: never sent.
    'zz-cancelled.txt': {status: 418, body: 'sent after all'},
  };
  const want = {
    'stored.txt': ['Stored', 'Stored in/stored.txt (1.5 kB)'],
    'outside.txt': ['Failed', 'Refused: the folder must stay inside the upload area'],
    'in-the-way.txt': ['Failed', 'A file or folder is in the way'],
    'disk-full.txt': ['Failed', 'The server\'s disk is full'],
    'broken.txt': ['Failed', 'The server could not store the file'],
    'proxy.txt': ['Failed', 'The server could not store the file'],
    'too-big.txt': ['Failed', 'Refused: the file is larger than the server accepts'],
    'no-part.txt': ['Failed', 'The server could not store the file'],
    'zz-cancelled.txt': ['Cancelled', 'Cancelled: nothing was stored'],
  };
  const {context, page, errors} = await openPage(browser, {viewport: {width: 1280, height: 900}});
  // The requests are held until the waiting row is cancelled, so it still waits
  // however slowly this side gets to it.
  let openGate;
  const gate = new Promise((resolve) => {
    openGate = resolve;
  });
  try {
    let inFlight = 0;
    let most = 0;
    const seen = [];
    await page.route(PAGE_URL, async (route) => {
      const request = route.request();
      if (request.method() !== 'POST') return route.continue();
      inFlight++;
      most = Math.max(most, inFlight);
      const body = request.postDataBuffer()?.toString('latin1') ?? '';
      const field = (name) => body.match(new RegExp(`name="${name}"\\r\\n\\r\\n([^\\r]*)\\r\\n`))?.[1];
      seen.push({relativePath: field('relativePath'), filename: field('filename'), token: field('token')});
      await gate;
      await sleep(150);  // long enough for a third request to start if the page allowed it
      inFlight--;
      const reply = replies[field('filename')] ?? {status: 418, body: 'unexpected'};
      await route.fulfill({status: reply.status, contentType: reply.contentType, body: reply.body});
    });
    const names = Object.keys(replies);
    await page.setInputFiles(
        'input[name="uploadfile"]', names.map((n) => pick(n, Buffer.alloc(1500))));
    assert.ok(await page.locator('#filename').isDisabled(), 'several files: the name field is off');
    assert.match(await page.locator('#chosen').textContent(), /^Chosen: 9 files, 13\.5 kB in all/);
    await page.fill('#relativePath', 'in');
    await upload(page);
    const waiting = page.locator('#rows > li').last();
    assert.equal(await waiting.locator('.state').textContent(), 'Waiting', 'the last file waits its turn');
    await waiting.getByRole('button', {name: 'Cancel zz-cancelled.txt'}).click();
    openGate();
    const rows = await finishedRows(page, names.length);
    assert.ok(most <= 2, `at most two requests at once, saw ${most}`);
    assert.equal(most, 2, 'two requests at once');
    const token = await page.inputValue('input[name="token"]');
    assert.deepEqual(
        seen.map((s) => s.filename).sort(), names.filter((n) => n !== 'zz-cancelled.txt').sort(),
        'one request per file, each under its own name, none for the cancelled one');
    assert.ok(seen.every((s) => s.relativePath === 'in' && s.token === token), 'the folder and the token go with each');
    for (const row of rows) {
      const file = row.name.replace(/^in\//, '');
      assert.deepEqual([row.state, row.outcome], want[file], `row of ${file}`);
      assert.equal(row.role, 'status', `${file}: the outcome is announced`);
      assert.equal(row.live, 'polite', `${file}: politely`);
      if (file === 'zz-cancelled.txt') continue;
      assert.ok(row.reply !== null, `${file}: the reply is kept`);
      assert.ok(!row.reply.includes('<'), `${file}: no markup shown: ${row.reply}`);
    }
    const proxy = rows.find((r) => r.name === 'in/proxy.txt');
    assert.equal(proxy.reply, '502 Bad Gateway nginx', 'the proxy page is read as its words');
    assert.equal(proxy.replySummary, 'Server\'s reply (status 502 Bad Gateway)', 'with its status');
    assert.equal(rows.find((r) => r.name === 'in/no-part.txt').reply, 'The reply was empty.');

    // For a person to look at: every kind of row at desktop and phone width.
    await page.locator('#rows summary').first().click();
    if (outDir) {
      await page.screenshot({path: path.join(outDir, 'upload-page-1280x900.png'), fullPage: true});
    }
    await page.setViewportSize({width: 390, height: 844});
    if (outDir) {
      await page.screenshot({path: path.join(outDir, 'upload-page-390x844.png'), fullPage: true});
      await page.emulateMedia({colorScheme: 'dark'});
      await page.screenshot({path: path.join(outDir, 'upload-page-dark-390x844.png'), fullPage: true});
      await page.emulateMedia({colorScheme: 'light'});
    }
    // Nothing forces sideways scrolling down to 320 px.
    await page.setViewportSize({width: 320, height: 700});
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= 320, `the page fits 320 px: ${wide} px wide`);
    assert.deepEqual(errors, [], 'no script errors');
  } finally {
    openGate();
    await context.close();
  }
}

// The first look before sending: a folder that climbs out and an empty name
// are pointed out at their field, and nothing is sent.
async function checksBeforeSending({browser}) {
  const {context, page, errors} = await openPage(browser);
  try {
    let posts = 0;
    page.on('request', (r) => { if (r.method() === 'POST') posts++; });
    const cases = [
      {folder: '', name: null, field: 'uploadfile', text: 'Choose a file first.'},
      {folder: 'a/../../up', name: 'x.txt', field: 'relativePath', text: /^The folder must stay inside the upload area/},
      {folder: 'a', name: '../../x.txt', field: 'filename', text: /^The name must stay inside the upload area/},
      {folder: 'docs', name: '  ', field: 'filename', text: 'Type a name for the file.'},
    ];
    for (const c of cases) {
      if (c.name !== null) {
        await page.setInputFiles('#uploadfile', pick('x.txt', Buffer.from('x')));
        await page.fill('#filename', c.name);
      }
      await page.fill('#relativePath', c.folder);
      await upload(page);
      const shown = await page.evaluate((id) => {
        const field = document.getElementById(id);
        const error = document.getElementById(`${id}-error`);
        return {
          text: error.hidden ? null : error.textContent,
          invalid: field.getAttribute('aria-invalid'),
          described: field.getAttribute('aria-describedby').split(' ').includes(error.id),
          focused: document.activeElement === field,
          others: Array.from(document.querySelectorAll('.error')).filter((e) => !e.hidden && e !== error).length,
        };
      }, c.field);
      const label = JSON.stringify(c);
      if (typeof c.text === 'string') assert.equal(shown.text, c.text, label);
      else assert.match(shown.text ?? '', c.text, label);
      assert.equal(shown.invalid, 'true', `${label}: the field is marked`);
      assert.ok(shown.described && shown.focused, `${label}: the message is linked and the field focused`);
      assert.equal(shown.others, 0, `${label}: one message at a time`);
    }
    // A ".." that stays inside is the server's to judge, and the page lets it go.
    await page.setInputFiles('#uploadfile', pick('x.txt', Buffer.from('x')));
    await page.fill('#relativePath', 'a/../b');
    await page.route(PAGE_URL, (route) => route.request().method() === 'POST' ?
        route.fulfill({status: 200, contentType: 'text/plain', body: 'map[]'}) : route.continue());
    await upload(page);
    const [row] = await finishedRows(page, 1);
    assert.equal(row.outcome, 'Stored b/x.txt (1 byte)', 'the resolved path is shown');
    assert.equal(posts, 1, 'only the last attempt was sent');
    assert.deepEqual(errors, [], 'no script errors');
  } finally {
    await context.close();
  }
}

// Files dropped onto the page join the selection as chosen ones would.
async function dropZone({browser, server}) {
  const {context, page, errors} = await openPage(browser);
  try {
    const dropped = await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(['first dropped\n'], 'one.txt', {type: 'text/plain'}));
      transfer.items.add(new File(['second dropped\n'], 'two.txt', {type: 'text/plain'}));
      const zone = document.getElementById('zone');
      const fire = (type, target) => target.dispatchEvent(
          new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: transfer}));
      fire('dragenter', document.body);
      fire('dragover', document.body);
      const highlighted = zone.classList.contains('dragging');
      const kept = !fire('drop', document.body);  // cancelled: the browser won't open the file
      return {highlighted, kept, after: zone.classList.contains('dragging')};
    });
    assert.deepEqual(dropped, {highlighted: true, kept: true, after: false}, 'the zone reacts to the drag');
    assert.match(await page.locator('#chosen').textContent(), /^Chosen: 2 files/);
    const rows = await sendInto(page, 'dropped', 2);
    assert.deepEqual(
        rows.map((r) => r.outcome),
        ['Stored dropped/one.txt (14 bytes)', 'Stored dropped/two.txt (15 bytes)'],
        'both dropped files stored');
    assert.deepEqual(
        treeOf(server.storedPath('dropped')).map((f) => [f, fs.readFileSync(server.storedPath('dropped', f), 'utf8')]),
        [['one.txt', 'first dropped\n'], ['two.txt', 'second dropped\n']],
        'stored whole');
    assert.deepEqual(errors, [], 'no script errors');
  } finally {
    await context.close();
  }
}

// A folder picked whole keeps its inner layout below the folder field.
async function folderPicked({browser, server}) {
  const album = path.join(server.workDir, 'pick-folder', 'album');
  fs.mkdirSync(path.join(album, 'day 2'), {recursive: true});
  const files = {'cover.txt': 'cover\n', 'day 2/notes.txt': 'second day\n'};
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(album, name), text);
  const {context, page, errors} = await openPage(browser);
  try {
    await page.setInputFiles('input[webkitdirectory]', album);
    assert.match(await page.locator('#chosen').textContent(), /^Chosen: 2 files/);
    const rows = await sendInto(page, 'trips', 2);
    assert.deepEqual(
        rows.map((r) => r.outcome),
        ['Stored trips/album/cover.txt (6 bytes)', 'Stored trips/album/day 2/notes.txt (11 bytes)']);
    for (const [name, text] of Object.entries(files)) {
      assert.equal(fs.readFileSync(server.storedPath('trips', 'album', ...name.split('/')), 'utf8'), text, name);
    }
    assert.deepEqual(errors, [], 'no script errors');
  } finally {
    await context.close();
  }
}

// Lists everything below `dir` (relative names), or [] when it does not exist.
function treeOf(dir) {
  try {
    return fs.readdirSync(dir, {recursive: true}).map(String).sort();
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
}

// A large upload cancelled half-way leaves nothing in the storage tree, and the
// next upload to the same name is stored whole.
async function cancelLargeUpload({browser, server, outDir}) {
  const size = 48 << 20;  // over the part size that the server holds in memory
  const pickDir = path.join(server.workDir, 'pick-large');
  fs.mkdirSync(pickDir);
  const big = path.join(pickDir, 'large.bin');
  fs.writeFileSync(big, randomBytes(size));
  const {context, page, errors} = await openPage(browser);
  try {
    // A slow link, so the upload is surely in flight when the button is pressed.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false,
      latency: 0,
      downloadThroughput: -1,
      uploadThroughput: 4 << 20,
    });
    await page.setInputFiles('#uploadfile', big);
    await page.fill('#relativePath', 'cancel');
    await upload(page);
    await step(
        'the upload under way',
        page.waitForFunction(() => {
          const state = document.querySelector('#rows .state')?.textContent ?? '';
          const m = state.match(/^Sending (\d+)%$/);
          return m && Number(m[1]) >= 5;
        }, null, {timeout: STEP_MS}),
    );
    if (outDir) {
      await page.setViewportSize({width: 390, height: 844});
      await page.screenshot({path: path.join(outDir, 'upload-page-sending-390x844.png')});
    }
    await page.locator('#rows button.cancel').focus();
    await page.keyboard.press('Enter');
    const [row] = await finishedRows(page, 1);
    assert.equal(row.state, 'Cancelled', 'the label says so');
    assert.equal(row.outcome, 'Cancelled: nothing was stored');
    assert.ok(await page.evaluate(() => document.activeElement.closest('li.row') !== null),
        'focus stays with the row when its button goes');

    // The server notices the cut; nothing may appear in the tree meanwhile.
    const deadline = Date.now() + 1500;
    while (Date.now() < deadline) {
      assert.deepEqual(treeOf(server.storedPath('cancel')), [], 'nothing in the folder');
      await sleep(100);
    }

    await cdp.send('Network.emulateNetworkConditions', {offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1});
    const small = Buffer.from('after the cancel\n');
    await page.setInputFiles('#uploadfile', pick('large.bin', small));
    await upload(page);
    const rows = await finishedRows(page, 2);
    assert.equal(rows[1].outcome, 'Stored cancel/large.bin (17 bytes)');
    expectStored(server, 'cancel', 'large.bin', small);
    assert.equal(server.exit, null, 'the server still runs');
    assert.deepEqual(errors, [], 'no script errors');
  } finally {
    await context.close();
  }
}

// Three files at once through the real server, one of them refused (a folder
// stands where it would go): each row shows its own outcome.
async function threeFilesOneRefused({browser, server, outDir}) {
  const files = {
    'a.txt': makePayload(50_000),
    'b.txt': Buffer.from('refused\n'),
    'c.txt': makePayload(120_001),
  };
  fs.mkdirSync(server.storedPath('docs', 'b.txt'), {recursive: true});
  const {context, page, errors} = await openPage(browser);
  try {
    await page.setInputFiles('#uploadfile', Object.entries(files).map(([n, b]) => pick(n, b)));
    const rows = await sendInto(page, 'docs', 3);
    assert.deepEqual(
        rows.map((r) => [r.name, r.state, r.outcome]),
        [
          ['docs/a.txt', 'Stored', 'Stored docs/a.txt (50.0 kB)'],
          ['docs/b.txt', 'Failed', 'A file or folder is in the way'],
          ['docs/c.txt', 'Stored', 'Stored docs/c.txt (120.0 kB)'],
        ],
        'each row its own outcome');
    assert.match(rows[1].replySummary, /^Server's reply \(status 409/, 'the status beside the echo');
    assert.equal(
        fs.readFileSync(server.storedPath('docs', 'a.txt')).equals(files['a.txt']), true, 'a.txt stored');
    assert.equal(
        fs.readFileSync(server.storedPath('docs', 'c.txt')).equals(files['c.txt']), true, 'c.txt stored');
    assert.ok(fs.statSync(server.storedPath('docs', 'b.txt')).isDirectory(), 'the folder in the way stays');
    if (outDir) {
      await page.screenshot({path: path.join(outDir, 'upload-page-three-files.png'), fullPage: true});
    }
    assert.deepEqual(errors, [], 'no script errors');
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

    const hint = await page.locator('#filename-hint').innerText();
    assert.match(hint, /type it yourself/, 'a line says the name must be typed');
    assert.equal(await page.locator('#uploadfile').evaluate((e) => e.multiple), false,
        'one file per post when the page cannot split them');
    await page.setInputFiles('input[name="uploadfile"]', picked);
    const filename = page.locator('input[name="filename"]');
    // Nothing fills the name in without scripts; the user types it.
    assert.equal(await filename.inputValue(), '', 'filename stays empty without scripts');
    await filename.fill(FILE_NAME);
    await page.fill('input[name="relativePath"]', relativePath);

    const [response] = await step(
        'the reply to the posted form',
        Promise.all([page.waitForResponse(isUploadPost, {timeout: STEP_MS}), upload(page)]),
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
  ['every outcome is told in words, two uploads at a time', outcomesInWords],
  ['the page checks the folder and the name before sending', checksBeforeSending],
  ['files dropped onto the page are uploaded', dropZone],
  ['a folder picked whole keeps its layout', folderPicked],
  ['a cancelled large upload leaves nothing stored', cancelLargeUpload],
  ['three files at once, one refused by the server', threeFilesOneRefused],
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
  const [binary, template, outDir] = process.argv.slice(2);
  if (!binary || !template) {
    console.error(
        'usage: node upload_page_test.mjs <path-to-uploadserver> <path-to-upload.gtpl> [<screenshot-dir>]');
    return 2;
  }
  if (outDir) fs.mkdirSync(outDir, {recursive: true});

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
        await run({browser, server, outDir});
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
