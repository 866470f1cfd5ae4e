"""Builds the velotone extension over the library that the repository's own CMake build makes.

The library (libvelotone.so) is configured and built from the repository root, the extension is
compiled against include/velotone/velotone.h and linked to it, and the library is copied beside
the extension, which finds it through an $ORIGIN run path. VELOTONE_BUILD_DIR names an existing
CMake build tree to reuse instead of a fresh one.
"""
import os
import re
import shutil
import subprocess
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
HEADER = ROOT / "include" / "velotone" / "velotone.h"


def library_version():
    text = HEADER.read_text()
    parts = [re.search(rf"#define VELOTONE_VERSION_{p}\s+(\d+)", text).group(1)
             for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


class CMakeBuildExt(build_ext):
    def run(self):
        if not (ROOT / "CMakeLists.txt").is_file() or not HEADER.is_file():
            raise RuntimeError(f"the velotone sources are not at {ROOT}; install from the repository's python/ folder")
        build_dir = Path(os.environ.get("VELOTONE_BUILD_DIR") or Path(self.build_temp).resolve() / "cmake")
        if not (build_dir / "CMakeCache.txt").is_file():
            build_dir.mkdir(parents=True, exist_ok=True)
            subprocess.check_call(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                                   "-DVELOTONE_BUILD_TESTS=OFF", "-DVELOTONE_BUILD_TOOLS=OFF",
                                   "-DVELOTONE_BUILD_BENCHMARKS=OFF"])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "velotone", "-j", jobs])
        libs = sorted(p for p in build_dir.glob("libvelotone.so.*") if not p.is_symlink())
        if not libs:
            raise RuntimeError(f"libvelotone.so was not built in {build_dir}")
        soname = f"libvelotone.so.{library_version().split('.')[0]}"
        for ext in self.extensions:
            ext.library_dirs.append(str(build_dir))
        super().run()
        # The extension records the soname; ship the library under it beside the extension.
        for target in {Path(self.get_ext_fullpath(e.name)).parent for e in self.extensions}:
            target.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(libs[-1], target / soname)


ext = Pybind11Extension(
    "velotone._velotone",
    ["src/_velotone.cpp"],
    include_dirs=[str(ROOT / "include")],
    libraries=["velotone"],
    extra_compile_args=["-O2", "-Wall", "-Wextra"],
    extra_link_args=["-Wl,-rpath,$ORIGIN"],
    cxx_std=17,
)

setup(
    name="velotone",
    version=library_version(),
    description="Audio DSP on numpy arrays: time-stretch, tempo, key, loudness, resampling, dynamics, restoration",
    packages=["velotone"],
    package_data={"velotone": ["*.pyi", "py.typed"]},
    ext_modules=[ext],
    cmdclass={"build_ext": CMakeBuildExt},
    python_requires=">=3.9",
    install_requires=["numpy"],
    zip_safe=False,
)
