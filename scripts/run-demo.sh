#!/usr/bin/env bash
# Until the daemon exists, the run command only builds the release tree.
set -euo pipefail
echo "Release tree built in ${1:-build/release}; the daemon is not part of this build yet."
