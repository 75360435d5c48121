// The mail client's page. Every request goes to the client, which holds the
// whole state (folders, items, selection, menus, toolbar, open forms); the
// page asks for it after each action and draws it. Texts are always set as
// text (textContent, text nodes), never parsed as markup.
'use strict';

const PAGE_SIZE = 50;
const FAX_FULL_WIDTH = 1728;  // a fax line's pixels: 100 % zoom

const view = {
  state: null,
  offset: 0,
  order: 'newest',
  reading: null,       // the item shown in the reading pane
  faxPage: 1,
  faxZoom: 50,
  promptShown: 0,
  promptAnswered: 0,   // prompts are numbered upwards: this one and older are done
  openMenu: null,
};

// ------------------------------------------------------------------ helpers
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === 'class') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key === 'indent') node.style.paddingLeft = value;  // through the style object: no inline style text
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// "New FA&X" shows as "New FAX"; "&&" is an ampersand.
function plain(text) {
  return String(text || '').replace(/&(&?)/g, (m, amp) => amp);
}

function status(text, isError) {
  const bar = document.getElementById('status');
  bar.textContent = text || '';
  bar.className = isError ? 'error' : '';
}

// While a request runs, the client may be waiting for an answer to a message
// box or dialog: the event stream says so, and as a fallback the page asks.
let busy = 0;
let promptTimer = null;
function watchPrompts() {
  if (promptTimer) return;
  promptTimer = setInterval(async () => {
    if (busy === 0) {
      clearInterval(promptTimer);
      promptTimer = null;
      return;
    }
    await checkPrompt();
  }, 300);
}

// The page's requests go out one after the other, in the order the person
// acted: the server hands each to the model in the order it arrives, and two
// requests racing on separate connections could otherwise swap (a folder
// opened after an item was selected clears the reading pane it just filled).
let lastCall = Promise.resolve();

function call(request) {
  const answer = lastCall.then(() => send(request));
  lastCall = answer;
  return answer;
}

async function send(request) {
  busy++;
  watchPrompts();
  try {
    const response = await fetch('/api/request', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(request),
    });
    const answer = await response.json();
    if (!answer.ok) status(answer.error || 'the request failed', true);
    return answer;
  } catch (error) {
    status('the client does not answer: ' + error.message, true);
    return { ok: false, error: error.message };
  } finally {
    busy--;
  }
}

// ------------------------------------------------------------------- state
async function refresh() {
  const answer = await call({ op: 'state', offset: view.offset, count: PAGE_SIZE, order: view.order });
  if (!answer.ok) return;
  view.state = answer;
  draw();
}

function draw() {
  drawMenus();
  drawToolbar();
  drawFolders();
  drawItems();
  drawForms();
}

function drawMenus() {
  const bar = document.getElementById('menubar');
  bar.replaceChildren();
  for (const menu of view.state.menus || []) {
    const box = el('div', { class: 'menu' + (view.openMenu === menu.text ? ' open' : '') });
    const list = el('ul', { role: 'menu' });
    for (const item of menu.items) {
      if (item.separator) {
        list.append(el('li', { class: 'separator', role: 'separator' }));
        continue;
      }
      list.append(el('li', {},
        el('button', {
          type: 'button', role: 'menuitem', disabled: !item.enabled, title: item.status || null,
          dataset: { command: String(item.command), text: plain(item.text) },
          onclick: () => { view.openMenu = null; drawMenus(); command(String(item.command)); },
        }, plain(item.text))));
    }
    box.append(el('button', {
      type: 'button', 'aria-haspopup': 'true',
      onclick: () => { view.openMenu = view.openMenu === menu.text ? null : menu.text; drawMenus(); },
    }, plain(menu.text)), list);
    bar.append(box);
  }
}

function commandText(id) {
  for (const menu of view.state.menus || [])
    for (const item of menu.items) if (!item.separator && item.command === id) return plain(item.text);
  return '#' + id;
}

function drawToolbar() {
  const bar = document.getElementById('toolbar');
  bar.replaceChildren();
  for (const button of view.state.toolbar || []) {
    if (!button.command) {
      bar.append(el('span', { class: 'gap' }));
      continue;
    }
    const label = commandText(button.command);
    bar.append(el('button', {
      type: 'button', disabled: !button.enabled, title: button.description || label,
      'aria-label': button.description || label, dataset: { command: String(button.command) },
      onclick: () => command(String(button.command)),
    }, label));
  }
}

function drawFolders() {
  const pane = document.getElementById('folders');
  pane.replaceChildren();
  const open = view.state.openFolder && view.state.openFolder.entryId;
  for (const folder of view.state.folders || []) {
    const counts = folder.unread ? `${folder.unread}/${folder.messages}` : `${folder.messages}`;
    pane.append(el('button', {
      type: 'button', class: folder.entryId === open ? 'open' : '',
      indent: `${6 + 14 * Math.max(0, folder.depth - 1)}px`,
      dataset: { folder: folder.path, entryId: folder.entryId },
      onclick: () => openFolder(folder.entryId),
    }, el('span', { class: folder.unread ? 'unread' : '' }, folder.name), el('span', { class: 'count' }, `(${counts})`)));
  }
}

function drawItems() {
  const body = document.querySelector('#items tbody');
  const items = view.state.items;
  const selected = new Set(view.state.selection || []);
  const rows = [];
  for (const item of (items && items.items) || []) {
    const who = item.from || item.to;
    rows.push(el('tr', {
      class: (item.read ? '' : 'unread') + (selected.has(item.entryId) ? ' selected' : ''),
      dataset: { entryId: item.entryId, messageClass: item.messageClass },
      onclick: () => selectItem(item.entryId),
      ondblclick: () => openItem(item.entryId),
    }, el('td', { class: 'subject' }, item.subject), el('td', {}, who), el('td', {}, item.date)));
  }
  body.replaceChildren(...rows);
  const total = items ? items.total : 0;
  const first = total ? view.offset + 1 : 0;
  const last = Math.min(view.offset + PAGE_SIZE, total);
  document.getElementById('page-info').textContent = items ? `${first}\u2013${last} of ${total}` : '';
  document.getElementById('page-prev').disabled = view.offset === 0;
  document.getElementById('page-next').disabled = !items || last >= total;
  document.getElementById('sort-date').textContent = view.order === 'newest' ? 'Date \u25bc' : 'Date \u25b2';
}

// ----------------------------------------------------------------- actions
async function command(id, form) {
  const answer = await call({ op: 'menu', command: id, form: form || 0 });
  if (answer.ok) status('');
  await refresh();
}

async function openFolder(entryId) {
  const answer = await call({ op: 'open-folder', folder: entryId });
  if (!answer.ok) return;
  view.offset = 0;
  view.reading = null;
  drawReader();
  await refresh();
}

async function selectItem(entryId) {
  const answer = await call({ op: 'select', items: [entryId] });
  if (!answer.ok) return;
  const item = await call({ op: 'read', item: entryId });
  view.reading = item.ok ? item.item : null;
  view.faxPage = 1;
  drawReader();
  await refresh();
}

async function openItem(entryId) {
  await call({ op: 'open-item', item: entryId });
  await refresh();
}

function drawReader() {
  const pane = document.getElementById('reader');
  pane.replaceChildren();
  const item = view.reading;
  if (!item) return;
  const recipients = (item.recipients || []).map((r) => `${r.name} <${r.addressType}:${r.address}>`).join('; ');
  pane.append(el('h2', { class: 'subject' }, item.subject || '(no subject)'),
    el('dl', {},
      el('dt', {}, 'From'), el('dd', {}, item.from || ''),
      el('dt', {}, 'To'), el('dd', { class: 'recipients' }, recipients),
      el('dt', {}, 'Date'), el('dd', {}, item.date || ''),
      el('dt', {}, 'Class'), el('dd', {}, item.messageClass || '')));
  const attachments = item.attachments || [];
  if (attachments.length) {
    pane.append(el('p', {}, 'Attachments: ',
      attachments.map((a) => a.faxPages > 0 ? `${a.fileName} (${a.faxPages} pages)` : a.fileName).join(', ')));
  }
  pane.append(el('pre', { class: 'body' }, item.body || ''));
  const fax = attachments.find((a) => a.faxPages > 0);
  if (fax) pane.append(faxViewer(item, fax));
}

function faxViewer(item, attachment) {
  const pages = attachment.faxPages;
  const image = el('img', { alt: `page ${view.faxPage} of ${pages}`, class: 'fax-page' });
  const width = Math.round(FAX_FULL_WIDTH * view.faxZoom / 100);
  image.src = `/api/page?item=${encodeURIComponent(item.entryId)}&attachment=${attachment.number}` +
    `&page=${view.faxPage}&width=${width}`;
  const zoom = el('select', {
    'aria-label': 'Zoom',
    onchange: (event) => { view.faxZoom = Number(event.target.value); drawReader(); },
  }, ...[25, 50, 75, 100, 150].map((z) => {
    const option = el('option', { value: String(z) }, `${z} %`);
    option.selected = z === view.faxZoom;
    return option;
  }));
  return el('div', { class: 'fax' },
    el('div', { class: 'controls' },
      el('button', { type: 'button', disabled: view.faxPage <= 1, onclick: () => { view.faxPage--; drawReader(); } }, '< Page'),
      el('span', { class: 'page-number' }, `Page ${view.faxPage} of ${pages}`),
      el('button', { type: 'button', disabled: view.faxPage >= pages, onclick: () => { view.faxPage++; drawReader(); } }, 'Page >'),
      zoom),
    el('div', { class: 'page' }, image));
}

// ------------------------------------------------------------------- forms
const FAX_CLASS = 'IPM.Note.OVFAX.SUBMIT';

function drawForms() {
  const host = document.getElementById('forms');
  const open = new Map((view.state.forms || []).map((f) => [String(f.id), f]));
  for (const window of [...host.children]) if (!open.has(window.dataset.form)) window.remove();
  for (const form of view.state.forms || []) {
    let window = host.querySelector(`[data-form="${form.id}"]`);
    if (!window) {
      window = formWindow(form);
      host.append(window);
    }
    fillForm(window, form);
  }
}

function field(window, name) { return window.querySelector(`[name="${name}"]`); }

// A field left after its form was sent or closed has nowhere to go.
async function setField(form, name, value) {
  const window = document.querySelector(`#forms [data-form="${form}"]`);
  if (!window || window.dataset.closing === '1') return { ok: true };
  return call({ op: 'form-set', form, field: name, value });
}

function formWindow(form) {
  const id = form.id;
  const isFax = form.messageClass.toUpperCase() === FAX_CLASS.toUpperCase();
  const suggestions = el('ul', { class: 'suggestions' });
  const lookup = el('input', { type: 'text', name: 'lookup', placeholder: 'a name from the address book or a fax number', autocomplete: 'off' });
  let timer = null;
  lookup.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(async () => {
      const query = lookup.value.trim();
      if (!query) { suggestions.replaceChildren(); return; }
      const answer = await call({ op: 'addresses', query, limit: 20 });
      suggestions.replaceChildren(...(answer.addresses || []).map((entry) => el('li', {},
        el('button', { type: 'button', dataset: { name: entry.name }, onclick: () => addRecipient(entry.name) },
          `${entry.name} (${entry.addressType}:${entry.address})`))));
    }, 150);
  });
  async function addRecipient(text) {
    if (!text.trim()) return;
    const answer = await setField(id, 'to', text.trim());
    if (answer.ok) { lookup.value = ''; suggestions.replaceChildren(); }
    await refresh();
  }
  lookup.addEventListener('keydown', (event) => { if (event.key === 'Enter') addRecipient(lookup.value); });
  const upload = el('input', { type: 'file', name: 'upload' });
  upload.addEventListener('change', async () => {
    for (const file of upload.files) {
      status(`uploading ${file.name} ...`);
      const response = await fetch(`/api/upload?form=${id}&name=${encodeURIComponent(file.name)}`, { method: 'POST', body: file });
      let answer = { ok: false, error: `the upload was refused (${response.status})` };
      try { answer = await response.json(); } catch (e) { /* the status says it */ }
      status(answer.ok ? `${file.name} attached` : answer.error, !answer.ok);
    }
    upload.value = '';
    await refresh();
  });
  const subject = el('input', { type: 'text', name: 'subject' });
  subject.addEventListener('change', () => setField(id, 'subject', subject.value));
  const body = el('textarea', { name: 'body' });
  body.addEventListener('change', () => setField(id, 'body', body.value));
  const rows = [
    el('label', {}, 'To'),
    el('div', {}, el('ul', { class: 'recipients' }),
      el('div', { class: 'lookup' }, lookup, el('button', { type: 'button', name: 'add', onclick: () => addRecipient(lookup.value) }, 'Add')),
      suggestions),
    el('label', {}, 'Subject'), subject,
  ];
  if (isFax) {
    const cover = el('input', { type: 'checkbox', name: 'cover' });
    const coverName = el('input', { type: 'text', name: 'coverName', placeholder: 'cover page name' });
    cover.addEventListener('change', () => setField(id, 'property:CVRPage', cover.checked));
    coverName.addEventListener('change', () => setField(id, 'property:CVRPageName', coverName.value || ' '));
    const resolution = el('select', { name: 'resolution' },
      el('option', { value: 'normal' }, 'Normal (204 x 98 dpi)'), el('option', { value: 'fine' }, 'Fine (204 x 196 dpi)'));
    resolution.addEventListener('change', () => setField(id, 'property:HighRes', resolution.value === 'fine'));
    const schedule = el('input', { type: 'datetime-local', name: 'schedule' });
    schedule.addEventListener('change', () => {
      const when = schedule.value ? schedule.value.replace('T', ' ').slice(0, 16) + ':00' : ' ';
      setField(id, 'property:ScheduleTime', when);
    });
    rows.push(el('label', {}, 'Cover page'), el('div', { class: 'lookup' }, cover, coverName),
      el('label', {}, 'Resolution'), resolution,
      el('label', {}, 'Send at'), schedule);
  }
  rows.push(el('label', {}, 'Message'), body,
    el('label', {}, 'Attachments'), el('div', {}, el('ul', { class: 'attachments' }), upload),
    el('div', { class: 'error' }),
    el('div', { class: 'buttons' },
      el('button', { type: 'button', name: 'send', onclick: () => formCommand(id, 'send') }, 'Send'),
      el('button', { type: 'button', name: 'save', onclick: () => formCommand(id, 'save') }, 'Save'),
      el('button', { type: 'button', name: 'close', onclick: () => formCommand(id, 'close') }, 'Close')));
  return el('div', { class: 'window', role: 'dialog', dataset: { form: String(id), messageClass: form.messageClass } },
    el('div', { class: 'title' }, form.displayName || form.messageClass),
    el('div', { class: 'body' }, ...rows));
}

function fillForm(window, form) {
  const item = form.item || {};
  const recipients = window.querySelector('.recipients');
  recipients.replaceChildren(...(item.recipients || []).map((r, index) => el('li', {},
    el('span', {}, `${r.name} (${r.addressType}:${r.address})`),
    el('button', {
      type: 'button', title: 'Remove',
      onclick: async () => { await call({ op: 'form-remove-recipient', form: form.id, index: index + 1 }); await refresh(); },
    }, 'x'))));
  window.querySelector('.attachments').replaceChildren(...(item.attachments || []).map((a) =>
    el('li', {}, `${a.fileName} (${a.size} bytes)`)));
  // Fields being edited keep what the person typed.
  for (const [name, value] of [['subject', item.subject], ['body', item.body]]) {
    const input = field(window, name);
    if (input && document.activeElement !== input && input.dataset.synced !== '1') {
      input.value = value || '';
      input.dataset.synced = '1';
    }
  }
  const named = item.named || {};
  const cover = field(window, 'cover');
  if (cover && typeof named.CVRPage === 'boolean') cover.checked = named.CVRPage;
  const resolution = field(window, 'resolution');
  if (resolution && typeof named.HighRes === 'boolean') resolution.value = named.HighRes ? 'fine' : 'normal';
}

async function formCommand(id, name) {
  const window = document.querySelector(`#forms [data-form="${id}"]`);
  // Texts typed but not yet left count as entered.
  if (window && name !== 'close') {
    await setField(id, 'subject', field(window, 'subject').value);
    await setField(id, 'body', field(window, 'body').value);
  }
  if (window && name !== 'save') window.dataset.closing = '1';
  const answer = await call({ op: 'form', form: id, command: name });
  if (window && !answer.ok) delete window.dataset.closing;
  const error = window && window.querySelector('.error');
  if (error) error.textContent = answer.ok ? '' : answer.error;
  if (answer.ok) status(name === 'send' ? 'sent' : name === 'save' ? 'saved' : '');
  await refresh();
}

// ----------------------------------------------------------------- prompts
async function checkPrompt() {
  try {
    const response = await fetch('/api/prompt');
    const answer = await response.json();
    showPrompt(answer.prompt);
  } catch (e) { /* the next look will tell */ }
}

function showPrompt(prompt) {
  const modal = document.getElementById('modal');
  const box = document.getElementById('prompt');
  if (!prompt) {
    modal.hidden = true;
    view.promptShown = 0;
    return;
  }
  // A look at the prompt that left before an answer may come back after it:
  // a prompt once answered never shows again.
  if (view.promptShown === prompt.id || prompt.id <= view.promptAnswered) return;
  view.promptShown = prompt.id;
  const content = el('div', { class: 'content' });
  const buttons = el('div', { class: 'buttons' });
  const edits = [];
  if (prompt.kind === 'messageBox') {
    content.append(el('p', { class: 'text' }, prompt.text));
    for (const button of prompt.buttons)
      buttons.append(el('button', { type: 'button', dataset: { id: String(button.id) }, onclick: () => answer(button.id) }, button.text));
  } else {
    for (const control of prompt.controls) {
      const style = control.style & 0x0F;
      if (control.class === 'BUTTON' && (style === 0 || style === 1)) {
        buttons.append(el('button', { type: 'button', dataset: { id: String(control.id) }, onclick: () => answer(control.id) }, plain(control.text)));
      } else if (control.class === 'EDIT') {
        const edit = el('textarea', { dataset: { control: String(control.id) } });
        edit.value = control.text;
        edit.readOnly = (control.style & 0x0800) !== 0;  // ES_READONLY
        edits.push([control.id, edit]);
        content.append(edit);
      } else if (control.text) {
        content.append(el('p', { class: 'text', dataset: { control: String(control.id) } }, plain(control.text)));
      }
    }
    if (!buttons.children.length)
      buttons.append(el('button', { type: 'button', dataset: { id: '2' }, onclick: () => answer(2) }, 'Close'));
  }
  box.replaceChildren(el('div', { class: 'title' }, prompt.caption), content, buttons);
  box.dataset.kind = prompt.kind;
  modal.hidden = false;
  const first = buttons.querySelector('button');
  if (first) first.focus();

  async function answer(commandId) {
    view.promptAnswered = Math.max(view.promptAnswered, prompt.id);
    const texts = edits.filter(([, edit]) => !edit.readOnly).map(([controlId, edit]) => [controlId, edit.value]);
    await fetch('/api/prompt', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ op: 'answer', id: prompt.id, command: commandId, texts }),
    });
    modal.hidden = true;
  }
}

// ------------------------------------------------------------------- start
function listen() {
  const events = new EventSource('/events');
  let pending = null;
  events.addEventListener('folders', () => {
    // Several changes in a row cost one refresh.
    clearTimeout(pending);
    pending = setTimeout(refresh, 100);
  });
  events.addEventListener('prompt', (event) => showPrompt(JSON.parse(event.data)));
}

document.addEventListener('DOMContentLoaded', async () => {
  // The token now lives in the cookie: keep it out of the address bar.
  if (location.search.includes('token=')) history.replaceState(null, '', '/');
  document.getElementById('page-prev').addEventListener('click', () => { view.offset = Math.max(0, view.offset - PAGE_SIZE); refresh(); });
  document.getElementById('page-next').addEventListener('click', () => { view.offset += PAGE_SIZE; refresh(); });
  document.getElementById('sort-date').addEventListener('click', () => {
    view.order = view.order === 'newest' ? 'oldest' : 'newest';
    view.offset = 0;
    refresh();
  });
  document.addEventListener('click', (event) => {
    if (view.openMenu && !event.target.closest('.menu')) { view.openMenu = null; drawMenus(); }
  });
  listen();
  await checkPrompt();
  await refresh();
  document.body.dataset.ready = '1';
});
