#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The programs of the POSIX-only build import none of the calls that only Linux has, so that
# none creeps into the tool or the helper unseen before a macOS build would find it.
linux_only='epoll_[a-z_]+|splice|vmsplice|tee|signalfd|accept4|pipe2|dup3|eventfd|inotify_[a-z_0-9]+|timerfd_[a-z_]+|sendfile|prctl|memfd_create'
status=0
for program in "$@"; do
    imports=$(nm -D --undefined-only "$program") || { echo "cannot read $program"; exit 1; }
    found=$(printf '%s\n' "$imports" | awk '{print $NF}' | sed 's/@.*//' | grep -Ex "$linux_only")
    if [ -n "$found" ]; then
        echo "$program imports Linux-only calls:" $found
        status=1
    fi
done
[ $status -eq 0 ] && echo "no Linux-only call in:" "$@"
exit $status
