// Improves the server-rendered pages when scripts run: answers are sent without leaving
// the page on failure (the message appears beside the form), bound fields are filled in
// from the field they follow, and the site's hero module is started. Every form also
// works as a plain post when this file never loads.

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
  throw new Error(bar >= 0 ? text.slice(bar + 1) : text || response.statusText);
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
    try {
      const result = await call('/api/submit_answer', fields);
      // The host keeps the new chain and shows the receipt on the page that follows.
      location.assign(result.next ?? location.pathname);
    } catch (failure) {
      error.textContent = failure.message;
      button.disabled = false;
      form.removeAttribute('aria-busy');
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
      if (hint) hint.textContent = `Filled in from “${input.dataset.bindLabel ?? field}”.`;
    } catch (failure) {
      // The operation's own text is for the log, not for the visitor.
      console.warn('get_requirement_binding:', failure.message);
      if (hint) hint.textContent = 'This could not be filled in; please type it.';
    }
  };
  source.addEventListener('change', update);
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

document.querySelectorAll('form.answer').forEach(enhanceAnswer);
document.querySelectorAll('input[data-bind-field]').forEach(enhanceBinding);
startHero();
followPreview();
if (document.querySelector('form.desk-moves')) import('/assets/desk.js');
document.documentElement.classList.add('js');
