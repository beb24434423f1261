"""The programs a run needs: the Release tree's qvae, qvae-bench,
qvae-client and qvae-tune, and bogofilter; and the line that says where
the figures were taken."""
import os
import subprocess
import sys
import time

from . import bogofilter

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAMS = ("qvae", "qvae-bench", "qvae-client", "qvae-tune")


class ToolError(Exception):
    pass


def log(text):
    print(text, file=sys.stderr, flush=True)


def ensure_bogofilter():
    if bogofilter.available():
        return
    log("Installing bogofilter...")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], stdout=sys.stderr, check=False)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "bogofilter"], stdout=sys.stderr, env=env, check=False)
    if not bogofilter.available():
        raise ToolError("bogofilter is not available")


def build_tree(build):
    """The tree's programs by name, building what is missing.  The tree must
    be configured with -DQVAE_CONFIG_FILE=qvae.conf: each daemon reads the
    qvae.conf of the folder it is started from."""
    build = os.path.abspath(build)
    if not all(os.access(os.path.join(build, p), os.X_OK) for p in PROGRAMS):
        log("Building the Release tree in %s..." % build)
        subprocess.run(["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DQVAE_TESTS=OFF",
                        "-DQVAE_CONFIG_FILE=qvae.conf"], stdout=sys.stderr, check=True)
        subprocess.run(["cmake", "--build", build, "-j", os.environ.get("JOBS", "2"), "--target", *PROGRAMS],
                       stdout=sys.stderr, check=True)
    cache = os.path.join(build, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            text = f.read()
        if "\nQVAE_CONFIG_FILE:STRING=qvae.conf\n" not in text:
            raise ToolError("%s must be configured with -DQVAE_CONFIG_FILE=qvae.conf" % build)
        if "\nCMAKE_BUILD_TYPE:STRING=Release\n" not in text:
            log("qvaebench: warning: %s is not a Release build" % build)
    return {p: os.path.join(build, p) for p in PROGRAMS}


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        kb = int(f.readline().split()[1])
    rev = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    return ("Machine: %d cores (%s), %d GiB; load average at start %s; %s; qvae %s; %s."
            % (os.cpu_count(), model, kb // (1024 * 1024), loadavg(),
               time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), rev.stdout.strip() or "?",
               bogofilter.version()))
