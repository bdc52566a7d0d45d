#!/usr/bin/env node
// The list page of a running zelk serve in headless Chromium (bench/serve/run
// runs it): the time from the navigation to the first rows drawn, to every
// spectrum read, and of keystrokes in the filter, each until the next frame
// is drawn. Prints "what<TAB>figure" lines.
//
//   page.js URL SPECTRA
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const puppeteer = require("puppeteer-core");

const [url, spectra] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zelk-page-bench-"));

async function main() {
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"];
  // Chromium's sandbox cannot run as root.
  if (process.getuid?.() === 0) args.unshift("--no-sandbox");
  const browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium", headless: true, userDataDir: path.join(tmp, "profile"), args,
    defaultViewport: { width: 1100, height: 760 },
  });
  try {
    const page = await browser.newPage();
    // A first visit warms the browser (its caches, the assets).
    await page.goto(url);
    await page.waitForFunction((n) => window.zelkListed === n, { timeout: 60000 }, Number(spectra));
    const firsts = [], alls = [];
    for (let k = 0; k < 5; ++k) {
      await page.goto("about:blank");
      const t0 = Date.now();
      await page.goto(url, { waitUntil: "domcontentloaded" });
      await page.waitForFunction(() => document.querySelector("#spectra tbody tr:not(.pad)"), { polling: "raf" });
      firsts.push(Date.now() - t0);
      await page.waitForFunction((n) => window.zelkListed === n, { polling: "raf", timeout: 60000 }, Number(spectra));
      alls.push(Date.now() - t0);
    }
    // A keystroke: the filter's event to the next frame drawn, in the page.
    const keys = await page.evaluate(async () => {
      const filter = document.getElementById("filter");
      const out = [];
      for (const text of ["s", "s0", "s01", "s012", "s01", "s0", "s", "", "9", "99"]) {
        const t0 = performance.now();
        filter.value = text;
        filter.dispatchEvent(new Event("input"));
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        out.push(performance.now() - t0);
      }
      return out;
    });
    const rowsInPage = await page.$$eval("#spectra tbody tr:not(.pad)", (r) => r.length);
    const med = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
    const f = (v) => v.toFixed(0);
    console.log("the list page of " + spectra + ": navigation to the first rows drawn\tmedian " + f(med(firsts)) +
                " ms, worst " + f(Math.max(...firsts)) + " ms (5 loads)");
    console.log("the list page: navigation to all " + spectra + " read\tmedian " + f(med(alls)) + " ms, worst " +
                f(Math.max(...alls)) + " ms");
    console.log("a keystroke in the filter, to the next frame\tmedian " + med(keys).toFixed(1) + " ms, worst " +
                Math.max(...keys).toFixed(1) + " ms (10 keystrokes; " + rowsInPage + " rows in the page)");
  } finally {
    await browser.close();
  }
}

main().then(() => fs.rmSync(tmp, { recursive: true, force: true }), (e) => {
  console.error(e.stack || String(e));
  fs.rmSync(tmp, { recursive: true, force: true });
  process.exit(1);
});
