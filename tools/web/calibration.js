// The calibration page: the energy calibration and width model that
// zelk fit NAME --sources LIST --dry-run --json gives (nothing stored),
// drawn: each matched line's energy residual (its energy less the fitted
// calibration's at its peak's channel) and the peaks' widths with the width
// model FWHM(E) = sqrt(w0 + w1 E + w2 E^2) over the energy range. Every text
// from the experiment is set as textContent.
"use strict";
(function () {
  const seg = location.pathname.slice("/calibration/".length);
  const $ = (id) => document.getElementById(id);
  const state = { fit: null, eres: null, width: null };
  window.zelkCal = state;

  function status(text, bad) {
    $("status").textContent = text;
    $("status").className = bad ? "error" : "";
  }
  // The documented forms of the calibration and of the width model.
  const energyAt = (c, ch) => c.reduceRight((e, ck) => e * ch + ck, 0);
  const widthAt = (w, e) => Math.sqrt(w[0] + w[1] * e + w[2] * e * e);

  async function fit() {
    const sources = $("sources").value.trim();
    if (!sources) {
      status("name the sources whose lines the spectrum shows", true);
      return;
    }
    const r = await fetch("/api/spectra/" + seg + "/calibration?sources=" + encodeURIComponent(sources));
    const j = await r.json();
    if (!r.ok) {
      status("calibration: " + (j.error || r.statusText), true);
      return;
    }
    const f = state.fit = j;
    $("about").textContent = "E = " + f.coefficients.map((c, k) => c.toPrecision(7) + (k ? " x" + (k > 1 ? "^" + k : "") : ""))
      .join(" + ") + "; chi2 " + f.chi2.toFixed(2) + " for " + f.dof + " degrees of freedom" +
      (f.width ? "; FWHM(E) = sqrt(" + f.width[0].toPrecision(5) + " + " + f.width[1].toPrecision(5) + " E + " +
                 f.width[2].toPrecision(5) + " E^2) keV" +
                 (f.width_scintillator ? " (scintillator)" : "") : "; no width model");
    const eres = f.points.map((p) => [p.energy, p.energy - energyAt(f.coefficients, p.channel)]);
    eres.sort((a, b) => a[0] - b[0]);
    const opts = { labels: ["energy", "residual (keV)"], colors: ["#1f4e9c"], strokeWidth: 0, drawPoints: true,
                   pointSize: 3.5, xlabel: "energy (keV)", ylabel: "line - fit (keV)", yAxisLabelWidth: 70,
                   legend: "never", xRangePad: 12, file: eres };
    if (state.eres) state.eres.updateOptions(opts); else state.eres = new Dygraph($("eres"), eres, opts);
    if (f.width) {
      const lo = Math.min(...f.points.map((p) => p.energy)), hi = Math.max(...f.points.map((p) => p.energy));
      const rows = [];
      for (let k = 0; k <= 200; ++k) {
        const e = Math.max(1, lo - 0.1 * (hi - lo)) + k * (hi - lo) * 1.2 / 200;
        rows.push([e, widthAt(f.width, e), null]);
      }
      for (const p of f.width_points) rows.push([p.energy, widthAt(f.width, p.energy), p.fwhm]);
      rows.sort((a, b) => a[0] - b[0]);
      const wopts = { labels: ["energy", "model", "peaks"], colors: ["#c00078", "#1f4e9c"],
                      series: { peaks: { strokeWidth: 0, drawPoints: true, pointSize: 3.5 } },
                      xlabel: "energy (keV)", ylabel: "FWHM (keV)", yAxisLabelWidth: 70, legend: "always",
                      labelsDiv: $("legend"), xRangePad: 12, file: rows };
      if (state.width) state.width.updateOptions(wopts); else state.width = new Dygraph($("width"), rows, wopts);
    }
    status(f.points.length + " lines matched");
    state.ready = true;
  }

  let named = seg;
  try {
    named = decodeURIComponent(seg);
  } catch (e) {
    // Bytes that are no UTF-8: the name as the URL has it.
  }
  $("name").textContent = "calibration of " + named;
  $("go").addEventListener("click", fit);
  const given = new URLSearchParams(location.search).get("sources");
  if (given) {
    $("sources").value = given;
    fit();
  }
})();
