// SPDX-License-Identifier: GPL-2.0-or-later
// Drives the helper's page in Debian's Chromium (headless, through puppeteer-core; nothing downloads
// a browser) as a helper would, for the browser test and the benchmark. It prints one line per step
// ("step NAME MILLISECONDS" since the page was asked for) on standard error.
// usage: node browser_session.js URL NUMBER FOLDER LEFT RIGHT [--measure-frames SECONDS]
// LEFT and RIGHT: the shares of the user display's left half that is red and of its right half
// that is blue (the user side's own window covers some); the canvas must show the same.
// FOLDER receives page.png once the picture came; the page closes once FOLDER/close-page exists.
import { existsSync } from 'node:fs';
import puppeteer from 'puppeteer-core';

const [url, number, folder, left, right, ...options] = process.argv.slice(2);
const measureSeconds = options[0] === '--measure-frames' ? Number(options[1]) : 0;
const chromium = process.env.QUORVIN_CHROMIUM || '/usr/bin/chromium';
const start = Date.now();
const step = (name, extra = '') => console.error(`step ${name} ${Date.now() - start}${extra ? ' ' + extra : ''}`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The share of the canvas's left and right halves near the colours the test painted there.
function halves() {
  const canvas = document.querySelector('#screen canvas');
  if (!canvas || canvas.width < 16) return null;
  const { width, height } = canvas;
  const data = canvas.getContext('2d').getImageData(0, 0, width, height).data;
  const near = (i, [r, g, b]) => Math.abs(data[i] - r) + Math.abs(data[i + 1] - g) + Math.abs(data[i + 2] - b) < 60;
  let left = 0, right = 0, samples = 0;
  for (let y = 2; y < height - 2; y += 4)
    for (let x = 2; x < width / 2 - 2; x += 4) {
      samples++;
      if (near((y * width + x) * 4, [255, 0, 0])) left++;
      if (near((y * width + x + Math.floor(width / 2)) * 4, [0, 0, 255])) right++;
    }
  return { width, height, left: left / samples, right: right / samples };
}

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  acceptInsecureCerts: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-extensions', '--lang=en-US',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  protocolTimeout: 60000,
});
try {
  const page = await browser.newPage();
  page.on('console', (message) => console.error('console ' + message.text()));
  page.on('pageerror', (error) => console.error('pageerror ' + error.message));
  await page.setViewport({ width: 1000, height: 800 });
  await page.goto(url, { waitUntil: 'load' });
  step('loaded');
  await page.waitForFunction(() => document.body.dataset.state === 'ready' && !document.getElementById('connect').disabled,
    { timeout: 60000 });
  step('connect-enabled');
  await page.type('#group1', number);
  step('typed');
  const enter = Date.now();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.body.dataset.state !== 'connecting', { timeout: 90000 });
  const state = await page.evaluate(() => [document.body.dataset.state, document.body.dataset.told,
    document.getElementById('told').textContent]);
  if (state[0] !== 'viewing') throw new Error(`the page did not show the screen: ${state.join(' / ')}`);
  const shows = `((h) => h && Math.abs(h.left - ${Number(left)}) < 0.05 && Math.abs(h.right - ${Number(right)}) < 0.05)((${halves})())`;
  try {
    await page.waitForFunction(shows, { timeout: 60000, polling: 100 });
  } catch (error) {
    await page.screenshot({ path: `${folder}/page-failed.png` });
    console.error('halves ' + JSON.stringify(await page.evaluate(`(${halves})()`)) + ` expected ${left} ${right}`);
    throw error;
  }
  step('first-picture', `${Date.now() - enter}`);
  await page.screenshot({ path: `${folder}/page.png` });
  console.error('halves ' + JSON.stringify(await page.evaluate(`(${halves})()`)));

  if (measureSeconds > 0) {
    // Frames the canvas shows: a frame counts when the moving square's place in it changed.
    const frames = await page.evaluate(async (seconds) => {
      const canvas = document.querySelector('#screen canvas');
      const context = canvas.getContext('2d');
      const place = () => {
        const row = context.getImageData(0, Math.floor(canvas.height / 2), canvas.width, 1).data;
        for (let x = 0; x < canvas.width; x++) if (row[x * 4 + 1] > 200 && row[x * 4] < 60) return x;
        return -1;
      };
      let last = place(), count = 0;
      const end = performance.now() + seconds * 1000;
      while (performance.now() < end) {
        await new Promise((resolve) => requestAnimationFrame(resolve));
        const now = place();
        if (now !== last) count++;
        last = now;
      }
      return count / seconds;
    }, measureSeconds);
    step('frames', frames.toFixed(1));
  } else {
    const box = await (await page.$('#screen canvas')).boundingBox();
    // The top left corner of the user's display, where the test's window that reports events lies.
    await page.mouse.click(box.x + box.width * 0.1, box.y + box.height * 0.1);
    await page.keyboard.press('q');
    step('input-sent');
  }
  while (!existsSync(`${folder}/close-page`)) await sleep(50);
  await page.close({ runBeforeUnload: true });
  step('closed');
} finally {
  await browser.close();
}
