// SPDX-License-Identifier: GPL-2.0-or-later
// Drives the helper's page in Debian's Chromium (headless, through puppeteer-core; nothing downloads
// a browser) as a helper would, for the browser tests and the benchmark. It prints one line per step
// ("step NAME MILLISECONDS" since the page was asked for) on standard error.
// usage: node browser_session.js URL NUMBER FOLDER LEFT RIGHT [--measure-frames SECONDS]
//                                [--language LANGUAGES] [--steps "STEP ..."]
// LEFT and RIGHT: the shares of the user display's left half that is red and of its right half
// that is blue (the user side's own window covers some); the canvas must show the same.
// LANGUAGES: what the browser asks for (Accept-Language, navigator.languages), en-US unless given.
// STEPS, done in turn (without it: connect=NUMBER picture input|frames=SECONDS wait=close-page close):
//   connect=DIGITS  type DIGITS into the number field as a person does and press Enter (@FILE: the
//                   digits FOLDER/FILE holds once it exists)
//   enter           press Enter again, as an impatient helper does
//   picture         the canvas shows the user's display (first-picture after a connect, else picture)
//   input           a click and a key in the top left corner of the canvas
//   exit            the page's Exit button
//   frames=SECONDS  how many frames a moving square makes the canvas show per second
//   told=KEY        the page tells KEY (none: the page is ready and tells nothing): FOLDER/NAME.txt
//                   holds the text shown, FOLDER/NAME.png the page, where NAME is the step's name,
//                   told-KEY (told-KEY-2 the second time); its line tells the state and what the
//                   helper can use
//   wait=FILE       until FOLDER/FILE exists
//   close           close the page
// FOLDER receives page.png once the first picture came.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import puppeteer from 'puppeteer-core';

const [url, number, folder, left, right, ...rest] = process.argv.slice(2);
const options = {};
for (let i = 0; i + 1 < rest.length; i += 2) options[rest[i].replace(/^--/, '')] = rest[i + 1];
const measureSeconds = Number(options['measure-frames'] ?? 0);
const steps = (options.steps ??
  `connect=${number} picture ${measureSeconds > 0 ? `frames=${measureSeconds}` : 'input'} wait=close-page close`)
  .split(/\s+/)
  .filter(Boolean);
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

// What a helper sees of the page: its state, the told text, whether it shows on screen and lies
// clear of the canvas, and whether the number field and Connect take input.
function seen() {
  const box = (element) => {
    if (!element || element.closest('[hidden]')) return null;
    const { x, y, width, height } = element.getBoundingClientRect();
    return width > 0 && height > 0 ? { x, y, width, height } : null;
  };
  const told = box(document.getElementById('told'));
  const canvas = box(document.querySelector('#screen canvas'));
  const apart = (a, b) => a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
  const usable = (element) => box(element) !== null && !element.disabled;
  return {
    state: document.body.dataset.state,
    told: document.body.dataset.told,
    text: document.getElementById('told').textContent,
    shown: told !== null && told.y + told.height <= window.innerHeight,
    canvas: canvas !== null,
    clear: told === null || canvas === null || apart(told, canvas),
    fields: [...document.querySelectorAll('.group')].every(usable),
    connect: usable(document.getElementById('connect')),
  };
}

async function connect(page, digits) {
  // As a person retypes a number: select what the first group holds and type over it; nine digits
  // typed there fill all three groups.
  await page.click('#group1', { clickCount: 3 });
  await page.type('#group1', digits);
  step('typed');
  await page.keyboard.press('Enter');
  return Date.now();
}

async function picture(page, enter) {
  const shows = `((h) => h && Math.abs(h.left - ${Number(left)}) < 0.05 && Math.abs(h.right - ${Number(right)}) < 0.05)((${halves})())`;
  try {
    await page.waitForFunction(() => document.body.dataset.state !== 'connecting', { timeout: 90000 });
    const state = await page.evaluate(seen);
    if (state.state !== 'viewing') throw new Error(`the page did not show the screen: ${JSON.stringify(state)}`);
    await page.waitForFunction(shows, { timeout: 60000, polling: 100 });
  } catch (error) {
    await page.screenshot({ path: `${folder}/page-failed.png` });
    console.error('halves ' + JSON.stringify(await page.evaluate(`(${halves})()`)) + ` expected ${left} ${right}`);
    throw error;
  }
  if (enter) {
    step('first-picture', `${Date.now() - enter}`);
    await page.screenshot({ path: `${folder}/page.png` });
  } else step('picture');
  console.error('halves ' + JSON.stringify(await page.evaluate(`(${halves})()`)));
}

async function input(page) {
  const box = await (await page.$('#screen canvas')).boundingBox();
  // The top left corner of the user's display, where the test's window that reports events lies.
  await page.mouse.click(box.x + box.width * 0.1, box.y + box.height * 0.1);
  await page.keyboard.press('q');
  step('input-sent');
}

// Frames the canvas shows: a frame counts when the moving square's place in it changed.
async function frames(page, seconds) {
  const perSecond = await page.evaluate(async (seconds) => {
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
  }, seconds);
  step('frames', perSecond.toFixed(1));
}

async function waitFile(name) {
  while (!existsSync(`${folder}/${name}`)) await sleep(50);
}

const toldTimes = {};

async function told(page, key) {
  toldTimes[key] = (toldTimes[key] ?? 0) + 1;
  const name = `told-${key}${toldTimes[key] > 1 ? '-' + toldTimes[key] : ''}`;
  try {
    if (key === 'none')
      await page.waitForFunction(() => document.body.dataset.state === 'ready' && document.body.dataset.told === '',
        { timeout: 90000, polling: 100 });
    else
      await page.waitForFunction((key) => document.body.dataset.told === key && !document.getElementById('told').hidden,
        { timeout: 90000, polling: 100 }, key);
  } catch (error) {
    await page.screenshot({ path: `${folder}/${name}-failed.png` });
    console.error('seen ' + JSON.stringify(await page.evaluate(seen)));
    throw error;
  }
  // What the page shows once it settled: a session that ends goes back to the ready form.
  await page.waitForFunction(() => document.body.dataset.state !== 'connecting', { timeout: 30000 });
  const now = await page.evaluate(seen);
  writeFileSync(`${folder}/${name}.txt`, now.text);
  await page.screenshot({ path: `${folder}/${name}.png` });
  const yesNo = (value) => (value ? 'yes' : 'no');
  step(name, `state=${now.state} shown=${yesNo(now.shown)} clear=${yesNo(now.clear)} canvas=${yesNo(now.canvas)} ` +
    `fields=${yesNo(now.fields)} connect=${yesNo(now.connect)}`);
}

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  acceptInsecureCerts: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-extensions',
    `--accept-lang=${options.language ?? 'en-US'}`,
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
  let enter = 0;
  for (const word of steps) {
    const [name, value = ''] = word.split('=');
    if (name === 'connect') {
      if (value.startsWith('@')) await waitFile(value.slice(1));
      enter = await connect(page, value.startsWith('@') ? readFileSync(`${folder}/${value.slice(1)}`, 'utf8').trim() : value);
      continue;
    }
    if (name === 'enter') {
      await page.keyboard.press('Enter');
      continue;
    }
    if (name === 'picture') await picture(page, enter);
    else if (name === 'input') await input(page);
    else if (name === 'exit') await page.click('#exit');
    else if (name === 'frames') await frames(page, Number(value));
    else if (name === 'told') await told(page, value);
    else if (name === 'wait') await waitFile(value);
    else if (name === 'close') {
      await page.close({ runBeforeUnload: true });
      step('closed');
    } else throw new Error(`no such step: ${word}`);
    enter = 0;
  }
} finally {
  await browser.close();
}
