#!/usr/bin/env bash
# A long run of the live path under a steady load, to catch slow leaks and lost frames (not part of the
# test command). The built program runs the demo race at 20 times its speed in engine mode, with its own
# HOME; stream clients take every variable at 60 updates a second, the routes the overlays read are asked
# every second and a setting is changed every second. At the end it prints the figures and fails when:
#   resident memory grew by 5 % or more after the first minute,
#   the open files or threads grew after the first minute: the fewest seen in the last minute against the
#   fewest seen in the second (the program starts short-lived threads and connections of its own, for an
#   upload or a launch, so a single sample may catch one; a leak raises the fewest too),
#   a client missed more than 1 % of the frames.
# Usage: scripts/soak.sh [--minutes N (30)] [--clients N (10)] [--exe build/vantor]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=30
clients=10
exe=build/vantor
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --clients) clients="$2"; shift 2 ;;
    --exe) exe="$2"; shift 2 ;;
    *) echo "usage: $0 [--minutes N] [--clients N] [--exe path]" >&2; exit 2 ;;
  esac
done
if ! command -v python3 >/dev/null 2>&1; then
  echo "soak.sh needs python3 (apt-get install python3)" >&2
  exit 2
fi
[ -x "$exe" ] || { echo "no $exe: build first (scripts/build.sh)" >&2; exit 2; }
exec python3 - "$exe" "$minutes" "$clients" <<'PY'
import json, os, re, socket, subprocess, sys, tempfile, threading, time

exe, minutes, clients = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
home = tempfile.mkdtemp(prefix="vantor-soak-")
env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_STATE_HOME=home + "/state",
           XDG_DATA_HOME=home + "/data")
env.pop("VANTOR_UPDATED", None)
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
proc = subprocess.Popen([exe, "-engine", "-demo", "-demo-rate", "20", "-port", str(port)], env=env,
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
token = None
start = time.time()
while time.time() - start < 20:
    line = proc.stdout.readline()
    if not line:
        break
    if line.startswith("VANTOR_URL=http://localhost:"):
        port = int(line.strip().rsplit(":", 1)[1].split("/")[0])
    if line.startswith("VANTOR_TOKEN="):
        token = line.strip().split("=", 1)[1]
        break
if token is None:
    print("the program did not start"); sys.exit(2)
cookie = "Cookie: gn_lt=%s\r\n" % token
stop = threading.Event()

def request(method, path, body=b""):
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%sConnection: close\r\nContent-Type: application/json\r\n"
               "Content-Length: %d\r\n\r\n" % (method, path, port, cookie, len(body))).encode() + body)
    data = b""
    while True:
        b = c.recv(65536)
        if not b:
            break
        data += b
    c.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head[9:12]) if len(head) >= 12 else 0
    if b"chunked" in head.lower():
        out = b""
        while rest:
            n, _, rest = rest.partition(b"\r\n")
            n = int(n, 16)
            if n == 0:
                break
            out += rest[:n]; rest = rest[n + 2:]
        rest = out
    return status, rest

class client(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.frames = 0; self.missed = 0; self.step = None; self.last = None; self.error = None
    def run(self):
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=30)
            c.sendall(("GET /api/stream?hz=60&vars=* HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (port, cookie)).encode())
            buf = b""
            steps = {}
            while not stop.is_set():
                b = c.recv(1 << 20)
                if not b:
                    if not stop.is_set():
                        self.error = "the stream ended"
                    return
                buf += b
                cut = buf.rfind(b"\n\n")
                if cut < 0:
                    continue
                text, buf = buf[:cut], buf[cut + 2:]
                for m in re.finditer(rb"event: t\ndata: \{\"k\":(-?\d+)", text):
                    k = int(m.group(1))
                    self.frames += 1
                    if self.last is not None and k > self.last:
                        d = k - self.last
                        steps[d] = steps.get(d, 0) + 1
                        # The demo moves its tick by the same step each frame: the most common step is one frame.
                        if self.frames > 120:
                            self.step = max(steps, key=steps.get)
                            if d > self.step:
                                self.missed += d // self.step - 1
                    self.last = k
            c.close()
        except Exception as e:  # noqa
            self.error = str(e)

readers = [client() for _ in range(clients)]
for r in readers:
    r.start()

# Held while the poller's requests are in flight, so that their sockets are not counted as open files.
quiet = threading.Lock()

def poller():
    n = 0
    while not stop.is_set():
        n += 1
        quiet.acquire()
        for path in ("/api/now", "/api/snapshot", "/api/session", "/api/overlays", "/api/cost"):
            try:
                request("GET", path)
            except Exception:
                pass
        try:
            st, body = request("GET", "/api/config")
            cfg = json.loads(body)["config"]
            cfg["alpha"] = 200 + n % 50
            request("POST", "/api/config", json.dumps(cfg).encode())
        except Exception:
            pass
        quiet.release()
        stop.wait(1)

threading.Thread(target=poller, daemon=True).start()

def sample():
    with quiet:
        return sample_now()

def sample_now():
    pid = proc.pid
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss, threads, fds

end = time.time() + minutes * 60
first = None
most = [0, 0, 0]
samples = []  # (seconds since the start, resident kB, threads, open files) after the first minute
while time.time() < end and proc.poll() is None:
    time.sleep(5)
    if proc.poll() is not None:
        break
    cur = sample()
    if first is None and time.time() - start >= 60:
        first = cur
        for r in readers:
            r.frames0, r.missed0 = r.frames, r.missed
    if first is not None:
        most = [max(a, b) for a, b in zip(most, cur)]
        samples.append((time.time() - start,) + tuple(cur))
stop.set()
alive = proc.poll() is None
last = sample() if alive else (0, 0, 0)
proc.stdin.close()
try:
    proc.wait(10)
except subprocess.TimeoutExpired:
    proc.kill()
if first is None:
    first = last
    most = list(last)
    for r in readers:
        r.frames0, r.missed0 = 0, 0

fails = []
growth = (last[0] - first[0]) * 100.0 / first[0] if first[0] else 0
# The settled counts: the fewest threads and open files in the second minute and in the last one.
if samples:
    early = [x for x in samples if x[0] < 120] or samples[:1]
    late = [x for x in samples if x[0] >= samples[-1][0] - 60]
    settled = [(min(x[i] for x in early), min(x[i] for x in late)) for i in (2, 3)]
else:
    settled = [(first[1], last[1]), (first[2], last[2])]
print("soak: %.1f min, %d clients, demo at rate 20" % (minutes, clients))
print("resident memory: %d kB after the first minute, %d kB at the end (%+.1f %%), most %d kB"
      % (first[0], last[0], growth, most[0]))
print("threads: %d settled after the first minute, %d settled in the last minute, most %d"
      % (settled[0][0], settled[0][1], most[1]))
print("threads every 5 minutes: " + " ".join(str(x[2]) for x in samples[::60]))
print("open files: %d settled after the first minute, %d settled in the last minute, most %d"
      % (settled[1][0], settled[1][1], most[2]))
if not alive:
    fails.append("the program ended")
if growth >= 5:
    fails.append("resident memory grew %.1f %%" % growth)
if settled[0][1] > settled[0][0]:
    fails.append("threads grew from %d to %d" % settled[0])
if settled[1][1] > settled[1][0]:
    fails.append("open files grew from %d to %d" % settled[1])
for i, r in enumerate(readers):
    frames = r.frames - r.frames0
    missed = r.missed - r.missed0
    share = missed * 100.0 / (frames + missed) if frames + missed else 100
    print("client %d: %d frames, %d missed (%.2f %%)%s" % (i, frames, missed, share, " " + r.error if r.error else ""))
    if r.error or share > 1:
        fails.append("client %d missed %.2f %% of frames%s" % (i, share, " (" + r.error + ")" if r.error else ""))
if fails:
    print("FAILED: " + "; ".join(fails))
    sys.exit(1)
print("passed")
PY
