"""The wheel of the built module: pip installs it without network into an environment of its
own, where fels imports from the environment, not the build, and plays."""
import os
import subprocess
import sys
import zipfile

import fels
from support import Scratch

SOURCE = os.environ.get("FELS_SOURCE", "")
RELEASE = os.environ.get("FELS_RELEASE", "")


class Wheel(Scratch):
    def make_wheel(self, *args):
        script = os.path.join(SOURCE, "python", "make_wheel.py")
        return subprocess.run([sys.executable, script] + list(args), capture_output=True,
                              text=True, timeout=60)

    def test_pip_installs_the_wheel_offline_and_it_plays(self):
        package = os.path.dirname(fels.__file__)
        made = self.make_wheel(package, os.path.join(self.dir, "dist"), RELEASE)
        self.assertEqual(made.returncode, 0, made.stderr)
        wheel = made.stdout.strip()
        commit = fels.__version__.replace("-", ".")
        self.assertEqual(os.path.basename(wheel).split("-")[:2], ["fels", RELEASE + "+g" + commit])
        with zipfile.ZipFile(wheel) as z:
            names = z.namelist()
        self.assertIn("fels/__init__.py", names)
        self.assertTrue(any(n.startswith("fels/_fels") and n.endswith(".so") for n in names))

        venv = os.path.join(self.dir, "venv")
        # Debian's numpy and pip come from the system's packages; the wheel from the file alone.
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                        venv], check=True, timeout=60)
        python = os.path.join(venv, "bin", "python")
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        env["PIP_NO_INDEX"] = "1"
        env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
        env["PIP_NO_CACHE_DIR"] = "1"
        installed = subprocess.run([python, "-m", "pip", "install", "--no-index", wheel],
                                   capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        played = subprocess.run(
            [python, "-c", "import fels\n"
             "env = fels.Env(frames=50)\n"
             "obs, info = env.reset(seed=1)\n"
             "while True:\n"
             "    obs, _, term, trunc, info = env.step(fels.IDLE)\n"
             "    if term or trunc: break\n"
             "print(fels.__file__, info['frame'], fels.__version__)\n"],
            capture_output=True, text=True, env=env, cwd=self.dir, timeout=60)
        self.assertEqual(played.returncode, 0, played.stderr)
        where, frame, version = played.stdout.split()
        self.assertTrue(where.startswith(venv), where)
        self.assertEqual((frame, version), ("49", fels.__version__))

    def test_bad_usage_and_a_package_without_its_native_part(self):
        self.assertEqual(self.make_wheel().returncode, 2)
        empty = self.make_wheel(self.dir, os.path.join(self.dir, "dist"), RELEASE)
        self.assertEqual(empty.returncode, 1)
        self.assertIn("build the module first", empty.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "dist")))
