# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by the fresh-system checks: what they share.
#   fresh_mirror     sets mirror and suite to the Debian mirror and release
#                    that apt uses here, from its own sources, or calls skip
#                    (defined by the caller) when there is none or it is
#                    unreachable;
#   run_inside R C   runs the shell command C as root in /src/tarnwick of the
#                    root file system R, with /proc, /dev and /sys, in a
#                    mount namespace of its own so that the mounts go with it.

fresh_mirror() {
  read -r mirror suite < <(apt-get indextargets --format '$(SITE) $(RELEASE)' 2>/dev/null |
    grep -v -- '-security\|-updates\|-backports' | sort -u | head -1) || true
  [ -n "${mirror:-}" ] || skip "apt has no Debian mirror configured"
  local hostport host port
  hostport=${mirror#*://}
  hostport=${hostport%%/*}
  host=${hostport%%:*}
  port=80
  case $mirror in https://*) port=443 ;; esac
  [ "$hostport" != "$host" ] && port=${hostport#*:}
  timeout 20 bash -c "exec 3<>/dev/tcp/$host/$port" 2> /dev/null || skip "the mirror is unreachable"
}

run_inside() {
  unshare --mount --fork sh -c '
    mount --make-rprivate /
    mount -t proc proc "$1/proc"
    mount --rbind /dev "$1/dev"
    mount --rbind /sys "$1/sys"
    chroot "$1" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root TERM=dumb bash -c "cd /src/tarnwick && $2"' sh "$1" "$2"
}
