"""Builds the extension vcshrink._core with the project's own CMake build (the flags that
keep every product and sum rounded as the console program rounds it live there), for the
interpreter that runs this build, and puts it into the package. The rest of the package
is described in pyproject.toml.

CMAKE_ARGS adds options to the configuration (e.g. -DCMAKE_CXX_COMPILER_LAUNCHER=ccache);
CMAKE_BUILD_PARALLEL_LEVEL sets the compilers run at once (default 2)."""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (HERE / "CMakeLists.txt").read_text()
    return re.search(r"^project\(vcshrink VERSION ([0-9.]+)", text, flags=re.M).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(HERE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython3_EXECUTABLE={sys.executable}", "-DVCSHRINK_PYTHON=ON", "-DVCSHRINK_TESTS=OFF",
                     "-DVCSHRINK_BENCH=OFF"]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        subprocess.run(["cmake", "--build", str(build), "--target", "vcshrink_python", "-j", jobs], check=True)
        built = sorted((build / "python" / "vcshrink").glob("_core*.so"))
        if len(built) != 1:
            raise RuntimeError(f"the CMake build made {len(built)} extensions under {build}/python/vcshrink")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=project_version(),
    ext_modules=[Extension("vcshrink._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' own build folder, apart from a CMake build folder named build/.
    options={"build": {"build_base": "build-pip"}},
)
