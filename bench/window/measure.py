"""Measures the window shell and a bare WebKitGTK window; run by run.sh in a desktop session."""
import datetime
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

BUILD, IDLE = sys.argv[1], float(sys.argv[2])
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGE_DIR = os.path.join(ROOT, "src/page")
TICK = os.sysconf("SC_CLK_TCK")


class Handler(http.server.SimpleHTTPRequestHandler):
    """The local service: a desk page, health, and the window's page files for the bare window."""

    def __init__(self, *a, **k):
        super().__init__(*a, directory=PAGE_DIR, **k)

    def do_GET(self):
        if self.path in ("/desk", "/healthz"):
            # Like the service's pages, the desk says hello to the window once it has loaded;
            # a page that doesn't is reloaded by the window, which isn't idle.
            desk = (b"<!doctype html><title>Desk</title><p>The desk</p><script>"
                    b"parent.postMessage({lumetra: 'page', op: 'title', title: 'Desk'}, '*')</script>")
            body = desk if self.path == "/desk" else b"ok"
            self.send_response(200)
            self.send_header("Content-Type", "text/html" if self.path == "/desk" else "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def log_message(self, *a):
        pass


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def rollup(pid):
    vals = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                    vals[parts[0][:-1]] = int(parts[1])
    except OSError:
        pass
    return vals


def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / TICK


def thread_cpu_ns(pid):
    """CPU time of each thread alive now, in nanoseconds (schedstat: no clock-tick rounding)."""
    out = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                out[t] = int(f.read().split()[0])
        except OSError:
            pass
    return out


def fine_cpu_ms(before, after):
    """CPU between two thread_cpu_ns readings: threads that ended meanwhile are left out."""
    return sum(ns - before.get(t, 0) for t, ns in after.items()) / 1e6


def log_epoch(line):
    stamp = line.split()[0].split("=", 1)[1]
    return datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp()


def wait_line(path, needle, limit=30):
    end = time.time() + limit
    while time.time() < end:
        with open(path) as f:
            for line in f:
                if needle in line:
                    return line
        time.sleep(0.01)
    raise SystemExit(f"no line with {needle!r} in {path}")


def memory(pid):
    procs = tree(pid)
    own = rollup(pid)
    # Private counts a library's clean pages too while no other process maps them, so it moves
    # with whatever else runs on the machine; the anonymous pages (heap, stacks, buffers and
    # the libraries' relocated data) are the process's own whatever runs beside it.
    private = own.get("Private_Clean", 0) + own.get("Private_Dirty", 0)
    anonymous = own.get("Anonymous", 0)
    pss = {p: rollup(p).get("Pss", 0) for p in procs}
    return private, anonymous, sum(pss.values()), {f"{name(p)}[{p}]": v for p, v in pss.items()}


def at_rest(pid):
    """A window left alone after its start: its CPU over IDLE seconds (clock ticks, and by
    thread), then its memory."""
    time.sleep(2)  # settle after start-up
    c0, f0 = cpu_ms(pid), thread_cpu_ns(pid)
    time.sleep(IDLE)
    return cpu_ms(pid) - c0, fine_cpu_ms(f0, thread_cpu_ns(pid)), memory(pid)


def bare_window(service, env, tmp, options):
    """Starts the bare window, waits for its page and for IDLE seconds, measures it and ends it."""
    time.sleep(3)  # for the web processes of the window before to end
    out = os.path.join(tmp, "bare.out")
    t0 = time.time()
    bare = subprocess.Popen([os.path.join(BUILD, "bench/window/window_bare"), *options, service + "/index.html"],
                            env=env, stdout=open(out, "w"), stderr=subprocess.DEVNULL)
    loaded = float(wait_line(out, "loaded").split()[1]) - t0
    cpu, fine, (private, anonymous, pss, parts) = at_rest(bare.pid)
    bare.terminate()
    bare.wait(10)
    os.remove(out)
    return dict(loaded=loaded, cpu=cpu, fine=fine, private=private, anonymous=anonymous, pss=pss, parts=parts)


def show_bare(label, m):
    def line(what, text):
        print(f"{label + ' ' + what + ':':44s}{text}")
    line("start -> loaded", f"{m['loaded'] * 1000:7.0f} ms")
    line(f"CPU over {IDLE:.0f} s idle", f"{m['cpu']:7.0f} ms")
    line("CPU by thread", f"{m['fine']:7.1f} ms")
    line("private memory", f"{m['private'] / 1024:7.1f} MB")
    line("anonymous memory", f"{m['anonymous'] / 1024:7.1f} MB")
    line("tree PSS", f"{m['pss'] / 1024:7.1f} MB  " + ", ".join(f"{k} {v / 1024:.1f}" for k, v in m['parts'].items()))


def warm_up(service, env, tmp):
    """Starts each window once, unmeasured and with folders of its own, so that no measured
    start is the first one from cold caches (the shell's would otherwise always be)."""
    warm = dict(env, XDG_CONFIG_HOME=tmp + "/warm/config", XDG_DATA_HOME=tmp + "/warm/data",
                XDG_CACHE_HOME=tmp + "/warm/cache")
    log = os.path.join(tmp, "warm.log")
    shell = subprocess.Popen([os.path.join(BUILD, "src/lumetra")], env=warm, stdout=subprocess.DEVNULL,
                             stderr=open(log, "w"))
    wait_line(log, 'msg="page ready"')
    shell.terminate()
    shell.wait(10)
    out = os.path.join(tmp, "warm.out")
    bare = subprocess.Popen([os.path.join(BUILD, "bench/window/window_bare"), service + "/index.html"], env=warm,
                            stdout=open(out, "w"), stderr=subprocess.DEVNULL)
    wait_line(out, "loaded")
    bare.terminate()
    bare.wait(10)
    time.sleep(3)  # for their web processes to end


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    service = f"http://127.0.0.1:{server.server_address[1]}"
    tmp = tempfile.mkdtemp(prefix="lumetra-bench-")
    env = dict(os.environ, LUMETRA_URL=service, LUMETRA_TEST_LOG="1", XDG_CONFIG_HOME=tmp + "/config",
               XDG_DATA_HOME=tmp + "/data", XDG_CACHE_HOME=tmp + "/cache")
    log = os.path.join(tmp, "shell.log")
    warm_up(service, env, tmp)

    t0 = time.time()
    shell = subprocess.Popen([os.path.join(BUILD, "src/lumetra")], env=env, stdout=subprocess.DEVNULL,
                             stderr=open(log, "w"))
    shown = log_epoch(wait_line(log, 'msg="window shown"')) - t0
    first = log_epoch(wait_line(log, "op=GetStatus")) - t0
    ready = log_epoch(wait_line(log, 'msg="page ready"')) - t0
    idle_cpu, idle_fine, (private, anonymous, pss, parts) = at_rest(shell.pid)
    shell.terminate()
    shell.wait(10)

    bare = bare_window(service, env, tmp, [])
    drawn = bare_window(service, env, tmp, ["--cpu"])
    server.shutdown()
    shutil.rmtree(tmp, ignore_errors=True)

    print(f"start -> window shown:        {shown * 1000:7.0f} ms")
    print(f"start -> page ready:          {ready * 1000:7.0f} ms")
    print(f"start -> first GetStatus:     {first * 1000:7.0f} ms")
    print(f"shell CPU over {IDLE:.0f} s idle:     {idle_cpu:7.0f} ms")
    print(f"shell CPU by thread (fine):   {idle_fine:7.1f} ms")
    print(f"shell private memory:         {private / 1024:7.1f} MB")
    print(f"shell anonymous memory:       {anonymous / 1024:7.1f} MB")
    print(f"shell tree PSS:               {pss / 1024:7.1f} MB  " + ", ".join(f"{k} {v / 1024:.1f}" for k, v in parts.items()))
    show_bare("bare window", bare)
    show_bare("bare, drawn as the shell", drawn)
    print(f"tree PSS shell / bare:        {pss / bare['pss']:7.2f}")
    print(f"anonymous shell / bare:       {anonymous / bare['anonymous']:7.2f}")
    print(f"anonymous shell / bare drawn as the shell: {anonymous / drawn['anonymous']:7.2f}")


main()
