#!/bin/sh
# Runs a test program in a network namespace of its own, with only its
# loopback up, so that the peers it starts may listen on their real ports
# and nothing it does reaches the machine's network.  KEDO_IN_NETNS=1 tells
# the program so.  Where namespaces are refused it runs as it is.
if [ -z "${KEDO_IN_NETNS:-}" ] && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c '{ ip link set lo up || ifconfig lo up; } >/dev/null 2>&1; KEDO_IN_NETNS=1 exec "$@"' sh "$@"
fi
exec "$@"
