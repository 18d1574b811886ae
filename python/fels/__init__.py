"""The game and its player from Python.

    import fels
    env = fels.Env()
    obs, info = env.reset(seed=1)
    player = fels.Player()
    while True:
        obs, reward, terminated, truncated, info = env.step(player.act(obs))
        if terminated or truncated:
            break

Env is one match as an environment (reset with a seed, step with a keys byte), VectorEnv many
matches stepped at once on several threads, Player felsbot's own player, arena() felsarena's
matches of that player. When the gymnasium package can be imported, Env is also a
gymnasium.Env and is registered as "fels/Fels-v0"; without it everything works the same.
"""

import json as _json
import os as _os

from . import _fels
from ._fels import (
    ACTIONS,
    ACTION_NAMES,
    DEFAULT_FRAMES,
    DISPLAY_LIST_BYTES,
    FIRE,
    FRAME_BYTES,
    HYPERSPACE,
    IDLE,
    LEFT,
    MAX_KEYS_DELAY,
    MAX_LATENCY,
    RIGHT,
    THRUST,
    Player,
    __version__,
    decode,
)
from . import spaces as _spaces

try:
    import gymnasium as _gym
except ImportError:
    _gym = None

__all__ = [
    "ACTIONS", "ACTION_NAMES", "DEFAULT_FRAMES", "DISPLAY_LIST_BYTES", "Env", "FIRE",
    "FRAME_BYTES", "HYPERSPACE", "IDLE", "LEFT", "MAX_KEYS_DELAY", "MAX_LATENCY", "Player",
    "RIGHT", "THRUST", "VectorEnv", "arena", "decode", "has_gymnasium",
]

# Whether fels.Env is a gymnasium.Env in this interpreter.
has_gymnasium = _gym is not None


def _action_space(actions):
    if actions == "keys":
        return _spaces.discrete(256)
    if actions == "discrete":
        return _spaces.discrete(len(ACTIONS))
    raise ValueError("actions must be 'keys' or 'discrete', got %r" % (actions,))


def _record_path(record, seed, episode):
    """The file of one episode's recording: PATH as given, or with {seed} and {episode}
    filled in."""
    if record is None:
        return None
    path = _os.fspath(record)
    if "{" in path:
        path = path.format(seed=seed, episode=episode)
    return path


_EnvBases = (_fels.EnvCore, _gym.Env) if _gym is not None else (_fels.EnvCore,)


class Env(*_EnvBases):
    """One match of the game, stepped one frame at a time.

    Env(frames=18000, continue_games=False, drop=0.0, latency=0, keys_delay=0, record=None,
        actions="keys", decode=False)

    frames: frames in a match (the frame limit, at least 1); continue_games: a new game
    follows game over until the frame limit; drop: the probability that a frame is lost on its
    way (the player never sees it; the step goes on to the next frame that arrives); latency:
    frames a keys byte takes to reach the game (0..30); keys_delay: frames keys act late
    (0..3600). These are felsarena's conditions, so a player here plays felsarena's match.

    record: a file that each episode's recording goes to, one that felsview and felsmind
    read; "{seed}" and "{episode}" in it are filled in, otherwise each episode replaces the
    file of the one before. A recording is complete when its match ends, on reset() and on
    close().

    actions: "keys" takes the keys byte itself (0..255: IDLE, LEFT, RIGHT, FIRE, ...; sent to
    the game as it is), "discrete" an index into ACTIONS (ACTION_NAMES says what each is).

    obs is the frame as the player receives it: FRAME_BYTES (1026) bytes as a uint8 array,
    the display list (1024 bytes), the frame number modulo 256 and the echo of the newest keys
    datagram that reached the game. decode=True adds the objects decoded from it to info
    (ship, saucer, rocks, shots as structured arrays, as decode() gives them).

    reset(seed=None) starts a match; without a seed, on the seed after the last one (the first
    is 1). step(keys) returns (obs, reward, terminated, truncated, info): the score gained,
    game over, the frame limit; info holds the score, ships, frame number, seed, the frames
    lost before this frame and the counts of felsarena's line (hits() has the hits by kind).
    """

    metadata = {"render_modes": []}
    render_mode = None

    def __init__(self, frames=DEFAULT_FRAMES, continue_games=False, drop=0.0, latency=0,
                 keys_delay=0, record=None, actions="keys", decode=False):
        self.action_space = _action_space(actions)
        _fels.EnvCore.__init__(self, frames, bool(continue_games), float(drop), latency,
                               keys_delay, actions == "discrete", bool(decode))
        self.observation_space = _spaces.frame_box()
        self._record = record
        self._episode = 0

    def reset(self, *, seed=None, options=None):
        if _gym is not None:
            _gym.Env.reset(self, seed=seed)
        if options:
            raise ValueError("reset() takes no options, got %r" % (options,))
        self._episode += 1
        path = None
        if self._record is not None:
            # The seed the match will have, for the name.
            path = _record_path(self._record, seed if seed is not None
                                else getattr(self, "_next_seed", 1), self._episode)
        obs, info = self._reset(seed, path)
        self._next_seed = info["seed"] + 1
        return obs, info

    def close(self):
        self._close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class VectorEnv(_fels.VectorCore):
    """n matches stepped in one call, on several threads without the GIL.

    VectorEnv(n, threads=None, frames=18000, continue_games=False, drop=0.0, latency=0,
              keys_delay=0, actions="keys")

    threads: threads in all (default: as many as cores, at most n). step(actions) takes n keys
    bytes (or indexes into ACTIONS with actions="discrete") and returns arrays of n rows: obs
    (n, 1026) uint8, rewards int64, terminated and truncated bool, and info with score, ships,
    frame and seed per game.

    Resets itself in the same step: a game whose match ends in a step starts its next match
    at once; its row of obs is the first frame of the new match, terminated or truncated tell
    how the old one ended, and info["final_obs"] (rows where info["_final_obs"] is True) and
    info["final_score"] hold its last frame and score. reset(seed) starts game i on seed + i;
    each next match of game i is on its seed + n, so no two matches share a seed.
    """

    def __init__(self, n, threads=None, frames=DEFAULT_FRAMES, continue_games=False, drop=0.0,
                 latency=0, keys_delay=0, actions="keys"):
        single = _action_space(actions)
        _fels.VectorCore.__init__(self, n, threads, frames, bool(continue_games), float(drop),
                                  latency, keys_delay, actions == "discrete")
        self.single_action_space = single
        self.single_observation_space = _spaces.frame_box()
        self.action_space = _spaces.multi_discrete(self.num_envs, single.n)
        self.observation_space = _spaces.frame_box(self.num_envs)

    def reset(self, *, seed=None, options=None):
        if options:
            raise ValueError("reset() takes no options, got %r" % (options,))
        return self._reset(seed)

    def close(self):
        pass


def arena(seeds, jobs=None, frames=DEFAULT_FRAMES, continue_games=False, drop=0.0, latency=0,
          keys_delay=0):
    """felsarena's matches of our player: one dict per seed, in the order given, with the
    fields of felsarena's JSON lines. seeds: an int or an iterable of ints; jobs: matches at
    once (default: every core)."""
    if isinstance(seeds, int):
        seeds = [seeds]
    lines = _fels._arena_lines(list(seeds), jobs, frames, bool(continue_games), float(drop),
                               latency, keys_delay)
    return [_json.loads(line) for line in lines]


if _gym is not None:
    try:
        _gym.register(id="fels/Fels-v0", entry_point="fels:Env")
    except Exception:  # already registered by an earlier import
        pass
