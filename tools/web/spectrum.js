// The spectrum page: counts drawn with zoom and pan over an energy (or
// channel) axis, the peak fit's curves, residuals and table, reference lines
// of a nuclide, a dragged region integrated by the server, the measurement
// facts, and a second spectrum overlaid. Every number comes from the API,
// which answers with the commands' own JSON; the page only draws it. Every
// text from the experiment is set as textContent, or escaped where the
// plotting library takes markup.
"use strict";
(function () {
  // The name as the URL carries it, percent-encoded: passed on unchanged.
  const seg = location.pathname.slice("/spectrum/".length);
  const api = "/api/spectra/" + seg;
  const $ = (id) => document.getElementById(id);
  const state = {
    spectrum: null, counts: [], overlay: null, overlayScale: 1, overlayNote: "", peaks: [], lines: [],
    tableLines: null, fit: null, model: null, continuum: null, identified: null, chosen: null, diff: null,
    region: null, drag: null, graph: null, resid: null, labels: [], decimated: false,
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

  function hascal(s) { return s && s.coefficients.length > 0; }
  function calibrated() { return hascal(state.spectrum); }
  function useEnergy() { return $("energy").checked && calibrated(); }
  // The documented form of a calibration: E = c0 + c1 x + c2 x^2 + c3 x^3.
  function energyIn(s, ch) {
    const c = s.coefficients;
    let e = 0;
    for (let k = c.length - 1; k >= 0; --k) e = e * ch + c[k];
    return e;
  }
  function energyOf(ch) { return energyIn(state.spectrum, ch); }
  function xOf(ch) { return useEnergy() ? energyOf(ch) : ch; }
  // The channel of s nearest the energy x (energies rise with the channel).
  function channelIn(s, x) {
    let lo = s.first, hi = s.first + s.count - 1;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (energyIn(s, mid) < x) lo = mid; else hi = mid;
    }
    return Math.abs(energyIn(s, lo) - x) <= Math.abs(energyIn(s, hi) - x) ? lo : hi;
  }
  function channelAt(x) { return useEnergy() ? channelIn(state.spectrum, x) : x; }

  // The width as the API takes it: nothing for auto (the width calibration,
  // else the spectrum's own estimate), else channels.
  function widthParam() {
    const v = $("fwhm").value.trim();
    if (v === "" || v === "auto") return "";
    if (!/^[0-9]+(\.[0-9]*)?$/.test(v) || !(Number(v) > 0)) throw new Error("peak width is auto or a number of channels");
    return "fwhm=" + encodeURIComponent(v);
  }

  // The overlay's counts at channel ch of this spectrum: the channel of the
  // same energy when both are calibrated and the axis is energy.
  function overlayAt(ch) {
    const o = state.overlay;
    const j = useEnergy() && hascal(o) ? channelIn(o, energyOf(ch)) : ch;
    const k = j - o.first;
    return k >= 0 && k < o.counts.length ? o.counts[k] * state.overlayScale : null;
  }

  // Spectra longer than this are drawn, over a wide view, as the largest
  // count of each group of channels; the channels in view at full resolution.
  const DRAWN = 16384;
  function rows(range) {
    const s = state.spectrum, n = state.counts.length;
    let from = 0, to = n, step = 1;
    if (n > DRAWN) {
      if (range) {
        from = Math.max(0, channelAt(range[0]) - s.first - 2);
        to = Math.min(n, channelAt(range[1]) - s.first + 3);
      }
      step = Math.max(1, Math.ceil((to - from) / DRAWN));
    }
    state.decimated = step > 1;
    const out = [];
    for (let k = from; k < to; k += step) {
      let best = k;
      for (let q = k + 1; q < Math.min(to, k + step); ++q) if (state.counts[q] > state.counts[best]) best = q;
      const ch = s.first + best;
      const row = [xOf(ch), state.counts[best]];
      if (state.overlay) row.push(overlayAt(ch));
      if (state.model) row.push(state.model[best], state.continuum[best]);
      if (state.diff) row.push(state.diff.counts[best]);
      out.push(row);
    }
    if (range && n > DRAWN) {
      // The ends of the spectrum keep the axis's extremes as they were.
      if (from > 0) out.unshift([xOf(s.first), null, ...out[0].slice(2).map(() => null)]);
      if (to < n) out.push([xOf(s.first + n - 1), null, ...out[0].slice(2).map(() => null)]);
    }
    return out;
  }

  // The fitted curves per channel of the spectrum (NaN outside the regions),
  // and the residuals (counts - fit) / sqrt(fit) in standard deviations.
  function fitcurves() {
    state.model = state.continuum = null;
    if (!state.fit || !$("fit").checked) return;
    const s = state.spectrum, n = state.counts.length;
    const model = new Array(n).fill(null), cont = new Array(n).fill(null);
    for (const r of state.fit.regions) {
      for (let c = r.lo; c <= r.hi; ++c) {
        const k = c - r.lo, at = c - s.first;
        if (at < 0 || at >= n) continue;
        let m = r.continuum[k];
        for (const pc of r.peak_curves) m += pc[k];
        model[at] = m;
        cont[at] = r.continuum[k];
      }
    }
    state.model = model;
    state.continuum = cont;
  }

  function residrows() {
    const s = state.spectrum, out = [];
    if (state.model) {
      for (let k = 0; k < state.counts.length; ++k) {
        const m = state.model[k];
        if (m === null) continue;
        out.push([xOf(s.first + k), m > 0 ? (state.counts[k] - m) / Math.sqrt(m) : null]);
      }
    }
    if (out.length === 0) out.push([xOf(s.first), null]);
    return out;
  }

  // The dom y of a value, or null where the axis has none (log of <= 0).
  function domY(g, v) {
    if (v === null || !(g.getOption("logscale") ? v > 0 : Number.isFinite(v))) return null;
    const y = g.toDomYCoord(v);
    return Number.isFinite(y) ? y : null;
  }

  // The region, the reference lines (their height by intensity), the matched
  // peaks of a chosen nuclide, the peak marks and each fitted peak, under
  // the counts.
  function underlay(ctx, area, g) {
    const [x0, x1] = g.xAxisRange();
    const band = state.drag || state.region;
    if (band) {
      const a = g.toDomXCoord(Math.min(band.a, band.b)), b = g.toDomXCoord(Math.max(band.a, band.b));
      ctx.fillStyle = "rgba(0, 90, 200, 0.18)";
      ctx.fillRect(a, area.y, b - a, area.h);
    }
    if (state.diff) {
      // The difference's band of one standard deviation either side.
      const d = state.diff, s = state.spectrum;
      const from = Math.max(0, channelAt(x0) - s.first - 1), to = Math.min(d.counts.length - 1, channelAt(x1) - s.first + 1);
      const step = Math.max(1, Math.floor((to - from) / 4000));
      const up = [], down = [];
      for (let k = from; k <= to; k += step) {
        const sd = Math.sqrt(d.variances[k]), x = g.toDomXCoord(xOf(s.first + k));
        const a = domY(g, d.counts[k] + sd), b = domY(g, d.counts[k] - sd);
        if (a !== null && b !== null) { up.push([x, a]); down.push([x, b]); }
      }
      if (up.length > 1) {
        ctx.fillStyle = "rgba(0, 0, 0, 0.15)";
        ctx.beginPath();
        up.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
        for (let i = down.length - 1; i >= 0; --i) ctx.lineTo(down[i][0], down[i][1]);
        ctx.closePath();
        ctx.fill();
      }
    }
    if (state.model) {
      const s = state.spectrum;
      ctx.strokeStyle = "rgba(200, 0, 120, 0.55)";
      ctx.lineWidth = 1;
      for (const r of state.fit.regions) {
        if (xOf(r.hi) < x0 || xOf(r.lo) > x1) continue;
        for (const pc of r.peak_curves) {
          ctx.beginPath();
          let on = false;
          for (let c = r.lo; c <= r.hi; ++c) {
            if (c < s.first || c >= s.first + s.count) continue;
            const y = domY(g, r.continuum[c - r.lo] + pc[c - r.lo]);
            if (y === null) { on = false; continue; }
            const x = g.toDomXCoord(xOf(c));
            if (on) ctx.lineTo(x, y); else ctx.moveTo(x, y);
            on = true;
          }
          ctx.stroke();
        }
      }
    }
    ctx.strokeStyle = "#a00";
    for (const p of state.peaks) {
      if (p.channel === null) continue;
      const x = xOf(p.channel);
      if (x < x0 || x > x1) continue;
      const k = Math.round(p.channel) - state.spectrum.first;
      const y = domY(g, state.counts[Math.min(Math.max(k, 0), state.counts.length - 1)]);
      if (y === null) continue;
      const dx = g.toDomXCoord(x);
      ctx.beginPath();
      ctx.moveTo(dx, Math.max(area.y, y - 14));
      ctx.lineTo(dx, Math.max(area.y, y - 4));
      ctx.stroke();
    }
    if (!useEnergy()) return;
    const most = Math.max(0, ...state.lines.map((l) => l.intensity));
    ctx.strokeStyle = "#e08000";
    ctx.lineWidth = 2;
    for (const l of state.lines) {
      if (l.energy < x0 || l.energy > x1) continue;
      const x = g.toDomXCoord(l.energy);
      const h = most > 0 ? area.h * Math.max(0.04, l.intensity / most) : area.h;
      ctx.beginPath();
      ctx.moveTo(x, area.y + area.h);
      ctx.lineTo(x, area.y + area.h - h);
      ctx.stroke();
    }
    ctx.lineWidth = 1;
    if (state.chosen) {
      ctx.strokeStyle = "#080";
      for (const m of state.chosen.matched) {
        if (m.peak < x0 || m.peak > x1) continue;
        const x = g.toDomXCoord(m.peak);
        ctx.beginPath();
        ctx.arc(x, area.y + area.h - 8, 5, 0, 2 * Math.PI);
        ctx.stroke();
      }
    }
  }

  // The labels of the peaks (by area) and of the reference lines (by
  // intensity, before any peak), each placed where it overlaps no other and
  // stays inside the plotting area, stacked up to four deep; the others are
  // dropped. They are page elements holding text.
  function placeLabels(g) {
    const layer = $("labels");
    layer.replaceChildren();
    state.labels = [];
    const area = g.getArea();
    const [x0, x1] = g.xAxisRange();
    const todo = [];
    for (const p of state.peaks) {
      if (p.channel === null) continue;
      const x = xOf(p.channel);
      if (x < x0 || x > x1) continue;
      const k = Math.min(Math.max(Math.round(p.channel) - state.spectrum.first, 0), state.counts.length - 1);
      todo.push({ kind: "peak", x, rank: p.area, y: state.counts[k],
                  text: p.energy !== null ? p.energy.toFixed(1) : p.channel.toFixed(1) });
    }
    if (useEnergy()) {
      for (const l of state.lines) {
        if (l.energy < x0 || l.energy > x1) continue;
        todo.push({ kind: "line", x: l.energy, rank: Infinity, intensity: l.intensity,
                    text: l.nuclide + " " + l.energy.toFixed(1) });
      }
    }
    todo.sort((a, b) => (b.rank - a.rank) || ((b.intensity || 0) - (a.intensity || 0)));
    const boxes = [];
    const free = (b) => b.left >= area.x && b.left + b.w <= area.x + area.w && b.top >= area.y &&
      b.top + b.h <= area.y + area.h &&
      boxes.every((o) => b.left + b.w + 1 <= o.left || o.left + o.w + 1 <= b.left ||
                         b.top + b.h + 1 <= o.top || o.top + o.h + 1 <= b.top);
    for (const t of todo.slice(0, 600)) {
      const el = document.createElement("div");
      el.className = "lbl " + t.kind;
      el.textContent = t.text;
      layer.appendChild(el);
      const w = el.offsetWidth, h = el.offsetHeight, px = g.toDomXCoord(t.x);
      let placed = null;
      for (let level = 0; level < 4 && !placed; ++level) {
        let b;
        if (t.kind === "peak") {
          const y = domY(g, t.y);
          if (y === null) break;
          b = { left: px - w / 2, top: Math.max(y - 16, area.y + h) - h - level * (h + 2), w, h };
        } else {
          b = { left: px + 3, top: area.y + 2 + level * (h + 2), w, h };
        }
        if (free(b)) placed = b;
      }
      if (!placed) {
        el.remove();
        continue;
      }
      el.style.left = placed.left + "px";
      el.style.top = placed.top + "px";
      boxes.push(placed);
      state.labels.push(Object.assign({ kind: t.kind, text: t.text }, placed));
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

  // A view of x0..x1 (null: everything), the long spectra's rows redone.
  function view(range) {
    const opts = { dateWindow: range };
    if (state.counts.length > DRAWN) opts.file = rows(range);
    state.graph.updateOptions(opts);
  }

  // The series' names: the spectra's own, unless one is taken (the plotting
  // library needs each once, and fit, continuum and difference are the layers').
  function seriesnames() {
    const taken = new Set(["x", "fit", "continuum", "difference"]);
    const own = (text) => {
      let t = escaped(text);
      while (taken.has(t)) t += " (spectrum)";
      taken.add(t);
      return t;
    };
    const labels = ["x", own(state.spectrum.name)];
    const colors = ["#1f4e9c"];
    if (state.overlay) {
      labels.push(own(state.overlay.name + " x " + state.overlayScale.toPrecision(4)));
      colors.push("#999999");
    }
    if (state.model) {
      labels.push("fit", "continuum");
      colors.push("#c00078", "#2a9d2a");
    }
    if (state.diff) {
      labels.push("difference");
      colors.push("#000000");
    }
    return { labels, colors };
  }

  function draw() {
    fitcurves();
    const { labels, colors } = seriesnames();
    const range = state.graph && state.keepRange && state.graph.isZoomed("x") ? state.graph.xAxisRange() : null;
    state.keepRange = false;
    const series = {};
    if (state.model) {
      series.fit = { stepPlot: false, strokeWidth: 1.5 };
      series.continuum = { stepPlot: false, strokeWidth: 1, strokePattern: [4, 3] };
    }
    const opts = {
      labels, colors, series, logscale: $("log").checked, stepPlot: true, strokeWidth: 1,
      xlabel: useEnergy() ? "energy (" + escaped(state.spectrum.unit) + ")" : "channel", ylabel: "counts",
      underlayCallback: underlay, interactionModel: interaction, legend: "always", labelsDiv: $("legend"),
      labelsSeparateLines: false, yAxisLabelWidth: 60,
      file: rows(range), dateWindow: range, valueRange: null, connectSeparatedPoints: false,
      drawCallback: (g) => {
        placeLabels(g);
        // The range boxes show the range in view, but while one is typed in.
        if (document.activeElement !== $("lo") && document.activeElement !== $("hi")) {
          const [a, b] = g.xAxisRange(), d = useEnergy() ? 1 : 0;
          $("lo").value = a.toFixed(d);
          $("hi").value = b.toFixed(d);
        }
        if (state.resid) {
          const r = g.xAxisRange(), q = state.resid.xAxisRange();
          if (r[0] !== q[0] || r[1] !== q[1]) state.resid.updateOptions({ dateWindow: r });
        }
      },
      zoomCallback: (lo, hi) => {
        if (state.counts.length > DRAWN) setTimeout(() => view(state.graph.isZoomed("x") ? [lo, hi] : null), 0);
      },
    };
    if (!state.graph) {
      delete opts.file;
      state.graph = new Dygraph($("plot"), rows(null), opts);
    } else {
      state.graph.updateOptions(opts);
    }
    drawResid();
  }

  function drawResid() {
    const opts = {
      labels: ["x", "residual"], colors: ["#c00078"], drawPoints: true, strokeWidth: 0, pointSize: 1.5,
      ylabel: "(n-fit)/&#963;", yAxisLabelWidth: 60, legend: "never", file: residrows(),
      interactionModel: {}, dateWindow: state.graph.xAxisRange(), valueRange: null,
      underlayCallback: (ctx, area, g) => {
        ctx.strokeStyle = "#999";
        for (const v of [-2, 0, 2]) {
          const y = g.toDomYCoord(v);
          ctx.beginPath();
          ctx.moveTo(area.x, y);
          ctx.lineTo(area.x + area.w, y);
          ctx.stroke();
        }
      },
    };
    $("resid").hidden = !state.model;
    if (!state.model) return;
    if (!state.resid) {
      delete opts.file;
      state.resid = new Dygraph($("resid"), residrows(), opts);
    } else {
      state.resid.updateOptions(opts);
    }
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

  function cell(tr, text) {
    const td = document.createElement("td");
    td.textContent = text;
    tr.appendChild(td);
  }

  // The region of a peak in view, with a margin of a quarter of it.
  function zoomToRegion(r) {
    const a = xOf(r.lo), b = xOf(r.hi), m = (b - a) / 4;
    view([a - m, b + m]);
  }

  // The peak fit, as zelk peaks NAME --fit --format json gives it.
  async function loadPeaks() {
    let q;
    try {
      q = widthParam();
    } catch (e) {
      status(e.message, true);
      return;
    }
    const width = q === "" ? "auto" : $("fwhm").value.trim() + " channels";
    status("fitting peaks (width " + width + ") ...");
    try {
      const j = await getjson(api + "/peaks?fit=1" + (q ? "&" + q : ""));
      state.fit = j[0];
      state.peaks = j[0].peaks;
      status(state.peaks.length + " peaks fitted in " + j[0].regions.length + " regions, width " + width);
    } catch (e) {
      state.fit = null;
      state.peaks = [];
      status("peaks: " + e.message, true);
    }
    const body = $("peaks").querySelector("tbody");
    body.replaceChildren();
    const f = (v, d) => (v === null || v === undefined ? "" : v.toFixed(d));
    for (const p of state.peaks) {
      const tr = document.createElement("tr");
      cell(tr, f(p.energy, 2));
      cell(tr, f(p.channel, 2));
      cell(tr, f(p.area, 1));
      cell(tr, f(p.area_err, 1));
      cell(tr, p.fwhm_keV !== null && p.fwhm_keV !== undefined ? f(p.fwhm_keV, 3) + " keV" : f(p.fwhm, 2) + " ch");
      cell(tr, f(p.region_chi2_dof, 2));
      const r = state.fit.regions.find((x) => x.region === p.region);
      if (r) {
        tr.className = "zooms";
        tr.title = "channels " + r.lo + " .. " + r.hi;
        tr.addEventListener("click", () => zoomToRegion(r));
      }
      body.appendChild(tr);
    }
    state.keepRange = true;
    draw();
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
    state.chosen = state.identified && nuclides.length === 1 ?
      state.identified.nuclides.find((n) => n.nuclide === nuclides[0]) || null : null;
    redraw();
  }

  // The nuclides zelk identify NAME --format json names, with their scores;
  // a click draws one's lines and marks its matched peaks.
  async function identify() {
    let q = "";
    try {
      q = widthParam();
    } catch (e) {
      status(e.message, true);
      return null;
    }
    const id = await getjson(api + "/identify?format=json" + (q ? "&" + q : ""));
    state.identified = id;
    const body = $("nuclidetable").querySelector("tbody");
    body.replaceChildren();
    for (const n of id.nuclides) {
      const tr = document.createElement("tr");
      tr.className = "zooms";
      cell(tr, n.nuclide + (n.natural ? " (natural)" : ""));
      cell(tr, n.score.toFixed(1));
      cell(tr, (100 * n.seen).toFixed(0) + " %");
      cell(tr, String(n.matched.length));
      tr.addEventListener("click", () => {
        $("nuclide").value = n.nuclide;
        showLines([n.nuclide]);
      });
      body.appendChild(tr);
    }
    return id;
  }

  // The activities zelk activity NAME --efficiency EFF --nuclides LIST
  // --format json gives: of the nuclides typed, else of those identified.
  async function activity() {
    const body = $("activity").querySelector("tbody");
    body.replaceChildren();
    state.activity = null;
    const eff = $("efficiency").value.trim();
    $("efflink").hidden = !eff;
    $("efflink").href = "/efficiency/" + encodeURIComponent(eff);
    if (!eff) return;
    const typed = $("actnuclides").value.trim();
    const list = typed || (state.identified ? state.identified.nuclides.map((n) => n.nuclide).join(",") : "");
    if (!list) {
      status("activity: no nuclide named", true);
      return;
    }
    let q = "efficiency=" + encodeURIComponent(eff) + "&nuclides=" + encodeURIComponent(list);
    if ($("actbg").value) q += "&background=" + $("actbg").value;
    if ($("extrapolate").checked) q += "&extrapolate=1";
    try {
      state.activity = await getjson(api + "/activity?" + q);
    } catch (e) {
      status("activity: " + e.message, true);
      return;
    }
    const f = (v, d) => (v === null || v === undefined ? "" : v.toPrecision(d));
    for (const n of state.activity.nuclides) {
      const tr = document.createElement("tr");
      cell(tr, n.nuclide);
      cell(tr, n.detected ? f(n.activity_Bq, 5) : "< " + f(n.detection_limit_Bq, 3));
      cell(tr, n.detected ? f(n.uncertainty_Bq, 3) : "");
      cell(tr, String(n.lines.length));
      cell(tr, n.dof > 0 ? (n.chi2 / n.dof).toFixed(2) : "");
      cell(tr, [n.summing ? "summing" : "", n.extrapolated ? "extrapolated" : ""].filter(Boolean).join(", "));
      body.appendChild(tr);
    }
    status("activity of " + list + " with efficiency " + eff);
  }

  async function overlay() {
    const path = $("overlay").value;
    state.overlay = null;
    state.overlayScale = 1;
    if (path) {
      const j = await getjson("/api/spectra/" + path);
      state.overlay = Object.assign({}, j.spectrum, { counts: j.counts });
      const typed = $("scale").value.trim();
      const mine = state.spectrum, theirs = j.spectrum;
      let how;
      if (typed !== "") {
        if (!(Number(typed) > 0)) throw new Error("the scale is a positive number, or empty for the times");
        state.overlayScale = Number(typed);
        how = "as typed";
      } else if (mine.live_time && theirs.live_time) {
        // Counts per live second of this spectrum: a background scaled to it.
        state.overlayScale = mine.live_time / theirs.live_time;
        how = "by live time";
      } else if (mine.real_time && theirs.real_time) {
        state.overlayScale = mine.real_time / theirs.real_time;
        how = "by real time (no live time)";
      } else {
        how = "not at all (no times)";
      }
      state.overlayNote = how;
      const aligned = useEnergy() && hascal(state.overlay) ? "aligned by energy" : "aligned by channel";
      status("overlay " + j.spectrum.name + " scaled by " + state.overlayScale.toPrecision(4) + " " + how + ", " +
             aligned);
    }
    await difference(path);
    state.keepRange = true;
    draw();
  }

  // The net spectrum zelk subtract would store for this spectrum less the
  // overlay (channel by channel, scaled by live time), with its variances.
  async function difference(path) {
    state.diff = null;
    if (!path || !$("diff").checked) return;
    try {
      state.diff = await getjson(api + "/subtract?background=" + path);
      $("status").textContent += "; difference: " + state.spectrum.name + " - " +
        state.diff.background_scale.toPrecision(4) + " x " + state.diff.background +
        " (as zelk subtract: channel by channel, by live time), +/- 1 standard deviation";
    } catch (e) {
      $("status").textContent += "; no difference: " + e.message;
    }
  }

  function showRange() {
    const lo = Number($("lo").value), hi = Number($("hi").value);
    if ($("lo").value.trim() === "" || $("hi").value.trim() === "" || !Number.isFinite(lo) || !Number.isFinite(hi) ||
        !(lo < hi)) {
      status("the range is two numbers, the first the smaller (" + (useEnergy() ? state.spectrum.unit : "channels") +
             ")", true);
      return;
    }
    view([lo, hi]);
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
    $("callink").href = "/calibration/" + seg;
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
    $("log").addEventListener("change", () => { state.keepRange = true; draw(); });
    // The region and the range are kept in the axis's units: a new axis drops them.
    $("energy").addEventListener("change", () => { state.region = null; draw(); });
    $("fwhm").addEventListener("change", loadPeaks);
    $("fit").addEventListener("change", () => { state.keepRange = true; draw(); });
    $("range").addEventListener("click", showRange);
    for (const id of ["lo", "hi"]) $(id).addEventListener("keydown", (e) => { if (e.key === "Enter") showRange(); });
    $("all").addEventListener("click", () => view(null));
    $("nuclide").addEventListener("change", () => showLines($("nuclide").value ? [$("nuclide").value] : []));
    $("identify").addEventListener("click", async () => {
      try {
        const id = await identify();
        if (!id) return;
        await showLines(id.nuclides.map((n) => n.nuclide));
        status("identified: " + (id.nuclides.map((n) => n.nuclide).join(", ") || "none"));
      } catch (e) {
        status("identify: " + e.message, true);
      }
    });
    for (const id of ["efficiency", "actbg", "actnuclides", "extrapolate"]) $(id).addEventListener("change", activity);
    const over = () => overlay().catch((e) => status("overlay: " + e.message, true));
    $("overlay").addEventListener("change", over);
    $("scale").addEventListener("change", over);
    $("diff").addEventListener("change", over);
    await loadPeaks();
    const named = calibrated() ? identify().catch((e) => status("identify: " + e.message, true)) : null;
    const listed = getjson("/api/spectra").then((l) => {
      for (const s of l.spectra) {
        if (s.count2 || s.path === seg) continue;
        const o = document.createElement("option");
        o.value = s.path;
        o.textContent = s.name;
        $("overlay").appendChild(o);
        $("actbg").appendChild(o.cloneNode(true));
      }
    });
    const known = tableLines().then((all) => {
      for (const n of [...new Set(all.map((l) => l.nuclide))]) {
        const o = document.createElement("option");
        o.value = n;
        $("nuclides").appendChild(o);
      }
    });
    await Promise.allSettled([named, listed, known]);
    state.ready = true;
  }

  start();
})();
