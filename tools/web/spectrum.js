// The spectrum page: counts drawn with zoom and pan, the peaks and reference
// lines marked, a dragged region integrated by the server, the measurement
// facts, and a second spectrum overlaid. Every text from the experiment is
// set as textContent, or escaped where the plotting library takes markup.
"use strict";
(function () {
  // The name as the URL carries it, percent-encoded: passed on unchanged.
  const seg = location.pathname.slice("/spectrum/".length);
  const api = "/api/spectra/" + seg;
  const $ = (id) => document.getElementById(id);
  const state = {
    spectrum: null, counts: [], overlay: null, overlayScale: 1, peaks: [], lines: [], tableLines: null,
    region: null, drag: null, graph: null,
  };
  // Exposed for the browser test: what is drawn, not how.
  window.zelkView = state;

  // The plotting library sets its labels as markup: a text for one is escaped.
  function escaped(text) {
    return String(text).replace(/[&<>"']/g, (c) => "&#" + c.charCodeAt(0) + ";");
  }

  function status(text, bad) {
    $("status").textContent = text;
    $("status").className = bad ? "error" : "";
  }

  async function getjson(url) {
    const r = await fetch(url);
    const j = await r.json();
    if (!r.ok) throw new Error(j.error || r.statusText);
    return j;
  }

  function calibrated() { return state.spectrum && state.spectrum.coefficients.length > 0; }
  function useEnergy() { return $("energy").checked && calibrated(); }
  // The documented form of a calibration: E = c0 + c1 x + c2 x^2 + c3 x^3.
  function energyOf(ch) {
    const c = state.spectrum.coefficients;
    let e = 0;
    for (let k = c.length - 1; k >= 0; --k) e = e * ch + c[k];
    return e;
  }
  function xOf(ch) { return useEnergy() ? energyOf(ch) : ch; }
  function channelAt(x) {
    if (!useEnergy()) return x;
    // The nearest channel whose energy is x (energies rise with the channel).
    const s = state.spectrum;
    let lo = s.first, hi = s.first + s.count - 1;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (energyOf(mid) < x) lo = mid; else hi = mid;
    }
    return Math.abs(energyOf(lo) - x) <= Math.abs(energyOf(hi) - x) ? lo : hi;
  }

  function rows() {
    const s = state.spectrum, o = state.overlay, out = new Array(state.counts.length);
    for (let k = 0; k < state.counts.length; ++k) {
      const ch = s.first + k;
      const row = [xOf(ch), state.counts[k]];
      if (o) {
        const j = ch - o.first;
        row.push(j >= 0 && j < o.counts.length ? o.counts[j] * state.overlayScale : null);
      }
      out[k] = row;
    }
    return out;
  }

  function annotations() {
    const s = state.spectrum;
    return state.peaks.filter((p) => p.channel !== null).map((p) => {
      const ch = Math.min(Math.max(Math.round(p.channel), s.first), s.first + s.count - 1);
      return {
        series: "counts", x: xOf(ch), cssClass: "peakmark", tickHeight: 8,
        shortText: p.energy !== null ? p.energy.toFixed(1) : p.channel.toFixed(1),
        text: (p.energy !== null ? p.energy.toFixed(2) + " keV, " : "") + "channel " + p.channel.toFixed(2) +
              ", area " + p.area.toFixed(0),
      };
    });
  }

  // Reference lines and the region, under the counts.
  function underlay(ctx, area, g) {
    const [x0, x1] = g.xAxisRange();
    const band = state.drag || state.region;
    if (band) {
      const a = g.toDomXCoord(Math.min(band.a, band.b)), b = g.toDomXCoord(Math.max(band.a, band.b));
      ctx.fillStyle = "rgba(0, 90, 200, 0.18)";
      ctx.fillRect(a, area.y, b - a, area.h);
    }
    if (!useEnergy()) return;
    ctx.strokeStyle = "#e08000";
    ctx.fillStyle = "#b06000";
    ctx.font = "11px sans-serif";
    for (const l of state.lines) {
      if (l.energy < x0 || l.energy > x1) continue;
      const x = g.toDomXCoord(l.energy);
      ctx.beginPath();
      ctx.moveTo(x, area.y);
      ctx.lineTo(x, area.y + area.h);
      ctx.stroke();
      ctx.save();
      ctx.translate(x + 3, area.y + 4);
      ctx.rotate(Math.PI / 2);
      ctx.fillText(l.nuclide + " " + l.energy.toFixed(1), 0, 0);
      ctx.restore();
    }
  }

  function redraw() { if (state.graph) state.graph.updateOptions({}); }

  // A drag zooms as the plotting library does, or in "integrates" mode marks
  // a region that the server integrates. A double click shows everything.
  const zoom = Dygraph.defaultInteractionModel;
  const integrating = () => $("mode").value === "integrate";
  // From the page's coordinates: the events of a drag come from anywhere.
  const dataX = (e, g) => g.toDataXCoord(e.clientX - g.graphDiv.getBoundingClientRect().left);
  // The region follows the pointer over the whole page, so a drag that ends
  // off the plot still ends.
  const interaction = Object.assign({}, zoom, {
    mousedown(e, g, ctx) {
      if (!integrating()) return zoom.mousedown(e, g, ctx);
      e.preventDefault();
      const x = dataX(e, g);
      state.drag = { a: x, b: x };
      let pending = false;
      const move = (ev) => {
        state.drag.b = dataX(ev, g);
        if (!pending) {
          pending = true;
          requestAnimationFrame(() => { pending = false; redraw(); });
        }
      };
      const up = (ev) => {
        document.removeEventListener("mousemove", move);
        state.drag.b = dataX(ev, g);
        state.region = state.drag;
        state.drag = null;
        redraw();
        integrate(state.region);
      };
      document.addEventListener("mousemove", move);
      document.addEventListener("mouseup", up, { once: true });
    },
  });

  function draw() {
    const labels = ["x", "counts"];
    const colors = ["#1f4e9c"];
    if (state.overlay) {
      labels.push("overlay");
      colors.push("#999999");
    }
    const opts = {
      labels, colors, logscale: $("log").checked, stepPlot: true, strokeWidth: 1,
      xlabel: useEnergy() ? "energy (" + escaped(state.spectrum.unit) + ")" : "channel", ylabel: "counts",
      underlayCallback: underlay, interactionModel: interaction, legend: "follow",
      file: rows(), dateWindow: null, valueRange: null,
    };
    if (!state.graph) {
      delete opts.file;
      state.graph = new Dygraph($("plot"), rows(), opts);
    } else {
      state.graph.updateOptions(opts);
    }
    state.graph.setAnnotations(annotations());
  }

  function facts() {
    const s = state.spectrum, body = $("facts").querySelector("tbody");
    const add = (k, v) => {
      if (v === null || v === undefined || v === "") return;
      const tr = document.createElement("tr");
      for (const t of [k, String(v)]) {
        const td = document.createElement("td");
        td.textContent = t;
        tr.appendChild(td);
      }
      body.appendChild(tr);
    };
    add("channels", s.first + " .. " + (s.first + s.count - 1));
    add("title", s.title);
    if (calibrated()) add("calibration", s.kind + " " + s.unit + " " + s.coefficients.join(" "));
    add("live time (s)", s.live_time);
    add("real time (s)", s.real_time);
    add("dead-time fraction", s.dead_time_fraction);
    add("start", s.start_time);
    add("source", s.source);
    add("format", s.format);
    add("detector", s.detector);
    for (const [k, v] of Object.entries(s.facts)) add(k, v);
  }

  async function loadPeaks() {
    const fwhm = $("fwhm").value;
    status("searching peaks at " + fwhm + " channels ...");
    try {
      const j = await getjson(api + "/peaks?fwhm=" + encodeURIComponent(fwhm));
      state.peaks = j[0].peaks;
      status(state.peaks.length + " peaks at a width of " + fwhm + " channels");
    } catch (e) {
      state.peaks = [];
      status("peaks: " + e.message, true);
    }
    const body = $("peaks").querySelector("tbody");
    body.replaceChildren();
    for (const p of state.peaks) {
      const tr = document.createElement("tr");
      for (const v of [p.channel.toFixed(2), p.energy === null ? "" : p.energy.toFixed(2), p.area.toFixed(0),
                       p.fwhm.toFixed(2)]) {
        const td = document.createElement("td");
        td.textContent = v;
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
    if (state.graph) state.graph.setAnnotations(annotations());
  }

  async function integrate(band) {
    const lo = channelAt(Math.min(band.a, band.b)), hi = channelAt(Math.max(band.a, band.b));
    const out = $("integration");
    if (lo === hi) {
      out.textContent = "a region needs two channels";
      return;
    }
    const a = Math.round(lo), b = Math.round(hi);
    try {
      const r = (await getjson(api + "/integrate?lo=" + a + "&hi=" + b))[0].integration;
      const f = (v, d) => (v === null ? "-" : v.toFixed(d));
      out.textContent = "channels " + r.low + " .. " + r.high + ": net area " + f(r.net_area, 2) + " +/- " +
        f(r.net_area_err, 2) + ", centroid " + f(r.centroid, 2) +
        (r.energy !== null ? " (" + f(r.energy, 2) + " " + state.spectrum.unit + ")" : "") +
        ", width " + f(r.width, 2) + ", total " + f(r.total, 0) + ", background " + f(r.background, 2);
      out.className = "";
    } catch (e) {
      out.textContent = "integration: " + e.message;
      out.className = "error";
    }
  }

  async function tableLines() {
    if (!state.tableLines) state.tableLines = (await getjson("/api/lines")).lines;
    return state.tableLines;
  }

  async function showLines(nuclides) {
    const all = await tableLines();
    state.lines = all.filter((l) => nuclides.includes(l.nuclide));
    redraw();
  }

  async function overlay() {
    const path = $("overlay").value;
    state.overlay = null;
    state.overlayScale = 1;
    if (path) {
      const j = await getjson("/api/spectra/" + path);
      state.overlay = { first: j.spectrum.first, counts: j.counts };
      const mine = state.spectrum.live_time, theirs = j.spectrum.live_time;
      // Counts per live second of this spectrum: a background scaled to it.
      if (mine && theirs) state.overlayScale = mine / theirs;
      status("overlay " + j.spectrum.name + " scaled by " + state.overlayScale.toPrecision(4));
    }
    draw();
  }

  async function start() {
    let j;
    try {
      j = await getjson(api);
    } catch (e) {
      status("cannot read the spectrum: " + e.message, true);
      return;
    }
    state.spectrum = j.spectrum;
    $("name").textContent = j.spectrum.name;
    document.title = j.spectrum.name;
    facts();
    if (j.spectrum.count2) {
      status("a two-dimensional spectrum: not drawn", true);
      return;
    }
    state.counts = j.counts;
    $("energy").checked = calibrated();
    $("energy").disabled = !calibrated();
    draw();
    $("log").addEventListener("change", draw);
    // The region is kept in the axis's units: a new axis drops it.
    $("energy").addEventListener("change", () => { state.region = null; draw(); });
    $("fwhm").addEventListener("change", loadPeaks);
    $("nuclide").addEventListener("change", () => showLines([$("nuclide").value]));
    $("identify").addEventListener("click", async () => {
      try {
        const id = await getjson(api + "/identify?fwhm=" + encodeURIComponent($("fwhm").value));
        await showLines(id.nuclides);
        status("identified: " + (id.nuclides.join(", ") || "none"));
      } catch (e) {
        status("identify: " + e.message, true);
      }
    });
    $("overlay").addEventListener("change", () => overlay().catch((e) => status("overlay: " + e.message, true)));
    loadPeaks();
    getjson("/api/spectra").then((l) => {
      for (const s of l.spectra) {
        if (s.count2 || s.path === seg) continue;
        const o = document.createElement("option");
        o.value = s.path;
        o.textContent = s.name;
        $("overlay").appendChild(o);
      }
    });
    tableLines().then((all) => {
      for (const n of [...new Set(all.map((l) => l.nuclide))]) {
        const o = document.createElement("option");
        o.value = n;
        $("nuclides").appendChild(o);
      }
    });
  }

  start();
})();
