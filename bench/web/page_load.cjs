// SPDX-License-Identifier: GPL-2.0-or-later
// The helper's page from being asked for to Connect enabled, in Debian's Chromium once it runs:
// each load in a browser context of its own (nothing cached, no TLS session kept), as on a
// helper's first visit. Prints "step load-to-connect MILLISECONDS" per load on standard error.
// usage: NODE_PATH=<the page's node_modules> node page_load.cjs URL LOADS
const puppeteer = require('puppeteer-core');

async function main([url, loads]) {
  const browser = await puppeteer.launch({
    executablePath: process.env.QUORVIN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    acceptInsecureCerts: true,
    args: ['--no-sandbox', '--disable-gpu', '--ignore-certificate-errors', '--lang=en-US'],
  });
  try {
    for (let i = 0; i < Number(loads); i++) {
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      const start = Date.now();
      await page.goto(url);
      await page.waitForFunction(
        () => document.body.dataset.state === 'ready' && !document.getElementById('connect').disabled,
        { timeout: 60000, polling: 'raf' });
      console.error(`step load-to-connect ${Date.now() - start}`);
      await context.close();
    }
  } finally {
    await browser.close();
  }
}

main(process.argv.slice(2)).catch((error) => {
  console.error(error);
  process.exit(1);
});
