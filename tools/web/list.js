// The list page: every spectrum of the experiment, filtered and sorted here.
"use strict";
(function () {
  const body = document.querySelector("#spectra tbody");
  const filter = document.getElementById("filter");
  let rows = [];
  let sortKey = "name";
  let ascending = true;

  function cell(tr, text) {
    const td = document.createElement("td");
    td.textContent = text;
    tr.appendChild(td);
    return td;
  }

  function seconds(v) { return v === null ? "" : v.toFixed(2); }

  function compare(a, b) {
    const x = a[sortKey], y = b[sortKey];
    if (x === y) return 0;
    if (x === null) return 1;
    if (y === null) return -1;
    return (x < y ? -1 : 1) * (ascending ? 1 : -1);
  }

  function draw() {
    const want = filter.value.toLowerCase();
    const chosen = rows.filter((s) => !want || s.name.toLowerCase().includes(want) ||
                                      s.title.toLowerCase().includes(want));
    chosen.sort(compare);
    body.replaceChildren();
    for (const s of chosen) {
      const tr = document.createElement("tr");
      const a = document.createElement("a");
      a.href = "/spectrum/" + s.path;
      a.textContent = s.name;
      cell(tr, "").appendChild(a);
      cell(tr, s.count2 ? s.count + " x " + s.count2 : String(s.count));
      cell(tr, s.title);
      cell(tr, s.calibrated ? "yes" : "no");
      cell(tr, seconds(s.live_time));
      cell(tr, seconds(s.real_time));
      body.appendChild(tr);
    }
    document.getElementById("shown").textContent = chosen.length + " of " + rows.length;
  }

  for (const th of document.querySelectorAll("th[data-key]")) {
    th.addEventListener("click", () => {
      ascending = sortKey === th.dataset.key ? !ascending : true;
      sortKey = th.dataset.key;
      draw();
    });
  }
  filter.addEventListener("input", draw);

  fetch("/api/spectra").then((r) => r.json()).then((j) => {
    rows = j.spectra;
    draw();
  }).catch((e) => { document.getElementById("status").textContent = "cannot list the spectra: " + e; });
})();
