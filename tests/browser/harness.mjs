// What the browser walks share: headless Chromium through puppeteer-core (both named by the
// environment: CHROMIUM, NODE_MODULES), flows that print one line each, pages with their
// console problems collected, and axe-core. Written for this project.

import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

const { CHROMIUM, NODE_MODULES } = process.env;
export const { BASE_URL, SCREENSHOTS } = process.env;
const require = createRequire(join(dirname(NODE_MODULES), 'package.json'));
const puppeteer = require('puppeteer-core');
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export const HASH = /^[0-9a-f]{64}$/;
const results = { passed: 0, failed: 0, skipped: 0 };

export class Skip extends Error {}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

export async function flow(name, body) {
  const started = Date.now();
  try {
    await body();
    results.passed += 1;
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    if (error instanceof Skip) {
      results.skipped += 1;
      console.log(`skip ${name}: ${error.message}`);
      return;
    }
    results.failed += 1;
    console.log(`FAIL ${name}: ${error.stack ?? error}`);
  }
}

const userDataDir = mkdtempSync(join(tmpdir(), 'ventrel-chromium-'));
export const browser = await puppeteer.launch({
  executablePath: CHROMIUM,
  headless: true,
  userDataDir,
  // A call that hangs fails its flow soon, not after the default three minutes.
  protocolTimeout: 30_000,
  args: [
    '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
  ],
});

let deadline;
export function limit(seconds) {
  deadline = setTimeout(() => {
    console.log(`FAIL the browser flows took longer than ${seconds} s`);
    process.exit(1);
  }, seconds * 1000);
}

export async function openPage(context, { scripts = true, phone = false } = {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  await page.setJavaScriptEnabled(scripts);
  await page.setViewport(phone ? { width: 390, height: 844, isMobile: true, hasTouch: true }
    : { width: 1100, height: 900 });
  page.problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') page.problems.push(message.text());
  });
  page.on('pageerror', (error) => page.problems.push(String(error)));
  return page;
}

// A fresh visitor: its own cookies, scripts on or off.
export async function visitor(options) {
  const context = await browser.createBrowserContext();
  return { context, page: await openPage(context, options) };
}

export async function go(page, path) {
  const response = await page.goto(BASE_URL + path, { waitUntil: 'load' });
  check(response, `no response for ${path}`);
  return response;
}

export async function text(page, selector) {
  return page.$eval(selector, (node) => node.textContent.trim());
}

export async function submitAndWait(page, selector) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
}

// Every axe finding fails (`serious`: only serious and critical ones); answers the number of
// findings that were let pass.
export async function axe(page, label, { serious = false } = {}) {
  await page.evaluate(axeSource);
  const report = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
  }));
  const failing = report.violations.filter((v) => !serious || v.impact === 'serious'
    || v.impact === 'critical');
  check(failing.length === 0, `${label}: ${failing.map((v) =>
    `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`).join('; ')}`);
  return report.violations.length - failing.length;
}

// Closes the browser, prints the tally and ends the process: status 1 when any flow failed.
export async function finish() {
  clearTimeout(deadline);
  await browser.close();
  rmSync(userDataDir, { recursive: true, force: true });
  console.log(`browser flows: ${results.passed} passed, ${results.failed} failed, ${results.skipped} skipped`);
  process.exit(results.failed === 0 ? 0 : 1);
}
