// Walks the front end in headless Chromium as visitors do, with scripts on and off.
// Run by browser_test.cpp, which starts the host (signing in at a real OpenID Connect
// provider whose one account, Ann Example, is in the group "staff") and passes BASE_URL,
// CHROMIUM, NODE_MODULES and SCREENSHOTS. Prints one line per flow and exits 1 when any
// flow failed. Flows whose operations this build does not serve are reported as skipped,
// naming what they wait for.

import { join } from 'node:path';
import {
  BASE_URL, HASH, SCREENSHOTS, Skip, axe, browser, check, flow, go, limit, openPage,
  finish, submitAndWait, text, visitor,
} from './harness.mjs';

// Which operations and routes this build serves: the flows that need others are skipped.
async function served(path, method = 'POST') {
  const response = await fetch(BASE_URL + path, { method, redirect: 'manual' });
  return response.status !== 404;
}

function needs(available, what) {
  if (!available) throw new Skip(`waits for ${what}`);
}

limit(150);

// Signs in from the page's own "Sign in" link: to the provider, which signs its one account
// in and grants what was asked, and back to the page the visitor was on.
async function signIn(page, path = '/') {
  await go(page, path);
  await submitAndWait(page, '.account a');
  const back = new URL(page.url());
  check(back.origin === BASE_URL && back.pathname === path, `back from sign-in at ${page.url()}`);
  check((await text(page, '.account')).includes('Signed in as Ann Example'),
    `after sign-in: ${await text(page, '.account')}`);
}

// A page of the signed-in member of "staff": signed in through the provider once, then
// every such page shares that visitor's cookies. Closing it leaves the visitor signed in.
let staffContext;
async function staff(options) {
  if (!staffContext) {
    const first = await visitor();
    await signIn(first.page);
    await first.page.close();
    staffContext = first.context;
  }
  const page = await openPage(staffContext, options);
  return { context: { close: () => page.close() }, page };
}

const has = {
  question: await served('/api/get_question'),
  submit: await served('/api/submit_answer'),
  lists: await served('/api/list_qualifying_questions'),
  resource: await served('/api/get_resource'),
  options: await served('/api/get_requirement_options'),
  transition: await served('/api/transition_answers'),
  selfTransition: await served('/api/self_transition_answer'),
  signIn: await served('/auth/login', 'GET'),
};

const topic = `Soldering iron will not heat ${Date.now()}`;

await flow('start page: branding and the hero module under the policy', async () => {
  const { context, page } = await visitor();
  const response = await go(page, '/');
  const csp = response.headers()['content-security-policy'] ?? '';
  check(csp.includes("script-src 'self'") && csp.includes("default-src 'none'"), `policy: ${csp}`);
  check((await page.title()).includes('Test Workshop'), `title ${await page.title()}`);
  check(await text(page, '.wordmark') === 'TW', 'wordmark');
  await page.waitForSelector('#hero[data-hero-ready]');
  check(await text(page, '.hero-tagline') === 'Fix things together.', 'the hero module did not run');
  check(page.problems.length === 0, `console: ${page.problems.join(' | ')}`);
  await page.screenshot({ path: join(SCREENSHOTS, 'fixture-start.png'), fullPage: true });
  await context.close();
});

await flow('start page: the page at "/", what may be answered now, upcoming events', async () => {
  needs(has.question && has.lists, 'get_question and the lists');
  const { context, page } = await visitor();
  await go(page, '/');
  check(await text(page, 'main h1') === 'Start here', 'start page heading');
  const now = await page.$$eval('#now-title + ul a', (links) => links.map((a) => a.textContent));
  check(now.includes('Ask for help') && !now.includes("Members' noticeboard"), `qualifying: ${now}`);
  const soon = await page.$$eval('.events a', (links) => links.map((a) => a.textContent));
  check(soon.includes('Summer meetup'), `announcements: ${soon}`);
  await context.close();
});

await flow('phone: the start page fits a narrow screen', async () => {
  const { context, page } = await visitor({ phone: true });
  await go(page, '/');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `scrolls sideways by ${overflow}px`);
  await page.screenshot({ path: join(SCREENSHOTS, 'fixture-start-phone.png'), fullPage: true });
  await context.close();
});

await flow('scripts on: follow an action, gate, answer with receipt, gate opens, error beside form', async () => {
  needs(has.question && has.submit, 'get_question and submit_answer');
  const { context, page } = await visitor();
  await go(page, '/tips');
  check(await page.$('.gate a[href="/help"]'), 'closed gate names /help');
  check(!(await page.$('.alternatives')), 'a closed gate hides the choices');

  await go(page, '/');
  await submitAndWait(page, 'a.card[href="/help"]');
  check(new URL(page.url()).pathname === '/help', `followed to ${page.url()}`);
  check((await text(page, '.responsible')).includes('Rosa Lind'), 'responsible person');
  check((await text(page, '.uncaptured')).includes('cannot capture'), 'gesture shown as such');
  await page.type('input[name="r.topic"]', topic);
  await page.$eval('input[name="r.topic"]', (i) => i.dispatchEvent(new Event('change')));
  await page.waitForFunction(() => document.querySelector('input[name="r.workshop"]').value === 'Woodwork');
  check((await text(page, 'input[name="r.workshop"] + .hint')) === 'Filled in from “What do you need help with?”; you can change it.',
    'the bound field is filled in from the topic');
  await page.type('input[name="r.email"]', 'visitor@example.org');
  if (has.options) {
    const choices = await page.$$eval('select[name="j.area"] option', (o) => o.map((x) => x.textContent));
    check(choices.includes('Woodwork'), `area choices ${choices}`);
    await page.select('select[name="j.area"]', JSON.stringify({ id: 'wood', label: 'Woodwork' }));
  }
  // A list that cannot load says so plainly, offers to try again and holds nothing up.
  const broken = await text(page, '#' + await page.$eval('select[name="j.tool"]',
    (s) => s.getAttribute('aria-describedby')));
  check(/^Sorry, the choices could not be loaded right now\. Try again \(reference [0-9a-f]{8}\)$/.test(broken),
    `broken list: ${broken}`);
  check(!(await page.$eval('select[name="j.tool"]', (s) => s.required)), 'a list that did not load is not required');
  await page.screenshot({ path: join(SCREENSHOTS, 'fixture-form.png'), fullPage: true });
  await submitAndWait(page, 'form.answer button[type="submit"]');
  check(new URL(page.url()).pathname === '/thanks', `next page ${page.url()}`);
  const hash = await text(page, '.receipt .hash');
  check(HASH.test(hash), `receipt ${hash}`);

  await go(page, '/tips');
  check(!(await page.$('.gate')), 'the gate stays closed after answering /help');
  check(await page.$('.alternatives'), 'choices after the gate opened');

  // A members' page says who it is for up front, instead of a form it would refuse.
  await go(page, '/members');
  check(!(await page.$('form.answer')), 'no form for a visitor outside the group');
  check((await text(page, '.gate')).includes('Sign in as a member of members'),
    `the page says who may answer: ${await text(page, '.gate')}`);
  check(await page.$('.gate a[href="/auth/login?return_to=%2Fmembers"]'), 'a sign-in link back here');
  await context.close();
});

await flow('scripts off: the same answers through plain form posts and the redirect', async () => {
  needs(has.question && has.submit, 'get_question and submit_answer');
  const { context, page } = await visitor({ scripts: false });
  await go(page, '/');
  await submitAndWait(page, 'a.card[href="/help"]');
  // Without scripts nothing fills it in, and the page says nothing meant for developers.
  check((await text(page, 'input[name="r.workshop"] + .hint')) === '', 'no hint without scripts');
  await page.type('input[name="r.topic"]', `${topic} (no scripts)`);
  await page.type('input[name="r.email"]', 'plain@example.org');
  await submitAndWait(page, 'form.answer button[type="submit"]');
  const back = new URL(page.url());
  check(back.pathname === '/help' && !back.searchParams.has('__err'), `redirected to ${page.url()}`);
  check(HASH.test(await text(page, '.receipt .hash')), 'receipt after the redirect');
  await submitAndWait(page, '.receipt a.button');
  check(new URL(page.url()).pathname === '/thanks', 'continue to the next page');
  await go(page, '/tips');
  check(!(await page.$('.gate')), 'gate opens without scripts');

  await go(page, '/members');
  check(!(await page.$('form.answer')), 'no form for a visitor outside the group');
  check((await text(page, '.gate')).includes('Sign in as a member of members'), 'who may answer');
  await context.close();
});

await flow('sign-in through the provider: who is signed in, the group page and the desk, sign out', async () => {
  const { context, page } = await visitor();
  await go(page, '/desk');
  check(await page.$('.account a[href^="/auth/login?return_to="]'), 'a sign-in link');
  await signIn(page, '/desk');
  needs(has.question && has.lists, 'get_question and the lists');
  await go(page, '/');
  const now = await page.$$eval('#now-title + ul a', (links) => links.map((a) => a.textContent));
  check(now.includes('Help desk'), `staff sees the desk in the list: ${now}`);
  await go(page, '/desk');
  needs(has.resource, 'get_resource');
  const row = await page.waitForFunction((t) => [...document.querySelectorAll('table.desk tbody tr')]
    .find((tr) => tr.textContent.includes(t)), {}, topic);
  check(row, 'the stored answer is on the desk');
  await page.screenshot({ path: join(SCREENSHOTS, 'fixture-desk.png'), fullPage: true });
  await submitAndWait(page, '.account form[action="/auth/logout"] button');
  check(new URL(page.url()).pathname === '/', `after sign-out at ${page.url()}`);
  check(await page.$('.account a[href^="/auth/login"]'), 'signed out: the sign-in link is back');
  await go(page, '/desk');
  check(!(await page.$('table.desk')), 'the desk closes after sign-out');
  check(await page.$('.gate a[href="/auth/login?return_to=%2Fdesk"]'), 'the desk offers to sign in');
  await context.close();
});

// The item the desk lists for an answer with `marker` in its responses, in any state.
const DESK_ALL = '/desk?desk=open-requests&state=all';
const stateOf = (page, id) => page.$eval(`tr[data-item="${id}"]`, (tr) => tr.dataset.state).catch(() => null);
async function deskItem(page, marker) {
  await go(page, DESK_ALL);
  return page.$$eval('table.desk tbody tr', (rows, t) =>
    rows.find((tr) => tr.textContent.includes(t))?.dataset.item, marker);
}

for (const scripts of [true, false]) {
  await flow(`desk: a transition moves an answer (scripts ${scripts ? 'on' : 'off'})`, async () => {
    needs(has.resource && has.submit, 'get_resource and submit_answer');
    needs(has.transition, 'transition_answers');
    const { context, page } = await staff({ scripts });
    const marker = `${topic} (desk, scripts ${scripts ? 'on' : 'off'})`;
    await go(page, '/help');
    await page.type('input[name="r.topic"]', marker);
    await page.type('input[name="r.email"]', 'desk@example.org');
    await submitAndWait(page, 'form.answer button[type="submit"]');
    const id = await deskItem(page, marker);
    check(id, 'the new answer is on the desk');
    check(await stateOf(page, id) === 'open', 'starts open');
    check(await text(page, `tr[data-item="${id}"] .state`) === 'Open', 'its state named for people');
    if (scripts) {
      // Moved in place: the row shows its new state without leaving the page.
      const before = page.url();
      await page.click(`tr[data-item="${id}"] button[value="done ${id}"]`);
      await page.waitForFunction((i) => document.querySelector(`tr[data-item="${i}"]`)?.dataset.state === 'done',
        { timeout: 10_000 }, id);
      check(page.url() === before, `the page stayed: ${page.url()}`);
    } else {
      await submitAndWait(page, `tr[data-item="${id}"] button[value="done ${id}"]`);
      check(!new URL(page.url()).searchParams.has('__err'), `transition failed: ${page.url()}`);
      check(new URL(page.url()).hash === `#r-${id}`, `back at the row: ${page.url()}`);
    }
    await go(page, DESK_ALL);
    check(await stateOf(page, id) === 'done', 'moved to done');
    check((await text(page, `tr[data-item="${id}"]`)).includes('by ann'), 'decided by the signed-in user');
    check(!(await page.$(`tr[data-item="${id}"] button`)), 'no moves left from done');
    await context.close();
  });
}

await flow('self transition: the answerer closes their own request, a wrong address is refused', async () => {
  needs(has.submit && has.resource, 'submit_answer and get_resource');
  needs(has.selfTransition, 'self_transition_answer');
  const { context, page } = await visitor({ scripts: false });
  const marker = `${topic} (self)`;
  await go(page, '/help');
  await page.type('input[name="r.topic"]', marker);
  await page.type('input[name="r.email"]', 'self@example.org');
  await submitAndWait(page, 'form.answer button[type="submit"]');
  const receipt = await text(page, '.receipt .hash');
  await go(page, '/help');
  // The receipt is typed (the latest answer need not be the one meant); a wrong address is
  // refused beside the form, with what was typed kept.
  check(await page.$eval('.self-transition input[name="item_id"]', (i) => i.value) === '',
    'no receipt guessed');
  await page.click('.self-transition summary');
  await page.type('.self-transition input[name="item_id"]', receipt);
  await page.type('.self-transition input[name="email"]', 'someone@example.org');
  await submitAndWait(page, '.self-transition button[type="submit"]');
  check(new URL(page.url()).searchParams.get('__path') === '/api/self_transition_answer',
    `__path in ${page.url()}`);
  check((await text(page, '.self-transition .error')).startsWith('No open answer has this receipt'),
    'wrong address refused');
  check(await page.$eval('.self-transition input[name="item_id"]', (i) => i.value) === receipt,
    'the receipt typed is kept');
  await page.$eval('.self-transition input[name="email"]', (i) => { i.value = ''; });
  await page.type('.self-transition input[name="email"]', 'self@example.org');
  await submitAndWait(page, '.self-transition button[type="submit"]');
  check(!new URL(page.url()).searchParams.has('__err'), `self transition failed: ${page.url()}`);
  await context.close();

  const desk = await staff();
  const id = await deskItem(desk.page, marker);
  check(id === receipt, `the desk lists the answer under its receipt (${id})`);
  check(await stateOf(desk.page, id) === 'done', 'closed by the answerer');
  check((await text(desk.page, `tr[data-item="${id}"]`)).includes('by self@example.org'),
    'decided by the address');
  await desk.context.close();
});

await flow('accessibility: no serious axe violations on the main pages', async () => {
  const { context, page } = await staff();
  const pages = has.question ? ['/', '/help', '/tips', '/desk', '/nowhere'] : ['/'];
  let minor = 0;
  for (const path of pages) {
    await go(page, path);
    minor += await axe(page, path, { serious: true });
  }
  console.log(`     axe: ${pages.length} pages, ${minor} minor findings`);
  await context.close();
});

await staffContext?.close();
await finish();
