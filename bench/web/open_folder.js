// A folder of 10,000 items opened in the browser: headless chromium on the
// web front end, a click on the folder "Archive" until its first page of
// rows is drawn (the page lists 50 at a time), timed in the page itself from
// the click to the frame after the rows are in; goal < 300 ms. Beside it the
// same click on the Inbox (2 items), the peer that shows what the folder's
// size adds. Run by hand (the README's "Benchmarks"):
//   OV_BIN_DIR=build/release/bin OV_NODE_DIR=tests/node node bench/web/open_folder.js [ROUNDS]
'use strict';
const fs = require('fs');
const path = require('path');
const h = require(path.join(__dirname, '..', '..', 'tests', 'web', 'harness.js'));

const ROUNDS = Number(process.argv[2] || 15);

async function main() {
  h.requireTools({ browser: true });
  const started = Date.now();
  const prefix = h.makePrefix(['--archive', '10000']);
  console.log(`prefix with 10,000 archived items made in ${Date.now() - started} ms`);
  const client = await h.startClient(prefix);
  const browser = await h.launchBrowser();
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 860 });
    await page.goto(client.url);
    await page.waitForSelector('body[data-ready="1"]');
    // Clicks the folder and waits, in the page, for its rows and the next frame.
    const open = (name, expectedTotal) => page.evaluate((folder, total) => new Promise((resolve, reject) => {
      const button = document.querySelector(`#folders button[data-folder$="/${folder}"]`);
      const info = document.getElementById('page-info');
      const start = performance.now();
      const seen = () => info.textContent.endsWith(`of ${total}`) &&
        document.querySelectorAll('#items tbody tr').length === Math.min(50, total);
      const observer = new MutationObserver(() => {
        if (!seen()) return;
        observer.disconnect();
        requestAnimationFrame(() => resolve(performance.now() - start));
      });
      observer.observe(document.getElementById('list'), { childList: true, subtree: true, characterData: true });
      setTimeout(() => { observer.disconnect(); reject(new Error(`${folder} not drawn in 10 s`)); }, 10000);
      button.click();
    }), name, expectedTotal);
    const figures = { Archive: [], Inbox: [] };
    for (let n = 0; n < ROUNDS; n++) {
      figures.Archive.push(await open('Archive', 10000));
      figures.Inbox.push(await open('Inbox', 2));
    }
    const rows = await page.$$eval('#items tbody tr', (trs) => trs.length);
    for (const [name, times] of Object.entries(figures)) {
      const sorted = [...times].sort((a, b) => a - b);
      const median = sorted[Math.floor(sorted.length / 2)];
      console.log(`${name.padEnd(8)} click to drawn list: median ${median.toFixed(1)} ms, ` +
        `min ${sorted[0].toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms over ${times.length} rounds`);
    }
    console.log(`rows in the page after the last click: ${rows}`);
  } finally {
    await browser.close();
    await h.stopClient(client);
    fs.rmSync(prefix, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
