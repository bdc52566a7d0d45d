"""The experiment and the running server the web view's tests share: the
real spectra of a data folder imported and calibrated from their .cal
files, plus copies under names with spaces, slashes and bytes outside
UTF-8, and `zelk serve --port 0` on the loopback address."""
import os
import signal
import subprocess
import tempfile
import http.client

# Names that only survive a strict, byte-exact path segment.
ODD_NAMES = [b"mix 1k/with space", b"odd \xff\xfe bytes", b"../up", b"per%cent?&x=1"]


def quote(name):
    """Every byte outside A-Z a-z 0-9 - . _ ~ as %XX, as the server writes paths."""
    keep = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"
    return "".join(chr(b) if b in keep else "%%%02X" % b for b in name)


class Experiment:
    def __init__(self, zelk, data):
        self.zelk = zelk
        self.tmp = tempfile.TemporaryDirectory(prefix="zelk-serve-")
        self.db = os.path.join(self.tmp.name, "experiment.db")
        self.names = []
        for f in sorted(os.listdir(data)):
            if not f.endswith(".txt"):
                continue
            name = f[:-4]
            self.cli("import", os.path.join(data, f), "--format", "csv", "--name", name)
            with open(os.path.join(data, name + ".cal")) as c:
                a = c.read().split()
            kind = "linear" if float(a[2]) == 0 and float(a[3]) == 0 else "poly"
            coef = a[:2] if kind == "linear" else (a[:3] if float(a[3]) == 0 else a)
            self.cli("calibrate", name, kind, "keV", *coef)
            self.names.append(name.encode())
        for odd in ODD_NAMES:
            self.cli("copy", "hpge_mix_1k", odd)
        self.server = None

    def cli(self, *args, ok=True):
        r = subprocess.run([self.zelk, "-e", self.db, *args], capture_output=True)
        if ok and r.returncode != 0:
            raise RuntimeError("zelk %s: %s" % (args, r.stderr.decode("latin-1")))
        return r

    def start(self, *extra, port="0"):
        """Another server of this experiment: the process and the URL it printed."""
        # The experiment by -e, which must reach the server zelk runs.
        server = subprocess.Popen([self.zelk, "-e", self.db, "serve", "--port", port, *extra],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        url = server.stdout.readline().decode().strip()
        if not url.startswith("http://127.0.0.1:"):
            server.kill()
            raise RuntimeError("serve printed %r: %s" % (url, server.communicate()[1]))
        return server, url

    def serve(self, *extra):
        self.server, self.url = self.start(*extra)
        self.port = int(self.url.rsplit(":", 1)[1].rstrip("/"))
        return self.url

    def stop(self):
        """Ctrl-C; the status and what the server wrote on standard error."""
        self.server.send_signal(signal.SIGINT)
        try:
            err = self.server.communicate(timeout=60)[1]
        except subprocess.TimeoutExpired:
            self.server.kill()
            raise
        return self.server.returncode, err.decode("latin-1")

    def get(self, target, method="GET", body=None, headers=None):
        """Status, content type and body of a request for `target`, sent byte for byte."""
        st, h, data = self.request(target, method, body, headers)
        return st, h.get("Content-Type"), data

    def request(self, target, method="GET", body=None, headers=None, port=None):
        """Status, headers and body; a Host among `headers` replaces the usual one."""
        headers = headers or {}
        c = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=60)
        try:
            c.putrequest(method, target, skip_host="Host" in headers, skip_accept_encoding=True)
            for k, v in headers.items():
                c.putheader(k, v)
            if body is not None:
                c.putheader("Content-Length", str(len(body)))
            c.endheaders(body)
            r = c.getresponse()
            return r.status, r.headers, r.read()
        finally:
            c.close()
