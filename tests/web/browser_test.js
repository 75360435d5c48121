// The web front end as a person uses it, in headless chromium: the folders,
// New FAX through the toolbar button, a recipient from the address book and
// a typed fax number, a fax image uploaded, Send, the item in Sent Items and
// the .msg in the pickup directory with both recipients (read back with
// @kenjiuno/msgreader), the sent fax's first page as a picture of the page's
// size, Open FAX Report in a modal dialog, a subject holding markup shown as
// text, a fax submitted by another process appearing without a reload, and
// German menus. Screenshots of the main views go to OV_SHOTS_DIR.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const h = require('./harness');

h.requireTools({ browser: true });

const shots = process.env.OV_SHOTS_DIR || path.join(h.tempDir('orvane-shots-'));
fs.mkdirSync(shots, { recursive: true });
const MARKUP = "<img src=x onerror=\"document.title='owned'\">";

async function rowWithSubject(page, subject, timeout = 10000) {
  await page.waitForFunction((s) => [...document.querySelectorAll('#items tbody tr td.subject')].some((td) => td.textContent === s),
    { timeout }, subject);
  return page.evaluateHandle((s) => [...document.querySelectorAll('#items tbody tr')].find((tr) => tr.querySelector('td.subject').textContent === s), subject);
}

// Clicks inside the page in one step: the page redraws its rows and menus
// after every answer, so a handle taken earlier may be gone by then.
async function clickRow(page, subject) {
  await rowWithSubject(page, subject);
  await page.evaluate((s) => [...document.querySelectorAll('#items tbody tr')]
    .find((tr) => tr.querySelector('td.subject').textContent === s).click(), subject);
}

async function clickOn(page, selector) {
  await page.waitForFunction((s) => {
    const e = document.querySelector(s);
    if (e) e.click();
    return Boolean(e);
  }, {}, selector);
}

async function clickMenu(page, menu, item) {
  await page.waitForFunction((t) => {
    const b = [...document.querySelectorAll('#menubar li button')].find((e) => e.dataset.text === t);
    return b && !b.disabled;
  }, {}, item);
  await page.evaluate((m) => [...document.querySelectorAll('#menubar .menu > button')].find((b) => b.textContent === m).click(), menu);
  await page.evaluate((t) => [...document.querySelectorAll('#menubar li button')].find((e) => e.dataset.text === t).click(), item);
}

async function openFolder(page, name) {
  await clickOn(page, `#folders button[data-folder$="/${name}"]`);
  await page.waitForFunction((n) => {
    const open = document.querySelector('#folders button.open');
    return open && open.dataset.folder.endsWith('/' + n);
  }, {}, name);
}

async function menuItem(page, text) {
  return page.evaluate((t) => {
    const item = [...document.querySelectorAll('#menubar li button')].find((b) => b.dataset.text === t);
    return item ? { enabled: !item.disabled, command: item.dataset.command } : null;
  }, text);
}

function pickupMessages(prefix) {
  const dir = path.join(prefix, 'mapi', 'pickup');
  return fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith('.msg')).map((f) => path.join(dir, f)) : [];
}

function readMsg(file) {
  const reader = path.join(process.env.OV_SOURCE_DIR, 'common', 'mapi', 'tests', 'read_msg.js');
  return JSON.parse(execFileSync('node', [reader, h.nodeDir, file]).toString());
}

// A client on a prefix of its own and a browser page beside it, all gone
// when the test ends.
async function openClient(t, prefixOptions = []) {
  const prefix = h.makePrefix(prefixOptions);
  const client = await h.startClient(prefix);
  const browser = await h.launchBrowser();
  t.after(async () => {
    await browser.close();
    await h.stopClient(client);
    fs.rmSync(prefix, { recursive: true, force: true });
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 860 });
  return { prefix, client, page };
}

test('the mail client in a browser', async (t) => {
  const { prefix, client, page } = await openClient(t);
  const work = h.tempDir('orvane-web-work-');
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  page.on('console', (message) => { if (message.type() === 'error') pageErrors.push(message.text()); });
  page.on('response', (response) => { if (response.status() >= 400) pageErrors.push(`${response.status()} ${response.url()}`); });
  await page.goto(client.url);
  await page.waitForSelector('body[data-ready="1"]');

  await t.test('the folders with their counts, the menu bar and the toolbar', async () => {
    const folders = await page.$$eval('#folders button', (buttons) => buttons.map((b) => b.textContent));
    for (const name of ['Inbox(2)', 'Outbox(0)', 'Sent Items(0)', 'Contacts(2)'])
      assert.ok(folders.some((f) => f.endsWith(name)), `${name} in ${folders}`);
    const newFax = await menuItem(page, 'New FAX');
    assert.deepStrictEqual(newFax && newFax.enabled, true);
    assert.deepStrictEqual((await menuItem(page, 'Open FAX Report')).enabled, false, 'greyed until a report is selected');
    assert.ok(await page.$('#toolbar button[aria-label="Compose - New FAX"]'));
    assert.strictEqual(new URL(page.url()).search, '', 'the token left the address bar');
    await page.screenshot({ path: path.join(shots, 'main.png') });
  });

  await t.test('a subject holding markup shows as text', async () => {
    await openFolder(page, 'Inbox');
    await rowWithSubject(page, MARKUP);
    assert.strictEqual(await page.$('#items img'), null);
    await clickRow(page, MARKUP);
    await page.waitForFunction((s) => {
      const subject = document.querySelector('#reader h2.subject');
      return subject && subject.textContent === s;
    }, {}, MARKUP);
    assert.strictEqual(await page.$('#reader img'), null);
    assert.notStrictEqual(await page.title(), 'owned');
    await page.screenshot({ path: path.join(shots, 'inbox.png') });
  });

  await t.test('Open FAX Report shows the report in a modal dialog', async () => {
    await clickRow(page, 'Fax report');
    await clickMenu(page, 'File', 'Open FAX Report');
    await page.waitForSelector('#modal:not([hidden]) #prompt[data-kind="dialog"]');
    assert.strictEqual(await page.$eval('#prompt .title', (e) => e.textContent), 'Orvane Report');
    const text = await page.$eval('#prompt textarea[data-control="1018"]', (e) => e.value);
    assert.match(text, /Fax to \+44 20 7946 0001\r?\n2 pages sent\./);
    await page.screenshot({ path: path.join(shots, 'report.png') });
    const buttons = await page.$$eval('#prompt .buttons button', (bs) => bs.map((b) => b.textContent));
    assert.ok(buttons.length >= 1, `buttons: ${buttons}`);
    await clickOn(page, '#prompt .buttons button');
    await page.waitForSelector('#modal', { hidden: true });
    // The model went on once answered: the page still answers requests.
    await openFolder(page, 'Inbox');
  });

  await t.test('a message box of the extension is a modal dialog with its caption, text and buttons', async () => {
    await openFolder(page, 'Contacts');
    await clickRow(page, 'Carl Moss');
    await clickMenu(page, 'Compose', 'New FAX To Contact');
    await page.waitForSelector('#modal:not([hidden]) #prompt[data-kind="messageBox"]');
    assert.strictEqual(await page.$eval('#prompt .title', (e) => e.textContent), 'Send FAX');
    assert.strictEqual(await page.$eval('#prompt .text', (e) => e.textContent),
      'The contact selected has no fax number configured. Please edit the contact and retry.');
    assert.deepStrictEqual(await page.$$eval('#prompt .buttons button', (bs) => bs.map((b) => b.textContent)), ['OK']);
    await page.screenshot({ path: path.join(shots, 'message-box.png') });
    await clickOn(page, '#prompt .buttons button');
    await page.waitForSelector('#modal', { hidden: true });
    await page.waitForFunction(() => document.querySelector('#status').textContent === '');
    assert.strictEqual(await page.$('#forms .window'), null, 'no form for a contact without a fax number');
  });

  let sentSubject = 'Quarterly figures';
  const fax = path.join(work, 'letter.fax');
  await t.test('New FAX through the toolbar, one contact and one typed number, a fax image, Send', async () => {
    // The sample letter with the header and footer bands a fax carries.
    const plain = path.join(work, 'plain.fax');
    execFileSync(path.join(h.bin, 'faxtiff'), ['convert', path.join(process.env.OV_SOURCE_DIR, 'faxtiff', 'samples', 'letter.ovk'), plain]);
    execFileSync(path.join(h.bin, 'faxtiff'), ['process', fax, plain, '--header', 'Orvane Sales|<date> <time>|Page <page> of <totalpages>',
      '--footer', 'Quotation 2026-117'], { stdio: 'ignore' });
    const before = pickupMessages(prefix);
    await clickOn(page, '#toolbar button[aria-label="Compose - New FAX"]');
    const form = '#forms .window[data-message-class="IPM.Note.OVFAX.SUBMIT"]';
    await page.waitForSelector(form);
    await page.type(`${form} input[name=lookup]`, 'Ann');
    await page.waitForSelector(`${form} .suggestions button[data-name="Ann Lee"]`);
    await clickOn(page, `${form} .suggestions button[data-name="Ann Lee"]`);
    await page.waitForFunction((f) => document.querySelectorAll(`${f} .recipients li`).length === 1, {}, form);
    await page.type(`${form} input[name=lookup]`, '+1 212 555 0199');
    await clickOn(page, `${form} button[name=add]`);
    await page.waitForFunction((f) => document.querySelectorAll(`${f} .recipients li`).length === 2, {}, form);
    await page.type(`${form} input[name=subject]`, sentSubject);
    await page.type(`${form} textarea[name=body]`, 'Please find the figures.');
    await page.select(`${form} select[name=resolution]`, 'fine');
    const upload = await page.$(`${form} input[name=upload]`);
    await upload.uploadFile(fax);
    await page.waitForFunction((f) => document.querySelectorAll(`${f} .attachments li`).length === 1, {}, form);
    const recipients = await page.$$eval(`${form} .recipients li span`, (s) => s.map((e) => e.textContent));
    assert.deepStrictEqual(recipients, ['Ann Lee (FAX:+44 20 7946 0001)', '+1 212 555 0199 (FAX:+1 212 555 0199)']);
    assert.strictEqual(await page.$eval('#modal', (e) => e.hidden), true, 'no message box answered earlier shows again');
    await page.screenshot({ path: path.join(shots, 'new-fax.png') });
    await clickOn(page, `${form} button[name=send]`);
    await page.waitForSelector(form, { hidden: true, timeout: 20000 });
    assert.deepStrictEqual(await page.$eval('#status', (e) => [e.textContent, e.className]), ['sent', '']);

    await openFolder(page, 'Sent Items');
    await rowWithSubject(page, sentSubject);
    const after = pickupMessages(prefix).filter((f) => !before.includes(f));
    assert.strictEqual(after.length, 1, `new files in the pickup directory: ${after}`);
    const msg = readMsg(after[0]);
    assert.strictEqual(msg.subject, sentSubject);
    assert.strictEqual(msg.messageClass, 'IPM.Note.OVFAX.SUBMIT');
    const addresses = msg.recipients.map((r) => `${r.name}|${r.addressType}|${r.email}`).sort();
    assert.deepStrictEqual(addresses, ['+1 212 555 0199|FAX|+1 212 555 0199', 'Ann Lee|FAX|+44 20 7946 0001']);
    assert.strictEqual(msg.attachments.length, 1);
    assert.strictEqual(msg.attachments[0].fileName, 'letter.fax');
    assert.strictEqual(msg.attachments[0].size, fs.statSync(fax).size);
    assert.strictEqual(msg.named.HighRes, true);
  });

  await t.test('a sent fax shows its pages as pictures of the page size, with paging and zoom', async () => {
    const info = execFileSync(path.join(h.bin, 'faxtiff'), ['info', fax]).toString().trim().split('\n');
    // "page 1: width 1728, length 2287, x-resolution 204, y-resolution 196, ..."
    const pages = info.map((line) => {
      const length = Number(/length (\d+)/.exec(line)[1]);
      const yres = Number(/y-resolution (\d+)/.exec(line)[1]);
      return Math.round((length / yres) * 102);  // lines at half the 204 dpi across, as the page is 864 wide
    });
    const picture = async () => {
      await page.waitForFunction(() => {
        const img = document.querySelector('#reader img.fax-page');
        return img && img.complete && img.naturalWidth > 0;
      });
      return page.$eval('#reader img.fax-page', (img) => ({ w: img.naturalWidth, h: img.naturalHeight, alt: img.alt }));
    };
    await clickRow(page, sentSubject);
    await page.waitForSelector('#reader .fax .page-number');
    assert.strictEqual(await page.$eval('#reader .page-number', (e) => e.textContent), `Page 1 of ${pages.length}`);
    let seen = await picture();
    assert.deepStrictEqual([seen.w, seen.h], [864, pages[0]], 'page 1 at 50 %');
    await page.screenshot({ path: path.join(shots, 'fax-page.png') });
    await page.select('#reader .fax select', '100');
    await page.waitForFunction(() => document.querySelector('#reader img.fax-page').src.includes('width=1728'));
    seen = await picture();
    assert.deepStrictEqual([seen.w, seen.h], [1728, pages[0] * 2], 'page 1 at 100 %');
    // The header band at 100 %, then the footer band (screenshots to look at).
    await page.$eval('#reader .fax .page', (e) => { e.scrollTop = 0; });
    await page.screenshot({ path: path.join(shots, 'fax-page-100.png') });
    await page.$eval('#reader .fax .page', (e) => { e.scrollTop = e.scrollHeight; });
    await page.screenshot({ path: path.join(shots, 'fax-page-100-footer.png') });
    if (pages.length > 1) {
      await clickOn(page, '#reader .fax .controls button:last-of-type');
      await page.waitForFunction((n) => document.querySelector('#reader .page-number').textContent === `Page 2 of ${n}`, {}, pages.length);
      seen = await picture();
      assert.deepStrictEqual([seen.w, seen.h], [1728, pages[1] * 2], 'page 2 at 100 %');
    }
  });

  await t.test('a fax submitted by another process appears without a reload', async () => {
    await openFolder(page, 'Sent Items');
    const marker = await page.evaluate(() => { window.__sameDocument = 'yes'; return window.__sameDocument; });
    const answers = h.script(prefix, [
      { op: 'compose', class: 'IPM.Note.OVFAX.SUBMIT' },
      { op: 'form-set', form: 1, field: 'to', value: '+49 30 555 0100' },
      { op: 'form-set', form: 1, field: 'subject', value: 'From another process' },
      { op: 'form', form: 1, command: 'send' },
    ]);
    for (const answer of answers.slice(0, 4)) assert.strictEqual(answer.ok, true, JSON.stringify(answer));
    await rowWithSubject(page, 'From another process', 10000);
    assert.strictEqual(await page.evaluate(() => window.__sameDocument), marker, 'the page was not reloaded');
    const counts = await page.$eval('#folders button[data-folder$="/Sent Items"] .count', (e) => e.textContent);
    assert.strictEqual(counts, '(2)');
    assert.strictEqual(await page.$eval('#status', (e) => e.className), '', 'no error shown');
    await page.screenshot({ path: path.join(shots, 'sent-items.png') });
  });

  await t.test('the items page and sort by date', async () => {
    await openFolder(page, 'Sent Items');
    const newest = await page.$$eval('#items tbody td.subject', (tds) => tds.map((td) => td.textContent));
    assert.deepStrictEqual(newest, ['From another process', sentSubject]);
    await clickOn(page, '#sort-date');
    await page.waitForFunction(() => document.querySelector('#items tbody td.subject').textContent !== 'From another process');
    const oldest = await page.$$eval('#items tbody td.subject', (tds) => tds.map((td) => td.textContent));
    assert.deepStrictEqual(oldest, [sentSubject, 'From another process']);
    assert.strictEqual(await page.$eval('#page-info', (e) => e.textContent), '1\u20132 of 2');
  });

  await t.test('the page ran without script errors', () => {
    assert.deepStrictEqual(pageErrors, []);
  });
});

test('German menus when the language is German', async (t) => {
  const { client, page } = await openClient(t, ['--german']);
  await page.goto(client.url);
  await page.waitForSelector('body[data-ready="1"]');
  const texts = await page.$$eval('#menubar li button', (bs) => bs.map((b) => b.dataset.text));
  for (const expected of ['Neues FAX', 'Neues FAX an Kontakt', 'FAX-Bericht öffnen'])
    assert.ok(texts.includes(expected), `${expected} in ${texts}`);
  assert.ok(await page.$('#toolbar button[aria-label="Zusammenstellen - Neues FAX"]'));
  await page.evaluate(() => [...document.querySelectorAll('#menubar .menu')]
    .find((m) => m.querySelector('[data-text="Neues FAX"]')).querySelector('button').click());
  await page.waitForSelector('#menubar .menu.open [data-text="Neues FAX"]', { visible: true });
  await page.screenshot({ path: path.join(shots, 'german-menus.png') });
});
