// Live preview in headless Chromium: a page open in the browser while its document is
// saved shows the change by itself. Run by preview_test.cpp, which starts the host with
// --watch on a copy of the site beside this file and passes BASE_URL, CHROMIUM,
// NODE_MODULES and PAGE_FILE (the copy's thanks.yaml, served at /thanks). Prints the time
// from each save to its visibility and exits 1 when a change was not seen in time.

import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { performance } from 'node:perf_hooks';

const { BASE_URL, CHROMIUM, NODE_MODULES, PAGE_FILE } = process.env;
const require = createRequire(join(dirname(NODE_MODULES), 'package.json'));
const puppeteer = require('puppeteer-core');

// A generous bound: the figure printed is the measurement, this only catches a preview
// that does not work at all.
const BOUND_MS = 3000;

const userDataDir = mkdtempSync(join(tmpdir(), 'ventrel-chromium-'));
const browser = await puppeteer.launch({
  executablePath: CHROMIUM,
  headless: true,
  userDataDir,
  args: [
    '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
  ],
});
let failed = false;

// Saves the page's document and waits until the open page satisfies `seen`; the time.
async function saved(page, text, seen) {
  writeFileSync(PAGE_FILE, text);
  const start = performance.now();
  for (;;) {
    const elapsed = performance.now() - start;
    if (elapsed > BOUND_MS) return null;
    try {
      if (await page.evaluate(seen)) return performance.now() - start;
    } catch {
      // The page is being replaced by its reload: ask the new one.
    }
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

try {
  const page = await browser.newPage();
  await page.goto(`${BASE_URL}/thanks`);
  const times = [];
  for (let round = 1; round <= 5; round += 1) {
    const title = `Thank you, round ${round}`;
    const ms = await saved(page, `name: ${title}\nfollowup: true\n`,
      new Function(`return document.querySelector('h1')?.textContent === ${JSON.stringify(title)};`));
    if (ms === null) {
      console.log(`FAIL round ${round}: the saved title was not shown within ${BOUND_MS} ms`);
      failed = true;
      break;
    }
    times.push(ms);
    console.log(`saved change visible after ${ms.toFixed(0)} ms`);
  }
  if (times.length) {
    const sorted = [...times].sort((a, b) => a - b);
    console.log(`live preview: median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms, ` +
                `max ${sorted[sorted.length - 1].toFixed(0)} ms over ${times.length} saves`);
  }
  const broken = await saved(page, 'name: [unclosed\n',
    () => document.querySelector('.preview-failure pre')?.textContent.includes('thanks.yaml'));
  if (broken === null) {
    console.log('FAIL a failed reload was not shown on the open page');
    failed = true;
  } else {
    console.log(`failed reload shown after ${broken.toFixed(0)} ms`);
  }
  const mended = await saved(page, 'name: Thank you\nfollowup: true\n',
    () => !document.querySelector('.preview-failure') &&
          document.querySelector('h1')?.textContent === 'Thank you');
  if (mended === null) {
    console.log('FAIL the mended page was not shown');
    failed = true;
  } else {
    console.log(`mended page shown after ${mended.toFixed(0)} ms`);
  }
} catch (error) {
  console.log(`FAIL ${error.stack}`);
  failed = true;
} finally {
  await browser.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
