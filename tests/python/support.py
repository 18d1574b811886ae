"""What the Python tests share: the build's programs, a scratch folder, playing a match."""
import os
import shutil
import tempfile
import unittest

import numpy as np

import fels

BUILD = os.environ.get("FELS_BUILD", "")


def program(path):
    """A program of the build, e.g. program("arena/felsarena")."""
    p = os.path.join(BUILD, path)
    if not os.access(p, os.X_OK):
        raise unittest.SkipTest("%s is not built (FELS_BUILD=%r)" % (path, BUILD))
    return p


class Scratch(unittest.TestCase):
    """A test case with a fresh folder of its own, removed afterwards."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fels-python-")
        self.addCleanup(shutil.rmtree, self.dir, True)


def play(env, seed, policy):
    """Plays one episode with policy(obs) -> keys; returns (keys list, frames list, last
    reward sum, last info)."""
    obs, info = env.reset(seed=seed)
    frames, keys, total = [obs], [], 0
    while True:
        k = policy(obs)
        keys.append(k)
        obs, reward, terminated, truncated, info = env.step(k)
        frames.append(obs)
        total += reward
        if terminated or truncated:
            return keys, frames, total, info


def random_keys(seed, count, high=256):
    return [int(k) for k in np.random.default_rng(seed).integers(0, high, count)]
