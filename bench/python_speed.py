#!/usr/bin/env python3
"""Steps per second of the Python module: raw fels.Env.step on one core, felsbot's player over
fels.Env on one core, and fels.VectorEnv's game steps on every core. Wall time and this
process's CPU time (every thread's, user and system) are both shown, with the load average
before and after, the times the system took a core away (involuntary context switches) and
the times a thread gave its core up (voluntary ones: sleeping, or yielding while it waits),
since other work on the machine moves the wall-time figures.

    PYTHONPATH=build/python python3 bench/python_speed.py [--steps N] [--games N] [--threads N]
        [--pin CORE] [--scaling] [--only env,player,vector]
"""
import argparse
import os
import resource
import sys
import time

PARTS = ("env", "player", "vector")


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--steps", type=int, default=1_000_000,
                   help="steps of the single-game figures (default 1000000)")
    p.add_argument("--vector-steps", type=int, default=20_000,
                   help="calls of VectorEnv.step (default 20000)")
    p.add_argument("--games", type=int, default=64, help="games of the VectorEnv (default 64)")
    p.add_argument("--threads", type=int, default=None,
                   help="threads of the VectorEnv (default: every core, at most --games)")
    p.add_argument("--pin", type=int, default=None, metavar="CORE",
                   help="run the single-game figures on this core alone (the VectorEnv keeps "
                        "every core)")
    p.add_argument("--scaling", action="store_true",
                   help="the VectorEnv on 1, 2, 4, ... threads up to --threads as well")
    p.add_argument("--only", default=",".join(PARTS),
                   help="the figures to measure, of %s (default: all)" % ",".join(PARTS))
    p.add_argument("--version", action="version", version="python_speed 3")
    a = p.parse_args()
    for name in ("steps", "vector_steps", "games"):
        if getattr(a, name) < 1:
            p.error("--%s must be at least 1" % name.replace("_", "-"))
    if a.threads is not None and a.threads < 1:
        p.error("--threads must be at least 1")
    a.only = [x for x in a.only.split(",") if x]
    if not a.only or any(x not in PARTS for x in a.only):
        p.error("--only takes some of %s" % ",".join(PARTS))
    if a.pin is not None and a.pin not in os.sched_getaffinity(0):
        p.error("--pin: core %d is not one this process may run on" % a.pin)
    return a


def timed(name, steps, run):
    before = resource.getrusage(resource.RUSAGE_SELF)
    wall = time.perf_counter()
    run()
    wall = time.perf_counter() - wall
    after = resource.getrusage(resource.RUSAGE_SELF)
    user, system = after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime
    cpu = user + system
    preempted = after.ru_nivcsw - before.ru_nivcsw
    gave_way = after.ru_nvcsw - before.ru_nvcsw
    print("%-28s %10.0f steps/s wall %10.0f steps/s of CPU  %6.3f us CPU/step  "
          "(%d steps, %.2f s wall, %.2f s user, %.2f s system, %d preempted, %d gave way)" %
          (name, steps / wall, steps / cpu if cpu > 0 else float("inf"), cpu / steps * 1e6,
           steps, wall, user, system, preempted, gave_way))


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


def vector_env(fels, calls, games, threads, durations):
    """Also leaves each call's wall time in durations (ns): the median call tells what the
    machine's other work leaves of the vector better than the mean."""
    import numpy as np
    vec = fels.VectorEnv(games, threads=threads)
    vec.reset(seed=1)
    keys = [np.full(games, fels.IDLE, np.uint8),
            np.full(games, fels.IDLE | fels.LEFT | fels.FIRE, np.uint8)]
    step, clock = vec.step, time.perf_counter_ns

    def run():
        for i in range(calls):
            t = clock()
            step(keys[i & 1])
            durations[i] = clock() - t

    return vec.threads, run


def call_times(games, durations):
    d = sorted(durations)
    median, p10 = d[len(d) // 2], d[len(d) // 10]
    return ("%28s calls: median %.1f us (%.0f steps/s), fastest tenth %.1f us (%.0f steps/s)" %
            ("", median / 1e3, games / median * 1e9, p10 / 1e3, games / p10 * 1e9))


def main():
    a = parse()
    import fels
    cores = os.sched_getaffinity(0)
    print("fels %s, %d cores, load average %.1f %.1f %.1f\n" %
          ((fels.__version__, len(cores)) + os.getloadavg()))
    if a.pin is not None:
        os.sched_setaffinity(0, {a.pin})
        print("single games on core %d" % a.pin)
    if "env" in a.only:
        timed("Env.step", a.steps, raw_env(fels, a.steps))
    if "player" in a.only:
        player_steps = max(1, a.steps // 4)
        timed("Player.act + Env.step", player_steps, player_env(fels, player_steps))
    os.sched_setaffinity(0, cores)
    if "vector" in a.only:
        most = a.threads or min(len(cores), a.games)
        counts = [most]
        if a.scaling:
            counts = sorted({min(1 << k, most) for k in range(most.bit_length() + 1)} | {most})
        for t in counts:
            durations = [0] * a.vector_steps
            threads, run = vector_env(fels, a.vector_steps, a.games, t, durations)
            timed("VectorEnv(%d), %d threads" % (a.games, threads), a.vector_steps * a.games,
                  run)
            print(call_times(a.games, durations))
    print("load average %.1f %.1f %.1f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
