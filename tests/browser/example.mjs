// Walks the bundled example site as `./dev demo` serves it, in headless Chromium: every page
// as each role (not signed in; signed in as the demo's visitor, member and staff member,
// picked on the provider's page), on a desktop with scripts on and on a phone with scripts
// off, with axe-core on each (no finding at all may remain), then every flow of the site.
// Run by browser_test.cpp, which seeds the site's lists, starts the provider with the demo
// accounts and the host, and passes BASE_URL, CHROMIUM, NODE_MODULES and SCREENSHOTS. Prints
// one line per flow, and the HTML size and first paint of every page.

import { join } from 'node:path';
import {
  BASE_URL, HASH, SCREENSHOTS, axe, browser, check, finish, flow, go, limit, openPage,
  submitAndWait, text, visitor,
} from './harness.mjs';

limit(270);

const roles = [
  { name: 'not signed in', groups: [] },
  { name: 'visitor', account: 'demo-visitor', display: 'Vera Visitor', groups: [] },
  { name: 'member', account: 'demo-member', display: 'Milo Member', groups: ['members'] },
  { name: 'staff', account: 'demo-staff', display: 'Sam Staff', groups: ['members', 'staff'] },
];

const pages = [
  { path: '/', h1: 'Welcome to the workshop' },
  { path: '/about', h1: 'About the workshop' },
  { path: '/events', h1: 'Upcoming events' },
  { path: '/events/spring', h1: 'Spring fair' },
  { path: '/events/repair-cafe', h1: 'Repair café' },
  { path: '/events/winter-swap', h1: 'Winter swap meet' },
  { path: '/events/open-workshop', h1: 'Event details' },
  { path: '/gallery', h1: 'Photos from our events' },
  { path: '/orders/kit', h1: 'Order a starter kit', group: 'members' },
  { path: '/volunteer', h1: 'Volunteer with us' },
  { path: '/staff/desk', h1: 'Staff desk', group: 'staff' },
  { path: '/nowhere', h1: 'Page not found', status: 404 },
];

// Signs in from the page's "Sign in" link, picking the account on the provider's page.
async function signIn(page, role) {
  await go(page, '/');
  await submitAndWait(page, '.account a');
  await submitAndWait(page, `button[value="${role.account}"]`);
  check(new URL(page.url()).origin === BASE_URL, `back from sign-in at ${page.url()}`);
  check((await text(page, '.account')).includes(`Signed in as ${role.display}`),
    `after sign-in: ${await text(page, '.account')}`);
}

// One browser context per role, signed in once; pages of a role share its cookies.
const contexts = new Map();
async function as(role, options) {
  if (!contexts.has(role.name)) {
    const context = await browser.createBrowserContext();
    if (role.account) {
      const page = await openPage(context);
      await signIn(page, role);
      await page.close();
    }
    contexts.set(role.name, context);
  }
  return openPage(contexts.get(role.name), options);
}
const role = (name) => roles.find((r) => r.name === name);

// The JSON value of the option a select offers under `label`.
async function optionValue(page, select, label) {
  const value = await page.$$eval(`${select} option`, (options, l) =>
    options.find((o) => o.textContent === l)?.value, label);
  check(value, `${select} offers no "${label}"`);
  return value;
}

async function optionLabels(page, select) {
  return page.$$eval(`${select} option`, (options) =>
    options.filter((o) => o.value !== '').map((o) => o.textContent));
}

const measured = new Map(); // path -> { bytes, paint }

// The states after an answer stay small too: the page as the browser holds it.
const stateSizes = new Map();
async function small(page, label) {
  const bytes = await page.evaluate(() => document.documentElement.outerHTML.length);
  stateSizes.set(label, bytes);
  check(bytes <= 30_000, `${label}: ${bytes} bytes of HTML`);
}


await flow('every page as every role: desktop with scripts, phone without, axe clean', async () => {
  let checkedPages = 0;
  for (const r of roles) {
    for (const p of pages) {
      const member = !p.group || r.groups.includes(p.group);
      const expected = p.status ?? (!member && r.account ? 403 : 200);
      for (const variant of [{ scripts: true }, { scripts: false, phone: true }]) {
        const label = `${p.path} (${r.name}, ${variant.phone ? 'phone, scripts off' : 'desktop'})`;
        const page = await as(r, variant);
        const response = await go(page, p.path);
        check(response.status() === expected, `${label}: status ${response.status()}, not ${expected}`);
        check(await text(page, 'main h1') === p.h1, `${label}: heading ${await text(page, 'main h1')}`);
        const account = await text(page, '.account');
        check(r.account ? account.includes(`Signed in as ${r.display}`) : account === 'Sign in',
          `${label}: account ${account}`);
        if (p.group && !member) {
          check(!(await page.$('form.answer')), `${label}: a form it would refuse`);
          const who = await text(page, '.gate');
          check(r.account ? who.includes(`Signed in as ${r.display}; this page is for members of ${p.group}.`)
            : who.includes(`Sign in as a member of ${p.group}`), `${label}: ${who}`);
        }
        if (p.group && member) check(!(await page.$('#who-title')), `${label}: refused a member`);
        if (variant.phone) {
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          check(overflow <= 0, `${label}: scrolls sideways by ${overflow}px`);
        } else {
          const bytes = (await response.text()).length;
          const paint = await page.evaluate(() => {
            const entry = performance.getEntriesByName('first-contentful-paint')[0]
              ?? performance.getEntriesByName('first-paint')[0];
            return entry ? entry.startTime : null;
          });
          const seen = measured.get(p.path) ?? { bytes: 0, paint: 0 };
          measured.set(p.path, { bytes: Math.max(seen.bytes, bytes), paint: Math.max(seen.paint, paint ?? 0) });
          check(bytes <= 30_000, `${label}: ${bytes} bytes of HTML`);
        }
        // axe waits on timers, which do not run while scripts are off: it runs on the page as
        // loaded without scripts, with scripts turned on only afterwards.
        if (!variant.scripts) await page.setJavaScriptEnabled(true);
        await axe(page, label);
        // Chromium logs a page's own error status as a failed load; nothing else may appear.
        const problems = page.problems.filter((m) => !(expected >= 400
          && m === `Failed to load resource: the server responded with a status of ${expected} (${expected === 404 ? 'Not Found' : 'Forbidden'})`));
        check(problems.length === 0, `${label}: console: ${problems.join(' | ')}`);
        await page.close();
        checkedPages += 1;
      }
    }
  }
  console.log(`     ${checkedPages} page views, axe clean on each`);
  for (const [path, m] of measured)
    console.log(`     ${path}: ${m.bytes} bytes of HTML, first paint ${m.paint.toFixed(0)} ms (largest of the roles)`);
});

await flow('start page: branding, the hero module, lists, screenshots on desktop and phone', async () => {
  const page = await as(role('not signed in'));
  await go(page, '/');
  check((await page.title()).includes('Harbour Street Makers'), `title ${await page.title()}`);
  await page.waitForSelector('#hero[data-hero-ready]');
  const now = await page.$$eval('#now-title + ul a', (links) => links.map((a) => a.textContent));
  check(now.includes('Volunteer with us') && !now.includes('Order a starter kit'), `qualifying: ${now}`);
  check(!now.includes('Welcome to the workshop'), `the page itself is not listed: ${now}`);
  check(await text(page, 'footer') === 'Harbour Street Makers', `footer: ${await text(page, 'footer')}`);
  const soon = await page.$$eval('.events a', (links) => links.map((a) => a.textContent));
  check(soon.includes('Spring fair') && soon.includes('Repair café'), `announcements: ${soon}`);
  // Each date with its year and zone, in the zone the event declares.
  const dates = await page.$$eval('.events .when', (spans) => spans.map((s) => s.textContent));
  check(dates.includes('Sat 1 May 2027, 10:00 UTC+02:00 · ' + dates.find((d) => d.startsWith('Sat 1 May')).split(' · ')[1])
    && dates.some((d) => d.startsWith('Sun 14 Mar 2027, 18:30 UTC · ')), `dates: ${dates}`);
  await page.screenshot({ path: join(SCREENSHOTS, 'start.png'), fullPage: true });
  await page.close();
  const phone = await as(role('not signed in'), { phone: true });
  await go(phone, '/');
  await phone.screenshot({ path: join(SCREENSHOTS, 'start-phone.png'), fullPage: true });
  await phone.close();
});

for (const scripts of [true, false]) {
  await flow(`events: an event chosen by name opens its programme (scripts ${scripts ? 'on' : 'off'})`, async () => {
    const context = await browser.createBrowserContext();
    const page = await openPage(context, { scripts });
    await go(page, '/events/open-workshop');
    check(await page.$('.gate a[href="/events"]'), 'a closed gate links to the events');
    await go(page, '/events');
    const labels = await optionLabels(page, 'select[name="j.event"]');
    check(JSON.stringify(labels) === JSON.stringify(['Open workshop night', 'Repair café', 'Tool library hour']),
      `one option per event: ${labels}`);
    await page.select('select[name="j.event"]', await optionValue(page, 'select[name="j.event"]', 'Open workshop night'));
    await submitAndWait(page, 'form.answer:has(select[name="j.event"]) button[type="submit"]');
    if (!scripts) await submitAndWait(page, '.receipt a.button');
    check(new URL(page.url()).pathname === '/events/open-workshop', `went to ${page.url()}`);
    const sessions = await page.$$eval('.resource tbody tr', (rows) => rows.map((r) => r.textContent));
    check(sessions.length === 3 && sessions[1].includes('Soldering for beginners'), `programme: ${sessions}`);
    await go(page, '/events/tool-library');
    check((await page.$$('.resource tbody tr')).length === 1, 'another programme');
    // The page's own data has no such event: not a page.
    const missing = await go(page, '/events/no-such-event');
    check(missing.status() === 404 && await text(page, 'main h1') === 'Page not found',
      `an unknown event: ${missing.status()}`);
    await context.close();
  });
}

const stamp = Date.now();

// The receipt says what was answered, with a short reference (the full one at hand) and what
// happens next, never that the answer can be changed where it cannot.
async function receiptSays(page, pageName, alternative, summary, next) {
  const receipt = await text(page, '.receipt');
  check(receipt.includes(`On ${pageName} you chose ${alternative}.`), `receipt: ${receipt}`);
  for (const part of summary) check(receipt.includes(part), `receipt lacks ${part}: ${receipt}`);
  const hash = await text(page, '.receipt .hash');
  check(HASH.test(hash) && await text(page, '.receipt .ref') === hash.slice(0, 8), `reference ${hash}`);
  check(receipt.includes(next), `next step: ${receipt}`);
  check(!receipt.includes('change your own answer later'), 'no promise it cannot keep');
  await small(page, `receipt on ${pageName}`);
  return hash;
}

// axe on a page loaded without scripts: its timers need them, so they run for axe alone.
async function axeScriptsOff(page, label) {
  await page.setJavaScriptEnabled(true);
  await axe(page, label);
  await page.setJavaScriptEnabled(false);
}

await flow('kit order: a member orders (scripts on), staff confirm and ship it on the desk', async () => {
  const email = `milo+${stamp}@example.test`;
  const page = await as(role('member'));
  await go(page, '/orders/kit');
  check(JSON.stringify(await optionLabels(page, 'select[name="j.kit"]'))
    === JSON.stringify(['Starter kit 2.1 (soldering)', 'Starter kit 1.0 (classic)']), 'one option per kit');
  check(JSON.stringify(await optionLabels(page, 'select[name="j.size"]'))
    === JSON.stringify(['Small (one board)', 'Large (three boards and a case)']), 'one option per size');
  await page.select('select[name="j.kit"]', await optionValue(page, 'select[name="j.kit"]', 'Starter kit 2.1 (soldering)'));
  await page.select('select[name="j.size"]', await optionValue(page, 'select[name="j.size"]', 'Small (one board)'));
  await page.type('input[name="r.email"]', email);
  await page.screenshot({ path: join(SCREENSHOTS, 'form.png'), fullPage: true });
  await submitAndWait(page, 'form.answer button[type="submit"]');
  await receiptSays(page, 'Order a starter kit', 'Place the order',
    [`Kit: Starter kit 2.1 (soldering); E-mail for updates: ${email}; Size: Small (one board)`], 'Staff will confirm it.');
  await axe(page, 'kit order receipt');
  await page.close();

  const desk = await as(role('staff'), { scripts: false });
  await go(desk, '/staff/desk');
  const row = await desk.$$eval('table.desk tbody tr', (rows, e) =>
    rows.find((tr) => tr.textContent.includes(e))?.dataset.item, email);
  check(row, 'the order is on the desk');
  const cells = await text(desk, `tr[data-item="${row}"]`);
  check(cells.includes('Starter kit 2.1 (soldering)') && cells.includes('Small (one board)'), `row: ${cells}`);
  check(cells.includes('from /orders/kit'), `the row says which page it came from: ${cells}`);
  const stateOf = (page) => page.$eval(`tr[data-item="${row}"]`, (tr) => tr.dataset.state).catch(() => null);
  check(await stateOf(desk) === 'open', 'starts open');
  check(await text(desk, `tr[data-item="${row}"] .state`) === 'Open', 'its state named for people');
  check((await text(desk, '#desk-open-orders .desk-counts')).includes('Waiting'), 'counts per state');

  // Scripts off: the search form finds it, the move comes back to the same search and row.
  await desk.type('#df-open-orders-q', email);
  await submitAndWait(desk, '#desk-open-orders .desk-filter button');
  const searched = new URL(desk.url());
  check(searched.searchParams.get('q') === email && searched.hash === '#desk-open-orders', `searched: ${desk.url()}`);
  check((await desk.$$('#desk-open-orders tbody tr')).length === 1, 'the search finds the one order');
  check((await text(desk, '#desk-open-orders .desk-total')) === 'Showing 1–1 of 1', 'the total');
  await submitAndWait(desk, `tr[data-item="${row}"] button[value="confirmed ${row}"]`);
  const moved = new URL(desk.url());
  check(!moved.searchParams.has('__err'), `confirm failed: ${desk.url()}`);
  check(moved.searchParams.get('q') === email && moved.searchParams.get('moved') === '1'
    && moved.hash === `#r-${row}`, `back at the same place: ${desk.url()}`);
  check(await text(desk, '#desk-open-orders .notice') === 'Moved 1 answer.', 'the move is confirmed');
  check(await stateOf(desk) === 'confirmed', 'confirmed');
  check((await text(desk, `tr[data-item="${row}"]`)).includes('by sam'), 'decided by the staff member');
  await axeScriptsOff(desk, 'desk after a move (scripts off)');

  // The row's detail: every response, who moved it and when.
  await submitAndWait(desk, `tr[data-item="${row}"] a.hash`);
  const detail = await text(desk, '#detail-open-orders');
  check(detail.includes(email) && detail.includes('Last moved') && detail.includes('by sam'), `detail: ${detail}`);
  const history = await desk.$$eval('#detail-open-orders .desk-history li', (items) => items.map((li) => li.textContent));
  check(history.length === 2 && history[1].startsWith('Confirmed') && history[1].endsWith('by sam'),
    `the history of moves, with who and when: ${JSON.stringify(history)}`);
  await axeScriptsOff(desk, 'desk detail (scripts off)');
  await go(desk, '/staff/desk');
  await desk.screenshot({ path: join(SCREENSHOTS, 'desk.png'), fullPage: true });
  await desk.close();

  // On a phone, the detail and the filters fit the screen.
  const phone = await as(role('staff'), { scripts: false, phone: true });
  await go(phone, `/staff/desk?desk=open-orders&item=${row}&q=${encodeURIComponent(email)}`);
  check((await text(phone, '#detail-open-orders')).includes(email), 'detail on a phone');
  const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `desk detail on a phone scrolls sideways by ${overflow}px`);
  await phone.setJavaScriptEnabled(true);
  await axe(phone, 'desk detail (phone)');
  await phone.close();

  // Scripts on: the picked row moves together with the bulk control, without leaving the page.
  const scripted = await as(role('staff'));
  await go(scripted, '/staff/desk');
  // A move the order's state does not allow (as from a stale page) fails in place: the staff
  // member reads a plain sentence, never the operation's own text.
  await scripted.$eval(`tr[data-item="${row}"] button[value="shipped ${row}"]`, (b, id) => { b.value = `open ${id}`; }, row);
  await scripted.click(`tr[data-item="${row}"] button[value="open ${row}"]`);
  await scripted.waitForSelector('#desk-open-orders .notice[role="alert"]', { timeout: 10_000 });
  const failure = await text(scripted, '#desk-open-orders .notice[role="alert"]');
  check(failure.length > 0 && !failure.includes('error running server function') && !failure.includes('|'),
    `failure: ${failure}`);
  await axe(scripted, 'a failed move');
  await go(scripted, `/staff/desk?desk=open-orders&q=${encodeURIComponent(email)}`);
  const before = scripted.url();
  await scripted.click(`tr[data-item="${row}"] input[name="item"]`);
  await scripted.select('#df-open-orders-to', 'shipped');
  await scripted.click('#desk-open-orders button[name="bulk"]');
  await scripted.waitForFunction(() => document.querySelector('#desk-open-orders .notice')?.textContent === 'Moved 1 answer.',
    { timeout: 10_000 });
  check(scripted.url() === before, `the page stayed: ${scripted.url()}`);
  check(await scripted.$eval(`tr[data-item="${row}"]`, (tr) => tr.classList.contains('moved')),
    'the shipped row is marked as moved out of the open orders');
  await axe(scripted, 'desk after a scripted move');
  await go(scripted, '/staff/desk');
  check(!(await scripted.$(`tr[data-item="${row}"]`)), 'a shipped order leaves the open orders');
  // A move from a stale page fails: the staff member reads a plain sentence and a reference,
  // never the operation's own text.
  await scripted.close();
});

async function fitsPhone(page, label) {
  await small(page, label);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `${label}: scrolls sideways by ${overflow}px`);
}

async function orderKit(page, email, kit) {
  await go(page, '/orders/kit');
  await page.select('select[name="j.kit"]', await optionValue(page, 'select[name="j.kit"]', kit));
  await page.select('select[name="j.size"]', await optionValue(page, 'select[name="j.size"]', 'Small (one board)'));
  await page.type('input[name="r.email"]', email);
  await submitAndWait(page, 'form.answer button[type="submit"]');
  return text(page, '.receipt .hash');
}

await flow('kit order: the member cancels their own order (scripts off, phone)', async () => {
  const email = `milo+cancel${stamp}@example.test`;
  const page = await as(role('member'), { scripts: false, phone: true });
  const receipt = await orderKit(page, email, 'Starter kit 1.0 (classic)');
  await page.click('.receipt .full-ref summary');
  await fitsPhone(page, 'receipt with its full reference on a phone');
  await page.screenshot({ path: join(SCREENSHOTS, 'receipt-phone.png'), fullPage: true });
  await go(page, '/orders/kit');
  await page.click('.self-transition summary');
  check(await page.$eval('.self-transition input[name="item_id"]', (i) => i.value) === '',
    'no receipt filled in for the visitor');
  // A wrong address is refused beside the fields, with what was typed kept.
  await page.type('.self-transition input[name="item_id"]', receipt);
  await page.type('.self-transition input[name="email"]', `not-${email}`);
  await submitAndWait(page, '.self-transition button[type="submit"]');
  const error = await page.$eval('.self-transition .error', (p) => ({ id: p.id, text: p.textContent }));
  check(error.text.startsWith('No open answer has this receipt and e-mail address.'), `refusal: ${error.text}`);
  for (const name of ['item_id', 'email'])
    check((await page.$eval(`.self-transition input[name="${name}"]`, (i) => i.getAttribute('aria-describedby')))
      === error.id, `${name} points at the refusal`);
  check(await page.$eval('.self-transition input[name="email"]', (i) => i.value) === `not-${email}`, 'e-mail kept');
  check(await page.$eval('.self-transition input[name="item_id"]', (i) => i.value) === receipt, 'receipt kept');
  await fitsPhone(page, 'refused self transition on a phone');
  await page.setJavaScriptEnabled(true);
  await axe(page, 'refused self transition (phone, scripts off)');
  await page.setJavaScriptEnabled(false);
  await go(page, '/orders/kit');
  await page.click('.self-transition summary');
  await page.type('.self-transition input[name="item_id"]', receipt);
  await page.type('.self-transition input[name="email"]', email);
  await submitAndWait(page, '.self-transition button[type="submit"]');
  check(!new URL(page.url()).searchParams.has('__err'), `cancel failed: ${page.url()}`);
  const done = await text(page, '.receipt');
  check(done.includes('Done: Cancel my order') && done.includes(`Your answer ${receipt.slice(0, 8)} is now cancelled.`),
    `confirmation: ${done}`);
  await fitsPhone(page, 'self transition done on a phone');
  await page.setJavaScriptEnabled(true);
  await axe(page, 'self transition done (phone, scripts off)');
  await page.close();
  const desk = await as(role('staff'));
  await go(desk, '/staff/desk');
  // A cancelled order has no move left: it is listed under its own state.
  await go(desk, '/staff/desk?desk=open-orders&state=cancelled');
  check(await desk.$eval(`tr[data-item="${receipt}"]`, (tr) => tr.dataset.state) === 'cancelled', 'cancelled by the member');
  check(await text(desk, `tr[data-item="${receipt}"] .state`) === 'Cancelled', 'named for people');
  await desk.close();
});

await flow('kit order: the member picks one of their own orders to cancel (scripts on)', async () => {
  const email = `milo+mine${stamp}@example.test`;
  const page = await as(role('member'));
  await go(page, '/orders/kit');
  await page.evaluate(() => localStorage.clear());
  const first = await orderKit(page, email, 'Starter kit 1.0 (classic)');
  const second = await orderKit(page, email, 'Starter kit 2.1 (soldering)');
  await go(page, '/orders/kit');
  await page.click('.self-transition summary');
  const offered = await page.$$eval('.self-transition .mine option', (options) =>
    options.map((o) => ({ value: o.value, label: o.textContent })));
  check(offered.length === 3 && offered[0].value === second && offered[1].value === first && offered[2].value === '',
    `own orders offered: ${JSON.stringify(offered)}`);
  check(offered[1].label.startsWith('Kit: Starter kit 1.0 (classic); E-mail for updates: ') && offered[1].label.endsWith(first.slice(0, 8)),
    `labelled by what was ordered: ${offered[1].label}`);
  check(await page.$eval('.self-transition .receipt-field', (f) => f.hidden), 'no receipt to type');
  await axe(page, 'own orders offered');
  await page.screenshot({ path: join(SCREENSHOTS, 'own-orders.png'), fullPage: true });
  check(await page.$eval('.self-transition input[name="email"]', (i) => i.value) === email,
    'the address the order was placed with is filled in');
  await page.select('.self-transition .mine select', first);
  check(await page.$eval('.self-transition input[name="email"]', (i) => i.value) === email, 'and kept');
  await submitAndWait(page, '.self-transition button[type="submit"]');
  check((await text(page, '.receipt')).includes(`Your answer ${first.slice(0, 8)} is now cancelled.`), 'confirmed');
  await page.click('.self-transition summary');
  const left = await page.$$eval('.self-transition .mine option', (options) => options.map((o) => o.value));
  check(JSON.stringify(left) === JSON.stringify([second, '']), `a cancelled order is not offered again: ${left}`);
  await page.click('.self-transition .mine button');
  check(!(await page.$('.self-transition .mine')) && !(await page.$eval('.self-transition .receipt-field', (f) => f.hidden))
    && await page.evaluate(() => localStorage.getItem('ventrel-receipts')) === null, 'receipts forgotten');
  await page.close();
  const desk = await as(role('staff'));
  await go(desk, '/staff/desk?desk=open-orders&state=all');
  const stateOf = (id) => desk.$eval(`tr[data-item="${id}"]`, (tr) => tr.dataset.state);
  check(await stateOf(first) === 'cancelled', 'the chosen order is cancelled');
  check(await stateOf(second) === 'open', 'the other stays open');
  await desk.close();
});

for (const scripts of [true, false]) {
  await flow(`a refusal is shown beside its field and focused (scripts ${scripts ? 'on' : 'off'})`, async () => {
    const { context, page } = await visitor({ scripts, phone: !scripts });
    await go(page, '/events');
    const select = 'select[name="j.event"]';
    await page.$eval(select, (s) => s.removeAttribute('required'));
    const button = 'form.answer:has(select[name="j.event"]) button[type="submit"]';
    if (scripts) {
      await page.click(button);
      await page.waitForSelector(`${select}[aria-invalid="true"]`);
    } else {
      await submitAndWait(page, button);
    }
    const field = await page.$eval(select, (s) => ({ described: s.getAttribute('aria-describedby'),
      focused: document.activeElement === s, id: s.id }));
    check(field.described === `${field.id}-err` && field.focused, `field: ${JSON.stringify(field)}`);
    check(await text(page, `#${field.id}-err`) === 'Please choose this before going on.', 'the refusal beside it');
    if (!scripts) {
      await fitsPhone(page, 'refusal beside a field on a phone');
      await page.setJavaScriptEnabled(true);
    }
    await axe(page, `refusal beside a field (scripts ${scripts})`);
    if (scripts) {
      // A refusal of the whole form (a choice gone meanwhile) is read beside its button and
      // takes the focus, with what was typed still there.
      await go(page, '/about');
      await page.type('input[name="r.note"]', 'Typed before the refusal');
      await page.$eval('form.answer input[name="alternative"]', (i) => { i.value = 'Gone meanwhile'; });
      await page.click('form.answer button[type="submit"]');
      await page.waitForFunction(() => document.querySelector('[data-error-for="answer"]').textContent !== '');
      const refusal = await page.evaluate(() => {
        const p = document.querySelector('[data-error-for="answer"]');
        return { text: p.textContent, focused: document.activeElement === p };
      });
      check(refusal.focused && refusal.text === 'This choice is no longer offered. Please reload the page and choose again.',
        `form refusal: ${JSON.stringify(refusal)}`);
      check(await page.$eval('input[name="r.note"]', (i) => i.value) === 'Typed before the refusal', 'typed text kept');
      await axe(page, 'refusal of a whole form (scripts on)');
    }
    await context.close();
  });
}

await flow('volunteer: several skills chosen without scripts, on the desk for staff', async () => {
  const email = `vol+${stamp}@example.test`;
  const context = await browser.createBrowserContext();
  const page = await openPage(context, { scripts: false });
  await go(page, '/volunteer');
  const skills = await optionLabels(page, 'select[name="jm.skills"]');
  check(skills.length === 4 && skills[0] === 'Assembling kits', `one option per skill: ${skills}`);
  await page.type('input[name="r.email"]', email);
  await page.select('select[name="jm.skills"]',
    await optionValue(page, 'select[name="jm.skills"]', 'Teaching soldering'),
    await optionValue(page, 'select[name="jm.skills"]', 'Repairing at the café'));
  await submitAndWait(page, 'form.answer button[type="submit"]');
  check(HASH.test(await text(page, '.receipt .hash')), 'a receipt');
  await context.close();
  const desk = await as(role('staff'));
  await go(desk, '/staff/desk');
  const row = await desk.$$eval('table.desk tbody tr', (rows, e) =>
    rows.find((tr) => tr.textContent.includes(e))?.textContent, email);
  check(row?.includes('Repairing at the café, Teaching soldering'), `volunteer row: ${row}`);
  await desk.close();
});

for (const scripts of [true, false]) {
  await flow(`winter swap: "I was there" opens the gallery, which stays open (scripts ${scripts ? 'on' : 'off'})`, async () => {
    const { context, page } = await visitor({ scripts });
    await go(page, '/gallery');
    check(!(await page.$('form.answer')), 'the gallery is closed at first');
    check(await page.$('.gate a[href="/events"]'), 'the closed gate links to the pages that open it');
    await go(page, '/events/winter-swap');
    const when = await text(page, 'dl.event');
    check(when.includes('Sat 17 Jan 2026, 14:00–17:00 UTC+01:00') && when.includes('Harbour Street 12'), `event: ${when}`);
    await submitAndWait(page, 'form.answer button[type="submit"]');
    if (!scripts) await submitAndWait(page, '.receipt a.button');
    check(new URL(page.url()).pathname === '/gallery', `went to ${page.url()}`);
    check(await page.$('form.answer'), 'the gallery opens');
    await page.type('input[name="r.caption"]', `The swap table (${scripts})`);
    await submitAndWait(page, 'form.answer button[type="submit"]');
    check((await text(page, '.receipt')).includes('On Photos from our events you chose Share a photo.'), 'photo shared');
    await go(page, '/about');
    await page.type('input[name="r.note"]', 'Another answer in between');
    await submitAndWait(page, 'form.answer button[type="submit"]');
    await go(page, '/gallery');
    check(await page.$('form.answer'), 'the gallery stays open after other answers');
    await context.close();
  });
}

await flow('about: feedback is recorded (scripts on and off)', async () => {
  for (const scripts of [true, false]) {
    const context = await browser.createBrowserContext();
    const page = await openPage(context, { scripts });
    await go(page, '/about');
    await page.type('input[name="r.note"]', `More soldering evenings (${scripts})`);
    await submitAndWait(page, 'form.answer button[type="submit"]');
    await receiptSays(page, 'About the workshop', 'Leave feedback', [`What should we know? More soldering evenings (${scripts})`],
      'The team will see it');
    if (!scripts) await page.setJavaScriptEnabled(true);
    await axe(page, `feedback receipt (scripts ${scripts})`);
    await context.close();
  }
});

await flow('a refused sign-in is a page of the site with a way back', async () => {
  const context = await browser.createBrowserContext();
  const page = await openPage(context);
  const response = await go(page, '/auth/callback?state=forged&code=forged');
  check(response.status() === 400, `status ${response.status()}`);
  check(await text(page, 'main h1') === 'Sign-in failed', 'a heading');
  check(await page.$('main a[href="/"]') && await page.$('main a[href="/auth/login"]'), 'ways back');
  check(await text(page, '.brand .title') === 'Harbour Street Makers', 'the site around it');
  await axe(page, 'refused sign-in');
  await context.close();
});

await flow('routes: a trailing slash finds the page, a sign-out link asks to confirm', async () => {
  const context = await browser.createBrowserContext();
  const page = await openPage(context, { scripts: false });
  const response = await go(page, '/about/?x=1');
  check(response.status() === 200 && new URL(page.url()).pathname === '/about'
    && new URL(page.url()).search === '?x=1', `at ${page.url()}`);
  await signIn(page, role('member'));
  await go(page, '/auth/logout');
  check(await text(page, 'main h1') === 'Sign out', 'a page to confirm on');
  await page.setJavaScriptEnabled(true); // for axe's timers; the page was loaded without
  await axe(page, 'sign-out page');
  await submitAndWait(page, 'main form[action="/auth/logout"] button');
  check(new URL(page.url()).pathname === '/', `after sign-out at ${page.url()}`);
  check(await text(page, '.account') === 'Sign in', 'signed out');
  await context.close();
});

for (const [label, bytes] of stateSizes) console.log(`     ${label}: ${bytes} bytes of HTML`);
for (const context of contexts.values()) await context.close();
await finish();
