// Who may talk to the web front end, and what it keeps: requests without the
// token, from another site or under another host name are refused before
// anything runs; the page's answers carry the browser-side protections; an
// upload past the bound is refused with nothing left in the temporary
// directory, and an accepted one is attached and its file removed.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const http = require('http');
const path = require('path');
const h = require('./harness');

h.requireTools({ browser: false });

function request(client, { method = 'GET', target = '/', headers = {}, body = null }) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: client.port, method, path: target,
      headers: { Host: `127.0.0.1:${client.port}`, ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    // The server may answer 413 and close before the whole body is sent.
    req.on('error', (error) => (error.code === 'EPIPE' || error.code === 'ECONNRESET' ? null : reject(error)));
    if (body) req.write(body);
    req.end();
  });
}

const cookie = (client) => ({ Cookie: `ovtoken=${client.token}` });

test('the web front end', async (t) => {
  const prefix = h.makePrefix();
  const client = await h.startClient(prefix);
  t.after(async () => {
    await h.stopClient(client);
    fs.rmSync(prefix, { recursive: true, force: true });
  });

  await t.test('only the loopback address and a printed address of the right form', () => {
    assert.match(client.url, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/);
    const listening = fs.readFileSync('/proc/net/tcp', 'utf8').split('\n')
      .filter((line) => line.includes(`:${client.port.toString(16).toUpperCase().padStart(4, '0')} `) && / 0A /.test(line));
    assert.ok(listening.length >= 1, 'the port listens');
    for (const line of listening) assert.match(line.trim().split(/\s+/)[1], /^0100007F:/, 'bound to 127.0.0.1 only');
  });

  await t.test('requests are refused without the token, from another site and under another name', async () => {
    const cases = [
      { what: 'no token', target: '/', headers: {} },
      { what: 'no token, API', target: '/api/request', method: 'POST', headers: {}, body: '{"op":"state"}' },
      { what: 'no token, events', target: '/events', headers: {} },
      { what: 'a wrong token', target: '/?token=' + '0'.repeat(64), headers: {} },
      { what: 'a wrong cookie', target: '/app.js', headers: { Cookie: 'ovtoken=' + 'f'.repeat(64) } },
      { what: 'a foreign origin', target: '/api/request', method: 'POST', body: '{"op":"state"}',
        headers: { ...cookie(client), Origin: 'http://evil.example' } },
      { what: 'a foreign origin on our port', target: '/api/request', method: 'POST', body: '{"op":"state"}',
        headers: { ...cookie(client), Origin: `http://evil.example:${client.port}` } },
      { what: 'another host name (rebinding)', target: '/', headers: { ...cookie(client), Host: `evil.example:${client.port}` } },
      { what: 'another port in Host', target: '/', headers: { ...cookie(client), Host: `127.0.0.1:${client.port + 1}` } },
      { what: 'the right token under another name', target: `/?token=${client.token}`, headers: { Host: 'attacker.test' } },
    ];
    for (const c of cases) {
      const answer = await request(client, c);
      assert.strictEqual(answer.status, 403, c.what);
      assert.strictEqual(answer.headers['set-cookie'], undefined, c.what);
    }
  });

  await t.test('the token admits the page, sets the cookie and the answers carry the protections', async () => {
    const page = await request(client, { target: `/?token=${client.token}` });
    assert.strictEqual(page.status, 200);
    assert.match(page.body.toString(), /<script src="app.js" defer><\/script>/);
    assert.match(String(page.headers['set-cookie']), new RegExp(`^ovtoken=${client.token}; Path=/; HttpOnly; SameSite=Strict$`));
    for (const target of ['/', '/app.js', '/app.css', '/api/prompt', '/nothing-here']) {
      const answer = await request(client, { target, headers: cookie(client) });
      assert.strictEqual(answer.status, target === '/nothing-here' ? 404 : 200, target);
      assert.match(answer.headers['content-security-policy'], /default-src 'self'/, target);
      assert.doesNotMatch(answer.headers['content-security-policy'], /unsafe-inline/, target);
      assert.strictEqual(answer.headers['x-content-type-options'], 'nosniff', target);
      assert.strictEqual(answer.headers['cache-control'], 'no-store', target);
    }
    const localhost = await request(client, { target: '/api/prompt', headers: { ...cookie(client), Host: `localhost:${client.port}` } });
    assert.strictEqual(localhost.status, 200);
  });

  await t.test('operations that name files on this machine are not offered to the page', async () => {
    for (const body of [
      '{"op":"render","item":"00","attachment":0,"file":"/tmp/x.png"}',
      '{"op":"open-template","file":"/etc/passwd"}',
      '{"op":"compose","class":"IPM.Note","attach":["/etc/passwd"]}',
      '{"op":"form-set","form":1,"field":"attach","value":"/etc/passwd"}',
      '{"op":"answer","boxes":["IDOK"]}',
      '{"op":"quit"}',
      'not json',
      '{"op":"state","deep":[[[[[[[[[[1]]]]]]]]]]}',
    ]) {
      const answer = await request(client, { method: 'POST', target: '/api/request', headers: cookie(client), body });
      assert.strictEqual(answer.status, 400, body);
      assert.strictEqual(JSON.parse(answer.body).ok, false, body);
    }
    const state = await request(client, { method: 'POST', target: '/api/request', headers: cookie(client), body: '{"op":"state","id":7}' });
    assert.strictEqual(state.status, 200);
    const parsed = JSON.parse(state.body);
    assert.strictEqual(parsed.ok, true);
    assert.strictEqual(parsed.id, 7);
    assert.ok(parsed.folders.some((f) => f.name === 'Inbox'));
  });

  await t.test('uploads: bounded, stored under our own name and removed once attached', async () => {
    const temp = path.join(prefix, 'drive_c', 'windows', 'temp');
    const before = fs.readdirSync(temp).sort();
    const composed = await request(client, {
      method: 'POST', target: '/api/request', headers: cookie(client), body: '{"op":"compose","class":"IPM.Note.OVFAX.SUBMIT"}',
    });
    assert.strictEqual(JSON.parse(composed.body).ok, true, composed.body.toString());
    const tooBig = Buffer.alloc(64 * 1024 * 1024 + 1, 0x41);
    const refused = await request(client, {
      method: 'POST', target: '/api/upload?form=1&name=big.txt', headers: { ...cookie(client), 'Content-Type': 'application/octet-stream' }, body: tooBig,
    });
    assert.strictEqual(refused.status, 413);
    assert.deepStrictEqual(fs.readdirSync(temp).sort(), before, 'nothing left behind');

    const accepted = await request(client, {
      method: 'POST', target: '/api/upload?form=1&name=' + encodeURIComponent('../../evil/notes.txt'),
      headers: { ...cookie(client), 'Content-Type': 'application/octet-stream' }, body: Buffer.from('some notes\n'),
    });
    assert.strictEqual(accepted.status, 200, accepted.body.toString());
    assert.deepStrictEqual(fs.readdirSync(temp).sort(), before, 'the stored upload is removed once attached');
    assert.ok(!fs.existsSync(path.join(prefix, 'evil')));
    const state = JSON.parse((await request(client, { method: 'POST', target: '/api/request', headers: cookie(client), body: '{"op":"state"}' })).body);
    const attachments = state.forms[0].item.attachments;
    assert.strictEqual(attachments.length, 1);
    assert.strictEqual(attachments[0].fileName, 'notes.txt');
    assert.strictEqual(attachments[0].size, 11);

    const noForm = await request(client, { method: 'POST', target: '/api/upload?form=9&name=a.txt', headers: cookie(client), body: Buffer.from('x') });
    assert.strictEqual(noForm.status, 400);
    assert.deepStrictEqual(fs.readdirSync(temp).sort(), before);
  });

  await t.test('a stopped client ends cleanly', async () => {
    assert.strictEqual(await h.stopClient(client), 0);
  });
});
