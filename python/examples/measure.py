"""A Python player measured over many seeds beside our own player and the spin-and-fire
baseline: the median score and frames played of each.

    PYTHONPATH=build/python python3 python/examples/measure.py [SEEDS]   (default 100)
"""
import statistics
import sys

import fels
from hand_player import HandPlayer, play


class SpinAndFire:
    """The baseline: always turning left, fire on every other frame."""

    def __init__(self):
        self.n = 0

    def act(self, obs):
        self.n += 1
        return fels.IDLE | fels.LEFT | (fels.FIRE if self.n % 2 == 1 else 0)


def summary(name, scores, frames):
    print("%-22s median score %7.0f   mean %8.1f   median frames %6.0f" %
          (name, statistics.median(scores), statistics.mean(scores), statistics.median(frames)))


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    seeds = range(1, count + 1)
    for name, make in (("hand-written (Python)", HandPlayer), ("spin and fire", SpinAndFire)):
        infos = [play(seed, make()) for seed in seeds]
        summary(name, [i["score"] for i in infos], [i["frame"] + 1 for i in infos])
    ours = fels.arena(seeds)
    summary("our player", [l["score"] for l in ours], [l["frames_played"] for l in ours])


if __name__ == "__main__":
    main()
