# Independent reference of the region integration, from the written rules:
# float32 where they say single precision, Python floats (IEEE double) elsewhere.
# single=False gives the same sums all in double, and a set of step names
# ('aerr','V','sv','cerr','g','U','su') holds only those in float32: to find tables
# where one single-precision step changes what the report prints.
import math, struct, random, sys

def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]

K = f32(2.35)
TINY = f32(1e-6)

ALL = {'aerr','V','sv','cerr','g','U','su'}
def integ(c, lo, hi, single=True):
    steps = ALL if single is True else (set() if single is False else single)
    S = lambda k: f32 if k in steps else (lambda x: x)
    n = hi - lo
    dn = float(n)
    c0, cn = float(c[0]), float(c[n])
    line = lambda i: ((dn - i) * c0 + i * cn) / dn
    T = B = mn = mt = 0.0
    for i in range(n + 1):
        ci, bi = float(c[i]), line(i)
        T += ci; B += bi; mn += i * (ci - bi); mt += i * ci
    A = T - B; mom = mn; ok = True; fromtotal = False
    if not A > 0:
        ok = False; fromtotal = True; A = T; mom = mt
    if abs(A) > TINY:
        cen = lo + mom / A
    else:
        cen = float(int((lo + hi) / 2))
    aerr = 0.0
    if not (T + B > 0): ok = False
    if ok: aerr = S('aerr')(math.sqrt(T + B))
    d = cen - lo
    V = 0.0; W = 0.0
    for i in range(n + 1):
        ci, bi = float(c[i]), line(i)
        x = i - d
        V = S('V')(V + (ci + bi) * (x * x))
        W += (ci - bi) * (x * x)
    cerr = 0.0; width = 0.0; werr = 0.0
    if not (V > 0) or not (W > 0): ok = False
    if ok:
        cerr = S('cerr')(S('sv')(math.sqrt(V)) / A)
        width = K * math.sqrt(W / A)
        wsq = width * width
        U = 0.0
        for i in range(n + 1):
            ci, bi = float(c[i]), line(i)
            kx = K * (i - d)
            g = S('g')(kx * kx - wsq)
            U = S('U')(U + (g * g) * (ci + bi))
        if not (U > 0) or not (width > TINY):
            ok = False
        else:
            werr = S('su')(math.sqrt(U)) / (2 * width * A)
    return dict(T=T, B=B, A=A, cen=cen, cerr=cerr, width=width, werr=werr, aerr=aerr,
                ok=ok, fromtotal=fromtotal)

def fields(r):
    return ('%.2f' % r['cen'], '%.4f' % r['cerr'], '%.2f' % r['width'], '%.4f' % r['werr'],
            '%.2f' % r['aerr'], r['ok'])

if __name__ == '__main__':
    print(integ([2, 4, 8, 4, 2], 10, 14))
