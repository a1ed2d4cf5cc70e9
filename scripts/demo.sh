#!/bin/sh
# Starts the tool from the user kit.
set -eu
build="${1:-build}"
exec "$build/kit/user/quorvin-instant"
