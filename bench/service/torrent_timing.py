#!/usr/bin/env python3
"""Client side of bench/service/torrent: times one play of a torrent's
stream, or reads one whole while sampling a process's memory. Prints one
line of key=value figures; asserts nothing.

  torrent_timing.py ours SERVICE_PORT LINK MIDDLE
  torrent_timing.py peerflix MIDDLE -- COMMAND...
  torrent_timing.py memory-ours SERVICE_PORT LINK SERVICE_PID
  torrent_timing.py memory-peerflix -- COMMAND...
"""
import http.client
import re
import subprocess
import sys
import threading
import time
import urllib.parse

FOUR_MB = 4 * 1024 * 1024


def get(port, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("GET", path, headers=headers or {})
    return conn, conn.getresponse()


def timed_range(port, path, first, length, t0):
    """(ms to the first byte, ms to the whole range) from t0."""
    conn, resp = get(port, path, {"Range": "bytes=%d-%d" % (first, first + length - 1)})
    if resp.status not in (200, 206):
        raise SystemExit("range %s of %s: HTTP %d" % (first, path, resp.status))
    got = resp.read(1)
    first_ms = (time.monotonic() - t0) * 1000
    while len(got) < length:
        chunk = resp.read1(min(1 << 20, length - len(got)))
        if not chunk:
            break
        got += chunk
    whole_ms = (time.monotonic() - t0) * 1000
    conn.close()
    if len(got) < length:
        raise SystemExit("range %s of %s: %d bytes of %d" % (first, path, len(got), length))
    return first_ms, whole_ms


def ours_stream(port, link):
    """Asks the service's play page as the program does; the stream's path."""
    conn, resp = get(port, "/play.php?str=" + urllib.parse.quote(link, safe=":/?&=%"),
                     {"Sec-Fetch-Site": "none"})
    page = resp.read().decode("utf-8", "replace")
    conn.close()
    m = re.search(r'<video src="(/stream/[0-9a-f]{32})"', page)
    if not m:
        raise SystemExit("no player in the play page (HTTP %d): %s" % (resp.status, page[:400]))
    return m.group(1)


def start_peerflix(command):
    """Starts the command; its HTTP port once it says it listens."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in proc.stdout:
        m = re.search(r"listening on http://[^:/]+:(\d+)", line)
        if m:
            threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
            return proc, int(m.group(1))
    raise SystemExit("peerflix ended without listening")


def play_figures(port, path, middle, t0):
    first_ms, four_ms = timed_range(port, path, 0, FOUR_MB, t0)
    t1 = time.monotonic()
    seek_ms, _ = timed_range(port, path, middle, 65536, t1)
    print("first_byte_ms=%.1f first_4mb_ms=%.1f seek_ms=%.1f" % (first_ms, four_ms, seek_ms), flush=True)


def memory_kib(pid):
    pss = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    hwm = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return pss, hwm


def read_whole(port, path, pid):
    """Reads the stream to its end as fast as it comes, sampling memory."""
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            try:
                peak[0] = max(peak[0], memory_kib(pid)[0])
            except OSError:
                pass
            time.sleep(0.2)

    sampler = threading.Thread(target=sample)
    sampler.start()
    t0 = time.monotonic()
    conn, resp = get(port, path)
    total = 0
    while True:
        chunk = resp.read1(1 << 20)
        if not chunk:
            break
        total += len(chunk)
    seconds = time.monotonic() - t0
    done.set()
    sampler.join()
    pss, hwm = memory_kib(pid)
    print("bytes=%d seconds=%.1f peak_pss_mib=%.1f pss_at_end_mib=%.1f peak_rss_mib=%.1f"
          % (total, seconds, max(peak[0], pss) / 1024, pss / 1024, hwm / 1024), flush=True)


def main():
    mode = sys.argv[1]
    if mode == "ours":
        port, link, middle = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
        t0 = time.monotonic()
        play_figures(port, ours_stream(port, link), middle, t0)
    elif mode == "peerflix":
        middle = int(sys.argv[2])
        command = sys.argv[sys.argv.index("--") + 1:]
        t0 = time.monotonic()
        proc, port = start_peerflix(command)
        try:
            play_figures(port, "/", middle, t0)
        finally:
            proc.terminate()
            proc.wait()
    elif mode == "memory-ours":
        port, link, pid = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
        read_whole(port, ours_stream(port, link), pid)
    elif mode == "memory-peerflix":
        command = sys.argv[sys.argv.index("--") + 1:]
        proc, port = start_peerflix(command)
        try:
            read_whole(port, "/", proc.pid)
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
