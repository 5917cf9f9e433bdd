// Improves the server-rendered pages when scripts run: answers are sent without leaving
// the page on failure (the message appears beside the form or the field it concerns, and
// focus moves to it), bound fields are filled in from the field they follow, the visitor's
// receipts are kept in this browser and offered back where an answer can be withdrawn, and
// the site's hero module is started. Every form also works as a plain post when this file
// never loads.

const FORM_TYPE = 'application/x-www-form-urlencoded';

// Calls an operation; resolves to its JSON result or rejects with its message.
async function call(path, fields) {
  const body = new URLSearchParams();
  for (const [name, value] of fields) body.append(name, value);
  const response = await fetch(path, {
    method: 'POST',
    headers: {Accept: 'application/json', 'Content-Type': FORM_TYPE},
    body,
    credentials: 'same-origin',
  });
  const text = await response.text();
  if (response.ok) return JSON.parse(text);
  const bar = text.indexOf('|');
  const failure = new Error(bar >= 0 ? text.slice(bar + 1) : text || response.statusText);
  // What the visitor reads: the host's plain sentence, never the operation's own text.
  const notice = response.headers.get('Ventrel-Notice');
  failure.notice = notice ? decodeURIComponent(notice.replace(/\+/g, ' '))
    : 'Sorry, this could not be done right now. Please try again in a moment.';
  failure.concerns = response.headers.get('Ventrel-Concerns') ?? '';
  failure.reference = response.headers.get('Ventrel-Reference') ?? '';
  throw failure;
}

// Writes a failure into `node`: the sentence, then its reference.
function showFailure(node, failure) {
  node.textContent = failure.notice;
  if (failure.reference) {
    const code = document.createElement('code');
    code.className = 'ref';
    code.textContent = failure.reference;
    node.append(' Reference ', code, '.');
  }
}

function clearFieldErrors(form) {
  form.querySelectorAll('.error[data-field-error]').forEach((node) => node.remove());
  form.querySelectorAll('[aria-invalid]').forEach((field) => {
    field.removeAttribute('aria-invalid');
    const described = (field.getAttribute('aria-describedby') ?? '').split(' ')
      .filter((id) => id && document.getElementById(id));
    if (described.length) field.setAttribute('aria-describedby', described.join(' '));
    else field.removeAttribute('aria-describedby');
  });
}

// The same mapping the host applies to plain form posts: "r.x" is text, "j.x" a chosen
// JSON value, "jm.x" a list of them; empty fields are left out.
export function responsesOf(form) {
  const out = {};
  for (const [name, value] of new FormData(form)) {
    if (typeof value !== 'string' || value === '') continue;
    if (name.startsWith('r.')) {
      out[name.slice(2)] = value;
    } else if (name.startsWith('j.') || name.startsWith('jm.')) {
      const many = name.startsWith('jm.');
      const key = name.slice(many ? 3 : 2);
      let item;
      try {
        item = JSON.parse(value);
      } catch {
        item = value;
      }
      if (many)
        (out[key] ??= []).push(item);
      else
        out[key] = item;
    }
  }
  return out;
}

function enhanceAnswer(form) {
  const error = form.querySelector('[data-error-for="answer"]');
  const button = form.querySelector('button[type="submit"]');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    error.textContent = '';
    button.disabled = true;
    form.setAttribute('aria-busy', 'true');
    const data = new FormData(form);
    const fields = [
      ['question_id', data.get('question_id')],
      ['alternative', data.get('alternative')],
      ['responses_json', JSON.stringify(responsesOf(form))],
    ];
    if (data.get('parent_hash')) fields.push(['parent_hash', data.get('parent_hash')]);
    if (data.get('idempotency_key')) fields.push(['idempotency_key', data.get('idempotency_key')]);
    clearFieldErrors(form);
    try {
      const result = await call('/api/submit_answer', fields);
      // The host keeps the new chain and shows the receipt on the page that follows.
      location.assign(result.next ?? location.pathname);
    } catch (failure) {
      button.disabled = false;
      form.removeAttribute('aria-busy');
      const field = failure.concerns === 'next' ? form.querySelector('[data-next-field]') : null;
      if (field) {
        // Beside the field it concerns, which takes the focus and reads it out.
        const note = document.createElement('p');
        note.className = 'error';
        note.id = `${field.id}-err`;
        note.dataset.fieldError = '';
        showFailure(note, failure);
        field.after(note);
        field.setAttribute('aria-invalid', 'true');
        field.setAttribute('aria-describedby',
          [field.getAttribute('aria-describedby'), note.id].filter(Boolean).join(' '));
        error.textContent = 'Please check the marked field.';
        field.focus();
      } else {
        showFailure(error, failure);
        error.focus();
      }
    }
  });
}

function paramValue(raw) {
  let item;
  try {
    item = JSON.parse(raw);
  } catch {
    return raw;
  }
  if (item && typeof item === 'object') return String(item.id ?? item.key ?? item.name ?? '');
  return String(item);
}

function shown(value) {
  if (value == null) return '';
  // A filtered resource answers the list of its outputs: one output is shown as itself.
  if (Array.isArray(value)) return value.length === 1 ? shown(value[0]) : value.map(shown).join(', ');
  if (typeof value === 'object') return String(value.value ?? value.label ?? value.name ?? JSON.stringify(value));
  return String(value);
}

function enhanceBinding(input) {
  const form = input.form;
  const field = input.dataset.bindField;
  const source =
      form.querySelector(`[name="j.${CSS.escape(field)}"], [name="r.${CSS.escape(field)}"]`);
  if (!source) return;
  const hint = input.parentElement.querySelector('.hint');
  const update = async () => {
    if (!source.value) return;
    const fields = [
      ['question_id', location.pathname],
      ['alternative', form.querySelector('[name="alternative"]').value],
      ['feature_name', input.dataset.feature],
      ['requirement_name', input.dataset.requirement],
    ];
    if (input.dataset.bindParam)
      fields.push([`params[${input.dataset.bindParam}]`, paramValue(source.value)]);
    try {
      input.value = shown(await call('/api/get_requirement_binding', fields));
      if (hint) hint.textContent = `Filled in from “${input.dataset.bindLabel ?? field}”; you can change it.`;
    } catch (failure) {
      // The operation's own text is for the log, not for the visitor.
      console.warn('get_requirement_binding:', failure.message);
      if (hint) hint.textContent = 'This could not be filled in; please type it.';
    }
  };
  source.addEventListener('change', update);
}

// The visitor's receipts, kept in this browser only (the host keeps no list of them).
const RECEIPTS = 'ventrel-receipts';
const MAX_RECEIPTS = 50;

function receipts() {
  try {
    const list = JSON.parse(localStorage.getItem(RECEIPTS) ?? '[]');
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

function saveReceipts(list) {
  try {
    if (list.length === 0) localStorage.removeItem(RECEIPTS);
    else localStorage.setItem(RECEIPTS, JSON.stringify(list.slice(0, MAX_RECEIPTS)));
  } catch {
    // Storage may be full or turned off: the receipt on the page still says it all.
  }
}

function keepReceipts() {
  let list = receipts();
  const shown = document.querySelector('.receipt[data-receipt]');
  if (shown && !list.some((r) => r.hash === shown.dataset.receipt)) {
    const d = shown.dataset;
    list.unshift({ hash: d.receipt, question: d.question, alternative: d.alternative, page: d.page,
      summary: d.summary, email: d.email, at: Date.now() });
  }
  const done = document.querySelector('.receipt[data-done]');
  if (done) list = list.map((r) => (r.hash === done.dataset.done ? { ...r, done: true } : r));
  saveReceipts(list);
}

function when(at) {
  return new Date(at).toLocaleString('en-GB', { dateStyle: 'medium', timeStyle: 'short' });
}

// A self transition offers the visitor's own open answers to this page's alternative in place
// of typing a receipt; "Another receipt" or forgetting them brings the field back.
function offerReceipts(form) {
  const question = form.querySelector('[name="question_id"]').value;
  const alternative = form.querySelector('[name="alternative"]').value;
  const mine = receipts().filter((r) => r.question === question && r.alternative === alternative && !r.done);
  if (mine.length === 0) return;
  const input = form.querySelector('[name="item_id"]');
  const field = input.closest('.field');
  const wrap = document.createElement('div');
  wrap.className = 'field mine';
  const label = document.createElement('label');
  label.htmlFor = `${input.id}-mine`;
  label.textContent = 'Which of your answers';
  const select = document.createElement('select');
  select.id = `${input.id}-mine`;
  for (const r of mine) {
    const option = new Option(`${r.summary || r.alternative} · ${when(r.at)} · ${r.hash.slice(0, 8)}`, r.hash);
    select.append(option);
  }
  select.append(new Option('Another receipt…', ''));
  const forget = document.createElement('button');
  forget.type = 'button';
  forget.className = 'quiet';
  forget.textContent = 'Forget my receipts on this device';
  const email = form.querySelector('[name="email"]');
  const pick = () => {
    field.hidden = select.value !== '';
    if (select.value !== '' || mine.some((r) => r.hash === input.value)) input.value = select.value;
    // The address the answer was given with, unless the visitor typed another.
    const chosen = mine.find((r) => r.hash === select.value);
    if (chosen?.email && (!email.value || mine.some((r) => r.email === email.value))) email.value = chosen.email;
  };
  select.addEventListener('change', pick);
  forget.addEventListener('click', () => {
    saveReceipts([]);
    wrap.remove();
    field.hidden = false;
    input.value = '';
    input.focus();
  });
  wrap.append(label, select, forget);
  field.before(wrap);
  if (!input.value) pick();
  else select.value = mine.some((r) => r.hash === input.value) ? input.value : '';
  field.hidden = select.value !== '';
  if (!email.value) pick();
}

function startHero() {
  const hero = document.getElementById('hero');
  const src = hero?.dataset.heroModule;
  if (!src) return;
import(src).then((module) => module.default?.(hero)).catch(() => hero.setAttribute('data-hero-failed', ''));
}

// Live preview (ventrel-server --watch): the page names the content's version, and is
// shown again once the host has reloaded the content (or failed to, which every page then
// says). Asked often: the host answers from memory, and an author waits for it.
function followPreview() {
  const meta = document.querySelector('meta[name="ventrel-preview"]');
  if (!meta) return;
  const poll = async () => {
    try {
      const response = await fetch('/_preview', { cache: 'no-store', credentials: 'same-origin' });
      if (response.ok && String((await response.json()).version) !== meta.content) {
        location.reload();
        return;
      }
    } catch {
      // The host is restarting or away: ask again.
    }
    setTimeout(poll, 100);
  };
  setTimeout(poll, 100);
}

keepReceipts();
document.querySelectorAll('form.answer').forEach(enhanceAnswer);
document.querySelectorAll('form.self').forEach(offerReceipts);
document.querySelectorAll('input[data-bind-field]').forEach(enhanceBinding);
startHero();
followPreview();
if (document.querySelector('form.desk-moves')) import('/assets/desk.js');
document.documentElement.classList.add('js');
