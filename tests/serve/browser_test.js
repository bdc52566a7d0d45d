#!/usr/bin/env node
// zelk serve in a real browser (the system's headless Chromium): the list
// page lists, filters and sorts; a real spectrum's page draws the counts
// and the peak marks, zooms without asking the server, draws a nuclide's
// lines, and integrates a dragged region to the numbers of the API; texts
// made of markup (names, titles, units) stay text; a name pointed at this
// machine that the server does not answer for (DNS rebinding) reads
// nothing. Saves a screenshot. Exit status 77 (skipped) only when Chromium
// is absent.
//
//   browser_test.js ZELK DATA_DIR SCREENSHOT.png
"use strict";
const { execFileSync, spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");

const CHROMIUM = "/usr/bin/chromium";
if (!fs.existsSync(CHROMIUM)) {
  console.log("SKIP: no Chromium at " + CHROMIUM);
  process.exit(77);
}
const puppeteer = require("puppeteer-core");

const [zelk, data, shot] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zelk-browser-"));
const db = path.join(tmp, "experiment.db");
const cli = (...a) => execFileSync(zelk, ["-e", db, ...a], { stdio: ["ignore", "pipe", "inherit"] }).toString();

function check(ok, what) {
  if (!ok) throw new Error("failed: " + what);
  console.log("ok: " + what);
}

function load(name, as = name, unit = "keV", title = name + " (measured)") {
  cli("import", path.join(data, name + ".txt"), "--format", "csv", "--name", as);
  const [a0, a1, a2] = fs.readFileSync(path.join(data, name + ".cal"), "utf8").trim().split(/\s+/);
  cli("calibrate", as, "poly", unit, a0, a1, a2);
  cli("title", as, title);
}

// Elements that only markup in a text would make.
const INJECTED = "b, svg, img, a[href='/x'], [onload], [onerror]";
const HOSTILE = [
  { name: "<b>n</b><img src=/x onerror=alert(1)>", unit: "<svg/onload=f()>", title: "<img src=/x onerror=alert(2)><b>t</b>" },
  { name: "<svg onload=alert(3)>", unit: "<a/href=/x>a</a>", title: "<a href=/x>link</a>" },
];

async function main() {
  for (const n of ["hpge_mix_1k", "hpge_cave_bg_16k", "hpge_kelp_8k"]) load(n);
  const server = spawn(zelk, ["serve", "--port", "0", "--allow-host", "spectra.example"], {
    env: { ...process.env, ZELK_EXPERIMENT: db }, stdio: ["ignore", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => server.on("exit", (code) => resolve(code)));
  const url = await new Promise((resolve) => readline.createInterface({ input: server.stdout }).once("line", resolve));
  check(url.startsWith("http://127.0.0.1:"), "the server prints its loopback URL");
  const port = new URL(url).port;
  // Two names pointed at this machine, in this browser only: one the server
  // was told to answer for, one as an attacker's rebound name.
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                "--host-resolver-rules=MAP spectra.example 127.0.0.1, MAP rebound.example 127.0.0.1"];
  // Chromium's sandbox cannot run as root.
  if (process.getuid?.() === 0) args.unshift("--no-sandbox");
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM, headless: true, userDataDir: path.join(tmp, "profile"), args,
    defaultViewport: { width: 1100, height: 760 },
  });
  try {
    const page = await browser.newPage();
    const failed = [];
    page.on("pageerror", (e) => failed.push(e.message));
    page.on("requestfailed", (r) => failed.push(r.url()));

    // The list.
    await page.goto(url);
    await page.waitForSelector("#spectra tbody tr:not(.pad)");
    check((await page.$$("#spectra tbody tr:not(.pad)")).length === 3, "the list shows the three spectra");
    await page.type("#filter", "16k");
    const rows = await page.$$eval("#spectra tbody tr:not(.pad) td:first-child", (t) => t.map((x) => x.textContent));
    check(rows.length === 1 && rows[0] === "hpge_cave_bg_16k", "the filter box narrows the list");
    await page.click("#filter", { clickCount: 3 });
    await page.keyboard.press("Backspace");
    await page.click('th[data-key="count"]');
    await page.click('th[data-key="count"]');
    const sorted = await page.$$eval("#spectra tbody tr:not(.pad) td:nth-child(2)", (t) => t.map((x) => Number(x.textContent)));
    check(sorted.join() === "16384,8192,1024", "a second click on a heading sorts downwards");

    // A 16,384-channel spectrum, opened from the list.
    const t0 = Date.now();
    await Promise.all([page.waitForNavigation(), page.click('a[href="/spectrum/hpge_cave_bg_16k"]')]);
    await page.waitForFunction(() => window.zelkView && window.zelkView.graph && document.querySelector("#plot canvas"));
    const drawn = Date.now() - t0;
    console.log("the 16384-channel page drew in " + drawn + " ms");
    check(drawn < 8000, "the 16384-channel page draws (measured " + drawn + " ms)");
    check((await page.$eval("#name", (e) => e.textContent)) === "hpge_cave_bg_16k", "the page names its spectrum");

    // Zoom: a drag narrows the axis and asks the server for nothing.
    let asked = 0;
    const count = () => { asked += 1; };
    page.on("request", count);
    const box = await (await page.$("#plot canvas")).boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.3, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.4, y, { steps: 5 });
    await page.mouse.up();
    const range = await page.evaluate(() => window.zelkView.graph.xAxisRange());
    const full = await page.evaluate(() => window.zelkView.graph.xAxisExtremes());
    check(range[1] - range[0] < (full[1] - full[0]) / 5, "a drag zooms in");
    check(asked === 0, "zooming asks the server for nothing");
    page.off("request", count);

    // The HPGe spectrum of the screenshot: peaks, lines, a dragged region.
    await page.goto(url + "spectrum/hpge_mix_1k");
    await page.waitForFunction(() => window.zelkView.graph && window.zelkView.peaks.length > 0);
    await page.select("#mode", "zoom");
    await page.$eval("#fwhm", (e) => { e.value = "2.5"; e.dispatchEvent(new Event("change")); });
    await page.waitForFunction(() => /width of 2.5/.test(document.getElementById("status").textContent));
    const peaks = await page.evaluate(() => window.zelkView.peaks.length);
    const api = JSON.parse(await page.evaluate(async () => (await fetch("/api/spectra/hpge_mix_1k/peaks?fwhm=2.5")).text()));
    check(peaks === api[0].peaks.length && peaks > 0, "the page has the API's " + peaks + " peaks");
    const marks = await page.$$eval(".dygraph-annotation.peakmark", (m) => m.map((x) => x.textContent));
    check(marks.length === peaks, "each peak is marked on the plot");
    const energies = api[0].peaks.map((p) => p.energy.toFixed(1));
    check(marks.join() === energies.join() && marks.includes("1332.5"), "the marks show the peaks' energies");
    await page.type("#nuclide", "Co-60");
    await page.$eval("#nuclide", (e) => e.dispatchEvent(new Event("change")));
    await page.waitForFunction(() => window.zelkView.lines.length > 0);
    check(await page.evaluate(() => window.zelkView.lines.every((l) => l.nuclide === "Co-60")), "Co-60's lines are drawn");

    await page.$eval("#nuclide", (e) => { e.value = ""; e.dispatchEvent(new Event("change")); });
    await page.waitForFunction(() => window.zelkView.lines.length === 0);
    await page.click("#identify");
    await page.waitForFunction(() => window.zelkView.lines.length > 0);
    await page.waitForFunction(() => /^identif/.test(document.getElementById("status").textContent));
    const named = JSON.parse(await page.evaluate(async () =>
      (await fetch("/api/spectra/hpge_mix_1k/identify?fwhm=2.5")).text())).nuclides;
    const drawnLines = await page.evaluate(() => [...new Set(window.zelkView.lines.map((l) => l.nuclide))].sort());
    check(drawnLines.join() === [...named].sort().join(), "identify's nuclides' lines are drawn: " + named.join(", "));
    await page.select("#overlay", "hpge_kelp_8k");
    await page.waitForFunction(() => window.zelkView.graph.getLabels().length === 3);
    check(await page.evaluate(() => window.zelkView.graph.getValue(100, 2) !== null), "a second spectrum is overlaid");
    await page.select("#overlay", "");
    await page.waitForFunction(() => window.zelkView.graph.getLabels().length === 2);
    await page.$eval("#nuclide", (e) => { e.value = "Co-60"; e.dispatchEvent(new Event("change")); });
    await page.waitForFunction(() => window.zelkView.lines.length > 0);

    await page.select("#mode", "integrate");
    const plot = await (await page.$("#plot canvas")).boundingBox();
    const [x0, x1] = await page.evaluate(() => [window.zelkView.graph.toDomXCoord(1310),
                                                window.zelkView.graph.toDomXCoord(1350)]);
    const py = plot.y + plot.height / 2;
    await page.mouse.move(plot.x + x0, py);
    await page.mouse.down();
    await page.mouse.move(plot.x + x1, py, { steps: 5 });
    await page.mouse.up();
    await page.waitForFunction(() => /net area/.test(document.getElementById("integration").textContent));
    const shown = await page.$eval("#integration", (e) => e.textContent);
    const m = /^channels (\d+) \.\. (\d+): net area ([\d.]+)/.exec(shown);
    check(m !== null, "the dragged region is integrated: " + shown);
    const r = JSON.parse(cli("integrate", "hpge_mix_1k", m[1], m[2], "--format", "json"))[0].integration;
    check(r.net_area.toFixed(2) === m[3], "the page shows zelk integrate's net area of the region");
    check(Number(m[1]) < 965 && Number(m[2]) > 965, "the region holds the 1332 keV peak");
    check(failed.length === 0, "no script error and no failed request: " + failed.join("; "));

    await page.click("#log");
    await page.waitForFunction(() => window.zelkView.graph.getOption("logscale"));
    await page.screenshot({ path: shot, clip: { x: 0, y: 0, width: 1100, height: 660 } });
    check(fs.statSync(shot).size > 10000, "the screenshot is saved to " + shot);

    // Names, titles and units made of markup, as transfer may bring them.
    for (const h of HOSTILE) load("hpge_mix_1k", h.name, h.unit, h.title);
    await page.goto(url);
    await page.waitForFunction((n) => document.querySelectorAll("#spectra tbody tr:not(.pad)").length === n, {}, 5);
    const listed = await page.$$eval("#spectra tbody tr:not(.pad)", (r) => r.map((x) => x.textContent).join("|"));
    check(HOSTILE.every((h) => listed.includes(h.name) && listed.includes(h.title)), "the list shows markup as text");
    check((await page.$$(INJECTED)).length === 0, "the list holds no element from a text");
    for (const h of HOSTILE) {
      await page.goto(url + "spectrum/" + encodeURIComponent(h.name));
      await page.waitForFunction(() => window.zelkView.graph && document.querySelector(".dygraph-xlabel"));
      await page.waitForFunction(() => document.querySelectorAll("#overlay option").length > 4);
      const label = await page.$eval(".dygraph-xlabel", (e) => e.textContent);
      check(label === "energy (" + h.unit + ")", "the axis label shows the unit as text: " + label);
      check((await page.$eval("#name", (e) => e.textContent)) === h.name, "the heading shows the name as text");
      check((await page.$$(INJECTED)).length === 0, "the page of " + JSON.stringify(h.name) + " holds no element from a text");
    }
    check(failed.length === 0, "no script error and no failed request: " + failed.join("; "));

    // A long list: read a page at a time, only the rows in view in the page.
    const many = path.join(tmp, "many");
    fs.mkdirSync(many);
    const head = fs.readFileSync(path.join(data, "hpge_mix_1k.txt"), "utf8").split("\n").slice(0, 64).join("\n") + "\n";
    const files = [];
    for (let k = 0; k < 1200; ++k) {
      files.push(path.join(many, "s" + String(k).padStart(4, "0") + ".txt"));
      fs.writeFileSync(files[k], head);
    }
    cli("import", ...files, "--format", "csv");
    await page.goto(url);
    await page.waitForFunction(() => window.zelkListed === 1205);
    const inDom = (await page.$$("#spectra tbody tr:not(.pad)")).length;
    check(inDom > 10 && inDom < 120, "1,205 spectra listed with " + inDom + " rows in the page");
    check((await page.$eval("#shown", (e) => e.textContent)) === "1205 of 1205", "the count shows all of them");
    const rowHeight = await page.$eval("#spectra tbody tr:not(.pad)", (e) => e.getBoundingClientRect().height);
    check(Math.abs(rowHeight - 24) < 0.5, "a row is as high as the script takes it (" + rowHeight + " px)");
    await page.$eval("#scroller", (e) => { e.scrollTop = e.scrollHeight; });
    await page.waitForFunction(() => [...document.querySelectorAll("#spectra tbody tr:not(.pad) a")]
      .some((a) => a.textContent === "s1199"));
    check(true, "scrolled to the end, the last spectrum is in view");
    await page.type("#filter", "S119");
    const found = await page.$$eval("#spectra tbody tr:not(.pad) td:first-child", (t) => t.map((x) => x.textContent));
    check(found.join() === ["s1190", "s1191", "s1192", "s1193", "s1194", "s1195", "s1196", "s1197", "s1198",
                            "s1199"].join(), "the filter finds them from the top: " + found.length);

    // A name the server answers for, and one an attacker's page could have
    // pointed at this machine: the same-origin reads of that page get nothing.
    const allowed = await page.goto("http://spectra.example:" + port + "/");
    check(allowed.status() === 200, "a name given to --allow-host is answered");
    await page.waitForSelector("#spectra tbody tr:not(.pad)");
    const rebound = await page.goto("http://rebound.example:" + port + "/");
    check(rebound.status() === 421, "another name pointed at this machine is refused: " + rebound.status());
    const stolen = await page.evaluate(async () => {
      const r = await fetch("/api/spectra");
      return r.status + " " + (await r.text());
    });
    check(/^421 /.test(stolen) && !stolen.includes("hpge"), "a page of that name reads no spectrum: " + stolen.slice(0, 60));
  } finally {
    await browser.close();
    server.kill("SIGINT");
  }
  const status = await exited;
  check(status === 0, "the server stops cleanly on Ctrl-C");
}

main().then(() => {
  fs.rmSync(tmp, { recursive: true, force: true });
}, (e) => {
  console.error(e.stack || String(e));
  fs.rmSync(tmp, { recursive: true, force: true });
  process.exit(1);
});
