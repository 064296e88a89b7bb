"""Installed copies of marrowfin for black-box tests.

The build is installed once per session (cmake --install); each test gets its
own layout in which the programs are hard links to the installed ones (the
program finds its layout through /proc/self/exe, so a symbolic link would lead
it back to the session copy) and the configuration files are real copies.
"""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ADDON_APP = Path("etc/apps/marrowfin_ta")


def _install(tmp_path_factory, name, *options):
    build = os.environ.get("MF_BUILD_DIR")
    if not build:
        pytest.fail("MF_BUILD_DIR must name the build directory")
    prefix = tmp_path_factory.mktemp(name)
    result = subprocess.run(["cmake", "--install", build, "--prefix", str(prefix), *options],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    return prefix


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    """The default install: an independent agent."""
    return _install(tmp_path_factory, "installed")


@pytest.fixture(scope="session")
def installed_addon(tmp_path_factory):
    """The add-on install (component "addon") of one application directory."""
    return _install(tmp_path_factory, "installed_addon", "--component", "addon")


def _copy_layout(src: Path, dst: Path):
    def copy(s, d):
        if Path(s).parent.name == "bin":
            os.link(s, d)
        else:
            shutil.copy2(s, d)
    shutil.copytree(src, dst, copy_function=copy)


@pytest.fixture
def agent(installed, tmp_path):
    """An independent agent: <root>/bin/marrowfin with <root>/default/marrowfin.conf."""
    root = tmp_path / "agent"
    _copy_layout(installed, root)
    # An independent agent needs its configuration application's location;
    # nothing listens on port 9, so its pings fail and it runs without streams.
    with open(root / "default/marrowfin.conf", "a") as conf:
        conf.write("ondrell_app_location = http://127.0.0.1:9\n")
    return root


@pytest.fixture
def addon(installed_addon, tmp_path):
    """An add-on of an indexer: <home>/etc/apps/<app>/<platform>/bin/marrowfin, configuration
    in <app>/default. Returns <home>."""
    home = tmp_path / "home"
    _copy_layout(installed_addon, home / ADDON_APP)
    return home


def agent_exe(root):
    return root / "bin/marrowfin"


def addon_exe(home):
    found = sorted((home / ADDON_APP).glob("*/bin/marrowfin"))
    assert len(found) == 1, found
    return found[0]


def run(exe, *args, cwd=None, stdin="", env=None, timeout=60):
    # An input module without the indexer's log directory logs relative to its
    # working directory: keep that inside the test's own tree.
    if cwd is None and os.sep in str(exe):
        cwd = Path(exe).parent
    return subprocess.run([str(exe), *args], cwd=cwd, input=stdin, env=env, capture_output=True,
                          text=True, errors="surrogateescape", timeout=timeout)
