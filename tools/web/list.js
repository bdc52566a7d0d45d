// The list page: every spectrum of the experiment, read a page at a time,
// filtered and sorted here. Only the rows in view are in the document: a
// few dozen row elements, filled again as the list scrolls, is filtered or
// is sorted, so that 10,000 spectra cost what 40 do.
"use strict";
(function () {
  const scroller = document.getElementById("scroller");
  const body = document.querySelector("#spectra tbody");
  const filter = document.getElementById("filter");
  const ROW = 24;     // the height of a row in pixels, as style.css fixes it
  const PAGE = 500;   // spectra a request asks for
  const rows = [];    // every spectrum read so far, in name order
  const keys = [];    // each one's name and title in lower case, for the filter
  let order = [];     // indexes into rows, sorted
  let chosen = [];    // those of order the filter keeps
  let total = 0;
  let sortKey = "name";
  let ascending = true;

  // Spacers above and below the rows in view, for the scroll bar.
  function spacer() {
    const tr = document.createElement("tr");
    tr.className = "pad";
    const td = document.createElement("td");
    td.colSpan = 6;
    tr.appendChild(td);
    return tr;
  }
  const above = spacer(), below = spacer();
  body.append(above, below);
  const pool = [];

  function rowElement() {
    const tr = document.createElement("tr");
    const cells = [];
    for (let k = 0; k < 6; ++k) cells.push(tr.appendChild(document.createElement("td")));
    tr.link = cells[0].appendChild(document.createElement("a"));
    tr.cells6 = cells;
    return tr;
  }

  function seconds(v) { return v === null ? "" : v.toFixed(2); }

  function fill(tr, s) {
    if (tr.shows === s) return;
    tr.shows = s;
    tr.link.href = "/spectrum/" + s.path;
    tr.link.textContent = s.name;
    const c = tr.cells6;
    c[1].textContent = s.count2 ? s.count + " x " + s.count2 : String(s.count);
    c[2].textContent = s.title;
    c[2].title = s.title;
    c[3].textContent = s.calibrated ? "yes" : "no";
    c[4].textContent = seconds(s.live_time);
    c[5].textContent = seconds(s.real_time);
  }

  function setHeight(tr, px) {
    tr.style.display = px > 0 ? "" : "none";
    tr.firstChild.style.height = px + "px";
  }

  // The rows in view, and a few either side.
  function render() {
    const first = Math.max(0, Math.floor(scroller.scrollTop / ROW) - 10);
    const last = Math.min(chosen.length, first + Math.ceil(window.innerHeight / ROW) + 20);
    const n = Math.max(0, last - first);
    while (pool.length < n) pool.push(rowElement());
    for (let k = 0; k < n; ++k) {
      fill(pool[k], rows[chosen[first + k]]);
      if (pool[k].parentNode !== body) body.insertBefore(pool[k], below);
    }
    for (let k = n; k < pool.length && pool[k].parentNode === body; ++k) pool[k].remove();
    setHeight(above, first * ROW);
    setHeight(below, (chosen.length - last) * ROW);
    document.getElementById("shown").textContent =
      chosen.length + " of " + total + (rows.length < total ? " (reading " + rows.length + ")" : "");
  }

  function compare(i, j) {
    const x = rows[i][sortKey], y = rows[j][sortKey];
    if (x === y) return i - j;
    if (x === null) return 1;
    if (y === null) return -1;
    return (x < y ? -1 : 1) * (ascending ? 1 : -1);
  }

  function sort() {
    order = rows.map((_, i) => i);
    // The API's order is the names' own.
    if (sortKey !== "name" || !ascending) order.sort(compare);
  }

  function choose() {
    const want = filter.value.toLowerCase();
    chosen = want ? order.filter((i) => keys[i].includes(want)) : order;
    render();
  }

  for (const th of document.querySelectorAll("th[data-key]")) {
    th.addEventListener("click", () => {
      ascending = sortKey === th.dataset.key ? !ascending : true;
      sortKey = th.dataset.key;
      sort();
      choose();
    });
  }
  filter.addEventListener("input", () => {
    scroller.scrollTop = 0;
    choose();
  });
  let pending = false;
  scroller.addEventListener("scroll", () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; render(); });
  });
  window.addEventListener("resize", render);

  async function read() {
    for (;;) {
      const r = await fetch("/api/spectra?offset=" + rows.length + "&limit=" + PAGE);
      const j = await r.json();
      if (!r.ok) throw new Error(j.error || r.statusText);
      total = j.total;
      for (const s of j.spectra) {
        rows.push(s);
        keys.push(s.name.toLowerCase() + "\n" + s.title.toLowerCase());
      }
      sort();
      choose();
      // A list that changed meanwhile ends where its last page ends.
      if (j.spectra.length < PAGE || rows.length >= total) break;
    }
    window.zelkListed = rows.length;
  }
  read().catch((e) => { document.getElementById("status").textContent = "cannot list the spectra: " + e; });
})();
