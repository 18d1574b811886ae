"""fels.Env, fels.VectorEnv, fels.Player and fels.decode on short matches: determinism, the
vector against single games, the discrete actions, the player's state, and bad input."""
import math
import os
import subprocess
import sys
import threading
import time
import unittest
import weakref

import numpy as np

import fels
from support import Scratch, play, random_keys

SHORT = 900  # frames: long enough for shots, hits and a saucer, short enough for many cases


class Determinism(unittest.TestCase):
    def test_the_same_keys_give_the_same_frames(self):
        keys = random_keys(7, 4000)
        runs = []
        for _ in range(2):
            env = fels.Env(frames=3000)
            obs, _ = env.reset(seed=5)
            frames, rewards, ended = [obs], [], 0
            for k in keys:
                obs, r, term, trunc, info = env.step(k)
                frames.append(obs)
                rewards.append(r)
                if term or trunc:
                    ended += 1
                    obs, info = env.reset()
                    self.assertEqual(info["seed"], 6)  # no seed: the one after
                    frames.append(obs)
            runs.append((np.array(frames), rewards, ended))
        self.assertEqual(runs[0][2], 1)
        np.testing.assert_array_equal(runs[0][0], runs[1][0])
        self.assertEqual(runs[0][1], runs[1][1])

    def test_other_seeds_give_other_games_and_a_seed_repeats_its_game(self):
        env = fels.Env()
        a, _ = env.reset(seed=1)
        b, _ = env.reset(seed=2)
        c, _ = env.reset(seed=1)
        self.assertFalse(np.array_equal(a, b))
        np.testing.assert_array_equal(a, c)

    def test_a_frame_is_the_datagram_the_player_receives(self):
        env = fels.Env()
        obs, info = env.reset(seed=3)
        self.assertEqual((obs.shape, obs.dtype), ((fels.FRAME_BYTES,), np.uint8))
        for n in range(1, 300):
            obs, _, _, _, info = env.step(fels.IDLE)
            self.assertEqual(info["frame"], n)
            self.assertEqual(obs[1024], n % 256)  # the frame number
            self.assertEqual(obs[1025], (n + 1) % 256)  # echoes the ping of the newest keys


class Rewards(unittest.TestCase):
    def test_rewards_add_up_to_the_score_and_the_info_counts_match(self):
        player = fels.Player()
        env = fels.Env(frames=SHORT)
        _, _, total, info = play(env, 11, player.act)
        self.assertGreater(total, 0)
        self.assertEqual(total, info["score"])
        self.assertEqual(info["ended"], "frame limit")
        self.assertEqual(info["frame"], SHORT - 1)
        line = fels.arena(11, jobs=1, frames=SHORT)[0]
        for k in ("score", "waves_cleared", "ships_lost", "shots_fired", "saucers_destroyed",
                  "rocks_rammed", "frames_dropped", "late_answers"):
            self.assertEqual(info[k], line[k], k)
        self.assertEqual(info["hits"], sum(line["hits"].values()))
        self.assertEqual(env.hits(), line["hits"])

    def test_game_over_terminates_and_the_frame_limit_truncates(self):
        env = fels.Env(frames=20000)
        env.reset(seed=2)
        steps = 0
        while True:  # idle: the rocks end the game soon
            _, _, term, trunc, info = env.step(fels.IDLE)
            steps += 1
            if term or trunc:
                break
        self.assertTrue(term)
        self.assertFalse(trunc)
        self.assertEqual(info["ships"], 0)
        self.assertEqual(info["ended"], "game over")
        self.assertLess(steps, 20000)

        env = fels.Env(frames=50, continue_games=True)
        env.reset(seed=2)
        for _ in range(48):
            self.assertEqual(env.step(fels.IDLE)[2:4], (False, False))
        self.assertEqual(env.step(fels.IDLE)[2:4], (False, True))


class Actions(unittest.TestCase):
    def test_each_discrete_action_is_its_keys_byte(self):
        self.assertEqual(len(fels.ACTIONS), len(fels.ACTION_NAMES))
        for i, keys in enumerate(fels.ACTIONS):
            with self.subTest(action=fels.ACTION_NAMES[i]):
                a = fels.Env(frames=200, actions="discrete")
                b = fels.Env(frames=200)
                self.assertEqual(a.action_space.n, len(fels.ACTIONS))
                a.reset(seed=4)
                b.reset(seed=4)
                for _ in range(150):
                    np.testing.assert_array_equal(a.step(i)[0], b.step(keys)[0])

    def test_turning_and_firing_show_on_screen(self):
        # Left turns the ship's outline; fire puts a shot on screen.
        env = fels.Env()
        idle, _ = env.reset(seed=1)
        for _ in range(10):
            turned = env.step(fels.IDLE | fels.LEFT)[0]
        self.assertFalse(np.array_equal(idle[:1024], turned[:1024]))
        env.reset(seed=1)
        env.step(fels.IDLE | fels.FIRE)
        shots = [len(fels.decode(env.step(fels.IDLE)[0])["shots"]) for _ in range(3)]
        self.assertGreater(max(shots), 0)

    def test_the_spaces_hold_what_the_game_gives(self):
        env = fels.Env()
        obs, _ = env.reset(seed=1)
        self.assertTrue(env.observation_space.contains(obs))
        self.assertEqual(env.action_space.n, 256)
        self.assertTrue(env.action_space.contains(env.action_space.sample()))


class Decoding(unittest.TestCase):
    def test_the_first_frame_holds_the_ship_and_large_rocks(self):
        env = fels.Env(decode=True)
        obs, info = env.reset(seed=1)
        objects = fels.decode(obs)
        self.assertEqual(objects["ship"].tolist(), [(524, 524)])
        self.assertGreaterEqual(len(objects["rocks"]), 4)
        self.assertTrue(all(r["scale"] == 0 for r in objects["rocks"]))
        self.assertTrue(all(1 <= r["type"] <= 4 for r in objects["rocks"]))
        self.assertEqual(len(objects["saucer"]), 0)
        for k in ("ship", "saucer", "rocks", "shots"):
            np.testing.assert_array_equal(info[k], objects[k])

    def test_the_player_tracks_what_the_decoder_sees(self):
        env = fels.Env()
        player = fels.Player()
        obs, _ = env.reset(seed=8)
        for _ in range(400):
            obs = env.step(player.act(obs))[0]
        player.act(obs)
        seen = sorted((int(r["x"]), int(r["y"])) for r in fels.decode(obs)["rocks"])
        tracked = sorted((int(r["x"]), int(r["y"])) for r in player.tracks["rocks"])
        self.assertEqual(seen, tracked)


class PlayerState(unittest.TestCase):
    def test_the_watched_player_plays_as_the_player_and_shows_its_mind(self):
        env_a, env_b = fels.Env(frames=SHORT), fels.Env(frames=SHORT)
        plain, watched = fels.Player(), fels.Player(watch=True)
        self.assertIsNone(watched.mind)
        a, _ = env_a.reset(seed=9)
        b, _ = env_b.reset(seed=9)
        targets = set()
        while env_a.running:
            ka, kb = plain.act(a), watched.act(b)
            self.assertEqual(ka, kb)
            mind = watched.mind
            self.assertEqual(mind["keys"], kb)
            if watched.plan["valid"]:  # the mind shows a plan no longer held as zeros
                self.assertEqual(mind["plan"], watched.plan)
            self.assertEqual(mind["heading"], watched.heading)
            if mind["plan"]["valid"]:
                targets.add(mind["plan_target"])
            a, b = env_a.step(ka)[0], env_b.step(kb)[0]
        self.assertTrue(targets - {None})
        with self.assertRaisesRegex(ValueError, "watch=True"):
            plain.mind


class Vector(unittest.TestCase):
    def test_the_vector_steps_as_single_games(self):
        n, frames = 5, 400
        vec = fels.VectorEnv(n, threads=3, frames=frames)
        singles = [fels.Env(frames=frames) for _ in range(n)]
        obs, info = vec.reset(seed=20)
        for i, env in enumerate(singles):
            o, inf = env.reset(seed=20 + i)
            np.testing.assert_array_equal(obs[i], o)
            self.assertEqual(info["seed"][i], 20 + i)
        rng = np.random.default_rng(1)
        ends = 0
        for step in range(1000):  # every game ends twice on the way
            keys = rng.integers(0, 256, n)
            obs, rewards, term, trunc, info = vec.step(keys)
            for i, env in enumerate(singles):
                o, r, te, tr, inf = env.step(int(keys[i]))
                self.assertEqual((rewards[i], term[i], trunc[i]), (r, te, tr))
                if te or tr:
                    ends += 1
                    self.assertTrue(info["_final_obs"][i])
                    np.testing.assert_array_equal(info["final_obs"][i], o)
                    self.assertEqual(info["final_score"][i], inf["score"])
                    o, inf = env.reset(seed=inf["seed"] + n)
                np.testing.assert_array_equal(obs[i], o, "game %d step %d" % (i, step))
                for k in ("score", "ships", "frame", "seed"):
                    self.assertEqual(info[k][i], inf[k])
        self.assertGreaterEqual(ends, 2 * n)

    def test_one_thread_and_many_give_the_same(self):
        runs = []
        # Blocks of 2 and 3 games, and more threads than games (some own none).
        for threads in (1, 4, 16):
            vec = fels.VectorEnv(9, threads=threads, frames=300, actions="discrete")
            self.assertEqual(vec.threads, threads)
            obs, _ = vec.reset(seed=3)
            out = [obs]
            rng = np.random.default_rng(2)
            for _ in range(700):
                out.append(vec.step(rng.integers(0, len(fels.ACTIONS), 9))[0])
            runs.append(np.array(out))
        for run in runs[1:]:
            np.testing.assert_array_equal(runs[0], run)

    def test_a_second_thread_calling_meanwhile_is_refused_and_harms_nothing(self):
        # Steps long enough (most of a millisecond without the GIL) that the other thread's calls
        # come while one runs. Every step has the same keys, so a VectorEnv stepped as often
        # from one thread must be where the shared one is.
        n = 600
        vec = fels.VectorEnv(n, threads=1)
        vec.reset(seed=5)
        keys = np.full(n, fels.IDLE | fels.FIRE, np.uint8)
        stepped, refused, errors = [0, 0], [0, 0], []

        def caller(k):
            deadline = time.monotonic() + 20
            while sum(refused) < 20 and stepped[k] < 300 and time.monotonic() < deadline:
                try:
                    vec.step(keys)
                    stepped[k] += 1
                except RuntimeError as e:
                    if "another thread" not in str(e):
                        errors.append(e)
                    refused[k] += 1

        threads = [threading.Thread(target=caller, args=(k,)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertGreater(sum(refused), 0)
        reference = fels.VectorEnv(n, threads=1)
        reference.reset(seed=5)
        for _ in range(sum(stepped)):
            reference.step(keys)
        for a, b in zip(vec.step(keys), reference.step(keys)):
            if isinstance(a, dict):
                for k in ("score", "frame", "seed"):
                    np.testing.assert_array_equal(a[k], b[k])
            else:
                np.testing.assert_array_equal(a, b)


class HandedOutArrays(unittest.TestCase):
    """The arrays a step returns are reused once Python has dropped them: an array Python still
    holds, sees through a view or a weak reference, or has changed, is never written again."""

    # What a caller does with an array it got; each returns what must still hold at the end.
    @staticmethod
    def keep(a):
        return a, a.copy()

    @staticmethod
    def view(a):
        return a[1:], a[1:].copy()

    @staticmethod
    def weak(a):
        return weakref.ref(a), a.copy()

    @staticmethod
    def reshape(a):
        a.shape = (1,) + a.shape
        return None

    @staticmethod
    def freeze(a):
        a.flags.writeable = False
        return None

    @staticmethod
    def scribble(a):
        a[...] = 1
        return None

    @staticmethod
    def drop(a):
        return None

    USES = (keep, view, weak, reshape, freeze, scribble, drop, drop)

    def check_kept(self, kept):
        self.assertTrue(kept)
        for held, copy in kept:
            held = held() if isinstance(held, weakref.ref) else held
            if held is not None:
                np.testing.assert_array_equal(held, copy)

    def test_single_game(self):
        keys = random_keys(11, 600)
        env, reference = fels.Env(frames=250), fels.Env(frames=250)
        env.reset(seed=4)
        reference.reset(seed=4)
        kept = []
        for i, k in enumerate(keys):
            obs, _, term, trunc, _ = env.step(k)
            expected, _, _, _, _ = reference.step(k)
            self.assertEqual((obs.shape, obs.flags.writeable), ((fels.FRAME_BYTES,), True))
            np.testing.assert_array_equal(obs, expected, "step %d" % i)
            use = self.USES[i % len(self.USES)].__func__
            held = use(obs)
            if held is not None:
                kept.append(held)
            del obs
            if term or trunc:
                env.reset()
                reference.reset()
        self.check_kept(kept)

    def test_vector(self):
        n = 4
        vec, reference = fels.VectorEnv(n, threads=2, frames=250), fels.VectorEnv(n, threads=1,
                                                                                 frames=250)
        vec.reset(seed=8)
        reference.reset(seed=8)
        rng = np.random.default_rng(5)
        kept, results = [], []
        for i in range(600):
            keys = rng.integers(0, 256, n).astype(np.uint8)
            out = vec.step(keys)
            expected = reference.step(keys)
            arrays = list(out[:4]) + [out[4][k] for k in ("score", "ships", "frame", "seed")]
            wanted = list(expected[:4]) + [expected[4][k] for k in ("score", "ships", "frame",
                                                                     "seed")]
            for a, b in zip(arrays, wanted):
                self.assertEqual((a.shape, a.dtype, a.flags.writeable), (b.shape, b.dtype, True))
                np.testing.assert_array_equal(a, b, "step %d" % i)
            use = self.USES[i % len(self.USES)].__func__
            for a in arrays[i % 3::3]:  # a different share of the arrays each step
                held = use(a)
                if held is not None:
                    kept.append(held)
            if i % 50 == 0:
                results.append((out, [a.copy() for a in arrays]))  # the whole result, kept
            del out, arrays, a
        self.check_kept(kept)
        for out, copies in results:
            arrays = list(out[:4]) + [out[4][k] for k in ("score", "ships", "frame", "seed")]
            for a, c in zip(arrays, copies):
                np.testing.assert_array_equal(a, c)


class BadInput(unittest.TestCase):
    """Every bad value is a Python exception that says what was wrong, never a crash."""

    def test_bad_conditions(self):
        cases = [
            (dict(frames=-1), ValueError, "frames must be 1"),
            (dict(frames=0), ValueError, "frames must be 1"),
            (dict(frames=2**40), ValueError, "frames must be 1"),
            (dict(frames=10.5), TypeError, "frames must be an integer"),
            (dict(frames="100"), TypeError, "frames must be an integer"),
            (dict(drop=1.5), ValueError, "drop is a probability"),
            (dict(drop=-0.1), ValueError, "drop is a probability"),
            (dict(drop=math.nan), ValueError, "drop is a probability"),
            (dict(latency=fels.MAX_LATENCY + 1), ValueError, "latency must be 0..30"),
            (dict(latency=-1), ValueError, "latency must be 0..30"),
            (dict(keys_delay=-1), ValueError, "keys_delay must be 0..3600"),
            (dict(actions="joystick"), ValueError, "actions must be 'keys' or 'discrete'"),
        ]
        for kwargs, error, message in cases:
            for make in (fels.Env, lambda **k: fels.VectorEnv(2, **k),
                         lambda **k: fels.arena(1, **k)):
                if "actions" in kwargs and make is not fels.Env:
                    continue
                with self.subTest(kwargs=kwargs, make=make):
                    with self.assertRaisesRegex(error, message):
                        make(**kwargs)

    def test_bad_keys_and_steps_out_of_turn(self):
        env = fels.Env(frames=3)
        with self.assertRaisesRegex(ValueError, r"before reset\(\)"):
            env.step(fels.IDLE)
        env.reset(seed=1)
        for keys, error, message in [
            (256, ValueError, "keys must be 0..255, got 256"),
            (-1, ValueError, "keys must be 0..255, got -1"),
            (2**70, ValueError, "keys is out of range"),
            (1.0, TypeError, "keys must be an integer, got float"),
            ("a", TypeError, "keys must be an integer, got str"),
            (None, TypeError, "keys must be an integer, got NoneType"),
        ]:
            with self.subTest(keys=keys):
                with self.assertRaisesRegex(error, message):
                    env.step(keys)
        for call in (lambda: env.step(), lambda: env.step(1, 2), lambda: env.step(keys=1),
                     lambda: env.step(fels.IDLE, action=fels.IDLE)):
            with self.assertRaisesRegex(TypeError, "takes one argument, action"):
                call()
        env.step(np.uint8(fels.IDLE))  # numpy integers are integers
        env.step(action=fels.IDLE)
        with self.assertRaisesRegex(ValueError, r"after the match ended \(frame limit\)"):
            env.step(fels.IDLE)
        discrete = fels.Env(actions="discrete")
        discrete.reset(seed=1)
        with self.assertRaisesRegex(ValueError, "action must be 0..5, got 6"):
            discrete.step(6)

    def test_bad_seeds_options_and_closed_envs(self):
        env = fels.Env()
        for seed, error, message in [(-1, ValueError, "seed must not be negative"),
                                     (2**64, ValueError, "seed must be below 2\\*\\*64"),
                                     (1.5, TypeError, "seed must be an integer")]:
            with self.subTest(seed=seed):
                with self.assertRaisesRegex(error, message):
                    env.reset(seed=seed)
        with self.assertRaisesRegex(ValueError, "takes no options"):
            env.reset(seed=1, options={"x": 1})
        env.reset(seed=2**64 - 1)  # the largest seed is a seed
        env.close()
        with self.assertRaisesRegex(ValueError, "closed"):
            env.reset(seed=1)
        with self.assertRaisesRegex(ValueError, "closed"):
            env.step(fels.IDLE)

    def test_bad_frames_for_the_player(self):
        player = fels.Player()
        for frame, error, message in [
            (b"\0" * 1025, ValueError, "a frame is 1026 bytes"),
            (np.zeros(1026, np.uint16), ValueError, "a frame is 1026 bytes"),
            (np.zeros((2, 1026), np.uint8), ValueError, "a frame is 1026 bytes"),
            ([0] * 1026, TypeError, "a frame must be bytes"),
            (None, TypeError, "a frame must be bytes"),
        ]:
            with self.subTest(frame=type(frame)):
                with self.assertRaisesRegex(error, message):
                    player.act(frame)
        # Any bytes of the right length are a frame: the decoder takes whatever a list holds.
        rng = np.random.default_rng(3)
        for _ in range(200):
            player.act(rng.integers(0, 256, 1026, dtype=np.uint8))
        player.act(np.zeros(2052, np.uint8)[::2])  # a strided view

    def test_bad_vector_actions(self):
        vec = fels.VectorEnv(3, threads=2)
        with self.assertRaisesRegex(ValueError, r"before reset\(\)"):
            vec.step([64, 64, 64])
        vec.reset(seed=1)
        for actions, error, message in [
            ([64, 64], ValueError, r"shape \(3,\)"),
            ([[64, 64, 64]], ValueError, r"shape \(3,\)"),
            ([64, 256, 64], ValueError, "keys must be 0..255, got 256 for game 1"),
            ([64, 64, -1], ValueError, "got -1 for game 2"),
            (np.full(2, 64, np.uint8), ValueError, r"shape \(3,\)"),
            (np.full((3, 1), 64, np.uint8), ValueError, r"shape \(3,\)"),
            ([64.0, 64, 64], TypeError, "must be integers"),
            (["a", "b", "c"], TypeError, "must be integers"),
        ]:
            with self.subTest(actions=actions):
                with self.assertRaisesRegex(error, message):
                    vec.step(actions)
        discrete = fels.VectorEnv(3, threads=1, actions="discrete")
        discrete.reset(seed=1)
        with self.assertRaisesRegex(ValueError, "actions must be 0..5, got 6 for game 1"):
            discrete.step([0, 6, 0])
        for n, message in [(0, "n must be 1"), (-3, "n must be 1")]:
            with self.assertRaisesRegex(ValueError, message):
                fels.VectorEnv(n)
        with self.assertRaisesRegex(ValueError, "threads must be 1"):
            fels.VectorEnv(2, threads=0)

    def test_bad_arena_seeds(self):
        with self.assertRaisesRegex(ValueError, "seed must not be negative"):
            fels.arena([1, -2])
        with self.assertRaisesRegex(TypeError, "seed must be an integer"):
            fels.arena(["1"])
        with self.assertRaisesRegex(ValueError, "jobs must be 1"):
            fels.arena(1, jobs=0)


class Recording(Scratch):
    def test_a_recording_that_cannot_be_written_says_why(self):
        env = fels.Env(record=os.path.join(self.dir, "missing", "m.rec"))
        with self.assertRaisesRegex(ValueError, "m.rec"):
            env.reset(seed=1)

    def test_each_episode_gets_its_file_and_an_unfinished_one_is_complete(self):
        path = os.path.join(self.dir, "m-{seed}-{episode}.rec")
        with fels.Env(frames=100, record=path) as env:
            env.reset(seed=4)
            for _ in range(99):
                env.step(fels.IDLE)  # the match ends: its file is complete now
            self.assertTrue(os.path.exists(os.path.join(self.dir, "m-4-1.rec")))
            env.reset()
            for _ in range(10):
                env.step(fels.IDLE)
        self.assertEqual(sorted(os.listdir(self.dir)), ["m-4-1.rec", "m-5-2.rec"])


class Gymnasium(unittest.TestCase):
    def test_with_gymnasium_the_env_is_one_of_its_envs(self):
        # A stand-in of gymnasium's Env, spaces and register (gymnasium is not installed here).
        here = os.path.dirname(os.path.abspath(__file__))
        code = (
            "import fels, gymnasium\n"
            "assert fels.has_gymnasium\n"
            "env = fels.Env()\n"
            "assert isinstance(env, gymnasium.Env)\n"
            "assert isinstance(env.action_space, gymnasium.spaces.Discrete)\n"
            "assert isinstance(env.observation_space, gymnasium.spaces.Box)\n"
            "assert gymnasium.registered == {'fels/Fels-v0': 'fels:Env'}\n"
            "obs, info = env.reset(seed=3)\n"
            "assert env.seeded == 3 and info['seed'] == 3\n"
            "obs, r, te, tr, info = env.step(fels.IDLE)\n"
            "print('ok')\n")
        pythonpath = os.pathsep.join([os.path.join(here, "stub"), os.environ["PYTHONPATH"]])
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             env=dict(os.environ, PYTHONPATH=pythonpath), timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, "ok\n")

    def test_without_gymnasium_the_env_stands_alone(self):
        self.assertEqual(fels.has_gymnasium, "gymnasium" in sys.modules)


class Examples(unittest.TestCase):
    EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python",
                            "examples")

    def test_the_hand_written_player_beats_spin_and_fire(self):
        sys.path.insert(0, self.EXAMPLES)
        self.addCleanup(sys.path.remove, self.EXAMPLES)
        import hand_player
        import measure
        for seed in (1, 2, 3):
            with self.subTest(seed=seed):
                hand = hand_player.play(seed, hand_player.HandPlayer(), frames=6000)["score"]
                spin = hand_player.play(seed, measure.SpinAndFire(), frames=6000)["score"]
                self.assertGreater(hand, spin)

    def test_the_random_player_plays_a_match(self):
        out = subprocess.run([sys.executable, os.path.join(self.EXAMPLES, "random_player.py"),
                              "4"], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertRegex(out.stdout, r"^seed 4: score \d+ after \d+ frames \(game over\)\n$")
