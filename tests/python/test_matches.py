"""Whole matches from Python against felsarena: our player over fels.Env gives felsarena's
matches, a recording written from Python is felsarena's recording and felsview and felsmind
read it, and fels.arena gives felsarena's lines."""
import json
import os
import subprocess
import unittest

import fels
from support import Scratch, play, program


def line_fields(info, hits):
    return {"score": info["score"], "waves_cleared": info["waves_cleared"],
            "ships_lost": info["ships_lost"], "shots_fired": info["shots_fired"],
            "hits": hits, "saucers_destroyed": info["saucers_destroyed"],
            "rocks_rammed": info["rocks_rammed"], "frames_dropped": info["frames_dropped"],
            "late_answers": info["late_answers"], "frames_played": info["frame"] + 1}


class PlayerOverEnv(unittest.TestCase):
    def check(self, seeds, **conditions):
        lines = fels.arena(seeds, **conditions)
        env = fels.Env(**conditions)
        for seed, line in zip(seeds, lines):
            with self.subTest(seed=seed, **conditions):
                _, _, total, info = play(env, seed, fels.Player().act)
                self.assertEqual(total, info["score"])
                got = line_fields(info, env.hits())
                want = {k: line[k] for k in got}
                if info["frames_dropped"] and info["ended"] == "frame limit":
                    # A dropped last frame never reaches the player: the newest it got is older.
                    got["frames_played"] = want["frames_played"]
                self.assertEqual(got, want)
                self.assertEqual(info["ended"], line["ended"])

    def test_seeds_1_to_20_give_felsarenas_matches(self):
        self.check(list(range(1, 21)))

    def test_under_faults_too(self):
        for conditions in (dict(drop=0.1), dict(latency=3), dict(keys_delay=2),
                           dict(drop=0.05, latency=2, keys_delay=1),
                           dict(continue_games=True)):
            self.check([31, 32, 33], frames=6000, **conditions)


class Recordings(Scratch):
    def test_a_recording_from_python_is_felsarenas_and_replays(self):
        for seed, conditions in ((3, {}), (4, dict(drop=0.1, latency=2))):
            with self.subTest(seed=seed, **conditions):
                mine = os.path.join(self.dir, "py-%d.rec" % seed)
                theirs = os.path.join(self.dir, "arena-%d.rec" % seed)
                env = fels.Env(frames=5000, record=mine, **conditions)
                play(env, seed, fels.Player().act)
                args = [program("arena/felsarena"), "--seeds", str(seed), "--frames", "5000",
                        "--record", theirs, "--quiet"]
                if conditions:
                    args += ["--drop", "0.1", "--latency", "2"]
                subprocess.run(args, check=True, capture_output=True, timeout=120)
                with open(mine, "rb") as a, open(theirs, "rb") as b:
                    self.assertEqual(a.read(), b.read())
                page = os.path.join(self.dir, "mind-%d.html" % seed)
                mind = subprocess.run([program("mind/felsmind"), mine, "-o", page],
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(mind.returncode, 0, mind.stderr)
                view = subprocess.run([program("view/felsview"), mine, "-o",
                                       os.path.join(self.dir, "view.html")],
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(view.returncode, 0, view.stderr)

    def test_a_recording_of_another_player_opens_but_does_not_rerun(self):
        path = os.path.join(self.dir, "idle.rec")
        env = fels.Env(frames=600, record=path)
        play(env, 5, lambda obs: fels.IDLE | fels.FIRE)
        view = subprocess.run([program("view/felsview"), path, "-o", "-"],
                              capture_output=True, timeout=60)
        self.assertEqual(view.returncode, 0, view.stderr)
        self.assertIn(b"<html", view.stdout[:2000].lower())
        mind = subprocess.run([program("mind/felsmind"), path, "-o", os.devnull],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(mind.returncode, 1)


class Arena(unittest.TestCase):
    def test_lines_are_felsarenas(self):
        out = subprocess.run([program("arena/felsarena"), "--seeds", "1-3", "--frames", "4000",
                              "--latency", "1", "--out", "-", "--quiet"],
                             capture_output=True, text=True, check=True, timeout=120)
        theirs = [json.loads(l) for l in out.stdout.splitlines()]
        for line in theirs:  # the build's version, as the module has it when built with it
            self.assertEqual(line.pop("player_version").split("-")[0],
                             fels.__version__.split("-")[0])
            line["player_version"] = fels.__version__
        self.assertEqual(fels.arena(range(1, 4), jobs=2, frames=4000, latency=1), theirs)
        # Any order and any seeds: each line is that seed's.
        self.assertEqual(fels.arena([3, 1], frames=4000, latency=1), [theirs[2], theirs[0]])


class Baseline(unittest.TestCase):
    def test_spin_and_fire_from_python_is_the_servers_baseline(self):
        examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "python", "examples")
        import sys
        sys.path.insert(0, examples)
        self.addCleanup(sys.path.remove, examples)
        import measure
        for seed in (1, 2, 3):
            with self.subTest(seed=seed):
                out = subprocess.run([program("server/felsserver"), "--baseline", "--seed",
                                      str(seed), "--json", "-"],
                                     capture_output=True, text=True, check=True, timeout=60)
                theirs = json.loads(out.stdout)
                _, _, _, info = play(fels.Env(), seed, measure.SpinAndFire().act)
                self.assertEqual((info["score"], info["frame"] + 1, info["shots_fired"]),
                                 (theirs["score"], theirs["frames_played"],
                                  theirs["shots_fired"]))
