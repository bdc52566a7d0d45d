#!/usr/bin/env node
// zelk serve in a real browser (the system's headless Chromium): the list
// page lists, filters and sorts; a real spectrum's page draws the counts
// and the peak labels, zooms without asking the server, draws a nuclide's
// lines, and integrates a dragged region to the numbers of the API; on a
// 16,384-channel HPGe spectrum and a CsI one the fit's table and curves are
// zelk peaks --fit --format json's, a chosen nuclide's lines are drawn at
// the line table's energies, identify's nuclides are listed, and no label
// overlaps another or a control; a 65,536-channel spectrum is drawn
// decimated and whole when zoomed; a sample and a background of other
// calibrations are overlaid by energy, scaled by real time where a live
// time is missing, and their difference is zelk subtract's; texts made of
// markup (names, titles, units) stay text; a name pointed at this machine
// that the server does not answer for (DNS rebinding) reads nothing. Saves
// screenshots: SCREENSHOT.png, and serve-fit.png, serve-compare.png and
// (with the reference spectra) serve-efficiency.png beside it
// (scripts/serve-screenshots copies them into docs/). Exit status
// 77 (skipped) only when Chromium is absent.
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
// The other screenshots go beside the first.
const shots = path.dirname(shot);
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

// Synthetic spectra: a flat continuum and Gaussian peaks [energy, height,
// sigma] (keV) over the calibration c0 + c1 x, as whole counts.
function synthcounts(n, cal, peaks, flat) {
  const out = [];
  for (let ch = 0; ch < n; ++ch) {
    const e = cal[0] + cal[1] * ch;
    out.push(Math.round(flat + peaks.reduce((t, [c, a, s]) => t + a * Math.exp(-0.5 * ((e - c) / s) ** 2), 0)));
  }
  return out;
}
function synthspe(n, cal, live, real, peaks, flat) {
  return "$SPEC_ID:\nsample\n$MEAS_TIM:\n" + live + " " + real + "\n$DATA:\n0 " + (n - 1) + "\n" +
    synthcounts(n, cal, peaks, flat).join("\n") + "\n$MCA_CAL:\n2\n" + cal.join(" ") + " keV\n";
}
// The detector's XML export, which has only a measurement (real) time.
function synthrc(n, cal, real, peaks, flat) {
  const points = synthcounts(n, cal, peaks, flat).map((v) => "<DataPoint>" + v + "</DataPoint>").join("");
  return '<?xml version="1.0"?>\n<ResultDataFile><FormatVersion>120920</FormatVersion><ResultDataList><ResultData>' +
    "<SampleInfo><Name>background</Name></SampleInfo><StartTime>2023-10-17T22:30:56</StartTime>" +
    "<EndTime>2023-10-17T22:39:16</EndTime><EnergySpectrum><NumberOfChannels>" + n + "</NumberOfChannels>" +
    "<ChannelPitch>1</ChannelPitch><SpectrumName>background</SpectrumName><EnergyCalibration>" +
    "<PolynomialOrder>1</PolynomialOrder><Coefficients>" + cal.map((c) => "<Coefficient>" + c + "</Coefficient>").join("") +
    "</Coefficients></EnergyCalibration><MeasurementTime>" + real + "</MeasurementTime><Spectrum>" + points +
    "</Spectrum></EnergySpectrum></ResultData></ResultDataList></ResultDataFile>\n";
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

    await page.waitForFunction(() => window.zelkView.ready);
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

    // Warm: the 16k page again, to its fit and nuclides drawn.
    const t1 = Date.now();
    await page.goto(url + "spectrum/hpge_cave_bg_16k");
    await page.waitForFunction(() => window.zelkView.fit && window.zelkView.graph);
    const warm = Date.now() - t1;
    await page.waitForFunction(() => window.zelkView.ready);
    const settled = Date.now() - t1;
    console.log("the 16384-channel page, warm: drawn with its fit in " + warm + " ms, identify's nuclides in " + settled + " ms");
    check(warm < 3000, "the warm 16384-channel page draws its fit (measured " + warm + " ms)");

    // 65,536 channels: drawn decimated, at full resolution when zoomed in.
    const big = path.join(tmp, "big.txt");
    fs.writeFileSync(big, synthcounts(65536, [0, 0.05], [[661.7, 800, 0.6], [1461, 300, 0.8], [2614.5, 200, 1.0]], 20)
      .join("\n") + "\n");
    cli("import", big, "--format", "csv", "--name", "big_64k");
    cli("calibrate", "big_64k", "linear", "keV", "0", "0.05");
    const t2 = Date.now();
    await page.goto(url + "spectrum/big_64k");
    await page.waitForFunction(() => window.zelkView.graph && document.querySelector("#plot canvas"));
    const bigDrawn = Date.now() - t2;
    console.log("the 65536-channel page drew in " + bigDrawn + " ms");
    check(bigDrawn < 4000, "the 65536-channel page draws (measured " + bigDrawn + " ms)");
    await page.waitForFunction(() => window.zelkView.ready);
    const wide = await page.evaluate(() => [window.zelkView.decimated, window.zelkView.graph.numRows()]);
    check(wide[0] && wide[1] <= 16384, "drawn whole, it is decimated to " + wide[1] + " points");
    await page.$eval("#lo", (e) => { e.value = "600"; });
    await page.$eval("#hi", (e) => { e.value = "700"; });
    await page.click("#range");
    const zoomed = await page.evaluate(() => {
      const g = window.zelkView.graph, out = [];
      for (let r = 0; r < g.numRows(); ++r) if (g.getValue(r, 0) >= 600 && g.getValue(r, 0) <= 700) out.push(g.getValue(r, 1));
      return { decimated: window.zelkView.decimated, n: out.length, peak: Math.max(...out) };
    });
    check(!zoomed.decimated && zoomed.n === 2001 && zoomed.peak === 820,
          "zoomed to 600..700 keV, every one of its 2001 channels is drawn (the peak's top " + zoomed.peak + ")");

    // The HPGe spectrum of the screenshot: a typed width, lines, a dragged region.
    await page.goto(url + "spectrum/hpge_mix_1k");
    await page.waitForFunction(() => window.zelkView.graph && window.zelkView.peaks.length > 0);
    check((await page.$eval("#fwhm", (e) => e.value)) === "auto", "the peak width is auto by default");
    await page.select("#mode", "zoom");
    await page.$eval("#fwhm", (e) => { e.value = "2.5"; e.dispatchEvent(new Event("change")); });
    await page.waitForFunction(() => /width 2.5 channels/.test(document.getElementById("status").textContent));
    const typed = JSON.parse(cli("peaks", "hpge_mix_1k", "--fit", "--fwhm", "2.5", "--format", "json"))[0];
    check(JSON.stringify(await page.evaluate(() => window.zelkView.fit)) === JSON.stringify(typed),
          "a typed width fits as zelk peaks --fit --fwhm 2.5 does");
    const marks = await page.$$eval(".lbl.peak", (m) => m.map((x) => x.textContent));
    const energies = typed.peaks.map((p) => p.energy.toFixed(1));
    check(marks.length > 3 && marks.every((m) => energies.includes(m)) && marks.includes("1332.5"),
          "the peak labels show fitted peaks' energies (" + marks.length + " of " + energies.length + ")");
    await page.$eval("#fwhm", (e) => { e.value = "wide"; e.dispatchEvent(new Event("change")); });
    await page.waitForFunction(() => /peak width is auto or a number/.test(document.getElementById("status").textContent));
    check(true, "a width that is neither auto nor a number is refused on the page");
    await page.$eval("#fwhm", (e) => { e.value = "2.5"; e.dispatchEvent(new Event("change")); });
    await page.waitForFunction(() => /width 2.5 channels/.test(document.getElementById("status").textContent));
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
    // Counts, overlay, fit and continuum.
    await page.waitForFunction(() => window.zelkView.graph.getLabels().length === 5);
    check(await page.evaluate(() => window.zelkView.graph.getValue(100, 2) !== null), "a second spectrum is overlaid");
    await page.select("#overlay", "");
    await page.waitForFunction(() => window.zelkView.graph.getLabels().length === 4);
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

    // The fit layer, the labels and a nuclide's lines on a 16,384-channel
    // HPGe spectrum and a CsI one.
    load("csi_cs137");
    const controls = ".controls input, .controls select, .controls button, .controls label, #legend, #resid, #status";
    // The fit's own width estimate finds no peak in this CsI spectrum (zelk
    // peaks --fit says the same): there the width is typed.
    const cases = [["hpge_cave_bg_16k", "Ra-226", "auto", [[1300, 1800], [550, 780]]],
                   ["csi_cs137", "Cs-137", "20", [[20, 700]]]];
    for (const [name, nuclide, width, ranges] of cases) {
      await page.goto(url + "spectrum/" + name);
      await page.waitForFunction(() => window.zelkView.ready);
      if (width !== "auto") {
        await page.$eval("#fwhm", (e, w) => { e.value = w; e.dispatchEvent(new Event("change")); }, width);
        await page.waitForFunction((w) => document.getElementById("status").textContent.endsWith("width " + w + " channels"), {}, width);
      }
      const want = JSON.parse(cli("peaks", name, "--fit", ...(width === "auto" ? [] : ["--fwhm", width]), "--format", "json"))[0];
      check(JSON.stringify(await page.evaluate(() => window.zelkView.fit)) === JSON.stringify(want),
            name + ": the page's fit is zelk peaks --fit --format json (" + want.peaks.length + " peaks)");
      const table = await page.$$eval("#peaks tbody tr", (r) => r.map((x) => [...x.cells].map((c) => c.textContent)));
      const rowsWanted = want.peaks.map((p) => [p.energy.toFixed(2), p.channel.toFixed(2), p.area.toFixed(1),
        p.area_err.toFixed(1), p.fwhm_keV.toFixed(3) + " keV", p.region_chi2_dof.toFixed(2)]);
      check(JSON.stringify(table) === JSON.stringify(rowsWanted), name + ": the peak table holds the fit's areas, errors, widths and chi2");
      // The drawn fit at the centre of the largest peak: its region's
      // continuum and peak curves there, from the command's JSON.
      const big = want.peaks.reduce((a, b) => (b.area > a.area ? b : a));
      const reg = want.regions.find((r) => r.region === big.region);
      const ch = Math.round(big.channel), k = ch - reg.lo;
      const expected = reg.continuum[k] + reg.peak_curves.reduce((t, c) => t + c[k], 0);
      const got = await page.evaluate((ch) => {
        const g = window.zelkView.graph, labels = g.getLabels(), row = ch - window.zelkView.spectrum.first;
        return { fit: g.getValue(row, labels.indexOf("fit")), cont: g.getValue(row, labels.indexOf("continuum")),
                 resid: window.zelkView.resid.numRows() };
      }, ch);
      check(Math.abs(got.fit - expected) < 1e-9 * Math.max(1, expected) && got.cont === reg.continuum[k],
            name + ": the fitted curve and continuum are drawn at the fit's values (" + got.fit.toFixed(1) + ")");
      const fitted = want.regions.reduce((t, r) => t + r.hi - r.lo + 1, 0);
      check(got.resid === fitted, name + ": the residual strip has a point per fitted channel (" + fitted + ")");
      // A click on the peak's row shows its region.
      const at = want.peaks.indexOf(big);
      await page.$$eval("#peaks tbody tr", (r, at) => r[at].click(), at);
      const [shownRange, whole] = await page.evaluate(() => [window.zelkView.graph.xAxisRange(), window.zelkView.graph.xAxisExtremes()]);
      const inRegion = want.peaks.filter((p) => p.region === big.region).map((p) => p.energy);
      check(shownRange[0] <= Math.min(...inRegion) && shownRange[1] >= Math.max(...inRegion) &&
            shownRange[1] - shownRange[0] < (whole[1] - whole[0]) / 3,
            name + ": a click on a peak's row zooms to its region: " + shownRange.map((x) => x.toFixed(1)).join(" .. "));
      // A typed range.
      await page.$eval("#lo", (e) => { e.value = "100"; });
      await page.$eval("#hi", (e) => { e.value = "800"; });
      await page.click("#range");
      const typedRange = await page.evaluate(() => window.zelkView.graph.xAxisRange());
      check(typedRange[0] === 100 && typedRange[1] === 800, name + ": a typed energy range is shown");
      await page.click("#all");

      // The nuclide's lines, at the energies of the line table.
      const lines = JSON.parse(await page.evaluate(async (n) =>
        (await fetch("/api/lines?nuclide=" + encodeURIComponent(n))).text(), nuclide)).lines;
      await page.$eval("#nuclide", (e, n) => { e.value = n; e.dispatchEvent(new Event("change")); }, nuclide);
      await page.waitForFunction(() => window.zelkView.lines.length > 0);
      const drawnAt = await page.evaluate(() => window.zelkView.lines.map((l) => l.energy));
      check(JSON.stringify(drawnAt) === JSON.stringify(lines.map((l) => l.energy)),
            name + ": " + nuclide + "'s " + lines.length + " lines are drawn");
      const strongest = lines.reduce((a, b) => (b.intensity > a.intensity ? b : a));
      const pixel = await page.evaluate((e) => {
        const g = window.zelkView.graph, a = g.getArea(), x = Math.round(g.toDomXCoord(e));
        const ctx = g.hidden_.getContext("2d"), r = window.devicePixelRatio || 1;
        // The most orange of the pixels across the line, at the top (the
        // strongest line reaches it; the counts of these spectra do not there).
        const d = ctx.getImageData((x - 2) * r, Math.round((a.y + 3) * r), 5 * r, 1).data;
        let best = [0, 0, 0, 0];
        for (let i = 0; i < d.length; i += 4) if (d[i] - d[i + 2] > best[0] - best[2]) best = [...d.slice(i, i + 4)];
        return best;
      }, strongest.energy);
      check(pixel[0] > 150 && pixel[1] > 60 && pixel[1] < 180 && pixel[2] < 60,
            name + ": the strongest line (" + strongest.energy + " keV) is drawn at its energy: rgba " + pixel.join(","));
      // Identify's nuclides with their scores; a click marks the matched peaks.
      const id = JSON.parse(cli("identify", name, "--format", "json"));
      const listedNuclides = await page.$$eval("#nuclidetable tbody tr", (r) => r.map((x) => x.cells[0].textContent.split(" ")[0] + " " + x.cells[1].textContent));
      check(JSON.stringify(listedNuclides) === JSON.stringify(id.nuclides.map((n) => n.nuclide + " " + n.score.toFixed(1))),
            name + ": the nuclides are zelk identify --format json's: " + listedNuclides.join(", "));
      const row = id.nuclides.findIndex((n) => n.nuclide === nuclide);
      check(row >= 0, name + ": identify names " + nuclide);
      await page.$$eval("#nuclidetable tbody tr", (r, at) => r[at].click(), row);
      await page.waitForFunction(() => window.zelkView.chosen !== null);
      const chosen = await page.evaluate(() => window.zelkView.chosen);
      check(JSON.stringify(chosen) === JSON.stringify(id.nuclides[row]), name + ": choosing " + nuclide + " marks its matched peaks");

      // No two labels overlap; none covers a control; all are inside the
      // plot: with the lines of every nuclide identify names, crowded.
      await page.click("#identify");
      await page.waitForFunction(() => /^identified/.test(document.getElementById("status").textContent));
      for (const range of [null, ...ranges]) {
        if (range) await page.evaluate((r) => window.zelkView.graph.updateOptions({ dateWindow: r }), range);
        else await page.click("#all");
        const boxes = await page.$$eval(".lbl", (l) => l.map((e) => { const b = e.getBoundingClientRect();
          return { x: b.left, y: b.top, r: b.right, b: b.bottom, t: e.textContent, kind: e.className }; }));
        const ctl = await page.$$eval(controls, (l) => l.map((e) => { const b = e.getBoundingClientRect();
          return { x: b.left, y: b.top, r: b.right, b: b.bottom, t: e.id || e.tagName }; }));
        const plot = await page.$eval("#plot", (e) => { const b = e.getBoundingClientRect();
          return { x: b.left, y: b.top, r: b.right, b: b.bottom }; });
        const meets = (a, b) => a.x < b.r && b.x < a.r && a.y < b.b && b.y < a.b;
        const clash = [];
        for (let i = 0; i < boxes.length; ++i) {
          for (let j = i + 1; j < boxes.length; ++j) if (meets(boxes[i], boxes[j])) clash.push(boxes[i].t + "/" + boxes[j].t);
          for (const c of ctl) if (meets(boxes[i], c)) clash.push(boxes[i].t + " on " + c.t);
          if (boxes[i].x < plot.x || boxes[i].r > plot.r || boxes[i].y < plot.y || boxes[i].b > plot.b) clash.push(boxes[i].t + " outside");
        }
        const peaksShown = boxes.filter((b) => /peak/.test(b.kind)).length, linesShown = boxes.length - peaksShown;
        check(clash.length === 0 && peaksShown > 0 && (range !== null || linesShown > 0),
              name + " " + (range ? range.join("..") : "whole") + ": " + peaksShown + " peak and " + linesShown +
              " line labels, none over another or a control " + clash.slice(0, 5).join("; "));
      }
      if (name === "hpge_cave_bg_16k") {
        await page.evaluate(() => window.zelkView.graph.updateOptions({ dateWindow: [1100, 1800] }));
        await page.screenshot({ path: path.join(shots, "serve-fit.png"), fullPage: false, clip: { x: 0, y: 0, width: 1100, height: 760 } });
      }
    }
    check(failed.length === 0, "no script error and no failed request: " + failed.join("; "));

    // A sample and a background of other channels, the background with only
    // a real time: overlaid by energy, scaled by the real times.
    fs.writeFileSync(path.join(tmp, "sample.spe"), synthspe(4096, [1, 0.5], 1000, 1000, [[1461, 300, 1.5], [661.7, 500, 1.2]], 50));
    fs.writeFileSync(path.join(tmp, "bg.xml"), synthrc(4096, [11, 0.5], 500, [[1461, 400, 1.5]], 25));
    cli("import", path.join(tmp, "sample.spe"), "--name", "sample");
    cli("import", path.join(tmp, "bg.xml"), "--name", "background");
    await page.goto(url + "spectrum/sample");
    await page.waitForFunction(() => window.zelkView.ready);
    await page.select("#overlay", "background");
    await page.waitForFunction(() => window.zelkView.graph.getLabels().length === 5);
    const note = await page.$eval("#status", (e) => e.textContent);
    check(/scaled by 2\.000 by real time \(no live time\), aligned by energy/.test(note), "the overlay says how it is scaled: " + note);
    const legend = await page.$eval("#legend", (e) => e.textContent);
    check(legend.includes("sample") && legend.includes("background x 2.000"), "the legend names both: " + legend);
    const peakAt = await page.evaluate(() => {
      const g = window.zelkView.graph, best = [0, 0], x = [0, 0];
      for (let r = 0; r < g.numRows(); ++r) {
        const e = g.getValue(r, 0);
        if (e < 1400 || e > 1520) continue;
        for (const c of [1, 2]) if (g.getValue(r, c) > best[c - 1]) { best[c - 1] = g.getValue(r, c); x[c - 1] = e; }
      }
      return { x, best };
    });
    check(peakAt.x[0] === peakAt.x[1] && Math.abs(peakAt.x[0] - 1461) < 0.6 && Math.abs(peakAt.best[1] - 2 * 425) < 2,
          "the background's 1461 keV peak is drawn at the sample's (" + peakAt.x.join(" and ") + " keV), twice its counts");
    await page.$eval("#scale", (e) => { e.value = "0.5"; e.dispatchEvent(new Event("change")); });
    await page.waitForFunction(() => /as typed/.test(document.getElementById("status").textContent));
    check(await page.evaluate(() => window.zelkView.overlayScale === 0.5), "a typed factor scales the overlay");
    await page.$eval("#scale", (e) => { e.value = ""; e.dispatchEvent(new Event("change")); });
    await page.waitForFunction(() => /by real time/.test(document.getElementById("status").textContent));
    // The calibration page: zelk fit --dry-run --json's matched lines and
    // width model drawn, nothing stored.
    const calBefore = cli("show", "hpge_mix_1k", "--format", "json");
    const sources = "Co-60,Cs-137,Co-57,Cd-109";
    await page.goto(url + "calibration/hpge_mix_1k?sources=" + sources);
    await page.waitForFunction(() => window.zelkCal && window.zelkCal.ready);
    const calWant = JSON.parse(cli("fit", "hpge_mix_1k", "--sources", sources, "--dry-run", "--json"));
    check(JSON.stringify(await page.evaluate(() => window.zelkCal.fit)) === JSON.stringify(calWant),
          "the calibration page draws zelk fit --dry-run --json's fit (" + calWant.points.length + " lines)");
    const calDrawn = await page.evaluate(() => {
      const e = window.zelkCal.eres, w = window.zelkCal.width, out = { res: [], model: {} };
      for (let r = 0; r < e.numRows(); ++r) out.res.push([e.getValue(r, 0), e.getValue(r, 1)]);
      for (let r = 0; r < w.numRows(); ++r) if (w.getValue(r, 2) !== null) out.model[w.getValue(r, 0)] = w.getValue(r, 1);
      return out;
    });
    const poly = (c, x) => c.reduceRight((e, ck) => e * x + ck, 0);
    const resWant = calWant.points.map((p) => [p.energy, p.energy - poly(calWant.coefficients, p.channel)]).sort((a, b) => a[0] - b[0]);
    check(calDrawn.res.every(([e, r], i) => e === resWant[i][0] && Math.abs(r - resWant[i][1]) < 1e-9),
          "each line's energy residual is drawn: " + calDrawn.res.map(([, r]) => r.toFixed(3)).join(" "));
    check(calWant.width_points.every((p) => Math.abs(calDrawn.model[p.energy] - p.model) < 1e-9 * p.model),
          "the width model drawn is the command's at each peak's energy");
    check(cli("show", "hpge_mix_1k", "--format", "json") === calBefore, "the calibration page stores nothing");

    // A spectrum named as a layer is drawn beside that layer.
    cli("copy", "sample", "fit");
    await page.goto(url + "spectrum/fit");
    await page.waitForFunction(() => window.zelkView.ready);
    const layerLabels = await page.evaluate(() => window.zelkView.graph.getLabels());
    check(layerLabels.join() === "x,fit (spectrum),fit,continuum", "a spectrum named fit keeps its own series: " + layerLabels.join());
    cli("delete", "fit");
    await page.goto(url + "spectrum/sample");
    await page.waitForFunction(() => window.zelkView.ready);
    await page.select("#overlay", "background");
    await page.waitForFunction(() => window.zelkView.graph.getLabels().length === 5);

    // The difference is zelk subtract's: refused without live times.
    await page.click("#diff");
    await page.waitForFunction(() => /no difference: subtract: background: no live time/.test(document.getElementById("status").textContent));
    check(await page.evaluate(() => window.zelkView.diff === null), "no difference without a background's live time, said so");
    // With live times: the difference of zelk subtract, channel by channel,
    // and its standard deviations those of the variances it stores.
    fs.writeFileSync(path.join(tmp, "bg2.spe"), synthspe(4096, [1, 0.5], 500, 520, [[1461, 100, 1.5], [351.9, 80, 1.0]], 25));
    cli("import", path.join(tmp, "bg2.spe"), "--name", "background2");
    cli("subtract", "sample", "background2", "--to", "net");
    const stored = (name) => cli("get", name).trim().split("\n").map((l) => Number(l.split(/\s+/)[1]));
    const [net, variance] = [stored("net"), stored("net/variance")];
    await page.goto(url + "spectrum/sample");
    await page.waitForFunction(() => window.zelkView.ready);
    await page.click("#diff");
    await page.select("#overlay", "background2");
    await page.waitForFunction(() => window.zelkView.graph.getLabels().includes("difference"));
    const diff = await page.evaluate(() => {
      const g = window.zelkView.graph, c = g.getLabels().indexOf("difference"), out = [];
      for (let r = 0; r < g.numRows(); ++r) out.push(g.getValue(r, c));
      return { drawn: out, variances: window.zelkView.diff.variances, scale: window.zelkView.diff.background_scale };
    });
    check(JSON.stringify(diff.drawn) === JSON.stringify(net) && diff.scale === 2,
          "the difference drawn is zelk subtract's net spectrum, channel by channel (scaled by " + diff.scale + ")");
    check(JSON.stringify(diff.variances) === JSON.stringify(variance.map((v) => v / 16)),
          "its band is the variances zelk subtract stores beside it");
    const bandNote = await page.$eval("#status", (e) => e.textContent);
    check(/difference: sample - 2\.000 x background2/.test(bandNote), "the status says what is subtracted: " + bandNote);
    await page.evaluate(() => window.zelkView.graph.updateOptions({ dateWindow: [1420, 1500] }));
    await page.screenshot({ path: path.join(shots, "serve-compare.png"), clip: { x: 0, y: 0, width: 1100, height: 760 } });
    check(failed.length === 0, "no script error and no failed request: " + failed.join("; "));

    // Names, titles and units made of markup, as transfer may bring them.
    for (const h of HOSTILE) load("hpge_mix_1k", h.name, h.unit, h.title);
    await page.goto(url);
    await page.waitForFunction((n) => document.querySelectorAll("#spectra tbody tr:not(.pad)").length === n, {}, 12);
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
    await page.waitForFunction(() => window.zelkListed === 1212);
    const inDom = (await page.$$("#spectra tbody tr:not(.pad)")).length;
    check(inDom > 10 && inDom < 120, "1,212 spectra listed with " + inDom + " rows in the page");
    check((await page.$eval("#shown", (e) => e.textContent)) === "1212 of 1212", "the count shows all of them");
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

    // The activity table, where an efficiency is stored: from the reference
    // spectra beside the repository (never in it), skipped without them.
    const iaea = path.join(__dirname, "../../../shared/data/refspectra/iaea2002-small");
    if (!fs.existsSync(path.join(iaea, "maritsmall.spe"))) {
      console.log("skipped: the activity table (no reference spectra at " + iaea + ")");
    } else {
      for (const [n, sources] of [["maricsmall", "Am-241,Cd-109,Co-57,Ce-139,Hg-203,Sn-113,Cs-137,Mn-54,Y-88,Zn-65"],
                                  ["BGSMALLMARI", "K-40,Ra-226,Th-232"], ["maritsmall", "Ba-133,Co-60,Eu-152,Na-22"]]) {
        execFileSync(zelk, ["-e", db, "import", path.join(iaea, n + ".spe")], { stdio: "ignore" });
        cli("fit", n, "--sources", sources);
      }
      cli("efficiency", "maricsmall", "--certificate", path.join(iaea, "maric_certificate.tsv"), "--background",
          "BGSMALLMARI", "--timezone", "+01:00", "--save", "marinelli");
      await page.goto(url + "spectrum/maritsmall");
      await page.waitForFunction(() => window.zelkView.ready);
      await page.select("#actbg", "BGSMALLMARI");
      await page.$eval("#actnuclides", (e) => { e.value = "Ba-133,Co-60,Eu-152,Na-22"; });
      await page.click("#extrapolate");
      await page.$eval("#efficiency", (e) => { e.value = "marinelli"; e.dispatchEvent(new Event("change")); });
      await page.waitForFunction(() => window.zelkView.activity && document.querySelectorAll("#activity tbody tr").length > 0);
      const want = cli("activity", "maritsmall", "--efficiency", "marinelli", "--background", "BGSMALLMARI",
                       "--nuclides", "Ba-133,Co-60,Eu-152,Na-22", "--extrapolate", "--format", "json");
      check(JSON.stringify(await page.evaluate(() => window.zelkView.activity)) === JSON.stringify(JSON.parse(want)),
            "the page's activities are zelk activity --format json's");
      const rowsShown = await page.$$eval("#activity tbody tr", (r) => r.map((x) => x.cells[0].textContent + " " + x.cells[1].textContent));
      const wantRows = JSON.parse(want).nuclides.map((n) => n.nuclide + " " + (n.detected ? n.activity_Bq.toPrecision(5) : "< " + n.detection_limit_Bq.toPrecision(3)));
      check(JSON.stringify(rowsShown) === JSON.stringify(wantRows), "the activity table lists them: " + rowsShown.join(", "));
      // The efficiency page, from the link beside the table.
      await Promise.all([page.waitForNavigation(), page.click("#efflink")]);
      await page.waitForFunction(() => window.zelkEff && window.zelkEff.ready);
      const shownEff = JSON.parse(cli("show", "--efficiency", "marinelli", "--format", "json"));
      check(JSON.stringify(await page.evaluate(() => window.zelkEff.efficiency)) === JSON.stringify(shownEff),
            "the efficiency page draws zelk show --efficiency --format json's efficiency");
      const effDrawn = await page.evaluate(() => {
        const g = window.zelkEff.graph, out = { used: [], other: [], curve: 0 };
        for (let r = 0; r < g.numRows(); ++r) {
          if (g.getValue(r, 1) !== null) out.curve += 1;
          if (g.getValue(r, 2) !== null) out.used.push(g.getValue(r, 0));
          if (g.getValue(r, 3) !== null) out.other.push(g.getValue(r, 0));
        }
        return out;
      });
      const byEnergy = (l) => l.map((p) => p.energy_keV).sort((a, b) => a - b);
      check(effDrawn.curve === 200 && JSON.stringify(effDrawn.used) === JSON.stringify(byEnergy(shownEff.points.filter((p) => p.used))) &&
            JSON.stringify(effDrawn.other) === JSON.stringify(byEnergy(shownEff.points.filter((p) => !p.used))),
            "its curve and its " + effDrawn.used.length + " fitted and " + effDrawn.other.length + " other points are drawn");
      const pointRows = await page.$$eval("#points tbody tr", (r) => r.map((x) => x.cells[1].textContent + " " + x.cells[4].textContent));
      check(JSON.stringify(pointRows) === JSON.stringify(shownEff.points.map((p) => p.nuclide + " " + (100 * p.residual).toFixed(2))),
            "the points table gives each point's residual");
      await page.screenshot({ path: path.join(shots, "serve-efficiency.png"), clip: { x: 0, y: 0, width: 1100, height: 760 } });
      check(failed.length === 0, "no script error and no failed request: " + failed.join("; "));
    }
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
