#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the page's npm packages from the committed lock file, once per change of that file, so
# that builds after it (and the tests) need no network. usage: npm-install.sh WEB_FOLDER STAMP
set -eu
web=$1
stamp=$2
sum=$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)
marker="$web/node_modules/.quorvin-lock-sum"
if [ ! -f "$marker" ] || [ "$(cat "$marker")" != "$sum" ]; then
  (cd "$web" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error)
  echo "$sum" > "$marker"
fi
touch "$stamp"
