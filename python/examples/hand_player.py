"""A short hand-written player: turn toward the nearest rock or the saucer and fire once the
ship points at it. It reads the objects from the frame with fels.decode and counts its own
heading, since the frame shows the ship's outline but no angle.

    PYTHONPATH=build/python python3 python/examples/hand_player.py [SEED]
"""
import math
import sys

import fels

SHIP = 524  # the ship stays at the centre of the screen, at (524, 524)
START_HEADING = 64  # a new ship points up; headings are 1/256 of a turn
TURN_STEP = 3  # heading steps per frame with a turn key held
AIM_TOLERANCE = 4  # heading steps off the target that still fire


class HandPlayer:
    def __init__(self):
        self.heading = START_HEADING
        self.fired = False

    def act(self, obs):
        objects = fels.decode(obs)
        if len(objects["ship"]) == 0:
            self.heading = START_HEADING  # the next ship starts pointing up
            self.fired = False
            return fels.IDLE
        targets = [(int(r["x"]), int(r["y"])) for r in objects["rocks"]]
        targets += [(int(s["x"]), int(s["y"])) for s in objects["saucer"]]
        if not targets:
            return fels.IDLE
        x, y = min(targets, key=lambda p: (p[0] - SHIP) ** 2 + (p[1] - SHIP) ** 2)
        wanted = round(math.atan2(y - SHIP, x - SHIP) * 128 / math.pi) % 256
        off = (wanted - self.heading + 128) % 256 - 128
        keys = fels.IDLE
        if off >= TURN_STEP:
            keys |= fels.LEFT
            self.heading = (self.heading + TURN_STEP) % 256
        elif off <= -TURN_STEP:
            keys |= fels.RIGHT
            self.heading = (self.heading - TURN_STEP) % 256
        # A shot leaves on a press: fire every other frame while on target.
        if abs(off) <= AIM_TOLERANCE and not self.fired:
            keys |= fels.FIRE
        self.fired = bool(keys & fels.FIRE)
        return keys


def play(seed, player, frames=fels.DEFAULT_FRAMES):
    env = fels.Env(frames=frames)
    obs, info = env.reset(seed=seed)
    while True:
        obs, reward, terminated, truncated, info = env.step(player.act(obs))
        if terminated or truncated:
            return info


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    info = play(seed, HandPlayer())
    print("seed %d: score %d after %d frames (%s)" % (seed, info["score"], info["frame"] + 1,
                                                     info["ended"]))


if __name__ == "__main__":
    main()
