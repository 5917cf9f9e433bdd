// The staff desk when scripts run: a move (one row's button, or the picked rows together)
// is one call of the transition operation, and the moved rows, the counts and a short
// confirmation are then taken from the desk as the host renders it now, without leaving
// the page or losing the place. Without this file the same form posts and comes back.

const FORM_TYPE = 'application/x-www-form-urlencoded';

async function move(fields) {
  const response = await fetch('/api/transition_answers', {
    method: 'POST',
    headers: {Accept: 'application/json', 'Content-Type': FORM_TYPE},
    body: new URLSearchParams(fields),
    credentials: 'same-origin',
  });
  if (response.ok) return;
  const text = await response.text();
  const bar = text.indexOf('|');
  throw new Error(bar >= 0 ? text.slice(bar + 1) : text || response.statusText);
}

function notice(section, message, failed) {
  let p = section.querySelector(':scope > .notice');
  if (!p) {
    p = document.createElement('p');
    p.className = 'notice';
    section.querySelector('.desk-total')?.before(p);
  }
  p.setAttribute('role', failed ? 'alert' : 'status');
  p.classList.toggle('error', failed);
  p.textContent = message;
}

function enhanceDesk(form) {
  const section = form.closest('.desk-view');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const button = event.submitter;
    const data = new FormData(form);
    let picked;
    if (button?.name === 'one') {
      const space = button.value.lastIndexOf(' ');
      picked = [[button.value.slice(space + 1), button.value.slice(0, space)]];
    } else {
      const to = data.get('to');
      picked = data.getAll('item').map((id) => [id, to]);
    }
    if (picked.length === 0) {
      notice(section, 'Pick at least one answer to move.', false);
      return;
    }
    const fields = [['question_id', data.get('question_id')], ['alternative', data.get('alternative')]];
    picked.forEach(([id, to], i) => {
      fields.push([`items[${i}][feature_name]`, data.get('feature_name')]);
      fields.push([`items[${i}][item_id]`, id]);
      fields.push([`items[${i}][to]`, to]);
    });
    form.setAttribute('aria-busy', 'true');
    let failure = null;
    try {
      await move(fields);
    } catch (error) {
      failure = error;
    }
    // Some items may have moved even when others failed: show the desk as it is now.
    try {
      const response = await fetch(location.href, {credentials: 'same-origin'});
      const fresh = new DOMParser().parseFromString(await response.text(), 'text/html');
      const now = fresh.getElementById(section.id);
      if (now) {
        for (const [id] of picked) {
          const row = section.querySelector(`tr[data-item="${CSS.escape(id)}"]`);
          const updated = now.querySelector(`tr[data-item="${CSS.escape(id)}"]`);
          if (row && updated) {
            row.replaceWith(document.importNode(updated, true));
          } else if (row && !failure) {
            // Moved out of what this list shows.
            row.querySelectorAll('button, input').forEach((control) => control.remove());
            row.classList.add('moved');
            const note = document.createElement('span');
            note.className = 'small';
            note.textContent = 'Moved out of this list';
            row.lastElementChild?.replaceChildren(note);
          }
        }
        const counts = now.querySelector('.desk-counts');
        if (counts) section.querySelector('.desk-counts')?.replaceWith(document.importNode(counts, true));
      }
    } catch {
      // The move stands; the rows are as they were until the next visit.
    }
    form.removeAttribute('aria-busy');
    if (failure) {
      // The operation's own text is for the log, not for the desk.
      console.warn('transition_answers:', failure.message);
      notice(section, 'Not every answer could be moved: someone may have moved it first. The list shows them as they are now.', true);
    } else {
      notice(section, picked.length === 1 ? 'Moved 1 answer.' : `Moved ${picked.length} answers.`, false);
    }
    const first = section.querySelector(`tr[data-item="${CSS.escape(picked[0][0])}"]`);
    (first?.querySelector('button, input') ?? first)?.focus?.();
  });
}

document.querySelectorAll('form.desk-moves').forEach(enhanceDesk);
