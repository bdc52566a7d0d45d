#!/usr/bin/env python3
"""zelk serve's JSON API over HTTP, against a real server on a free loopback
port: the numbers equal the commands' own output on every real spectrum,
names of any bytes work, bad requests are refused with the right status,
nothing outside the assets and the API is served, and the server survives
1,000 malformed requests and stops cleanly (under the sanitizers when zelk
is the sanitized build).

    api_test.py ZELK DATA_DIR
"""
import http.client
import json
import math
import os
import random
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servertest import ODD_NAMES, Experiment, quote  # noqa: E402

ZELK, DATA = sys.argv[1], sys.argv[2]
E = None


def setUpModule():
    global E
    E = Experiment(ZELK, DATA)
    E.serve()


def tearDownModule():
    if E.server and E.server.poll() is None:
        E.stop()


def cli_text(*args):
    return E.cli(*args).stdout


class Data(unittest.TestCase):
    def test_list_and_pattern(self):
        st, ctype, body = E.get("/api/spectra")
        self.assertEqual((st, ctype), (200, "application/json"))
        listed = json.loads(body)["spectra"]
        want = [line.split(b"\t")[0] for line in cli_text("list").splitlines()]
        self.assertEqual(len(listed), len(want))
        # Every listed path names its spectrum again.
        for s in listed:
            st, _, one = E.get("/api/spectra/" + s["path"])
            self.assertEqual(st, 200, s["name"])
            self.assertEqual(json.loads(one)["spectrum"]["name"], s["name"])
        mix = next(s for s in listed if s["name"] == "hpge_mix_1k")
        self.assertEqual((mix["first"], mix["count"], mix["calibrated"]), (0, 1024, True))
        self.assertEqual({"name", "path", "first", "count", "title", "calibrated", "live_time", "real_time"},
                         set(mix))
        st, _, body = E.get("/api/spectra?pattern=hpge%2A")
        self.assertEqual(sorted(s["name"] for s in json.loads(body)["spectra"]),
                         ["hpge_beach_4k", "hpge_cave_bg_16k", "hpge_kelp_8k", "hpge_mix_1k"])

    def test_list_in_pages(self):
        full = json.loads(E.get("/api/spectra")[2])
        every = full["spectra"]
        self.assertEqual((full["total"], full["offset"]), (len(every), 0))
        n = len(every)
        for offset, limit in [(0, 1), (0, n), (2, 3), (n - 1, 5), (n, 1), (n + 3, 2), (1, 10000)]:
            got = json.loads(E.get("/api/spectra?offset=%d&limit=%d" % (offset, limit))[2])
            self.assertEqual(got["spectra"], every[offset:offset + limit], (offset, limit))
            self.assertEqual((got["total"], got["offset"]), (n, offset))
        # A part of the name or of the title, in any case, with the pattern too.
        E.cli("title", "csi_co60", "Cobalt CHECK source")
        for query, names in [("filter=KELP", ["hpge_kelp_8k"]), ("filter=check", ["csi_co60"]),
                             ("filter=%20bytes", ["odd \u00ff\u00fe bytes"]),
                             ("filter=hpge&pattern=*1k", ["hpge_mix_1k"]), ("filter=nothing-like-it", []),
                             ("filter=hpge&offset=1&limit=2", ["hpge_cave_bg_16k", "hpge_kelp_8k"])]:
            got = json.loads(E.get("/api/spectra?" + query)[2])
            self.assertEqual([s["name"] for s in got["spectra"]], names, query)
        self.assertEqual(json.loads(E.get("/api/spectra?filter=hpge&limit=1")[2])["total"], 4)
        for bad in ["offset=-1", "offset=x", "limit=0", "limit=10001", "limit=", "offset=1e3", "limit=5&limit=6"]:
            st, _, body = E.get("/api/spectra?" + bad)
            self.assertEqual(st, 400, bad)
            self.assertIn("error", json.loads(body))

    def test_spectrum_is_show_json_and_counts(self):
        for name in [b"hpge_cave_bg_16k", b"csi_cs137"] + ODD_NAMES:
            st, _, body = E.get("/api/spectra/" + quote(name))
            self.assertEqual(st, 200, name)
            got = json.loads(body)
            self.assertEqual(got["spectrum"], json.loads(cli_text("show", "--format", "json", "--", name)))
            counts = [int(line.split()[1]) for line in cli_text("get", "--", name).splitlines()]
            self.assertEqual(got["counts"], counts)

    def test_peaks_equal_cli_on_every_real_spectrum(self):
        for name in E.names:
            for query, opts in [("fwhm=6", ["--fwhm", "6"]), ("fwhm=3.5&accept=25", ["--fwhm", "3.5", "--accept", "25"])]:
                st, _, body = E.get("/api/spectra/%s/peaks?%s" % (quote(name), query))
                self.assertEqual(st, 200, (name, query))
                self.assertEqual(body, cli_text("peaks", name, *opts, "--format", "json"), (name, query))

    def test_fit_is_peaks_fit_json_on_every_real_spectrum(self):
        # Byte for byte, with the width as the command would take it; a CsI
        # spectrum and one with an odd name among them.
        for name in E.names + ODD_NAMES[:1]:
            for query, opts in [("", []), ("&fwhm=20", ["--fwhm", "20"]), ("&fwhm=auto", ["--fwhm", "auto"])]:
                st, _, body = E.get("/api/spectra/%s/peaks?fit=1%s" % (quote(name), query))
                run = E.cli("peaks", "--fit", *opts, "--format", "json", "--", name, ok=False)
                if run.returncode == 0:
                    self.assertEqual((st, body), (200, run.stdout), (name, query))
                else:
                    # No width calibration for auto: refused, as the command does.
                    self.assertEqual(st, 422, (name, query))
                    self.assertIn(json.loads(body)["error"], run.stderr.decode(), (name, query))
        # fit=0 is the search.
        st, _, body = E.get("/api/spectra/hpge_mix_1k/peaks?fit=0&fwhm=6")
        self.assertEqual(body, cli_text("peaks", "hpge_mix_1k", "--fwhm", "6", "--format", "json"))

    def test_a_kept_fit_is_not_given_for_a_changed_spectrum(self):
        # Each server process keeps its last fits: asked often enough that
        # every process has one, then the calibration, the counts and a fact
        # change, and every answer is the command's for the spectrum as it
        # is now.
        E.cli("copy", "hpge_mix_1k", "fitkept")
        target = "/api/spectra/fitkept/peaks?fit=1"

        def same_as_cli(what):
            want = cli_text("peaks", "fitkept", "--fit", "--format", "json")
            for _ in range(40):
                self.assertEqual(E.get(target)[2], want, what)
            return want

        first = same_as_cli("as copied")
        E.cli("calibrate", "fitkept", "poly", "keV", "1", "1.3", "0")
        self.assertNotEqual(same_as_cli("a new calibration"), first)
        counts = [int(line.split()[1]) for line in cli_text("get", "fitkept").splitlines()]
        counts[500] += 3000
        subprocess.run([ZELK, "-e", E.db, "put", "fitkept"], input=("\n".join(map(str, counts)) + "\n").encode(),
                       check=True)
        self.assertEqual(json.loads(same_as_cli("new counts"))[0]["spectrum"], "fitkept")
        E.cli("delete", "fitkept")
        self.assertEqual(E.get(target)[0], 404)

    def test_activity_is_the_commands_json(self):
        iaea = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../shared/data/refspectra/iaea2002-small")
        if not os.path.exists(os.path.join(iaea, "maritsmall.spe")):
            self.skipTest("no reference spectra at %s (they are never in the repository)" % iaea)
        for name, sources in [("maricsmall", "Am-241,Cd-109,Co-57,Ce-139,Hg-203,Sn-113,Cs-137,Mn-54,Y-88,Zn-65"),
                              ("BGSMALLMARI", "K-40,Ra-226,Th-232"), ("maritsmall", "Ba-133,Co-60,Eu-152,Na-22")]:
            E.cli("import", os.path.join(iaea, name + ".spe"))
            E.cli("fit", name, "--sources", sources)
        E.cli("efficiency", "maricsmall", "--certificate", os.path.join(iaea, "maric_certificate.tsv"),
              "--background", "BGSMALLMARI", "--timezone", "+01:00", "--save", "marinelli")
        base = "/api/spectra/maritsmall/activity?efficiency=marinelli&"
        for query, opts in [("nuclides=Ba-133%2CEu-152", ["--nuclides", "Ba-133,Eu-152"]),
                            ("nuclides=Co-60&background=BGSMALLMARI&extrapolate=1&timezone=%2B01:00&at=2002-11-01T12:00:00-05:00",
                             ["--nuclides", "Co-60", "--background", "BGSMALLMARI", "--extrapolate", "--timezone", "+01:00",
                              "--at", "2002-11-01T12:00:00-05:00"])]:
            st, _, body = E.get(base + query)
            self.assertEqual((st, body), (200, cli_text("activity", "maritsmall", "--efficiency", "marinelli", *opts,
                                                        "--format", "json")), query)
        for query, status in [("nuclides=Co-60", 422),        # beyond the curve without extrapolate
                              ("nuclides=Nope-1", 422), ("nuclides=Co-60&extrapolate=2", 400)]:
            st, _, body = E.get(base + query)
            self.assertEqual(st, status, query)
            self.assertIn("error", json.loads(body))
        # Without nuclides the command takes identification's: the same
        # answer as the command, or 422 where the command fails.
        st, _, body = E.get(base.rstrip("&"))
        r = E.cli("activity", "maritsmall", "--efficiency", "marinelli", "--format", "json", ok=False)
        if r.returncode == 0:
            self.assertEqual((st, body), (200, r.stdout))
        else:
            self.assertEqual(st, 422)
            self.assertIn("error", json.loads(body))
        st, _, _ = E.get("/api/spectra/maritsmall/activity?efficiency=none&nuclides=Co-60")
        self.assertEqual(st, 422)
        # The efficiency: zelk show --efficiency's JSON, and its curve, which
        # is the stored model ln eff = sum c_k ln(E/e0)^k with the relative
        # uncertainty of its covariance.
        st, _, body = E.get("/api/efficiencies/marinelli")
        self.assertEqual(st, 200)
        got = json.loads(body)
        shown = json.loads(cli_text("show", "--efficiency", "marinelli", "--format", "json"))
        self.assertEqual(got["efficiency"], shown)
        c, cov, e0 = shown["coefficients"], shown["covariance"], shown["e0_keV"]
        self.assertEqual(len(got["curve"]), 200)
        for point in got["curve"]:
            x = math.log(point["energy_keV"] / e0)
            g = [x ** k for k in range(len(c))]
            self.assertAlmostEqual(point["efficiency"] / math.exp(sum(ck * gk for ck, gk in zip(c, g))), 1, places=12)
            var = sum(g[i] * cov[i][j] * g[j] for i in range(len(c)) for j in range(len(c)))
            self.assertAlmostEqual(point["rel_unc"], math.sqrt(var), places=12)
            self.assertEqual(point["inside"], shown["energy_min_keV"] <= point["energy_keV"] <= shown["energy_max_keV"])
        self.assertEqual(E.get("/api/efficiencies/none")[0], 422)
        self.assertEqual(E.get("/api/efficiencies/x%zz")[0], 400)
        self.assertEqual(E.get("/api/efficiencies/marinelli?x=1")[0], 400)

    def test_calibration_is_fit_dry_run_json(self):
        before = cli_text("show", "hpge_mix_1k", "--format", "json")
        for query, opts in [("sources=Co-60%2CCs-137%2CCo-57%2CCd-109", ["--sources", "Co-60,Cs-137,Co-57,Cd-109"]),
                            ("sources=Co-60,Cs-137,Co-57&degree=1", ["--sources", "Co-60,Cs-137,Co-57", "--degree", "1"])]:
            st, _, body = E.get("/api/spectra/hpge_mix_1k/calibration?" + query)
            self.assertEqual((st, body), (200, cli_text("fit", "hpge_mix_1k", *opts, "--dry-run", "--json")), query)
        self.assertEqual(cli_text("show", "hpge_mix_1k", "--format", "json"), before)
        for query, status in [("", 400), ("sources=Nope-1", 422), ("sources=Co-60&degree=7", 400),
                              ("sources=Co-60&lines=x", 400)]:
            self.assertEqual(E.get("/api/spectra/hpge_mix_1k/calibration?" + query)[0], status, query)

    def test_integrate_equals_cli_on_every_real_spectrum(self):
        for name in E.names:
            count = json.loads(E.get("/api/spectra/" + quote(name))[2])["spectrum"]["count"]
            lo, hi = count // 3, count // 3 + 25
            st, _, body = E.get("/api/spectra/%s/integrate?lo=%d&hi=%d" % (quote(name), lo, hi))
            self.assertEqual(st, 200, name)
            self.assertEqual(body, cli_text("integrate", name, str(lo), str(hi), "--format", "json"))
            st, _, body = E.get("/api/spectra/%s/integrate?lo=655.5&hi=667&energy=1" % quote(name))
            self.assertEqual(body, cli_text("integrate", name, "655.5", "667", "--energy", "--format", "json"))

    def test_identify_is_the_commands_report(self):
        for name in [b"hpge_mix_1k", b"csi_co60"]:
            st, _, body = E.get("/api/spectra/%s/identify?fwhm=4" % quote(name))
            self.assertEqual(st, 200)
            got = json.loads(body)
            report = cli_text("identify", name, "--fwhm", "4").decode()
            self.assertEqual(got["report"], report)
            for n in got["nuclides"]:
                self.assertRegex(report, "(?m)^" + n + " ")
            # format=json: the command's JSON as it prints it.
            st, ctype, body = E.get("/api/spectra/%s/identify?fwhm=4&format=json" % quote(name))
            self.assertEqual((st, ctype), (200, "application/json"))
            self.assertEqual(body, cli_text("identify", name, "--fwhm", "4", "--format", "json"))
        st, _, body = E.get("/api/spectra/csi_cs137/identify?format=json")
        self.assertEqual(body, cli_text("identify", "csi_cs137", "--format", "json"))
        # Without a width, identify's own default.
        st, _, body = E.get("/api/spectra/hpge_kelp_8k/identify")
        self.assertIn("K-40", json.loads(body)["nuclides"])

    def test_line_table(self):
        st, _, body = E.get("/api/lines?nuclide=Cs-137")
        lines = json.loads(body)["lines"]
        self.assertTrue(lines and all(l["nuclide"] == "Cs-137" for l in lines))
        self.assertTrue(any(abs(l["energy"] - 661.657) < 0.01 for l in lines))


class Refused(unittest.TestCase):
    def test_bad_requests(self):
        mix = "/api/spectra/hpge_mix_1k"
        cases = [
            ("/api/spectra/nope", 404),
            ("/api/spectra/nope/peaks", 404),
            ("/api/spectra/", 404),
            ("/api/spectra/hpge_mix_1k/other", 404),
            ("/api/other", 404),
            ("/api/spectra/x%zz", 400),
            ("/api/spectra/x%4", 400),
            ("/api/spectra?pattern=%g1", 400),
            ("/api/spectra?colour=red", 400),
            (mix + "/peaks?fwhm=6&fwhm=7", 400),
            (mix + "/peaks?fwhm=abc", 400),
            (mix + "/peaks?fwhm=500", 400),
            (mix + "/peaks?lo=3", 400),
            (mix + "/peaks?fit=2", 400),
            (mix + "/peaks?fit=1&accept=20", 400),
            (mix + "/peaks?fit=1&fwhm=wide", 400),
            (mix + "/identify?format=csv", 400),
            (mix + "/identify?format=json&format=json", 400),
            (mix + "/integrate?lo=10", 400),
            (mix + "/integrate?lo=10&hi=10", 400),
            (mix + "/integrate?lo=1.5&hi=20", 400),
            (mix + "/integrate?lo=10&hi=20&energy=yes", 400),
            (mix + "/integrate?lo=5000&hi=6000", 422),
            ("/api/spectra/" + "x" * 300, 404),
        ]
        for target, status in cases:
            st, ctype, body = E.get(target)
            self.assertEqual(st, status, target)
            self.assertEqual(ctype, "application/json", target)
            self.assertIn("error", json.loads(body), target)

    def test_nothing_outside_assets_and_api(self):
        cases = [
            "/assets/../index.html", "/assets/%2e%2e/index.html", "/assets/..%2fserve.cpp", "/../../etc/passwd",
            "/%2e%2e/%2e%2e/etc/passwd", "/assets/", "/assets/list.js/x", "/index.html", "/spectrum.html",
            "/api/spectra/..%2f..%2fetc%2fpasswd", "/spectrum/nope", "/spectrum/%3Cscript%3Ealert(1)%3C%2Fscript%3E",
            "//etc/passwd", "/tools/web/list.js", "/CMakeLists.txt",
        ]
        for target in cases:
            st, _, body = E.get(target)
            self.assertEqual(st, 404, target)
            self.assertNotIn(b"<script>", body, target)
            self.assertNotIn(b"root:", body, target)
        for target, ctype in [("/", "text/html"), ("/spectrum/hpge_mix_1k", "text/html"),
                              ("/spectrum/" + quote(ODD_NAMES[1]), "text/html"),
                              ("/assets/dygraph.min.js", "text/javascript"), ("/assets/style.css", "text/css")]:
            st, got, _ = E.get(target)
            self.assertEqual(st, 200, target)
            self.assertTrue(got.startswith(ctype), (target, got))

    def test_read_only_and_size_limits(self):
        for method in ["POST", "PUT", "DELETE", "PATCH"]:
            self.assertEqual(E.get("/api/spectra/hpge_mix_1k", method=method, body=b"")[0], 405, method)
        self.assertEqual(E.get("/api/spectra", body=b"x" * 100000)[0], 413)
        self.assertEqual(E.get("/api/spectra/" + "a" * 20000)[0], 414)
        self.assertIn(E.get("/api/spectra", headers={"X-Big": "b" * 20000})[0], (400, 431))
        self.assertEqual(E.get("/api/spectra")[0], 200)


def malformed(rng):
    """One request that is wrong in some way."""
    junk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300)))
    choices = [
        junk,
        b"GET\r\n\r\n",
        b"GET / HTTP/9.9\r\n\r\n",
        b"GET /api/spectra HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
        b"GET /api/spectra HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
        b"GET /api/spectra HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        b"GET /api/spectra/%" + junk[:20] + b" HTTP/1.1\r\n\r\n",
        b"GET /api/spectra/hpge_mix_1k/peaks?fwhm=" + junk[:40] + b" HTTP/1.1\r\n\r\n",
        b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n",
        b"GET / HTTP/1.1\r\n" + b"H: v\r\n" * 200 + b"\r\n",
        b"GET / HTTP/1.1\r\nHost: x",  # cut off
        b"\x00\x00\x00\x00",
        b"GET /api/spectra?pattern=" + b"[" * 500 + b" HTTP/1.1\r\n\r\n",
    ]
    return rng.choice(choices)


class Robust(unittest.TestCase):
    def test_1000_malformed_requests_then_clean_stop(self):
        rng = random.Random(19)
        reqs = [malformed(rng) for _ in range(1000)]

        def send(part):
            for r in part:
                with socket.create_connection(("127.0.0.1", E.port), timeout=30) as s:
                    s.sendall(r)
                    s.shutdown(socket.SHUT_WR)
                    try:
                        while s.recv(65536):
                            pass
                    except (ConnectionResetError, socket.timeout):
                        pass

        threads = [threading.Thread(target=send, args=(reqs[k::4],)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertIsNone(E.server.poll(), "the server died")
        # Answers still, also many at once.
        results = []
        workers = [threading.Thread(target=lambda: results.append(E.get("/api/spectra/hpge_mix_1k")[0]))
                   for _ in range(8)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertEqual(results, [200] * 8)
        t0 = time.perf_counter()
        for _ in range(20):
            E.get("/api/spectra/hpge_cave_bg_16k")
        print("one 16384-channel spectrum: %.1f ms a request" % ((time.perf_counter() - t0) * 50), file=sys.stderr)
        status, err = E.stop()
        self.assertEqual(status, 0, err)
        for bad in ["Sanitizer", "runtime error", "LeakSanitizer"]:
            self.assertNotIn(bad, err)
        self.assertTrue(err.rstrip().endswith("zelk: serve: stopped"), err)


def port_of(url):
    return int(url.rsplit(":", 1)[1].rstrip("/"))


def stop_within(server, seconds):
    """SIGTERM; the seconds the server took to end, which must be under `seconds`."""
    t0 = time.perf_counter()
    server.send_signal(signal.SIGTERM)
    try:
        _, err = server.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        server.kill()
        server.communicate()
        raise AssertionError("the server did not end within %g s of SIGTERM" % seconds)
    return server.returncode, time.perf_counter() - t0, err.decode("latin-1")


class Hosts(unittest.TestCase):
    """A page of another site whose name is pointed at this machine sends
    that name as Host: refused, so that it cannot read the experiment."""

    def test_only_this_servers_names(self):
        p = E.port
        cases = [
            ("127.0.0.1:%d" % p, 200),
            ("localhost:%d" % p, 200),
            ("LocalHost:%d" % p, 200),
            ("attacker.example:%d" % p, 421),
            ("attacker.example", 421),
            ("localhost", 421),
            ("127.0.0.1:%d" % (p + 1), 421),
            ("127.0.0.1:%dx" % p, 421),
            ("127.0.0.2:%d" % p, 421),
            ("localhost.attacker.example:%d" % p, 421),
            ("127.0.0.1:%d@attacker.example" % p, 421),
            ("", 421),
        ]
        for host, status in cases:
            for target in ["/api/spectra", "/", "/api/spectra/hpge_mix_1k", "/assets/list.js"]:
                st, h, body = E.request(target, headers={"Host": host})
                self.assertEqual(st, status, (host, target))
                if status == 421:
                    self.assertIn("error", json.loads(body))
                    self.assertNotIn(b"hpge", body)
        # No Host at all (HTTP/1.0 lets a client leave it out).
        with socket.create_connection(("127.0.0.1", p), timeout=30) as s:
            s.sendall(b"GET /api/spectra HTTP/1.0\r\n\r\n")
            got = b""
            while chunk := s.recv(65536):
                got += chunk
        self.assertTrue(got.startswith(b"HTTP/1.1 421"), got[:40])

    def test_allowed_names(self):
        server, url = E.start("--allow-host", "Spectra.lab.example", "other.example")
        try:
            p = port_of(url)
            for host, status in [("spectra.lab.example:%d" % p, 200), ("other.example:%d" % p, 200),
                                 ("localhost:%d" % p, 200), ("lab.example:%d" % p, 421),
                                 ("spectra.lab.example:%d" % (p + 1), 421)]:
                self.assertEqual(E.request("/api/spectra", headers={"Host": host}, port=p)[0], status, host)
        finally:
            self.assertEqual(stop_within(server, 30)[0], 0)
        for bad in ["", "a b", "x/y", "name:80", "<x>"]:
            r = E.cli("serve", "--port", "0", "--allow-host", bad, ok=False)
            self.assertEqual(r.returncode, 2, bad)


class Network(unittest.TestCase):
    def test_no_slow_compression_on_loopback(self):
        # The library's brotli at its slowest took 25 times as long as the
        # answer itself; on this machine's own connection nothing pays.
        for enc in ["br", "gzip", "br, gzip, deflate"]:
            st, h, body = E.request("/api/spectra/hpge_cave_bg_16k", headers={"Accept-Encoding": enc})
            self.assertEqual(st, 200)
            self.assertIsNone(h.get("Content-Encoding"), enc)
            self.assertEqual(len(json.loads(body)["counts"]), 16384)

    def test_small_answers_on_a_kept_alive_connection_are_not_held_back(self):
        # Without TCP_NODELAY each waited ~40 ms for the client's delayed ACK.
        c = http.client.HTTPConnection("127.0.0.1", E.port, timeout=30)
        try:
            c.request("GET", "/api/lines?nuclide=Cs-137")
            c.getresponse().read()
            t0 = time.perf_counter()
            for _ in range(20):
                c.request("GET", "/api/lines?nuclide=Cs-137")
                r = c.getresponse()
                r.read()
                self.assertEqual(r.status, 200)
            took = time.perf_counter() - t0
        finally:
            c.close()
        self.assertLess(took, 0.4, "20 small answers took %.3f s" % took)

    def test_idle_kept_alive_clients_do_not_hold_the_server(self):
        # More idle kept-alive connections than the library's pool had
        # threads; each new client is still answered at once.
        idle = []
        worst = 0.0
        try:
            for _ in range(max(40, (os.cpu_count() or 1) + 8)):
                t0 = time.perf_counter()
                c = http.client.HTTPConnection("127.0.0.1", E.port, timeout=30)
                c.request("GET", "/assets/style.css")
                c.getresponse().read()
                worst = max(worst, time.perf_counter() - t0)
                idle.append(c)
            t0 = time.perf_counter()
            self.assertEqual(E.get("/api/spectra/hpge_mix_1k")[0], 200)
            worst = max(worst, time.perf_counter() - t0)
        finally:
            for c in idle:
                c.close()
        self.assertLess(worst, 1.0, "a new client waited %.2f s" % worst)

    def test_second_server_on_the_port_is_refused(self):
        first, url = E.start()
        try:
            r = subprocess.Popen([ZELK, "-e", E.db, "serve", "--port", str(port_of(url))],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                out, err = r.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                r.kill()
                r.communicate()
                self.fail("a second server started on the same port")
            self.assertEqual(r.returncode, 1)
            self.assertIn(b"cannot listen", err)
            self.assertEqual(out, b"")
            self.assertEqual(E.request("/api/spectra", port=port_of(url))[0], 200)
        finally:
            self.assertEqual(stop_within(first, 30)[0], 0)

    def test_wildcard_warns_and_prints_a_url_that_works(self):
        # Bound for a moment only; every request goes to the loopback address.
        server, url = E.start("--bind", "0.0.0.0")
        try:
            self.assertTrue(url.startswith("http://127.0.0.1:"), url)
            self.assertEqual(E.request("/api/spectra", port=port_of(url))[0], 200)
        finally:
            status, _, err = stop_within(server, 30)
        self.assertEqual(status, 0)
        self.assertRegex(err, r"warning: .*0\.0\.0\.0.*whole experiment")
        # The loopback address has no warning.
        self.assertNotIn("warning", E.cli("serve", "--port", "70000", ok=False).stderr.decode())


class Slow(unittest.TestCase):
    """Clients that send a request a byte at a time: each is cut off once its
    request has taken the bound (5 s), others are answered meanwhile, and a
    SIGTERM ends the server within a second whatever they do."""

    def trickle(self, port, n):
        socks = []
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(b"GET /api/spectra HTTP/1.1\r\n")
            socks.append(s)
        return socks

    def test_slow_clients(self):
        server, url = E.start()
        port = port_of(url)
        # More than the library's own pool of threads, wherever it runs.
        n = max(16, (os.cpu_count() or 1) + 2)
        socks = self.trickle(port, n)
        started = time.perf_counter()
        cut = {}
        stop = threading.Event()

        def drip():
            # A header byte from each every 0.5 s, for at most 12 s.
            while not stop.is_set() and time.perf_counter() - started < 12 and len(cut) < n:
                for k, s in enumerate(socks):
                    if k in cut:
                        continue
                    try:
                        s.sendall(b"X")
                    except OSError:
                        cut[k] = time.perf_counter() - started
                r, _, _ = select.select([s for k, s in enumerate(socks) if k not in cut], [], [], 0)
                for s in r:
                    cut.setdefault(socks.index(s), time.perf_counter() - started)
                time.sleep(0.5)

        t = threading.Thread(target=drip)
        t.start()
        try:
            worst = 0.0
            for _ in range(10):
                t0 = time.perf_counter()
                st, _, _ = E.request("/api/spectra/hpge_mix_1k", port=port)
                worst = max(worst, time.perf_counter() - t0)
                self.assertEqual(st, 200)
                time.sleep(0.2)
            self.assertLess(worst, 1.5, "another client waited %.2f s" % worst)
            t.join()
            self.assertEqual(len(cut), n, "slow clients still held after 12 s")
            self.assertLess(max(cut.values()), 8, cut)
            self.assertGreater(min(cut.values()), 4, cut)
        finally:
            stop.set()
            t.join()
            for s in socks:
                s.close()
        # Slow clients in the middle of their requests do not hold up a stop.
        socks = self.trickle(port, 4)
        time.sleep(0.3)
        try:
            status, took, err = stop_within(server, 10)
        finally:
            for s in socks:
                s.close()
        print("stopped %.2f s after SIGTERM with 4 slow clients" % took, file=sys.stderr)
        self.assertEqual(status, 0, err)
        self.assertLess(took, 1.2)
        self.assertTrue(err.rstrip().endswith("zelk: serve: stopped"), err)


class Binding(unittest.TestCase):
    def test_only_numeric_addresses(self):
        for bad in ["localhost", "example.org", "127.0.0.1; rm -rf /", ""]:
            r = E.cli("serve", "--bind", bad, "--port", "0", ok=False)
            self.assertEqual(r.returncode, 2, bad)
            self.assertIn(b"numeric", r.stderr)
        r = E.cli("serve", "--port", "70000", ok=False)
        self.assertEqual(r.returncode, 2)

    def test_an_experiment_that_does_not_open(self):
        # No URL, and the reason once, from however many server processes.
        missing = os.path.join(E.tmp.name, "no-such-folder", "x.db")
        r = subprocess.run([ZELK, "-e", missing, "serve", "--port", "0"], capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr.count(b"cannot open"), 1, r.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
