"""The action and observation spaces: gymnasium's own when it can be imported, otherwise small
classes of the same shape (n, shape, dtype, sample(), contains())."""

import numpy as np

from ._fels import FRAME_BYTES

try:
    from gymnasium import spaces as _gym_spaces
except ImportError:
    _gym_spaces = None


class Discrete:
    """The integers 0..n-1."""

    def __init__(self, n, seed=None):
        self.n = int(n)
        self.shape = ()
        self.dtype = np.dtype(np.int64)
        self._rng = np.random.default_rng(seed)

    def seed(self, seed=None):
        self._rng = np.random.default_rng(seed)

    def sample(self):
        return int(self._rng.integers(self.n))

    def contains(self, x):
        try:
            v = int(x)
        except (TypeError, ValueError):
            return False
        return v == x and 0 <= v < self.n

    __contains__ = contains

    def __repr__(self):
        return "Discrete(%d)" % self.n


class MultiDiscrete:
    """n integers, each 0..k-1."""

    def __init__(self, nvec, seed=None):
        self.nvec = np.asarray(nvec, dtype=np.int64)
        self.shape = self.nvec.shape
        self.dtype = np.dtype(np.int64)
        self._rng = np.random.default_rng(seed)

    def seed(self, seed=None):
        self._rng = np.random.default_rng(seed)

    def sample(self):
        return self._rng.integers(self.nvec)

    def contains(self, x):
        a = np.asarray(x)
        return a.shape == self.shape and bool(np.all((a >= 0) & (a < self.nvec)))

    __contains__ = contains

    def __repr__(self):
        return "MultiDiscrete(%s)" % (self.nvec,)


class Box:
    """Arrays of one shape and dtype with every value within [low, high]."""

    def __init__(self, low, high, shape, dtype, seed=None):
        self.low = low
        self.high = high
        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)
        self._rng = np.random.default_rng(seed)

    def seed(self, seed=None):
        self._rng = np.random.default_rng(seed)

    def sample(self):
        return self._rng.integers(self.low, self.high, size=self.shape, endpoint=True,
                                  dtype=self.dtype)

    def contains(self, x):
        a = np.asarray(x)
        return (a.shape == self.shape and a.dtype == self.dtype and
                bool(np.all((a >= self.low) & (a <= self.high))))

    __contains__ = contains

    def __repr__(self):
        return "Box(%s, %s, %s, %s)" % (self.low, self.high, self.shape, self.dtype)


def discrete(n):
    if _gym_spaces is not None:
        return _gym_spaces.Discrete(n)
    return Discrete(n)


def multi_discrete(count, n):
    if _gym_spaces is not None:
        return _gym_spaces.MultiDiscrete([n] * count)
    return MultiDiscrete([n] * count)


def frame_box(count=None):
    """Frames of FRAME_BYTES bytes; `count` of them in rows."""
    shape = (FRAME_BYTES,) if count is None else (count, FRAME_BYTES)
    if _gym_spaces is not None:
        return _gym_spaces.Box(0, 255, shape, np.uint8)
    return Box(0, 255, shape, np.uint8)
