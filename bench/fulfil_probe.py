#!/usr/bin/env python3
"""A bare DevTools pipe client that fulfils the page's fetches of one body size from memory, beside
the same bytes over loopback HTTP in the same Chromium, the two taken in turn; for finding where
Chromium spends a fulfilled body's time (run it under perf, strace or Chromium's own tracing).

  with-display.sh openbox python3 bench/fulfil_probe.py [--size KiB] [--rounds N] [--fetches K]
      [--mode cbor|json] [--pipe KiB] [--length] [--trace file.json] [--pause]

Per round: K fetches over each path; printed: the medians (ms) of the page's fetch time, of our
write of the fulfilment, and of Chromium's reply after our last byte, the median of the rounds'
ratios to HTTP, and the pages of memory each Chromium thread touched anew per fetch (minor faults;
a body copied into memory just allocated faults on each of its pages).
--pause waits 8 s after start-up (to attach perf or strace to the printed process's tree).
--mode json speaks the pipe's other form (text with the body in base64), for comparison."""
import argparse, base64, fcntl, http.server, json, os, shutil, socketserver, statistics, struct, subprocess, tempfile, threading, time

F_SETPIPE_SZ = 1031


# --- CBOR as Chromium's pipe speaks it: maps and arrays in envelopes, binary as tag 22 ---
def head(major, n):
    m = major << 5
    if n < 24:
        return bytes([m | n])
    for info, fmt in ((24, '>B'), (25, '>H'), (26, '>I'), (27, '>Q')):
        if n < (1 << (8 * struct.calcsize(fmt))):
            return bytes([m | info]) + struct.pack(fmt, n)


def envelope(inner):
    return b'\xd8\x18\x5a' + struct.pack('>I', len(inner)) + inner


def enc(v, out):
    """Appends v's encoding to out, a list of bytes-like pieces (large bodies kept by reference)."""
    if v is None:
        out.append(b'\xf6')
    elif v is True:
        out.append(b'\xf5')
    elif v is False:
        out.append(b'\xf4')
    elif isinstance(v, int):
        out.append(head(0, v) if v >= 0 else head(1, -v - 1))
    elif isinstance(v, float):
        out.append(b'\xfb' + struct.pack('>d', v))
    elif isinstance(v, str):
        b = v.encode()
        out.append(head(3, len(b)) + b)
    elif isinstance(v, (bytes, memoryview)):
        out.append(b'\xd6' + head(2, len(v)))
        out.append(v)
    elif isinstance(v, list):
        inner = [b'\x9f']
        for e in v:
            enc(e, inner)
        inner.append(b'\xff')
        out.append(b'\xd8\x18\x5a' + struct.pack('>I', sum(len(p) for p in inner)))
        out.extend(inner)
    elif isinstance(v, dict):
        inner = [b'\xbf']
        for k, e in v.items():
            enc(k, inner)
            enc(e, inner)
        inner.append(b'\xff')
        out.append(b'\xd8\x18\x5a' + struct.pack('>I', sum(len(p) for p in inner)))
        out.extend(inner)
    else:
        raise TypeError(type(v))


def dec(d, i=0):
    b = d[i]
    i += 1
    major, info = b >> 5, b & 31
    if info < 24:
        n = info
    elif info == 31:
        n = None
    else:
        size = 1 << (info - 24)
        n = int.from_bytes(d[i:i + size], 'big')
        i += size
    if major == 0:
        return n, i
    if major == 1:
        return -n - 1, i
    if major == 2:
        return bytes(d[i:i + n]).decode('utf-16-le'), i + n
    if major == 3:
        return bytes(d[i:i + n]).decode(), i + n
    if major in (4, 5):
        items = []
        while True:
            if n is None and d[i] == 0xff:
                i += 1
                break
            if n is not None and len(items) == n * (major - 3):
                break
            v, i = dec(d, i)
            items.append(v)
        return (items if major == 4 else dict(zip(items[::2], items[1::2]))), i
    if major == 6:
        if n in (24, 22):  # envelope, binary: the byte string after it
            b2 = d[i]
            i += 1
            info2 = b2 & 31
            size = 1 << (info2 - 24) if info2 >= 24 else 0
            ln = int.from_bytes(d[i:i + size], 'big') if size else info2
            i += size
            if n == 24:
                v, _ = dec(d[i:i + ln], 0)
                return v, i + ln
            return bytes(d[i:i + ln]), i + ln
        return dec(d, i)
    if major == 7:
        if info == 20: return False, i
        if info == 21: return True, i
        if info in (22, 23): return None, i
        if info == 27: return struct.unpack('>d', d[i - 8:i])[0], i
        if info == 26: return struct.unpack('>f', d[i - 4:i])[0], i
    raise ValueError('cbor %x' % b)


class Pipe:
    def __init__(self, mode, pipe_kib):
        self.mode = mode
        self.to_r, self.to_w = os.pipe()
        self.from_r, self.from_w = os.pipe()
        if pipe_kib:
            fcntl.fcntl(self.to_w, F_SETPIPE_SZ, pipe_kib << 10)
        self.next_id = 0
        self.replies = {}
        self.cv = threading.Condition()
        self.on_event = None
        self.inbox = bytearray()
        self.write_lock = threading.Lock()

    def start_reader(self):
        threading.Thread(target=self.read_loop, daemon=True).start()

    def read_loop(self):
        while True:
            chunk = os.read(self.from_r, 1 << 20)
            if not chunk:
                return
            self.inbox += chunk
            while True:
                if self.mode == 'json':
                    z = self.inbox.find(b'\0')
                    if z < 0:
                        break
                    msg = json.loads(bytes(self.inbox[:z]))
                    del self.inbox[:z + 1]
                else:
                    if len(self.inbox) < 7:
                        break
                    ln = struct.unpack('>I', self.inbox[3:7])[0] + 7
                    if len(self.inbox) < ln:
                        break
                    msg, _ = dec(memoryview(self.inbox)[:ln], 0)
                    del self.inbox[:ln]
                self.dispatch(msg)

    def dispatch(self, msg):
        now = time.perf_counter()
        if 'id' in msg:
            with self.cv:
                self.replies[msg['id']] = (msg, now)
                self.cv.notify_all()
        elif self.on_event:
            self.on_event(msg)

    def send(self, method, params=None, session=None):
      with self.write_lock:
        self.next_id += 1
        m = {'id': self.next_id, 'method': method, 'params': params or {}}
        if session:
            m['sessionId'] = session
        if self.mode == 'json':
            if 'body' in m['params']:
                m['params']['body'] = base64.b64encode(m['params']['body']).decode()
            pieces = [json.dumps(m).encode(), b'\0']
        else:
            pieces = []
            enc(m, pieces)
        t0 = time.perf_counter()
        for p in pieces:
            mv = memoryview(p)
            while mv:
                w = os.write(self.to_w, mv)
                mv = mv[w:]
        return m['id'], t0, time.perf_counter()

    def wait(self, id_, limit=60):
        with self.cv:
            self.cv.wait_for(lambda: id_ in self.replies, limit)
            return self.replies.pop(id_)

    def call(self, method, params=None, session=None):
        i, _, _ = self.send(method, params, session)
        msg, _ = self.wait(i)
        if 'error' in msg:
            raise RuntimeError('%s: %s' % (method, msg['error']))
        return msg.get('result', {})


def tree(root):
    kids = {}
    for d in os.listdir('/proc'):
        if d.isdigit():
            try:
                st = open('/proc/%s/stat' % d).read()
            except OSError:
                continue
            kids.setdefault(int(st[st.rfind(')') + 2:].split()[1]), []).append(int(d))
    out = [root]
    for p in out:
        out.extend(kids.get(p, []))
    return out


def faults(root):
    """Minor page faults so far by process role and thread name: each is a page of memory touched fresh."""
    out = {}
    for pid in tree(root):
        try:
            cmd = open('/proc/%d/cmdline' % pid, 'rb').read().replace(b'\0', b' ').split()
            role = next((c[7:].decode() for c in cmd if c.startswith(b'--type=')), 'browser')
            for tid in os.listdir('/proc/%d/task' % pid):
                st = open('/proc/%d/task/%s/stat' % (pid, tid)).read()
                name = st[st.find('(') + 1:st.rfind(')')]
                key = role + '/' + name
                out[key] = out.get(key, 0) + int(st[st.rfind(')') + 2:].split()[7])
        except OSError:
            pass
    return out


def http_server(body):
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'
        disable_nagle_algorithm = True
        def do_GET(self):
            data = b'<p>' if self.path.startswith('/index.html') else body
            self.send_response(200)
            self.send_header('Content-Type', 'text/html' if data is not body else 'application/octet-stream')
            self.send_header('Content-Length', str(len(data)))
            self.send_header('Cache-Control', 'no-store')
            self.end_headers()
            self.wfile.write(data)
        def log_message(self, *a):
            pass
    s = socketserver.ThreadingTCPServer(('127.0.0.1', 0), H)
    s.daemon_threads = True
    threading.Thread(target=s.serve_forever, daemon=True).start()
    return s.server_address[1]


JS = """(async () => { const out = [];
  for (let i = 0; i < %d; ++i) { const t = performance.now(); const r = await fetch('%s?' + Math.random());
    const b = await r.arrayBuffer(); if (b.byteLength != %d) throw new Error('short ' + b.byteLength);
    out.push(performance.now() - t); }
  return JSON.stringify(out); })()"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--size', type=int, default=1024, help='KiB')
    ap.add_argument('--rounds', type=int, default=5)
    ap.add_argument('--fetches', type=int, default=10)
    ap.add_argument('--mode', default='cbor')
    ap.add_argument('--pipe', type=int, default=1024, help="our pipe's capacity, KiB (0: the default)")
    ap.add_argument('--length', action='store_true', help='send Content-Length')
    ap.add_argument('--trace', help="Chromium's own trace of the fulfilled path into this file")
    ap.add_argument('--categories', default='devtools,toplevel,mojom,ipc,net,loading,disabled-by-default-devtools.timeline')
    ap.add_argument('--pause', action='store_true')
    ap.add_argument('--only', default='', help='fulfil or http: that path alone')
    a = ap.parse_args()
    size = a.size << 10
    body = os.urandom(size)
    port = http_server(body)

    p = Pipe(a.mode, a.pipe)
    prof = tempfile.mkdtemp(prefix='probe-')
    r3, w4 = p.to_r, p.from_w
    def child():
        os.dup2(r3, 3)
        os.dup2(w4, 4)
    # As the program starts it (no sandbox: these runs are root's), on the browser the program would run.
    args = [os.environ.get('QUORVANE_BROWSER', '/usr/lib/chromium/chromium'), '--remote-debugging-pipe' + ('=cbor' if a.mode == 'cbor' else ''),
            '--user-data-dir=' + prof, '--no-first-run', '--no-default-browser-check', '--disable-background-networking',
            '--disable-component-update', '--disable-sync', '--password-store=basic', '--test-type',
            '--disable-backgrounding-occluded-windows', '--host-resolver-rules=MAP belmarrow ~NOTFOUND',
            '--unsafely-treat-insecure-origin-as-secure=http://belmarrow', '--no-sandbox', '--ozone-platform=x11', 'about:blank']
    proc = subprocess.Popen(args, preexec_fn=child, close_fds=False,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(r3)
    os.close(w4)
    p.start_reader()

    stats = {'write': [], 'reply': []}
    def on_event(msg):
        if msg.get('method') != 'Fetch.requestPaused':
            return
        prm = msg['params']
        url = prm['request']['url']
        data = b'<p>' if '/index.html' in url else body
        headers = [{'name': 'Content-Type', 'value': 'text/html' if data is not body else 'application/octet-stream'}]
        if a.length:
            headers.append({'name': 'Content-Length', 'value': str(len(data))})
        def go():
            i, t0, t1 = p.send('Fetch.fulfillRequest', {'requestId': prm['requestId'], 'responseCode': 200, 'responseHeaders': headers,
                                                        'body': data}, msg.get('sessionId'))
            if data is body:
                _, tr = p.wait(i)
                stats['write'].append((t1 - t0) * 1e3)
                stats['reply'].append((tr - t1) * 1e3)
        threading.Thread(target=go, daemon=True).start()
    p.on_event = on_event

    def page(url):
        tid = p.call('Target.createTarget', {'url': 'about:blank'})['targetId']
        sid = p.call('Target.attachToTarget', {'targetId': tid, 'flatten': True})['sessionId']
        if url.startswith('http://belmarrow'):
            p.call('Fetch.enable', {'patterns': [{'urlPattern': '*://belmarrow/*'}]}, sid)
        p.call('Page.enable', {}, sid)
        p.call('Page.navigate', {'url': url}, sid)
        for _ in range(100):
            r = p.call('Runtime.evaluate', {'expression': 'document.readyState + location.href'}, sid)
            if r['result']['value'].startswith('complete' + url):
                return sid
            time.sleep(0.1)
        raise RuntimeError('page did not load: ' + url)

    time.sleep(1)
    fulfil = page('http://belmarrow/index.html')
    over_http = page('http://127.0.0.1:%d/index.html' % port)
    print('browser pid %d; mode %s, pipe %s KiB, body %d KiB, Content-Length %s' % (proc.pid, a.mode, a.pipe or 'default', a.size, a.length), flush=True)
    if a.pause:
        time.sleep(8)

    def run(sid, url):
        r = p.call('Runtime.evaluate', {'expression': JS % (a.fetches, url, size), 'awaitPromise': True, 'returnByValue': True}, sid)
        if 'exceptionDetails' in r:
            raise RuntimeError(str(r['exceptionDetails']))
        return json.loads(r['result']['value'])

    def trace_run():
        events = []
        done = threading.Event()
        old = p.on_event
        def tr_event(msg):
            if msg.get('method') == 'Tracing.dataCollected':
                events.extend(msg['params']['value'])
            elif msg.get('method') == 'Tracing.tracingComplete':
                done.set()
            else:
                old(msg)
        p.on_event = tr_event
        p.call('Tracing.start', {'traceConfig': {'includedCategories': a.categories.split(',')}, 'transferMode': 'ReportEvents'})
        run(fulfil, 'http://belmarrow/b.bin')
        p.call('Tracing.end')
        done.wait(60)
        p.on_event = old
        with open(a.trace, 'w') as f:
            json.dump({'traceEvents': events}, f)
        print('trace: %d events in %s' % (len(events), a.trace))

    fl, ht, ratios = [], [], []
    faulted = {'fulfil': {}, 'http': {}}
    for rnd in range(a.rounds):
        order = [('fulfil', fulfil, 'http://belmarrow/b.bin'), ('http', over_http, 'http://127.0.0.1:%d/b.bin' % port)]
        if rnd % 2:
            order.reverse()
        got = {}
        for name, sid, url in order:
            if a.only and name != a.only:
                continue
            before = faults(proc.pid)
            got[name] = statistics.median(run(sid, url))
            for k, v in faults(proc.pid).items():
                faulted[name][k] = faulted[name].get(k, 0) + v - before.get(k, 0)
        if 'fulfil' in got: fl.append(got['fulfil'])
        if 'http' in got: ht.append(got['http'])
        if len(got) == 2:
            ratios.append(got['fulfil'] / got['http'])
        print('round %d: %s' % (rnd, ' '.join('%s %.2f ms' % kv for kv in got.items())), flush=True)
    med = lambda v: statistics.median(v) if v else float('nan')
    print('fetch ms: fulfilled %.2f, HTTP %.2f; ratio (median of rounds) %.2f; our write %.2f ms, reply after our last byte %.2f ms'
          % (med(fl), med(ht), med(ratios), med(stats['write']), med(stats['reply'])), flush=True)
    for name, f in faulted.items():
        n = a.fetches * a.rounds
        top = sorted(((v / n, k) for k, v in f.items() if v / n >= 16), reverse=True)
        if top:
            print('pages touched fresh per fetch (%s, body %d pages): %s' % (name, size // 4096, ', '.join('%s %.0f' % (k, v) for v, k in top)))
    if a.trace:
        trace_run()
    try:
        p.call('Browser.close')
    except Exception:
        pass
    proc.wait(10)
    shutil.rmtree(prof, ignore_errors=True)


if __name__ == '__main__':
    main()
