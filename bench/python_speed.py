#!/usr/bin/env python3
"""Steps per second of the Python module: raw fels.Env.step on one core, felsbot's player over
fels.Env on one core, and fels.VectorEnv's game steps on every core. Wall time and this
process's CPU time are both shown, with the load average before and after, since other work on
the machine moves the wall-time figures.

    PYTHONPATH=build/python python3 bench/python_speed.py [--steps N] [--games N] [--threads N]
"""
import argparse
import os
import sys
import time


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--steps", type=int, default=1_000_000,
                   help="steps of the single-game figures (default 1000000)")
    p.add_argument("--vector-steps", type=int, default=20_000,
                   help="calls of VectorEnv.step (default 20000)")
    p.add_argument("--games", type=int, default=64, help="games of the VectorEnv (default 64)")
    p.add_argument("--threads", type=int, default=None,
                   help="threads of the VectorEnv (default: every core, at most --games)")
    p.add_argument("--version", action="version", version="python_speed 1")
    a = p.parse_args()
    for name in ("steps", "vector_steps", "games"):
        if getattr(a, name) < 1:
            p.error("--%s must be at least 1" % name.replace("_", "-"))
    if a.threads is not None and a.threads < 1:
        p.error("--threads must be at least 1")
    return a


def timed(name, steps, run):
    wall, cpu = time.perf_counter(), time.process_time()
    run()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    print("%-28s %12.0f steps/s wall  %12.0f steps/s of CPU time  (%d steps, %.2f s)" %
          (name, steps / wall, steps / cpu, steps, wall))


def raw_env(fels, steps):
    env = fels.Env()
    env.reset(seed=1)
    keys = (fels.IDLE, fels.IDLE | fels.LEFT | fels.FIRE)
    step, reset = env.step, env.reset

    def run():
        for i in range(steps):
            r = step(keys[i & 1])
            if r[2] or r[3]:
                reset()

    return run


def player_env(fels, steps):
    env = fels.Env()

    def run():
        done = 0
        while done < steps:
            obs, _ = env.reset(seed=done + 1)
            act, step = fels.Player().act, env.step
            while done < steps:
                obs, _, terminated, truncated, _ = step(act(obs))
                done += 1
                if terminated or truncated:
                    break

    return run


def vector_env(fels, calls, games, threads):
    import numpy as np
    vec = fels.VectorEnv(games, threads=threads)
    vec.reset(seed=1)
    keys = [np.full(games, fels.IDLE, np.uint8),
            np.full(games, fels.IDLE | fels.LEFT | fels.FIRE, np.uint8)]
    step = vec.step
    print("VectorEnv: %d games on %d threads" % (games, vec.threads))

    def run():
        for i in range(calls):
            step(keys[i & 1])

    return run


def main():
    a = parse()
    import fels
    print("fels %s, %d cores, load average %.1f %.1f %.1f\n" %
          ((fels.__version__, os.cpu_count()) + os.getloadavg()))
    timed("Env.step", a.steps, raw_env(fels, a.steps))
    player_steps = max(1, a.steps // 4)
    timed("Player.act + Env.step", player_steps, player_env(fels, player_steps))
    run = vector_env(fels, a.vector_steps, a.games, a.threads)
    timed("VectorEnv game steps", a.vector_steps * a.games, run)
    print("load average %.1f %.1f %.1f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
