'use strict';
// The player's mind over a replay: an extension of the replay page (view/page.html,
// "Extensions"). It decodes the stream of mind/stream.h, which MindDecoder mirrors in C++, and
// draws each part of the mind as a layer of its own; the side panel lists it in numbers.
(function () {
  const COLORS = {
    tracks: '#36e6a8',
    urgent: '#ff3b3b',
    target: '#ff3cff',
    plan: '#ffd21f',
    own: '#ff9a1f',
    foreign: '#b77cff',
    unclassified: '#8f9ba8',
    heading: '#b4ff3c',
    calib: '#fffb9a',
    stamped: '#7d8590',
  };
  const ARROW_FRAMES = 16;    // a velocity arrow shows where the track is this many frames on
  const FLASH_FRAMES = 40;    // a calibration's flash lasts this many frames
  const HEADING_UNITS = 70;   // length of the heading line from the ship
  const SHIP = [524, 524];    // the ship's position: it never moves

  function unzig(v) { return v % 2 ? -(v + 1) / 2 : v / 2; }

  // ---- decoding (mind/stream.cpp) --------------------------------------------------------
  function readPlan(rd) {
    return { turn: rd.signed(), waitFrames: rd.signed(), flightFrames: rd.signed(),
             fireFrames: rd.signed() };
  }
  function readTrack(rd, from, lost, expectedAim, stamp) {
    const t = {};
    if (from) {
      const changed = rd.byte() !== 0;
      t.x = from.x + Math.trunc((lost + 1) * from.vx / 8) + rd.signed();
      t.y = from.y + Math.trunc((lost + 1) * from.vy / 8) + rd.signed();
      t.vx = from.vx + rd.signed();
      t.vy = from.vy + rd.signed();
      t.radius = from.radius;
      t.scale = from.scale;
      if (changed) { t.radius = rd.signed(); t.scale = rd.signed(); }
    } else {
      t.x = rd.signed(); t.y = rd.signed(); t.vx = rd.signed(); t.vy = rd.signed();
      t.radius = rd.signed(); t.scale = rd.signed();
    }
    const code = rd.varint();
    t.lastAimFrame = code === 0 ? expectedAim : code === 1 ? stamp : stamp + unzig(code - 2);
    return t;
  }

  function decode(rd) {
    if (rd.byte() !== 2) throw new Error('unknown mind stream version');
    const table = new Int16Array(256 * 72 * 2);
    for (let j = 0; j < 256; ++j) {
      let x = SHIP[0], y = SHIP[1];
      for (let k = 0; k < 72; ++k) {
        x += rd.signed(); y += rd.signed();
        table[2 * (72 * j + k)] = x;
        table[2 * (72 * j + k) + 1] = y;
      }
    }
    const directions = new Int16Array(512);
    for (let i = 0; i < 512; ++i) directions[i] = rd.signed();

    const frames = [];
    const slotAim = new Int32Array(100);
    let prev = { seen: false, ping: 0, frame: 0, heading: 0, lastCalibFrame: -1,
                 saucerPresent: false, saucer: null, rocks: [], shots: [] };
    while (rd.more()) {
      const flags = rd.byte();
      if (flags === 0) { frames.push(Object.assign({}, prev, { seen: false })); continue; }
      const m = { seen: true, shipPresent: !!(flags & 2), saucerPresent: !!(flags & 4) };
      m.keys = rd.byte();
      m.ping = (prev.ping + rd.byte()) & 255;
      m.lost = rd.varint();
      m.latency = rd.varint();
      m.keysDelay = rd.varint();
      m.hiddenLag = rd.varint();
      m.delayFrames = rd.varint();
      m.frame = prev.frame + rd.signed();
      m.stamp = m.frame + rd.signed();
      m.heading = (prev.heading + rd.byte()) & 255;
      m.lastCalibFrame = prev.lastCalibFrame + rd.signed();
      m.planTarget = rd.varint() - 1;
      m.plan = flags & 8 ? readPlan(rd) : null;
      m.chosen = -1;
      m.chosenPlan = null;
      if (flags & 16) {
        m.chosen = rd.varint();
        if (rd.byte()) m.chosenPlan = readPlan(rd);
      }
      m.urgent = -1;
      if (flags & 64) { m.urgent = rd.varint(); m.urgentFrames = rd.varint(); }
      m.firedAt = [];
      if (flags & 128) for (let n = rd.varint(); n > 0; --n) m.firedAt.push(rd.varint());
      m.calib = null;
      if (flags & 32) m.calib = { shot: rd.signed(), row: rd.byte(), d: rd.signed() };
      m.saucer = null;
      if (m.saucerPresent) {
        m.saucer = readTrack(rd, prev.saucerPresent ? prev.saucer : null, m.lost,
                             prev.saucer ? prev.saucer.lastAimFrame : 0, m.stamp);
        m.saucer.source = -1;
      }
      m.rocks = [];
      for (let j = 0, n = rd.varint(); j < n; ++j) {
        const code = rd.varint();
        const source = code === 0 ? -1 : j + unzig(code - 1);
        const from = source >= 0 ? prev.rocks[source] : null;
        if (source >= 0 && !from) throw new Error('bad track source');
        const t = readTrack(rd, from, m.lost, from ? from.lastAimFrame : slotAim[j], m.stamp);
        t.source = source;
        slotAim[j] = t.lastAimFrame;
        m.rocks.push(t);
      }
      m.shots = [];
      for (let j = 0, n = rd.varint(); j < n; ++j) {
        const code = rd.varint();
        const source = code === 0 ? -1 : j + unzig(code - 1);
        const from = source >= 0 ? prev.shots[source] : null;
        if (source >= 0 && !from) throw new Error('bad shot source');
        const s = { source };
        s.x = (from ? from.x : 0) + rd.signed();
        s.y = (from ? from.y : 0) + rd.signed();
        s.state = rd.byte();
        const fire = rd.varint();
        s.fireFrame = fire === 0 ? (from ? from.fireFrame : -1) : m.frame + unzig(fire - 1);
        m.shots.push(s);
      }
      frames.push(m);
      prev = m;
    }
    return { table, directions, frames };
  }

  // ---- drawing ----------------------------------------------------------------------------
  function setup(ext, api, mind) {
    const { table, directions, frames } = mind;
    if (frames.length !== api.frames().length) {
      throw new Error(`the mind has ${frames.length} frames, the replay ${api.frames().length}`);
    }
    const holdoff = ext.holdoff, saucerId = ext.saucerId;
    const unanswered = new Set(ext.unanswered || []);
    const target = (m, id) => id === saucerId ? m.saucer : m.rocks[id];
    // The step left a rock alone for the hold-off and its keys delay more.
    const stamped = (m, t) => t.lastAimFrame >= m.stamp - holdoff - m.delayFrames;

    function circle(ctx, v, x, y, r) {
      ctx.beginPath();
      ctx.arc(v.x(x), v.y(y), Math.max(1, r * v.scale), 0, 2 * Math.PI);
      ctx.stroke();
    }
    function line(ctx, v, x0, y0, x1, y1) {
      ctx.beginPath();
      ctx.moveTo(v.x(x0), v.y(y0));
      ctx.lineTo(v.x(x1), v.y(y1));
      ctx.stroke();
    }
    function arrow(ctx, v, t) {
      const x1 = t.x + t.vx * ARROW_FRAMES / 8, y1 = t.y + t.vy * ARROW_FRAMES / 8;
      line(ctx, v, t.x, t.y, x1, y1);
      const a = Math.atan2(-(y1 - t.y), x1 - t.x), h = 6 * v.scale;
      if (Math.hypot(x1 - t.x, y1 - t.y) < 2) return;
      ctx.beginPath();
      ctx.moveTo(v.x(x1), v.y(y1));
      ctx.lineTo(v.x(x1) - h * Math.cos(a - 0.45), v.y(y1) - h * Math.sin(a - 0.45));
      ctx.moveTo(v.x(x1), v.y(y1));
      ctx.lineTo(v.x(x1) - h * Math.cos(a + 0.45), v.y(y1) - h * Math.sin(a + 0.45));
      ctx.stroke();
    }
    function text(ctx, v, x, y, s, color) {
      ctx.font = `${Math.max(10, Math.round(13 * v.scale))}px monospace`;
      ctx.fillStyle = color;
      ctx.fillText(s, v.x(x), v.y(y));
    }
    const width = v => Math.max(1, 1.6 * v.scale);

    const stampedLayer = { id: 'stamped', name: 'aimed at lately (dimmed)', key: '8',
                           color: COLORS.stamped, draw(ctx, i, v) {
      const m = frames[i];
      for (const t of m.rocks) {
        if (!stamped(m, t)) continue;
        ctx.fillStyle = 'rgba(0,0,0,0.62)';
        ctx.beginPath();
        ctx.arc(v.x(t.x), v.y(t.y), (t.radius + 4) * v.scale, 0, 2 * Math.PI);
        ctx.fill();
        ctx.strokeStyle = COLORS.stamped;
        ctx.lineWidth = width(v);
        ctx.setLineDash([3 * v.scale, 3 * v.scale]);
        circle(ctx, v, t.x, t.y, t.radius);
        ctx.setLineDash([]);
      }
    } };
    // First, so that the others draw over the rocks it dims.
    api.addLayer(stampedLayer);
    api.addLayer({ id: 'tracks', name: 'tracks', key: '1', color: COLORS.tracks,
                   draw(ctx, i, v) {
      const m = frames[i];
      ctx.strokeStyle = COLORS.tracks;
      ctx.lineWidth = width(v);
      const all = m.saucer ? m.rocks.concat([m.saucer]) : m.rocks;
      for (const t of all) {
        // A rock the dimming layer rings already keeps its grey ring.
        if (!(stampedLayer.on && stamped(m, t)) || t === m.saucer) circle(ctx, v, t.x, t.y, t.radius);
        arrow(ctx, v, t);
      }
    } });
    api.addLayer({ id: 'urgent', name: 'most urgent rock', key: '2', color: COLORS.urgent,
                   draw(ctx, i, v) {
      const m = frames[i];
      if (m.urgent < 0 || !m.rocks[m.urgent]) return;
      const t = m.rocks[m.urgent];
      ctx.strokeStyle = COLORS.urgent;
      ctx.lineWidth = 2 * width(v);
      circle(ctx, v, t.x, t.y, t.radius + 5);
      text(ctx, v, t.x + t.radius + 7, t.y - t.radius - 4, `${m.urgentFrames} f`, COLORS.urgent);
    } });
    api.addLayer({ id: 'target', name: 'target', key: '3', color: COLORS.target,
                   draw(ctx, i, v) {
      const m = frames[i];
      ctx.strokeStyle = COLORS.target;
      ctx.lineWidth = 2.4 * width(v);
      const t = m.planTarget >= 0 ? target(m, m.planTarget) : null;
      if (t) {
        circle(ctx, v, t.x, t.y, t.radius + 9);
        circle(ctx, v, t.x, t.y, t.radius + 13);
      } else if (m.chosen >= 0 && !m.chosenPlan && target(m, m.chosen)) {
        // Chosen as the most urgent rock, but no shot reaches it.
        const c = target(m, m.chosen);
        ctx.setLineDash([4 * v.scale, 4 * v.scale]);
        circle(ctx, v, c.x, c.y, c.radius + 9);
        ctx.setLineDash([]);
      }
      ctx.lineWidth = width(v);
      for (const id of m.firedAt) {
        const r = m.rocks[id];
        if (r) circle(ctx, v, r.x, r.y, r.radius + 5);
      }
    } });
    api.addLayer({ id: 'plan', name: 'planned shot', key: '4', color: COLORS.plan,
                   draw(ctx, i, v) {
      const m = frames[i];
      if (!m.plan) return;
      const row = (m.heading + m.plan.turn) & 255;
      ctx.fillStyle = COLORS.plan;
      for (let k = 0; k <= m.plan.flightFrames && k < 72; ++k) {
        const e = 2 * (72 * row + k);
        const r = (k === m.plan.flightFrames ? 3.2 : 1.6) * v.scale;
        ctx.beginPath();
        ctx.arc(v.x(table[e]), v.y(table[e + 1]), Math.max(1, r), 0, 2 * Math.PI);
        ctx.fill();
      }
      const p = m.plan, turn = p.turn > 0 ? `+${p.turn}` : `${p.turn}`;
      text(ctx, v, SHIP[0] + 22, SHIP[1] - 30,
           `turn ${turn} wait ${Math.max(0, p.waitFrames)} fire ${p.fireFrames}`, COLORS.plan);
    } });
    api.addLayer({ id: 'shots', name: 'own and foreign shots', key: '5', color: COLORS.own,
                   draw(ctx, i, v) {
      const m = frames[i];
      ctx.lineWidth = 1.5 * width(v);
      for (const s of m.shots) {
        ctx.strokeStyle = s.state === 2 ? COLORS.own : s.state === 1 ? COLORS.foreign
                                                                      : COLORS.unclassified;
        circle(ctx, v, s.x, s.y, 5);
      }
    } });
    api.addLayer({ id: 'heading', name: 'heading', key: '6', color: COLORS.heading,
                   draw(ctx, i, v) {
      const m = frames[i];
      const cx = directions[2 * m.heading], cy = directions[2 * m.heading + 1];
      ctx.strokeStyle = COLORS.heading;
      ctx.lineWidth = width(v);
      if (!m.shipPresent) ctx.setLineDash([4 * v.scale, 4 * v.scale]);
      line(ctx, v, SHIP[0], SHIP[1], SHIP[0] + cx / 127 * HEADING_UNITS,
           SHIP[1] + cy / 127 * HEADING_UNITS);
      ctx.setLineDash([]);
    } });
    api.addLayer({ id: 'calib', name: 'calibration', key: '7', color: COLORS.calib,
                   draw(ctx, i, v) {
      for (let back = 0; back < FLASH_FRAMES && i - back >= 0; ++back) {
        const m = frames[i - back];
        if (!m.calib || !m.seen) continue;
        // A calibration that changed nothing flashes faintly.
        const fade = (1 - back / FLASH_FRAMES) * (m.calib.d === 0 ? 0.35 : 1);
        ctx.globalAlpha = fade;
        const s = m.shots[m.calib.shot];
        if (s && back === 0) {
          ctx.strokeStyle = COLORS.calib;
          ctx.lineWidth = 2 * width(v);
          circle(ctx, v, s.x, s.y, 10);
        }
        const d = m.calib.d > 0 ? `+${m.calib.d}` : `${m.calib.d}`;
        // The words stay readable however faint the flash.
        ctx.globalAlpha = 0.6 + 0.4 * fade;
        text(ctx, v, SHIP[0] - 70, SHIP[1] + 40, `calibrated d ${d}`, COLORS.calib);
        ctx.globalAlpha = 1;
        return;
      }
    } });

    const keyNames = k => [k & 0x10 ? 'left' : '', k & 0x08 ? 'right' : '', k & 0x02 ? 'fire' : '']
                            .filter(Boolean).join('+') || 'no key';
    const pad = (s, n) => String(s).padStart(n);
    const planText = p => p ? `turn ${p.turn} wait ${p.waitFrames} flight ${p.flightFrames} ` +
                              `fire ${p.fireFrames}` : 'none';
    const targetName = id => id === saucerId ? 'saucer' : id >= 0 ? `rock ${id}` : 'none';
    // What the panel's words mean, under every frame's figures.
    const TERMS = [
      'terms',
      'frame counter: game frames the player counted,',
      '  unseen ones included; its first pass counts',
      '  255 lost, so it is 256 ahead of the frame',
      'stamp: frame counter + 2, the step\'s clock;',
      '  aims, shots fired and the heading record',
      '  are kept in stamps',
      'lost: frames before this one that the player',
      '  never saw (dropped, or never read)',
      'latency: keys datagrams the echo lags behind',
      'keys planned: the frames the step plans its',
      '  keys to act late: echo and hidden lag',
      'echo: the median latency of the last 31',
      'hidden lag: what the player\'s own shots show',
      '  beyond the echo (the median of 9 fits)',
      'heading: turn steps counted, modulo 256',
      'plan: turn steps (+ is left), wait frames,',
      '  the shot\'s flight frames, fire frames;',
      '  row: the shot table\'s row',
      'x y, vx vy: position; velocity in eighths of',
      '  a unit per frame',
      'r, sc: hit radius; the shape\'s scale',
      'aimed: stamp of the last aim at the track',
      'fired: stamp the shot was fired at',
      'held: aimed at lately, not eligible yet',
      'd: the heading shift a calibration found',
    ].join('\n');
    api.setPanel(i => {
      const m = frames[i], f = api.frames()[i];
      const out = [];
      out.push(`frame ${f.index}` + (m.seen ? '' : '  (dropped: the player never saw it)'));
      out.push(`player's frame counter ${m.frame}, stamp ${m.stamp}`);
      out.push(`answer ${keyNames(m.keys)}` +
               (m.seen && unanswered.has(f.index) ? '  (answer not recorded)' : ''));
      out.push(`lost ${m.lost}  latency ${m.latency}  keys planned ${m.delayFrames} frames late`);
      out.push(`  echo ${m.keysDelay}, hidden lag ${m.hiddenLag} (from own shots)`);
      out.push(`heading ${m.heading} (direction ${(3 * m.heading) & 255})`);
      out.push(`plan ${planText(m.plan)}` + (m.plan ? `  row ${(m.heading + m.plan.turn) & 255}` : ''));
      out.push(`  aims at ${targetName(m.planTarget)}`);
      if (m.chosen >= 0) out.push(`new plan for ${targetName(m.chosen)}: ${planText(m.chosenPlan)}`);
      out.push(m.urgent >= 0 ? `most urgent rock ${m.urgent}: ${m.urgentFrames} frames to collision`
                             : 'no rock within 200 frames of the ship');
      if (m.firedAt.length) out.push(`fired at ${m.firedAt.map(targetName).join(', ')}`);
      out.push(`last calibration: shot fired at stamp ${m.lastCalibFrame}`);
      if (m.calib) out.push(`calibrated on shot ${m.calib.shot}, row ${m.calib.row}: d ${m.calib.d}`);
      out.push('');
      out.push('track      x    y   vx   vy  r sc  aimed');
      const row = (name, t) => `${name.padEnd(8)} ${pad(t.x, 4)} ${pad(t.y, 4)} ${pad(t.vx, 4)} ` +
        `${pad(t.vy, 4)} ${pad(t.radius, 2)} ${pad(t.scale, 2)} ${pad(t.lastAimFrame, 6)}` +
        (t !== m.saucer && stamped(m, t) ? ' held' : '');
      if (m.saucer) out.push(row('saucer', m.saucer));
      m.rocks.forEach((t, j) => out.push(row(`rock ${j}`, t)));
      out.push(`held: aimed at within ${holdoff + m.delayFrames} stamps, not eligible`);
      out.push('');
      out.push('shot       x    y  kind     fired');
      m.shots.forEach((s, j) => out.push(
        `shot ${String(j).padEnd(3)} ${pad(s.x, 4)} ${pad(s.y, 4)}  ` +
        `${['unknown', 'foreign', 'own'][s.state].padEnd(8)} ${s.fireFrame >= 0 ? s.fireFrame : ''}`));
      out.push('', TERMS);
      return out.join('\n');
    });

    window.felsmind = {
      frame: i => frames[i],
      count: () => frames.length,
      colors: COLORS,
      entry: (row, k) => [table[2 * (72 * row + k)], table[2 * (72 * row + k) + 1]],
    };
  }

  window.FELS_EXTENSIONS.push({
    load(ext, api) {
      const { Reader, base64Bytes, inflate } = api.util;
      return inflate(base64Bytes(ext.data)).then(bytes => setup(ext, api, decode(new Reader(bytes))));
    },
  });
})();
