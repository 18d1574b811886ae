#!/usr/bin/env python3
"""The felsmind page in headless Chromium: it decodes the player's mind as felsmind read it (set
against mind_probe), draws its layers in their colours where the target is and draws none of
them with &layers=none or once a layer's key turns it off; the plain felsview page of the same
match carries the same timeline, whose keys jump to its marks. Prints the page sizes and the time
from opening a page to its first full picture.

Exit status 0: passed, 1: failed, 77: skipped because no Chromium was found."""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'view'))
import browser_test as bt  # noqa: E402  (the Browser and Image of the viewer's browser test)

SKIP = 77
# The target layer's magenta: full red and blue, little green. The game's lines are blue and
# white, with green at least as strong as red, and no other layer is magenta.
def is_magenta(r, g, b):
    return r >= 170 and b >= 170 and g <= 120


# Any overlay colour: red clearly above green, or green far above blue. The game draws neither.
def is_overlay(r, g, b):
    return r > g + 50 or g > b + 80


def rgb(image, x, y):
    if not (0 <= x < image.width and 0 <= y < image.height):
        return 0, 0, 0
    row, i = image.rows[y], x * image.bpp
    return row[i], row[i + 1], row[i + 2]


def count(image, box, test):
    x0, y0, x1, y1 = (int(v) for v in box)
    return sum(1 for y in range(y0, y1 + 1) for x in range(x0, x1 + 1) if test(*rgb(image, x, y)))


def run(cmd, log):
    subprocess.run(cmd, check=True, stdout=log, stderr=log, timeout=120)


def same(page, probe, path=''):
    """The differences between the page's decoded value and the probe's, as paths."""
    if isinstance(probe, dict):
        if not isinstance(page, dict):
            return [f'{path}: {page!r} is not an object']
        out = []
        for k, v in probe.items():
            out += same(page.get(k), v, f'{path}.{k}')
        return out
    if isinstance(probe, list):
        if not isinstance(page, list) or len(page) != len(probe):
            return [f'{path}: {page!r} against {probe!r}']
        return [d for i, (a, b) in enumerate(zip(page, probe)) for d in same(a, b, f'{path}[{i}]')]
    if probe is None:
        return [] if page is None else [f'{path}: {page!r} against null']
    return [] if page == probe else [f'{path}: {page!r} against {probe!r}']


def open_page(browser, url, frame=None):
    """Opens `url` and waits for its picture; returns the tab and the seconds it took."""
    start = time.monotonic()
    tab = browser.open(url)
    want = f'felsview.drawn() == {frame}' if frame is not None else 'felsview.drawn() >= 0'
    if not browser.wait_for(tab, f'window.felsview && felsview.ready && {want}', timeout=30):
        raise RuntimeError(f'{url}: the page never drew')
    return tab, time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument('--felsmind', required=True)
    ap.add_argument('--felsview', required=True)
    ap.add_argument('--felsserver', required=True)
    ap.add_argument('--felsbot', required=True)
    ap.add_argument('--probe', required=True, help='mind_probe')
    ap.add_argument('--view-probe', required=True, help='view_probe')
    ap.add_argument('--recording', required=True, help='a five-minute lockstep match of felsbot')
    ap.add_argument('--workdir', required=True)
    ap.add_argument('--host', default='127.0.0.72', help='loopback address for the drop match')
    ap.add_argument('--keep', help='save the screenshot of the planned frame here')
    args = ap.parse_args()

    chromium = bt.find_chromium()
    if not chromium:
        print('SKIP: no Chromium found on PATH (chromium) and FELS_CHROMIUM is not set')
        return SKIP

    work = bt.fresh_workdir(args.workdir)
    log = open(os.path.join(work, 'log.txt'), 'w')
    failures = []

    # The five-minute match, its mind page and its plain replay.
    mind_html = os.path.join(work, 'mind.html')
    plain_html = os.path.join(work, 'plain.html')
    run([args.felsmind, args.recording, '-o', mind_html], log)
    run([args.felsview, args.recording, '-o', plain_html], log)
    mind_size, plain_size = os.path.getsize(mind_html), os.path.getsize(plain_html)
    print(f'pages of {os.path.basename(args.recording)}: mind {mind_size} bytes, plain replay '
          f'{plain_size} bytes ({mind_size / plain_size:.2f} times)')
    if mind_size > 3 * plain_size:
        failures.append(f'the mind page is {mind_size / plain_size:.2f} times the plain replay')
    probe = json.loads(subprocess.run([args.probe, args.recording], check=True,
                                      capture_output=True, text=True, timeout=60).stdout)

    # A shorter match through dropped frames, for frames the player never saw. Lockstep waits
    # for every answer however long a loaded machine keeps the player from it (--late-ms): an
    # answer counted late would let the next frame go out before it, which no re-run can follow.
    drop_rec = os.path.join(work, 'drops.rec')
    drop_html = os.path.join(work, 'drops.html')
    run([args.felsserver, '--bind', args.host, '--seed', '12', '--frames', '1500', '--drop', '0.1',
         '--late-ms', '60000', '--abort-ms', '60000', '--run-player', args.felsbot,
         '--record', drop_rec], log)
    run([args.felsmind, drop_rec, '-o', drop_html], log)
    drop_probe = json.loads(subprocess.run([args.probe, drop_rec], check=True,
                                           capture_output=True, text=True, timeout=60).stdout)

    browser = bt.Browser(chromium, os.path.join(work, 'profile'), log)
    try:
        # Decoding: every sampled frame as felsmind read it, unseen ones included.
        for html, data, what in ((mind_html, probe, 'match'), (drop_html, drop_probe, 'drops')):
            tab, seconds = open_page(browser, f'file://{html}')
            if what == 'match':
                print(f'mind page: open and drawn in {seconds:.2f} s')
            unseen = 0
            for f in data['frames']:
                i = f.pop('i')
                page = browser.evaluate(tab, f'felsmind.frame({i})')
                unseen += not f['seen']
                diffs = same(page, f)
                if diffs:
                    failures.append(f'{what}: frame {i} decodes otherwise: {diffs[:3]}')
                f['i'] = i
            if what == 'drops' and unseen == 0:
                failures.append('drops: no sampled frame was dropped')

        planned = probe['planned']
        if not planned:
            failures.append('the probe found no frame with a plan held for a rock')
        else:
            frame = planned[len(planned) // 2]
            state = next(f for f in probe['frames'] if f['i'] == frame)
            target = state['rocks'][state['planTarget']]
            tx, ty, radius = target['x'], target['y'], target['radius']
            # The target is a rock the frame draws there (read from the list on its own).
            rocks = bt.probe(args.view_probe, args.recording, frame)['rocks']
            if not any(abs(x - tx) <= 1 and abs(y - ty) <= 1 for x, y, _ in rocks):
                failures.append(f'frame {frame}: no rock of the list at the target ({tx}, {ty})')

            # Pages are drawn in animation frames, which only the tab in front gets: each tab
            # is done with before the next one opens.
            tab, _ = open_page(browser, f'file://{mind_html}?frame={frame}', frame)
            image = bt.Image(browser.screenshot(tab))
            if args.keep:
                with open(args.keep, 'wb') as out:
                    out.write(browser.screenshot(tab))
            # The side panel: nothing cut off to the right at this narrow a window (lines wrap),
            # its terms explained under the figures, and the layers' boxes in the order of keys.
            side = browser.evaluate(tab, '''(() => {
                const side = document.getElementById('side');
                return {over: side.scrollWidth - side.clientWidth, text: side.textContent,
                        keys: [...document.querySelectorAll('#layers label')]
                                  .map(l => l.dataset.key)};
            })()''')
            if side['over'] > 0:
                failures.append(f'frame {frame}: the side panel is {side["over"]} px too wide')
            for term in ('frame counter:', 'stamp:', 'lost:', 'held:'):
                if term not in side['text']:
                    failures.append(f'the side panel does not explain "{term}"')
            if side['keys'] != sorted(side['keys']) or len(side['keys']) != 8:
                failures.append(f'the layer boxes go {side["keys"]}, not 1 to 8')
            (ox, oy), (ux, uy) = browser.evaluate(tab, '[felsview.toPixel(0,0), felsview.toPixel(1,1)]')
            per_unit = ux - ox
            cx, cy = ox + tx * per_unit, oy + ty * (uy - oy)
            reach = (radius + 16) * per_unit
            box = (cx - reach, cy - reach, cx + reach, cy + reach)
            canvas = browser.evaluate(
                tab, '(r => [r.left, r.top, r.right, r.bottom])('
                     'document.getElementById("screen").getBoundingClientRect())')
            ring = count(image, box, is_magenta)
            far = count(image, canvas, is_magenta) - ring
            overlay = count(image, canvas, is_overlay)
            print(f'frame {frame}: {ring} target-coloured pixels around the target at ({tx}, {ty}), '
                  f'{overlay} in overlay colours on the picture')
            if ring < 20:
                failures.append(f'frame {frame}: only {ring} target-coloured pixels at the target')
            if far > ring // 2:
                failures.append(f'frame {frame}: {far} target-coloured pixels away from the target')

            # The target layer's key turns it off; the other layers stay.
            key = next(l['key'] for l in browser.evaluate(tab, 'felsview.layers()')
                       if l['id'] == 'target')
            browser.evaluate(tab, f'window.dispatchEvent(new KeyboardEvent("keydown", {{key: "{key}"}}))')
            if not browser.wait_for(tab, f'felsview.drawn() == {frame} && '
                                         f'!felsview.layers().find(l => l.id == "target").on'):
                failures.append('the target layer\'s key did not turn it off')
            else:
                off = bt.Image(browser.screenshot(tab))
                if count(off, box, is_magenta):
                    failures.append(f'frame {frame}: target colours left with its layer off')
                if not count(off, canvas, is_overlay):
                    failures.append(f'frame {frame}: the other layers went off with the target\'s')

            # Every layer off from the start: no overlay colour anywhere.
            tab, _ = open_page(browser, f'file://{mind_html}?frame={frame}&layers=none', frame)
            bare = bt.Image(browser.screenshot(tab))
            for name, test in (('target', is_magenta), ('overlay', is_overlay)):
                left = count(bare, canvas, test)
                if left:
                    failures.append(f'frame {frame} with layers=none: {left} {name} pixels')

        # The timeline of the plain page: its marks, and the key to the next ship lost.
        tab, _ = open_page(browser, f'file://{plain_html}?frame=0', 0)
        marks = {m['id']: m['frames'] for m in browser.evaluate(tab, 'felsview.marks()')}
        if not marks.get('ship') or not marks.get('wave'):
            failures.append(f'plain page: no ships lost or waves cleared on the timeline: {marks}')
        else:
            browser.evaluate(tab, 'window.dispatchEvent(new KeyboardEvent("keydown", {key: "n"}))')
            first = marks['ship'][0]
            if not browser.wait_for(tab, f'felsview.frameNumber() == {first}'):
                failures.append(f'plain page: "n" did not jump to the first ship lost, {first}')
            mind_tab, _ = open_page(browser, f'file://{mind_html}?frame=0', 0)
            mind_marks = {m['id']: m['frames'] for m in browser.evaluate(mind_tab, 'felsview.marks()')}
            for kind in ('ship', 'wave', 'saucer'):
                if mind_marks.get(kind) != marks.get(kind):
                    failures.append(f'the pages mark {kind} at other frames')
            if not mind_marks.get('calib'):
                failures.append('the mind page marks no calibration that changed the heading')
    finally:
        browser.close()
        log.close()

    for f in failures:
        print('FAIL', f)
    print('mind browser test', 'failed' if failures else 'passed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
