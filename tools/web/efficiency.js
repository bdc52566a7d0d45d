// The efficiency page: a stored efficiency as zelk show --efficiency gives
// it, drawn: its points (those the curve was fitted to and the others),
// the curve with its band of one standard uncertainty, both from the
// server's sampling of the stored curve, and the points' residuals below.
// Every text from the experiment is set as textContent.
"use strict";
(function () {
  const seg = location.pathname.slice("/efficiency/".length);
  const $ = (id) => document.getElementById(id);
  const state = { efficiency: null, curve: [], graph: null, resid: null };
  window.zelkEff = state;

  function cell(tr, text) {
    const td = document.createElement("td");
    td.textContent = text;
    tr.appendChild(td);
  }

  // The page x of an energy on the logarithmic axis (the plotting library's
  // own conversion is linear in x).
  function domX(g, area, e) {
    const [a, b] = g.xAxisRange();
    return area.x + area.w * Math.log(e / a) / Math.log(b / a);
  }

  // The band of the curve, under everything.
  function band(ctx, area, g) {
    const up = [], down = [];
    for (const c of state.curve) {
      const x = domX(g, area, c.energy_keV);
      up.push([x, g.toDomYCoord(c.efficiency * (1 + c.rel_unc))]);
      down.push([x, g.toDomYCoord(c.efficiency * (1 - c.rel_unc))]);
    }
    ctx.fillStyle = "rgba(200, 0, 120, 0.15)";
    ctx.beginPath();
    up.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
    for (let i = down.length - 1; i >= 0; --i) ctx.lineTo(down[i][0], down[i][1]);
    ctx.closePath();
    ctx.fill();
    // The fitted range.
    ctx.strokeStyle = "#999";
    for (const e of [state.efficiency.energy_min_keV, state.efficiency.energy_max_keV]) {
      const x = domX(g, area, e);
      ctx.beginPath();
      ctx.moveTo(x, area.y);
      ctx.lineTo(x, area.y + area.h);
      ctx.stroke();
    }
  }

  async function start() {
    const r = await fetch("/api/efficiencies/" + seg);
    const j = await r.json();
    if (!r.ok) {
      $("status").textContent = "cannot read the efficiency: " + (j.error || r.statusText);
      $("status").className = "error";
      return;
    }
    const e = state.efficiency = j.efficiency;
    state.curve = j.curve;
    $("name").textContent = "efficiency " + e.name;
    document.title = e.name;
    $("about").textContent = e.model + ", e0 = " + e.e0_keV.toFixed(3) + " keV, degree " + e.degree + ", fitted over " +
      e.energy_min_keV.toFixed(2) + " to " + e.energy_max_keV.toFixed(2) + " keV; chi2 " + e.chi2.toFixed(2) +
      " for " + e.dof + " degrees of freedom (covariance scaled by " + e.scale.toFixed(2) + "); from " + e.spectrum +
      (e.background ? " less " + e.background : "") + ", certificate " + e.certificate;
    // One row per energy: the curve's, then the points' (used, not used).
    const rows = [];
    for (const c of j.curve) rows.push([c.energy_keV, c.efficiency, null, null]);
    for (const p of e.points) rows.push([p.energy_keV, null, p.used ? p.efficiency : null, p.used ? null : p.efficiency]);
    rows.sort((a, b) => a[0] - b[0]);
    state.graph = new Dygraph($("plot"), rows, {
      labels: ["energy", "curve", "fitted points", "points not fitted"], colors: ["#c00078", "#1f4e9c", "#e08000"],
      series: {
        curve: { connectSeparatedPoints: true, strokeWidth: 1.5 },
        "fitted points": { strokeWidth: 0, drawPoints: true, pointSize: 3.5 },
        "points not fitted": { strokeWidth: 0, drawPoints: true, pointSize: 3.5 },
      },
      axes: { x: { logscale: true } }, logscale: true, xlabel: "energy (keV)", ylabel: "efficiency",
      legend: "always", labelsDiv: $("legend"), yAxisLabelWidth: 70, underlayCallback: band,
      drawCallback: (g) => {
        if (state.resid) {
          const a = g.xAxisRange(), b = state.resid.xAxisRange();
          if (a[0] !== b[0] || a[1] !== b[1]) state.resid.updateOptions({ dateWindow: a });
        }
      },
    });
    const res = e.points.map((p) => [p.energy_keV, p.used ? 100 * p.residual : null, p.used ? null : 100 * p.residual]);
    res.sort((a, b) => a[0] - b[0]);
    state.resid = new Dygraph($("resid"), res, {
      labels: ["energy", "fitted", "not fitted"], colors: ["#1f4e9c", "#e08000"], strokeWidth: 0, drawPoints: true,
      pointSize: 3, axes: { x: { logscale: true } }, ylabel: "residual (%)", yAxisLabelWidth: 70, legend: "never",
      interactionModel: {}, dateWindow: state.graph.xAxisRange(),
      underlayCallback: (ctx, area, g) => {
        const y = g.toDomYCoord(0);
        ctx.strokeStyle = "#999";
        ctx.beginPath();
        ctx.moveTo(area.x, y);
        ctx.lineTo(area.x + area.w, y);
        ctx.stroke();
      },
    });
    const body = $("points").querySelector("tbody");
    for (const p of e.points) {
      const tr = document.createElement("tr");
      cell(tr, p.energy_keV.toFixed(2));
      cell(tr, p.nuclide);
      cell(tr, p.efficiency.toPrecision(5));
      cell(tr, p.fitted.toPrecision(5));
      cell(tr, (100 * p.residual).toFixed(2));
      cell(tr, p.pull.toFixed(2));
      cell(tr, p.used ? "yes" : "no" + (p.why ? " (" + p.why + ")" : ""));
      body.appendChild(tr);
    }
    state.ready = true;
  }

  start();
})();
