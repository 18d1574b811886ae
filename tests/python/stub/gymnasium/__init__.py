"""A stand-in of the little of gymnasium that fels uses (its Env, spaces and register), for the
test of fels with gymnasium importable; gymnasium itself is not packaged for this system."""
from . import spaces

registered = {}


def register(id, entry_point):
    registered[id] = entry_point


class Env:
    def reset(self, *, seed=None, options=None):
        self.seeded = seed
