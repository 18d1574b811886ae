#!/usr/bin/env python3
"""Opens a replay file made by felsview, and the live page of a running felsserver --view, in
headless Chromium; checks from screenshots that lines are drawn where the match had rocks and
nowhere far from any object, and that the frame counter moves.

Every wait is for a state of the page (a frame number, the frame drawn, the title) or for a
line from felsserver, with a time after which the test gives up; none is a pause, and nothing
depends on how fast the machine is.

Exit status 0: passed, 1: failed, 77: skipped because no Chromium was found (FELS_CHROMIUM
names one explicitly). Prints the frame rate the live page held, for information."""

import argparse
import base64
import json
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

SKIP = 77
WIDTH, HEIGHT = 800, 700        # browser window, CSS pixels = screenshot pixels
LIT = 60                        # a pixel whose brightest channel reaches this shows a line
DARK = 24                       # far from every object no channel may reach this
FAR_UNITS = 56                  # "far": screen units from every beam position of the frame
GRID_UNITS = 24                 # spacing of the points checked for darkness
PLAYFIELD_Y = (140, 880)        # rows of screen units checked for darkness (no score there)


def find_chromium():
    path = os.environ.get('FELS_CHROMIUM')
    if path:
        return path if os.access(path, os.X_OK) else None
    for name in ('chromium', 'chromium-browser'):
        found = shutil.which(name)
        if found:
            return found
    return None


def fresh_workdir(path):
    """The folder `path`, emptied or made, as an absolute path."""
    work = os.path.abspath(path)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    return work


class Browser:
    """Headless Chromium driven over the DevTools protocol on a pipe (no port to collide on)."""

    def __init__(self, exe, profile, log):
        flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update',
                 '--disable-sync', '--user-data-dir=' + profile, '--remote-debugging-pipe',
                 f'--window-size={WIDTH},{HEIGHT}', '--hide-scrollbars']
        if os.geteuid() == 0:
            flags.append('--no-sandbox')
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()

        def wire():
            os.dup2(to_chrome_r, 3)
            os.dup2(from_chrome_w, 4)

        self.proc = subprocess.Popen([exe] + flags + ['about:blank'], pass_fds=(3, 4),
                                     preexec_fn=wire, stdout=log, stderr=log)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buf = b''
        self.next_id = 0

    def call(self, method, params=None, session=None, timeout=20):
        self.next_id += 1
        msg = {'id': self.next_id, 'method': method, 'params': params or {}}
        if session:
            msg['sessionId'] = session
        os.write(self.to_chrome, json.dumps(msg).encode() + b'\0')
        deadline = time.monotonic() + timeout
        while True:
            while b'\0' in self.buf:
                raw, self.buf = self.buf.split(b'\0', 1)
                reply = json.loads(raw)
                if reply.get('id') == self.next_id:
                    if 'error' in reply:
                        raise RuntimeError(f'{method}: {reply["error"]}')
                    return reply['result']
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_chrome], [], [], left)[0]:
                raise RuntimeError(f'{method}: no answer from Chromium in {timeout} s')
            chunk = os.read(self.from_chrome, 1 << 20)
            if not chunk:
                raise RuntimeError('Chromium closed the pipe')
            self.buf += chunk

    def open(self, url):
        target = self.call('Target.createTarget', {'url': url})['targetId']
        return self.call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']

    def evaluate(self, session, expr, await_promise=False, timeout=20):
        res = self.call('Runtime.evaluate', {'expression': expr, 'returnByValue': True,
                                             'awaitPromise': await_promise}, session, timeout)
        if 'exceptionDetails' in res:
            raise RuntimeError(f'{expr}: {res["exceptionDetails"]}')
        return res['result'].get('value')

    def wait_for(self, session, expr, timeout=20):
        """Waits in the page until `expr` is true, checking it at every animation frame; false
        when `timeout` seconds pass first. A page still loading has no animation frames of its
        own yet: its context is replaced, and the wait starts again in the new one."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            script = ('new Promise(resolve => { const end = performance.now() + %d; '
                      'const check = () => { let ok = false; try { ok = !!(%s); } catch (e) {} '
                      'if (ok) resolve(true); else if (performance.now() > end) resolve(false); '
                      'else requestAnimationFrame(check); }; check(); })' % (left * 1000, expr))
            try:
                return bool(self.evaluate(session, script, await_promise=True, timeout=left + 10))
            except RuntimeError as e:
                if 'context' not in str(e).lower() and 'navigat' not in str(e).lower():
                    raise

    def shown(self, session, frame, timeout=20):
        """Waits until the canvas holds frame `frame` and the compositor has shown it."""
        if not self.wait_for(session, f'felsview.drawnFrame() === {frame}', timeout):
            return False
        return self.evaluate(session, 'new Promise(r => requestAnimationFrame(() => '
                             'requestAnimationFrame(() => r(true))))', await_promise=True)

    def screenshot(self, session):
        data = self.call('Page.captureScreenshot', {'format': 'png'}, session)['data']
        return base64.b64decode(data)

    def close(self):
        try:
            self.call('Browser.close', timeout=5)
        except (RuntimeError, OSError):
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_chrome)
        os.close(self.from_chrome)


class Image:
    """An 8-bit RGB or RGBA PNG without interlacing, as Chromium writes its screenshots."""

    def __init__(self, png):
        if png[:8] != b'\x89PNG\r\n\x1a\n':
            raise ValueError('not a PNG')
        pos, idat = 8, []
        while pos < len(png):
            length, kind = struct.unpack('>I4s', png[pos:pos + 8])
            body = png[pos + 8:pos + 8 + length]
            pos += 12 + length
            if kind == b'IHDR':
                self.width, self.height, depth, color, _, _, interlace = struct.unpack(
                    '>IIBBBBB', body)
                if depth != 8 or interlace or color not in (2, 6):
                    raise ValueError(f'unexpected PNG format {depth} {color} {interlace}')
                self.bpp = 3 if color == 2 else 4
            elif kind == b'IDAT':
                idat.append(body)
            elif kind == b'IEND':
                break
        raw = zlib.decompress(b''.join(idat))
        bpp, stride = self.bpp, self.width * self.bpp
        prev = bytearray(stride)
        self.rows = []
        for y in range(self.height):
            start = y * (stride + 1)
            kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
            if kind == 1:
                for i in range(bpp, stride):
                    line[i] = (line[i] + line[i - bpp]) & 255
            elif kind == 2:
                line = bytearray((a + b) & 255 for a, b in zip(line, prev))
            elif kind == 3:
                for i in range(stride):
                    left = line[i - bpp] if i >= bpp else 0
                    line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
            elif kind == 4:
                for i in range(stride):
                    a = line[i - bpp] if i >= bpp else 0
                    b, c = prev[i], prev[i - bpp] if i >= bpp else 0
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                    line[i] = (line[i] + pred) & 255
            self.rows.append(line)
            prev = line

    def level(self, x, y):
        """Brightest colour channel at a pixel; 0 outside the image."""
        if not (0 <= x < self.width and 0 <= y < self.height):
            return 0
        row, i = self.rows[y], x * self.bpp
        return max(row[i], row[i + 1], row[i + 2])

    def count_at_least(self, x0, y0, x1, y1, threshold):
        return sum(1 for y in range(int(y0), int(y1) + 1) for x in range(int(x0), int(x1) + 1)
                   if self.level(x, y) >= threshold)


def check_frame(browser, session, image, objects, what):
    """Lines near every rock of the frame, darkness far from every object."""
    failures = []
    # The page's mapping from screen units to pixels: linear, y flipped.
    (ox, oy), (ux, uy) = browser.evaluate(session, '[felsview.toPixel(0,0), felsview.toPixel(1,1)]')
    px_per_unit = ux - ox

    def to_pixel(x, y):
        return ox + x * (ux - ox), oy + y * (uy - oy)

    rocks = objects['rocks']
    if not rocks:
        failures.append(f'{what}: the probe found no rocks in frame {objects["frame"]}')
    for x, y, radius in rocks:
        cx, cy = to_pixel(x, y)
        half = radius * px_per_unit + 3
        lit = image.count_at_least(cx - half, cy - half, cx + half, cy + half, LIT)
        if lit < 6:
            failures.append(f'{what}: rock at ({x}, {y}) radius {radius}: {lit} lit pixels')
    anchors = objects['anchors']
    dark_points = 0
    for y in range(PLAYFIELD_Y[0], PLAYFIELD_Y[1], GRID_UNITS):
        for x in range(8, 1016, GRID_UNITS):
            if any((x - ax) ** 2 + (y - ay) ** 2 < FAR_UNITS ** 2 for ax, ay in anchors):
                continue
            cx, cy = to_pixel(x, y)
            bright = image.count_at_least(cx - 1, cy - 1, cx + 1, cy + 1, DARK)
            dark_points += 1
            if bright:
                failures.append(f'{what}: light at ({x}, {y}) far from every object')
    if dark_points < 100:
        failures.append(f'{what}: only {dark_points} points far from all objects to check')
    return failures


# The frame number in the page's title, "felsview frame N fps F", as a page expression.
TITLE_FRAME = "Number((document.title.match(/frame (-?\\d+)/) || [0, NaN])[1])"


def probe(tool, recording, frame):
    out = subprocess.run([tool, recording, str(frame)], check=True, capture_output=True,
                         text=True, timeout=30).stdout
    return json.loads(out)


def free_port(host):
    """A TCP port free on `host` just now, so that parallel builds' tests do not collide."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_announced(proc, url, log, timeout=20):
    """Reads felsserver's standard error until it names `url` (it does once it serves there),
    then copies the rest to `log` on a thread of its own. False when it ends or the time passes
    first."""
    deadline = time.monotonic() + timeout
    pending = b''
    found = False
    while not found:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stderr], [], [], left)[0]:
            break
        chunk = os.read(proc.stderr.fileno(), 4096)
        if not chunk:
            break
        log.write(chunk.decode(errors='replace'))
        pending += chunk
        found = url.encode() in pending

    def copy():
        for chunk in iter(lambda: os.read(proc.stderr.fileno(), 4096), b''):
            log.write(chunk.decode(errors='replace'))

    threading.Thread(target=copy, daemon=True).start()
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument('--felsserver', required=True)
    ap.add_argument('--felsview', required=True)
    ap.add_argument('--probe', required=True)
    ap.add_argument('--workdir', required=True)
    ap.add_argument('--host', default='127.0.0.71', help='loopback address for this test')
    ap.add_argument('--port', type=int, default=0, help='port of the live view; 0: a free one')
    ap.add_argument('--keep', help='save the replay screenshot here')
    args = ap.parse_args()

    chromium = find_chromium()
    if not chromium:
        print('SKIP: no Chromium found on PATH (chromium) and FELS_CHROMIUM is not set')
        return SKIP

    work = fresh_workdir(args.workdir)
    log = open(os.path.join(work, 'log.txt'), 'w')
    failures = []

    # A recorded match and its replay file.
    rec = os.path.join(work, 'match.rec')
    html = os.path.join(work, 'match.html')
    subprocess.run([args.felsserver, '--bind', args.host, '--seed', '9', '--frames', '600',
                    '--baseline', '--record', rec], check=True, stdout=log, stderr=log,
                   timeout=60)
    subprocess.run([args.felsview, rec, '-o', html], check=True, stdout=log, stderr=log,
                   timeout=60)

    browser = Browser(chromium, os.path.join(work, 'profile'), log)
    server = None
    try:
        frame = 300
        tab = browser.open(f'file://{html}?frame={frame}')
        if not browser.wait_for(tab, f'window.felsview && felsview.ready && '
                                     f'felsview.frameNumber() == {frame}'):
            failures.append('replay: the page never showed the frame asked for')
        elif not browser.shown(tab, frame):
            failures.append(f'replay: frame {frame} was never drawn')
        else:
            png = browser.screenshot(tab)
            if args.keep:
                with open(args.keep, 'wb') as f:
                    f.write(png)
            failures += check_frame(browser, tab, Image(png), probe(args.probe, rec, frame),
                                    'replay')
            # The bar names frames by their numbers only, never by positions in the list.
            shown, status = browser.evaluate(
                tab, '["frame", "status"].map(id => document.getElementById(id).textContent)')
            if shown != str(frame) or not status.startswith('frames 0\u2013'):
                failures.append(f'replay: the bar reads "frame {shown}" and "{status}"')

        tab = browser.open(f'file://{html}')
        if browser.wait_for(tab, 'window.felsview && felsview.ready && felsview.frameCount() > 0'):
            first = browser.evaluate(tab, 'felsview.frameNumber()')
            if not browser.wait_for(tab, f'felsview.frameNumber() > {first} + 20'):
                second = browser.evaluate(tab, 'felsview.frameNumber()')
                failures.append(f'replay: frame counter went from {first} only to {second}')
            if not browser.wait_for(tab, f'{TITLE_FRAME} > {first}'):
                title = browser.evaluate(tab, 'document.title')
                failures.append(f'replay: the title "{title}" does not follow the frames')
        else:
            failures.append('replay: the playing page never became ready')

        # A live match, watched while it is played. --baseline plays in process: no UDP port.
        port = args.port or free_port(args.host)
        live_rec = os.path.join(work, 'live.rec')
        url = f'http://{args.host}:{port}/'
        server = subprocess.Popen(
            [args.felsserver, '--bind', args.host, '--seed', '10', '--frames', '720',
             '--baseline', '--view', f'{args.host}:{port}', '--record', live_rec],
            stdout=log, stderr=subprocess.PIPE)
        if not wait_announced(server, url, log):
            failures.append('live: felsserver --view never said it serves ' + url)
        else:
            tab = browser.open(url)
            if not browser.wait_for(tab, 'window.felsview && felsview.frameCount() > 0'):
                failures.append('live: no frame arrived')
            else:
                first = browser.evaluate(tab, 'felsview.frameNumber()')
                start = time.monotonic()
                if not browser.wait_for(tab, f'felsview.frameNumber() > {first} + 60'):
                    second = browser.evaluate(tab, 'felsview.frameNumber()')
                    failures.append(f'live: frame counter went from {first} only to {second}')
                took = time.monotonic() - start
                fps = browser.evaluate(tab, 'felsview.fps()')
                draw_ms = browser.evaluate(tab, 'felsview.drawMs()')
                print(f'live page: 60 frames of the match in {took:.2f} s, '
                      f'{fps:.1f} animation frames per second, {draw_ms:.2f} ms to draw a frame')
                if not browser.wait_for(tab, f'{TITLE_FRAME} > {first}'):
                    title = browser.evaluate(tab, 'document.title')
                    failures.append(f'live: the title "{title}" does not follow the frames')
                # The page sends its stream's tokens back, so the server never cuts it off: the
                # stream lasts well past the time a stream is given to send one back.
                if not browser.wait_for(tab, f'felsview.frameNumber() > {first} + 240'):
                    failures.append('live: the frames stopped coming')
                lost = browser.evaluate(tab, 'felsview.streamErrors()')
                if lost:
                    failures.append(f'live: the stream was lost {lost} times')
                browser.evaluate(tab, 'felsview.pause()')
                shown = browser.evaluate(tab, 'felsview.frameNumber()')
                if not browser.shown(tab, shown):
                    failures.append(f'live: the paused frame {shown} was never drawn')
                png = browser.screenshot(tab)
                server.wait(timeout=30)
                server = None
                failures += check_frame(browser, tab, Image(png),
                                        probe(args.probe, live_rec, shown), 'live')
    finally:
        browser.close()
        if server is not None:
            server.terminate()
            server.wait(timeout=10)
        log.close()

    for f in failures:
        print('FAIL', f)
    print('browser test', 'failed' if failures else 'passed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
