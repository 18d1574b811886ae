#!/usr/bin/env python3
"""felsarena's page in headless Chromium: a run's page and a comparison's open from a file with
nothing fetched, show their charts and a row per seed, and the charts are drawn in both sides'
colours. Exit status 0: passed, 1: failed, 77: skipped because no Chromium was found."""

import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'view'))
from browser_test import SKIP, Browser, Image, find_chromium, fresh_workdir  # noqa: E402

SEEDS = 8
FRAMES = 7200  # two minutes


def run(cmd):
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f'{cmd}: exit {done.returncode}: {done.stderr}')
    return done.stdout


def make_sides(arena, work):
    a = os.path.join(work, 'a.jsonl')
    run([arena, '--seeds', f'1-{SEEDS}', '--frames', str(FRAMES), '--quiet', '--output', a])
    # B: the same matches with other scores, as another build might play them.
    lines = []
    with open(a) as f:
        for i, text in enumerate(f):
            line = json.loads(text)
            line['player_version'] = 'other'
            line['score'] += 500 if i % 3 else -300
            lines.append(json.dumps(line))
    b = os.path.join(work, 'b.jsonl')
    with open(b, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    return a, b


def static_checks(path):
    """The file on its own: no scripts, no links, nothing with an address."""
    with open(path) as f:
        text = f.read()
    failures = []
    for bad in ('<script', '<link', 'http:', 'https:', 'src=', '<a ', 'url('):
        if bad in text:
            failures.append(f'{path}: holds {bad!r}')
    return failures


def colour_pixels(image, pick):
    count = 0
    for y in range(0, image.height, 2):
        row = image.rows[y]
        for x in range(0, image.width, 2):
            i = x * image.bpp
            if pick(row[i], row[i + 1], row[i + 2]):
                count += 1
    return count


def check_page(browser, path, charts, two):
    failures = []
    url = 'file://' + path
    session = browser.open(url)
    # A new tab is about:blank, complete, until the page's navigation commits.
    loaded = f'location.href === {json.dumps(url)} && document.readyState === "complete"'
    if not browser.wait_for(session, loaded):
        return [f'{path}: never finished loading']
    facts = browser.evaluate(session, '''({
        charts: document.querySelectorAll('svg.chart').length,
        rows: [...document.querySelectorAll('#seeds tbody tr')].map(r => r.id),
        resources: performance.getEntriesByType('resource').length,
        links: document.querySelectorAll('a[href], [src]').length,
        bars: document.querySelectorAll('svg.chart rect').length,
        lines: [...document.querySelectorAll('svg.chart polyline')].map(
            p => p.getAttribute('points').trim().split(/\\s+/).length),
        summary: (document.querySelector('pre') || {}).textContent || '',
    })''')
    if facts['charts'] != charts:
        failures.append(f'{path}: {facts["charts"]} charts, expected {charts}')
    want = [f'seed-{s}' for s in range(1, SEEDS + 1)]
    if facts['rows'] != want:
        failures.append(f'{path}: rows {facts["rows"]}, expected {want}')
    if facts['resources'] != 0 or facts['links'] != 0:
        failures.append(f'{path}: {facts["resources"]} resources fetched, {facts["links"]} links')
    if facts['bars'] < 2:
        failures.append(f'{path}: only {facts["bars"]} histogram bars')
    # One median line per side, from minute 0 to the last whole minute.
    minutes = FRAMES // 3600
    if facts['lines'] != [minutes + 1] * (2 if two else 1):
        failures.append(f'{path}: score-over-time lines with {facts["lines"]} points')
    if ('B wins' in facts['summary']) != two:
        failures.append(f'{path}: summary text {facts["summary"][:80]!r}')
    # Make the whole page fit the window so the screenshot holds every chart, and wait until a
    # frame has been drawn at that size.
    browser.evaluate(session, 'document.body.style.zoom = 0.45; window.drawn = false; '
                              'requestAnimationFrame(() => requestAnimationFrame(() => '
                              'window.drawn = true)); 0')
    if not browser.wait_for(session, 'window.drawn === true'):
        return failures + [f'{path}: never drew a frame after the zoom']
    image = Image(browser.screenshot(session))
    blue = colour_pixels(image, lambda r, g, b: b > r + 60 and b > g + 20)
    orange = colour_pixels(image, lambda r, g, b: r > b + 60 and r > g + 20)
    if blue < 50:
        failures.append(f'{path}: {blue} pixels of B\'s colour')
    if two and orange < 50:
        failures.append(f'{path}: {orange} pixels of A\'s colour')
    if not two and orange > 0:
        failures.append(f'{path}: {orange} pixels of A\'s colour on a page of one side')
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--felsarena', required=True)
    parser.add_argument('--workdir', required=True)
    args = parser.parse_args()
    chromium = find_chromium()
    if not chromium:
        print('no Chromium found: skipped')
        return SKIP
    work = fresh_workdir(args.workdir)
    a, b = make_sides(args.felsarena, work)
    one = os.path.join(work, 'one.html')
    two = os.path.join(work, 'two.html')
    run([args.felsarena, '--summary', a, '--html', one])
    out = run([args.felsarena, '--compare', a, b, '--html', two])
    failures = static_checks(one) + static_checks(two)
    if 'B wins' not in out:
        failures.append(f'comparison output: {out}')
    with open(os.path.join(work, 'chromium.log'), 'w') as log:
        browser = Browser(chromium, os.path.join(work, 'profile'), log)
        try:
            failures += check_page(browser, one, 2, False)
            failures += check_page(browser, two, 3, True)
        finally:
            browser.close()
    for f in failures:
        print('FAIL', f)
    if not failures:
        print('both pages passed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
