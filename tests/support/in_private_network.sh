#!/bin/sh
# Runs a test program in a network namespace of its own, so that nothing it sends can reach a
# real network. Inside there is loopback and one veth pair whose end "v0" holds 192.0.2.1/24, a
# documentation address that exists only in this namespace: sessions with their default settings
# (loopback addresses left out) still find an address to offer.
ip=$(command -v ip || echo /usr/sbin/ip)
setup="$ip link set lo up && $ip link add v0 type veth peer name v1 && \
$ip addr add 192.0.2.1/24 dev v0 && $ip link set v0 up && $ip link set v1 up"
if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net sh -c "$setup && exec \"\$@\"" sh "$@"
fi
exec unshare --user --map-root-user --net sh -c "$setup && exec \"\$@\"" sh "$@"
