#!/usr/bin/env python3
"""Measures how felsserver's live view and felsview stand up to clients and inputs that misbehave,
and prints the figures:

  - felsserver's resident memory (VmRSS, and its peak VmHWM) while one client sends a 200 MB
    POST body to an unknown path, and while three send a 1 GB chunked body each;
  - the time a new viewer waits for its first frame while 32 clients hold streams open and never
    read them;
  - felsserver's resident memory while 48 viewers read about 60 KB/s each of a stream of some
    130 KB/s (--fps 1000) and send back every token; a viewer of a real-time match (60 frames a
    second) that reads 3.9 KB/s: whether it keeps its stream, the frames it missed, its tokens
    refused; 48 viewers that come at once, each with its page request: the streams they keep;
  - the time and peak memory of `felsview /dev/zero -o x.html`.

Usage: bench/live_abuse.py [--address ADDR] [BUILD_DIR]   (after `make build`; BUILD_DIR
defaults to build, ADDR to 127.0.0.77); --help lists the options."""

import argparse
import ipaddress
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The loopback address the server is bound to and the clients connect to (--address).
DEFAULT_HOST = '127.0.0.77'
HOST = DEFAULT_HOST


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def status_kb(pid, key):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith(key + ':'):
                return int(line.split()[1])
    return -1


def start_server(build, port, pace=()):
    server = subprocess.Popen(
        [os.path.join(build, 'server', 'felsserver'), '--bind', HOST, '--baseline', '--frames',
         '1000000', '--continue', *pace, '--view', f'{HOST}:{port}'],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    url = f'http://{HOST}:{port}/'.encode()
    seen = b''
    while url not in seen:
        chunk = os.read(server.stderr.fileno(), 4096)
        if not chunk:
            raise RuntimeError('felsserver ended before it served ' + url.decode())
        seen += chunk
    threading.Thread(target=lambda: server.stderr.read(), daemon=True).start()
    return server


def post(port, head, body_bytes, chunked, result):
    """Sends `head`, then up to `body_bytes` of body while the server takes it; notes what
    came back and how much was sent."""
    sock = socket.create_connection((HOST, port))
    sock.sendall(head)
    block = b'x' * 65536
    if chunked:
        block = b'10000\r\n' + block + b'\r\n'
    sent, answer, open_for_reading = 0, b'', True
    sock.setblocking(False)
    # Goes on sending whatever the answer, as an abusive client would, until the server closes.
    while sent < body_bytes:
        readable, writable, _ = select.select([sock] if open_for_reading else [], [sock], [], 5)
        if readable:
            try:
                data = sock.recv(65536)
            except OSError:
                data = b''
            if not data:
                open_for_reading = False
            answer += data
        if writable:
            try:
                sent += sock.send(block)
            except OSError:
                break
        if not readable and not writable:
            break
    result['sent'] = sent
    result['answer'] = answer.split(b'\r\n', 1)[0].decode(errors='replace')
    sock.close()


def memory_under_posts(server, port):
    pid = server.pid
    base = status_kb(pid, 'VmRSS')
    results = [{}]
    t = threading.Thread(target=post, args=(port, b'POST /nowhere HTTP/1.1\r\nHost: x\r\n'
                                            b'Content-Length: 209715200\r\n\r\n',
                                            200 << 20, False, results[0]))
    t.start()
    peak = base
    while t.is_alive():
        peak = max(peak, status_kb(pid, 'VmRSS'))
        t.join(0.01)
    print(f'200 MB POST to /nowhere: answer "{results[0]["answer"]}" after '
          f'{results[0]["sent"] / 1e6:.1f} MB sent; VmRSS {base / 1024:.1f} MB before, '
          f'{peak / 1024:.1f} MB at most during, {status_kb(pid, "VmRSS") / 1024:.1f} MB after')
    results = [{}, {}, {}]
    threads = [threading.Thread(target=post, args=(port, b'POST /x HTTP/1.1\r\nHost: x\r\n'
                                                   b'Transfer-Encoding: chunked\r\n\r\n',
                                                   1 << 30, True, r)) for r in results]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        peak = max(peak, status_kb(pid, 'VmRSS'))
        time.sleep(0.01)
    print(f'three 1 GB chunked POSTs at once: answers {[r["answer"] for r in results]}, '
          f'{sum(r["sent"] for r in results) / 1e6:.1f} MB sent in all; VmRSS at most '
          f'{peak / 1024:.1f} MB; peak over the whole run (VmHWM) '
          f'{status_kb(pid, "VmHWM") / 1024:.1f} MB')


def first_frame_seconds(port):
    """Seconds from the request to the first frame event of a new stream."""
    start = time.monotonic()
    sock = socket.create_connection((HOST, port))
    sock.sendall(f'GET /frames HTTP/1.1\r\nHost: {HOST}\r\n\r\n'.encode())
    got = b''
    while b'\ndata: ' not in got and b'\r\n\r\ndata: ' not in got:
        if not select.select([sock], [], [], 30)[0]:
            return None, 'nothing in 30 s'
        data = sock.recv(65536)
        if not data:
            return None, got.split(b'\r\n', 1)[0].decode(errors='replace')
        got += data
    sock.close()
    return time.monotonic() - start, got.split(b'\r\n', 1)[0].decode()


def stalled_viewers(port, count):
    stalled = []
    for _ in range(count):
        s = socket.create_connection((HOST, port))
        s.sendall(f'GET /frames HTTP/1.1\r\nHost: {HOST}\r\n\r\n'.encode())
        stalled.append(s)
    return stalled


def new_viewer(port, what, retry_s):
    """A new viewer that asks again every `retry_s` seconds while it is refused."""
    start = time.monotonic()
    tries = 0
    while time.monotonic() - start < 120:
        tries += 1
        took, status = first_frame_seconds(port)
        if took is not None:
            print(f'{what}: a new viewer\'s first frame {(time.monotonic() - start) * 1000:.0f} ms '
                  f'after it first asked ({tries} requests, one every {retry_s} s)')
            return
        time.sleep(retry_s)
    print(f'{what}: no frame for a new viewer within 120 s ({status})')


class Viewer(threading.Thread):
    """Reads a stream at most `rate` bytes a second (None: as fast as it comes), as a page does:
    every token goes back at once on a connection of its own. Optionally asks for the page
    first, and keeps that connection open."""

    def __init__(self, port, rate, seconds, page=False):
        super().__init__(daemon=True)
        self.port, self.rate, self.seconds, self.page = port, rate, seconds, page
        self.bytes = self.frames = self.tokens_ok = self.tokens_refused = 0
        self.status = None
        self.cut_after = None  # seconds after its start that the server ended the stream

    def token_back(self, token):
        try:
            with socket.create_connection((HOST, self.port), timeout=5) as s:
                s.sendall(f'GET /seen?{token} HTTP/1.1\r\nHost: {HOST}\r\n\r\n'.encode())
                answer = s.recv(64)
            ok = answer.startswith(b'HTTP/1.1 204')
        except OSError:
            ok = False
        if ok:
            self.tokens_ok += 1
        else:
            self.tokens_refused += 1

    def run(self):
        start = time.monotonic()
        if self.page:
            page = socket.create_connection((HOST, self.port))
            page.sendall(f'GET / HTTP/1.1\r\nHost: {HOST}\r\n\r\n'.encode())
        sock = socket.create_connection((HOST, self.port))
        sock.sendall(f'GET /frames HTTP/1.1\r\nHost: {HOST}\r\n\r\n'.encode())
        pending = b''
        tick = 0.01
        while time.monotonic() - start < self.seconds:
            want = 65536 if self.rate is None else max(1, int(self.rate * tick))
            if not select.select([sock], [], [], tick)[0]:
                continue
            try:
                data = sock.recv(want)
            except OSError:
                data = b''
            if not data:
                self.cut_after = time.monotonic() - start
                break
            self.bytes += len(data)
            pending += data
            if self.status is None and b'\r\n' in pending:
                self.status = pending.split(b'\r\n', 1)[0].decode(errors='replace')
            *events, pending = pending.split(b'\n\n')
            for event in events:
                if event.startswith(b'event: seen\ndata: '):
                    self.token_back(event[len(b'event: seen\ndata: '):].decode())
                elif b'data: ' in event and b'event: ' not in event:
                    self.frames += 1
            if self.rate is not None:
                time.sleep(tick)
        sock.close()
        if self.page:
            page.close()


def backlog_memory(build):
    port = free_port()
    server = start_server(build, port, ['--fps', '1000'])
    try:
        base = status_kb(server.pid, 'VmRSS')
        viewers = [Viewer(port, 60 * 1024, 30) for _ in range(48)]
        for v in viewers:
            v.start()
        peak = base
        while any(v.is_alive() for v in viewers):
            peak = max(peak, status_kb(server.pid, 'VmRSS'))
            time.sleep(0.1)
        kept = sum(v.cut_after is None for v in viewers)
        refused = sum(v.tokens_refused for v in viewers)
        print(f'48 viewers reading 60 KB/s each of the stream of --fps 1000 for 30 s: '
              f'{sum(v.bytes for v in viewers) / len(viewers) / 30 / 1024:.0f} KB/s each read, '
              f'{kept} kept their streams, {refused} tokens refused; VmRSS {base / 1024:.1f} MB '
              f'before, {peak / 1024:.1f} MB at most')
    finally:
        server.terminate()
        server.wait(timeout=10)


def slow_viewer(build):
    port = free_port()
    server = start_server(build, port, ['--fps', '60'])
    try:
        fast = Viewer(port, None, 20)
        slow = Viewer(port, 3.9 * 1024, 20)
        fast.start()
        slow.start()
        fast.join()
        slow.join()
        kept = 'kept its stream' if slow.cut_after is None else f'cut after {slow.cut_after:.1f} s'
        print(f'a viewer reading 3.9 KB/s of a real-time match ({fast.bytes / 20 / 1024:.1f} KB/s) '
              f'for 20 s: {kept}, {slow.frames} frames of {fast.frames}, tokens '
              f'{slow.tokens_ok} taken and {slow.tokens_refused} refused')
    finally:
        server.terminate()
        server.wait(timeout=10)


def viewers_at_once(build, seconds=20):
    port = free_port()
    server = start_server(build, port, ['--fps', '60'])
    try:
        viewers = [Viewer(port, None, seconds, page=True) for _ in range(48)]
        for v in viewers:
            v.start()
        for v in viewers:
            v.join()
        kept = sum(v.cut_after is None and v.status == 'HTTP/1.1 200 OK' for v in viewers)
        print(f'48 viewers that come at once, each with its page: {kept} kept their streams for '
              f'{seconds} s, {sum(v.tokens_refused for v in viewers)} tokens refused')
    finally:
        server.terminate()
        server.wait(timeout=10)


def felsview_on_dev_zero(build):
    """Through /usr/bin/time, whose peak resident size is felsview's own (a child forked from
    this program would count this program's pages too)."""
    out = os.path.join(tempfile.mkdtemp(), 'x.html')
    done = subprocess.run(['/usr/bin/time', '-f', 'TIME %e %M',
                           os.path.join(build, 'view', 'felsview'), '/dev/zero', '-o', out],
                          capture_output=True, text=True, timeout=60)
    lines = done.stderr.strip().splitlines()
    _, seconds, peak_kb = lines[-1].split()
    print(f'felsview /dev/zero -o x.html: status {done.returncode} in {float(seconds) * 1000:.0f} '
          f'ms, peak resident {int(peak_kb) / 1024:.1f} MB: {lines[0]}')


def version():
    """The commit of this checkout, as the built programs name theirs."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        commit = subprocess.run(['git', '-C', here, 'rev-parse', '--short=12', 'HEAD'],
                                capture_output=True, text=True, timeout=10, check=True)
        return commit.stdout.strip() or 'unknown'
    except (OSError, subprocess.SubprocessError):
        return 'unknown'


def loopback(text):
    """An IPv4 loopback address: the clients flood it, which is no business of a real network."""
    try:
        address = ipaddress.IPv4Address(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not an IPv4 address") from None
    if not address.is_loopback:
        raise argparse.ArgumentTypeError(f"'{text}' is not a loopback address (127.x.y.z)")
    return text


def parse_args():
    parser = argparse.ArgumentParser(
        prog='live_abuse.py',
        description='Measures how the live view of felsserver and felsview stand up to '
                    'clients and inputs that misbehave, and prints the figures.',
        epilog='Exit status: 0 measured, 1 a program failed, 2 a bad command line.')
    parser.add_argument('build', nargs='?', default='build', metavar='BUILD_DIR',
                        help='the build folder with server/felsserver and view/felsview '
                             '(default build)')
    parser.add_argument('--address', type=loopback, default=DEFAULT_HOST, metavar='ADDR',
                        help=f'the loopback address to serve and flood (default {DEFAULT_HOST})')
    parser.add_argument('--version', action='version', version=f'live_abuse.py {version()}')
    args = parser.parse_args()
    for program in (('server', 'felsserver'), ('view', 'felsview')):
        path = os.path.join(args.build, *program)
        if not os.access(path, os.X_OK):
            parser.error(f'no program {path}: build first (make build), or name the build '
                         'folder')
    return args


def main():
    global HOST
    args = parse_args()
    HOST = args.address
    build = args.build
    felsview_on_dev_zero(build)
    viewers_at_once(build)
    slow_viewer(build)
    backlog_memory(build)
    port = free_port()
    server = start_server(build, port)
    try:
        memory_under_posts(server, port)
        stalled = stalled_viewers(port, 32)
        new_viewer(port, '32 viewers that never read', 0.1)
        for s in stalled:
            s.close()
        time.sleep(3)  # they are gone (a measurement, not a test)
        stalled = stalled_viewers(port, 48)
        new_viewer(port, 'every place (48) taken by viewers that never read', 0.1)
        for s in stalled:
            s.close()
        time.sleep(3)
        stalled = stalled_viewers(port, 48)
        new_viewer(port, 'every place (48) taken, asking again as the page does', 2.0)
        for s in stalled:
            s.close()
    finally:
        server.terminate()
        server.wait(timeout=10)


if __name__ == '__main__':
    main()
