"""A random player: a random keys byte every frame, one match.

    PYTHONPATH=build/python python3 python/examples/random_player.py [SEED]
"""
import sys

import numpy as np

import fels


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    env = fels.Env()
    rng = np.random.default_rng(seed)
    obs, info = env.reset(seed=seed)
    while True:
        obs, reward, terminated, truncated, info = env.step(int(rng.integers(0, 256)))
        if terminated or truncated:
            break
    print("seed %d: score %d after %d frames (%s)" % (seed, info["score"], info["frame"] + 1,
                                                     info["ended"]))


if __name__ == "__main__":
    main()
